"""A survey of voters shaped like the public plebiscite polls: an identifier, a region (a natural split),
text and many-valued categories, numbers with missing values and a text label "Y"/"N"."""

from __future__ import annotations

import numpy as np
import pandas as pd

CATEGORICAL = ["region", "sex", "education", "district"]
CONTINUOUS = ["age", "income", "statusquo"]
LABEL = "vote"
IDENTIFIER = "voter"
# The vote as a table may hold it: (the votes "Y"/"N" written so, its positive label, its negative label).
LABEL_KINDS = {
    "text": (lambda votes: votes, "Y", "N"),
    "flags": (lambda votes: votes == "Y", True, False),
    "whole numbers": (lambda votes: (votes == "Y").astype(np.int64), 1, 0),
}


def voters(rows: int = 600, seed: int = 7) -> pd.DataFrame:
    """The survey: ``district`` holds 87 values, ``age`` and ``income`` miss values, and the vote
    follows the status-quo score with noise."""
    rng = np.random.default_rng(seed)
    statusquo = rng.normal(0.0, 1.0, rows)
    age = rng.integers(18, 80, rows).astype(float)
    age[rng.random(rows) < 0.05] = np.nan
    income = rng.choice([2500.0, 7500.0, 15000.0, 35000.0, 75000.0, 125000.0, 200000.0], rows)
    income[rng.random(rows) < 0.1] = np.nan
    vote = np.where(statusquo + rng.normal(0.0, 0.6, rows) > 0, "Y", "N")
    return pd.DataFrame({
        IDENTIFIER: np.arange(1, rows + 1),
        "region": rng.choice(["C", "M", "N", "S", "SA"], rows),
        "sex": rng.choice(["F", "M"], rows),
        "education": rng.choice(["P", "PS", "S", None], rows, p=[0.3, 0.3, 0.38, 0.02]),
        "district": [f"d{value:02d}" for value in rng.integers(0, 87, rows)],
        "age": age,
        "income": income,
        "statusquo": statusquo.round(5),
        LABEL: vote,
    })


def split(frame: pd.DataFrame, training_share: float = 0.7):
    """(training, validation) rows, in order."""
    cut = int(len(frame) * training_share)
    return frame.iloc[:cut].reset_index(drop=True), frame.iloc[cut:].reset_index(drop=True)
