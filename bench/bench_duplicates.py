"""Duplicate rows of a 10^6 x 20 frame (5% of its rows repeated) against pandas over the same columns."""

from __future__ import annotations

import numpy as np
import pandas as pd

from bench import median_seconds, report, scaled
from ovix_vantrel.core.datasets.utils import duplicate_row_groups

SIZE = 1_000_000
COLUMNS = 20
DUPLICATED_SHARE = 0.05


def make_frames(rows: int):
    rng = np.random.default_rng(7)
    numbers = pd.DataFrame(
        {f"f{i}": np.round(rng.normal(0, 100, rows), 2) for i in range(12)}
        | {f"i{i}": rng.integers(0, 1_000_000, rows) for i in range(COLUMNS - 12)}
    )
    # Every 20th row repeats an earlier one, so 5% of the rows are copies.
    copies = np.arange(rows)[np.arange(rows) % int(1 / DUPLICATED_SHARE) == 1]
    sources = rng.integers(0, rows, copies.size)
    numbers.iloc[copies] = numbers.iloc[sources].to_numpy()
    mixed = numbers.copy()
    mixed["f0"] = np.where(np.isnan(numbers["f0"]) | (numbers["f0"] > 80), np.nan, numbers["f0"])
    mixed["i0"] = np.array(["north", "south", "east", "west"], dtype=object)[numbers["i0"].to_numpy() % 4]
    return {"numbers": numbers, "numbers and text": mixed}


def pandas_marks(frame: pd.DataFrame) -> np.ndarray:
    return frame.duplicated(keep=False).to_numpy()


def pandas_groups(frame: pd.DataFrame) -> np.ndarray:
    """pandas' group numbers over the same columns, missing values kept as a key."""
    return frame.groupby(list(frame.columns), dropna=False, sort=False).ngroup().to_numpy()


def main(size_scale: float = 1.0) -> None:
    rows = scaled(SIZE, size_scale, minimum=40)
    for case, frame in make_frames(rows).items():
        kernel = median_seconds(lambda: duplicate_row_groups(frame), 3)
        group, sizes = duplicate_row_groups(frame)
        marks, groups = pandas_marks(frame), pandas_groups(frame)
        same = np.array_equal(group, groups) and np.array_equal(sizes[group] > 1, marks)
        note = f"same groups, {int(marks.sum()):,} rows in duplicate groups" if same else "GROUPS DIFFER"
        # The kernel gives both the marks and the groups; each pandas call gives one of them.
        for reference_name, reference_call in (("duplicated", pandas_marks), ("groupby", pandas_groups)):
            reference = median_seconds(lambda: reference_call(frame), 3)
            report(f"duplicate rows {case:<17} {rows:>9,}x{COLUMNS} vs {reference_name}", kernel, reference, note)
