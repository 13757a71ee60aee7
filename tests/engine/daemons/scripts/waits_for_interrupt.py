"""Waits, as a long training run does, with a child process of its own, until the user interrupts it."""

import os
import subprocess
import time

import pandas as pd

frame = pd.DataFrame({"v": [1.0, 2.0, 3.0]})
# The caller picks the child's wait, which tells the child apart from every other process.
child = subprocess.Popen(["sleep", os.environ.get("CHILD_SLEEP_SECONDS", "3600")])
print("training started", flush=True)
time.sleep(3600)
