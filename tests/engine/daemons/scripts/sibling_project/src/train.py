"""Imports its sibling module by its bare name and reads data relative to the project root."""

import pandas as pd

from features import build

raw = pd.read_csv("data/rows.csv")
built = build(raw)
