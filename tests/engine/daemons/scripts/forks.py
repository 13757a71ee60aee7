"""Forks; the child doubles the frame and its code ends there, as a forked process's does."""

import os

import pandas as pd

frame = pd.DataFrame({"a": [1, 2, 3]})
child = os.fork()
if child == 0:
    # Its number as the machine knows it: the scan may run in a process namespace of its own.
    print(f"forked child {os.readlink('/proc/self')}", flush=True)
    doubled = frame * 2
