"""Per-column counts of the single-check scans: missing cells, empty (zero or missing) cells and
z-score outliers. Float columns are read once each by a native pass; other columns through pandas."""

from __future__ import annotations

import math
from typing import Dict, Optional, Tuple

import numpy as np
import pandas as pd

from ovix_vantrel._native import column_counts as _native


def _float_values(column: pd.Series) -> Optional[np.ndarray]:
    dtype = column.dtype
    if isinstance(dtype, np.dtype) and dtype.kind == "f":
        return np.ascontiguousarray(column.to_numpy(), dtype=np.float64)
    return None


def _profile(column: pd.Series) -> Tuple[int, int]:
    """(missing cells, zero cells that are not missing) of one column."""
    values = _float_values(column)
    if values is not None:
        missing, zeros, _ = _native.profile(values)
        return missing, zeros
    missing_mask = column.isna().to_numpy(dtype=bool)
    dtype = column.dtype
    if isinstance(dtype, np.dtype) and dtype.kind in "mM":
        return int(missing_mask.sum()), 0
    # A cell holding an array would compare item by item, which makes no one truth: no container is zero.
    # Only a column of mixed kinds can hold one, so text, flags and numbers are not looked at cell by cell.
    if dtype == object and pd.api.types.infer_dtype(column, skipna=True).startswith("mixed"):
        arrays = np.fromiter((isinstance(value, np.ndarray) for value in column), dtype=bool, count=len(column))
        if arrays.any():
            column = column.where(~arrays, "")
    # Compared value by value: False equals 0, a text never does.
    zeros = column.eq(0).fillna(False).to_numpy(dtype=bool) & ~missing_mask
    return int(missing_mask.sum()), int(zeros.sum())


def missing_fractions(frame: pd.DataFrame) -> Dict[str, float]:
    """Column name -> share of the column's cells that are missing; NaN for a frame without rows."""
    rows = len(frame)
    return {
        name: (_profile(frame.iloc[:, position])[0] / rows if rows else math.nan)
        for position, name in enumerate(frame.columns)
    }


def empty_cell_density(frame: pd.DataFrame) -> float:
    """Share of all cells that are zero or missing; NaN for a frame without cells."""
    cells = frame.shape[0] * frame.shape[1]
    if cells == 0:
        return math.nan
    return float(sum(sum(_profile(frame.iloc[:, position])) for position in range(frame.shape[1])) / cells)


def population_spread(values: pd.Series) -> float:
    """Standard deviation of the non-missing values with the count as divisor; NaN without any."""
    floats = _float_values(values)
    if floats is None:
        floats = values.to_numpy(dtype=np.float64, na_value=np.nan)
    return float(_native.profile(np.ascontiguousarray(floats))[2])


def zscore_outlier_count(values: pd.Series, mean: float, spread: float, threshold: float) -> int:
    """How many values lie strictly more than threshold spreads from the mean; missing values never do."""
    floats = _float_values(values)
    if floats is None:
        floats = np.ascontiguousarray(values.to_numpy(dtype=np.float64, na_value=np.nan))
    return int(_native.zscore_outliers(floats, float(mean), float(spread), float(threshold)))


def without_infinities(values: pd.Series) -> Tuple[pd.Series, int]:
    """(the values with each infinite one as missing, how many were infinite). An infinite value lies
    beyond any distance from the mean, so an outlier count counts it and scores the others on the mean
    and spread of the finite ones, which it would otherwise make infinite and not a number."""
    dtype = values.dtype
    if not pd.api.types.is_float_dtype(dtype):
        return values, 0
    infinite = np.isinf(values.to_numpy(dtype=np.float64, na_value=np.nan))
    count = int(infinite.sum())
    return (values.mask(infinite), count) if count else (values, 0)
