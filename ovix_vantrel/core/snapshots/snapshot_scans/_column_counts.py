"""Per-column counts of the single-check scans: missing cells, empty (zero or missing) cells and
z-score outliers, each read once per column."""

from __future__ import annotations

import math
from typing import Dict

import numpy as np
import pandas as pd


def missing_fractions(frame: pd.DataFrame) -> Dict[str, float]:
    """Column name -> share of the column's cells that are missing; NaN for a frame without rows."""
    rows = len(frame)
    return {
        name: (int(frame.iloc[:, position].isna().sum()) / rows if rows else math.nan)
        for position, name in enumerate(frame.columns)
    }


def _empty_cells(column: pd.Series) -> int:
    missing = column.isna().to_numpy(dtype=bool)
    dtype = column.dtype
    if isinstance(dtype, np.dtype) and dtype.kind in "mM":
        return int(missing.sum())
    # Compared value by value: False equals 0, a text never does.
    zeros = column.eq(0).fillna(False).to_numpy(dtype=bool)
    return int(np.count_nonzero(zeros | missing))


def empty_cell_density(frame: pd.DataFrame) -> float:
    """Share of all cells that are zero or missing; NaN for a frame without cells."""
    cells = frame.shape[0] * frame.shape[1]
    if cells == 0:
        return math.nan
    return float(sum(_empty_cells(frame.iloc[:, position]) for position in range(frame.shape[1])) / cells)


def population_spread(values: pd.Series) -> float:
    """Standard deviation of the non-missing values with the count as divisor; NaN without any."""
    present = values.dropna().to_numpy(dtype=np.float64)
    return float(np.std(present)) if present.size else math.nan


def zscore_outlier_count(values: pd.Series, mean: float, spread: float, threshold: float) -> int:
    """How many values lie strictly more than threshold spreads from the mean; missing values never do."""
    scores = np.abs((values.to_numpy(dtype=np.float64, na_value=np.nan) - mean) / spread)
    return int(np.count_nonzero(scores > threshold))
