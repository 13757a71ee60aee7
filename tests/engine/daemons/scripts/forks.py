"""Forks; the child doubles the frame and its code ends there, as a forked process's does."""

import os

import pandas as pd

frame = pd.DataFrame({"a": [1, 2, 3]})
child = os.fork()
if child == 0:
    doubled = frame * 2
else:
    print(f"forked child {child}", flush=True)
