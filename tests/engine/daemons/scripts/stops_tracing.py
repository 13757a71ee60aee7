"""Takes the trace hook away half-way, as a script that times or profiles itself may."""

import sys

import pandas as pd

raw = pd.DataFrame({"a": [1, 2, 3], "b": [4.0, 5.0, 6.0]})
sys.settrace(None)
selected = raw[raw.a > 1]
