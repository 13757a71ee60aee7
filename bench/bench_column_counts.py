"""Missing, zero and z-score outlier counts of 20 float columns of 10^6 values: one native pass per
column against the same counts in NumPy."""

from __future__ import annotations

import numpy as np

from bench import median_seconds, report, scaled
from ovix_vantrel._native import column_counts

SIZE = 1_000_000
COLUMNS = 20
THRESHOLD = 3.0


def make_columns(rows: int):
    rng = np.random.default_rng(5)
    columns = []
    for _ in range(COLUMNS):
        values = rng.normal(10, 3, rows)
        values[rng.integers(0, rows, rows // 20)] = np.nan
        values[rng.integers(0, rows, rows // 10)] = 0.0
        columns.append(values)
    return columns


def native_counts(columns):
    out = []
    for values in columns:
        missing, zeros, spread = column_counts.profile(values)
        mean = float(np.nanmean(values))
        out.append((missing, zeros, column_counts.zscore_outliers(values, mean, spread, THRESHOLD) if spread > 0 else 0))
    return out


def numpy_counts(columns):
    out = []
    for values in columns:
        missing_mask = np.isnan(values)
        present = values[~missing_mask]
        spread = np.std(present)
        mean = float(np.nanmean(values))
        outliers = int(np.count_nonzero(np.abs((values - mean) / spread) > THRESHOLD)) if spread > 0 else 0
        out.append((int(missing_mask.sum()), int((present == 0).sum()), outliers))
    return out


def main(size_scale: float = 1.0) -> None:
    rows = scaled(SIZE, size_scale)
    columns = make_columns(rows)
    kernel = median_seconds(lambda: native_counts(columns), 3)
    reference = median_seconds(lambda: numpy_counts(columns), 3)
    same = native_counts(columns) == numpy_counts(columns)
    report(f"column counts {rows:>9,}x{COLUMNS}", kernel, reference, "same counts" if same else "COUNTS DIFFER")
