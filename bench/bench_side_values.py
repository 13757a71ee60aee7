"""The values a plain Spark session's drift scan brings to the driver, split by column and side and merged
into distinct values with the count of each side: 6.8 million values over 14 columns (the drift bench's
second pass at 10^6 rows), the native core against a mask per column and NumPy's sort and merge."""

from __future__ import annotations

import numpy as np

from bench import median_seconds, report, scaled
from ovix_vantrel.spark.drift.grid import _values_by_column

VALUES = 6_800_000
COLUMNS = 14


def make_values(count: int):
    rng = np.random.default_rng(11)
    column = rng.integers(0, COLUMNS, count)
    side = rng.integers(0, 2, count)
    # Values of the cells the search leaves open: dense stretches with some repeats.
    value = np.round(rng.normal(column, 1.0 + side * 0.1), 5)
    return (column * 4 + side * 2).astype(np.int32), value


def numpy_counts(key: np.ndarray, value: np.ndarray, wanted):
    found = {}
    for at in wanted:
        first, second = value[key == 4 * at], value[key == 4 * at + 2]
        merged = np.concatenate([np.sort(first), np.sort(second)])
        order = np.argsort(merged, kind="stable")
        merged = merged[order]
        starts = np.flatnonzero(np.r_[True, merged[1:] != merged[:-1]])
        seconds = np.add.reduceat((order >= len(first)).astype(np.int64), starts)
        found[at] = (merged[starts], np.diff(np.r_[starts, len(merged)]) - seconds, seconds)
    return found


def main(size_scale: float = 1.0) -> None:
    count = scaled(VALUES, size_scale, minimum=1000)
    key, value = make_values(count)
    wanted = list(range(COLUMNS))
    native = median_seconds(lambda: _values_by_column(key, value, wanted), 3)
    reference = median_seconds(lambda: numpy_counts(key, value, wanted), 3)
    found, expected = _values_by_column(key, value, wanted), numpy_counts(key, value, wanted)
    same = all(np.array_equal(found[at][k], expected[at][k]) for at in wanted for k in range(3))
    report(f"side values by column {count:>9,}x{COLUMNS}", native, reference,
           "equal to the NumPy merge" if same else "RESULTS DIFFER")
