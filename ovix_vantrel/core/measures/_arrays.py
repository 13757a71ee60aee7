"""Conversion of samples to the contiguous arrays the native kernels take."""

from __future__ import annotations

from typing import Any

import numpy as np
import pandas as pd


def as_float_array(values: Any, name: str) -> np.ndarray:
    """A one-dimensional, contiguous float64 copy or view of `values`; missing values become NaN."""
    if isinstance(values, (pd.Series, pd.Index)):
        array = values.to_numpy(dtype=np.float64, na_value=np.nan)
    else:
        array = np.asarray(values, dtype=np.float64)
    if array.ndim != 1:
        raise ValueError(f"{name}: expected a one-dimensional sequence of numbers, got {array.ndim} dimensions")
    return np.ascontiguousarray(array)


def as_codes(values: Any) -> tuple[np.ndarray, int]:
    """Category codes in order of first appearance (missing values get -1) and the category count."""
    codes, categories = pd.factorize(np.asarray(values, dtype=object) if isinstance(values, (list, tuple)) else values)
    return np.ascontiguousarray(codes, dtype=np.int64), len(categories)


def drop_missing(values: Any) -> Any:
    """The sample without its missing values (NaN, None, NA): an array stays an array, any
    other sequence becomes a series, so mixed values keep their own types."""
    if isinstance(values, np.ndarray):
        missing = np.isnan(values) if values.dtype.kind == "f" else pd.isna(values)
        return values[~missing] if missing.any() else values
    series = values if isinstance(values, pd.Series) else pd.Series(values, dtype=None if len(values) else object)
    return series.dropna() if series.hasnans else series
