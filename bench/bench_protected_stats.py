"""The protected statistics' counts and the binning step's edges and bins, native against NumPy:
the four protected-group cells of 50 segments over 10^6 rows in one pass, and ten quantile edges
with right-closed bin numbers for 20 columns of 10^6 values."""

from __future__ import annotations

import numpy as np

from bench import median_seconds, report, scaled
from ovix_vantrel._native import histogram, protected_counts

SIZE = 1_000_000
SEGMENTS = 50
COLUMNS = 20
LEVELS = np.array([0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9])


def make_cells(rows: int):
    rng = np.random.default_rng(7)
    positive = rng.random(rows) < 0.4
    privileged = rng.random(rows) < 0.6
    cells = ((privileged & positive) | ((privileged & ~positive) << 1) | ((~privileged & positive) << 2)
             | ((~privileged & ~positive) << 3)).astype(np.uint8)
    masks = rng.random((SEGMENTS, rows)) < 0.3
    return cells, masks


def native_cells(cells, masks):
    flat = masks.view(np.uint8).reshape(-1)
    return protected_counts.cell_counts(cells, flat, len(masks)).reshape(len(masks), 5)


def numpy_cells(cells, masks):
    return np.array([[mask.sum()] + [np.count_nonzero(mask & (cells & bit > 0)) for bit in (1, 2, 4, 8)]
                     for mask in masks])


def native_bins(columns):
    return [histogram.bin_numbers_right(column, histogram.quantiles(column, LEVELS)) for column in columns]


def numpy_bins(columns):
    return [np.digitize(column, np.quantile(column, LEVELS), right=True).astype(float) for column in columns]


def main(size_scale: float = 1.0) -> None:
    rows = scaled(SIZE, size_scale)
    cells, masks = make_cells(rows)
    kernel = median_seconds(lambda: native_cells(cells, masks), 3)
    reference = median_seconds(lambda: numpy_cells(cells, masks), 3)
    same = np.array_equal(native_cells(cells, masks), numpy_cells(cells, masks))
    report(f"protected cells {rows:>9,}x{SEGMENTS}", kernel, reference, "same counts" if same else "COUNTS DIFFER")

    columns = [np.random.default_rng(i).normal(size=rows) for i in range(COLUMNS)]
    kernel = median_seconds(lambda: native_bins(columns), 3)
    reference = median_seconds(lambda: numpy_bins(columns), 3)
    same = all(np.array_equal(a, b) for a, b in zip(native_bins(columns), numpy_bins(columns)))
    report(f"quantile bins {rows:>9,}x{COLUMNS}", kernel, reference, "same bins" if same else "BINS DIFFER")
