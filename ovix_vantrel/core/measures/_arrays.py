"""Conversion of samples to the arrays the native kernels take."""

from __future__ import annotations

from typing import Any

import numpy as np
import pandas as pd

from ovix_vantrel._native import measures as _kernels
from ovix_vantrel.core._histogram_bins import float_values


def as_float_array(values: Any, name: str) -> np.ndarray:
    """A one-dimensional float64 view (strided when the column is) or single converted copy of
    `values`; missing values become NaN. Kernels that need contiguous data copy a strided view
    on their way in, the others read it in place."""
    return float_values(values, name)


def as_codes(values: Any) -> tuple[np.ndarray, int]:
    """Category codes in order of first appearance (missing values get -1) and the category count."""
    codes, categories = pd.factorize(np.asarray(values, dtype=object) if isinstance(values, (list, tuple)) else values)
    return np.ascontiguousarray(codes, dtype=np.int64), len(categories)


def unit_scale_exponent(values: np.ndarray) -> int:
    """The power of two that brings the largest finite magnitude among float ``values`` near 1 where
    their squares would overflow (near 1e300) or vanish (near 1e-300), else 0: the native kernels'
    rule, so a spread or a z-score computed on the scaled values is that of the kernels."""
    magnitudes = np.abs(values[np.isfinite(values)])
    return int(_kernels.unit_scale_exponent(float(magnitudes.max()) if len(magnitudes) else 0.0))


def unit_scaled_series(values: pd.Series) -> tuple[pd.Series, int]:
    """``values`` as floats times 2 ** exponent (exactly), with the exponent that ``unit_scale_exponent``
    gives; ``values`` themselves and 0 where their magnitudes need no scaling. Moments taken on the
    scaled series, times 2 ** -exponent, are those of the values, without the overflow of their squares."""
    floats = values.to_numpy(dtype=np.float64, na_value=np.nan)
    exponent = unit_scale_exponent(floats)
    if exponent == 0:
        return values, 0
    return pd.Series(np.ldexp(floats, exponent), index=values.index, name=values.name), exponent


def unit_scaled_centre(centre: Any, values: np.ndarray) -> float:
    """``centre(values)`` (NumPy's mean or median of float ``values``), or, where it overflows though every
    value is finite (values near the largest double, whose sum does), the centre of the values brought
    near 1 by a power of two, scaled back: ordinary values keep NumPy's own bits."""
    with np.errstate(over="ignore", invalid="ignore"):
        found = centre(values)
    if np.isfinite(found) or not len(values) or not np.isfinite(values).all():
        return found
    exponent = unit_scale_exponent(values)
    return np.ldexp(centre(np.ldexp(values, exponent)), -exponent)
