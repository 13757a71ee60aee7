"""Forks; the child doubles the frame and its code ends there, as a forked process's does."""

import os

import pandas as pd

frame = pd.DataFrame({"a": [1, 2, 3]})
child = os.fork()
if child == 0:
    # Its number with its PID namespace, which the test reads as the machine's number: the scan may
    # run in a process namespace of its own.
    print(f"forked child {os.getpid()}@{os.readlink('/proc/self/ns/pid')}", flush=True)
    doubled = frame * 2
