"""Real tables of unlike kinds for the verdicts on data that did not change: each table's label and
categorical columns, its random halves, and the datasets of two parts of it."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pandas as pd

from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder

DATA = Path(__file__).resolve().parents[2] / "data"

# Each table with its label and categorical columns: measurements of wines (178 rows, 13 features), of
# diabetes patients with a continuous target (442), synthetic patients with text categories and missing
# values (887), criminal-risk screenings with counts and categories (1,500).
TABLES = {
    "wine": ("target", []),
    "diabetes": ("target", ["sex"]),
    "patients": ("complications", ["race", "county", "age_group", "smoker"]),
    "compas": ("two_year_recid", ["sex", "age_cat", "race", "c_charge_degree"]),
}


def read_table(name):
    return pd.read_csv(DATA / f"{name}.csv")


def halves(frame, seed):
    """The frame's rows in two random halves."""
    order = np.random.default_rng(seed).permutation(len(frame))
    half = len(frame) // 2
    return frame.iloc[order[:half]].reset_index(drop=True), frame.iloc[order[half:]].reset_index(drop=True)


def datasets(table, base, comparison, build=SimpleDatasetBuilder.datasets):
    """The base and comparison datasets of two parts of ``table``, with its label and categorical columns."""
    label, categorical = TABLES[table]
    return [build(training_features=frame, label=label, cat_col=categorical, name=f"{table} {side}",
                  register_creation=False) for side, frame in (("base", base), ("comparison", comparison))]


def snapshot_of(make_snapshot, table, base, comparison, build=SimpleDatasetBuilder.datasets):
    """A snapshot comparing two parts of ``table``."""
    first, second = datasets(table, base, comparison, build)
    return make_snapshot(first, comparison_dataset=second)
