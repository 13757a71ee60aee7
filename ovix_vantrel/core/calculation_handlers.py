"""Abstract away calculation details"""

from __future__ import annotations

from collections import defaultdict
from typing import Any, Callable, Dict, List, Optional, Tuple, Type

import numpy as np
import pandas as pd

from ovix_vantrel._native import histogram as _kernels

HISTOGRAM_CALCULATION_HANDLERS: Dict[Any, Callable] = {}
GENERIC_CALCULATION_HANDLERS: Dict[str, Dict[Any, Callable]] = defaultdict(dict)


def register_histogram_handler(atype: Any, handler: Callable) -> None:
    HISTOGRAM_CALCULATION_HANDLERS[atype] = handler


def proxy_calculation_for_type(calculation_name: str, atype: Type[Any]):
    def wrapped_register(handler: Callable) -> Callable:
        GENERIC_CALCULATION_HANDLERS[calculation_name][atype] = handler
        return handler

    return wrapped_register


def get_histogram_calculator(atype: Any) -> Callable:
    # Exact class on purpose: a back-end registers each of its classes itself.
    return HISTOGRAM_CALCULATION_HANDLERS.get(atype, default_histogram_handler)


def get_calculation_handler(calculation_name: str, atype: Any) -> Optional[Callable]:
    try:
        return GENERIC_CALCULATION_HANDLERS[calculation_name][atype]
    except KeyError:
        return None


def scale_range(input, min, max):  # noqa: A002 - names are part of the interface
    input += -(np.min(input))
    input *= (max - min) / np.max(input)
    input += min
    return input


def default_histogram_handler(
    expected_dist: np.ndarray,
    new_dist: np.ndarray,
    number_of_bins: int = None,
    bucket_type: str = "bins",
    is_categorical: bool = False,
    breakpoints: List[float] = None,
    **kwargs,
) -> Tuple[List[float], List[float]]:
    expected_size, new_size = len(expected_dist), len(new_dist)
    if expected_size == 0 and new_size == 0:
        # Nothing to bin, and no range or bin count can be derived from no values.
        return [], []

    if number_of_bins is None and breakpoints is None:
        number_of_bins = _default_number_of_bins(expected_size + new_size)

    if is_categorical:
        return _category_shares(expected_dist, new_dist)

    expected_values = _as_float_array(expected_dist, "expected_dist")
    new_values = _as_float_array(new_dist, "new_dist")
    if breakpoints is None:
        edges = _bin_edges(expected_values, new_values, number_of_bins, bucket_type)
    else:
        edges = _as_breakpoints(breakpoints)

    expected_percents = _bin_shares(expected_values, edges)
    actual_percents = _bin_shares(new_values, edges)
    return expected_percents, actual_percents


def _default_number_of_bins(total_values: int) -> int:
    # Sturges' rule with a floor of 10 bins; numpy's round goes half to even.
    return max(10, int(np.round(1 + 3.322 * np.log10(total_values))))


def _as_float_array(values: Any, name: str) -> np.ndarray:
    array = np.ascontiguousarray(values, dtype=np.float64)
    if array.ndim != 1:
        raise ValueError(f"{name}: expected a one-dimensional sample, got {array.ndim} dimensions")
    return array


def _as_breakpoints(breakpoints: Any) -> np.ndarray:
    edges = _as_float_array(breakpoints, "breakpoints")
    if len(edges) == 0 or np.isnan(edges).any() or (np.diff(edges) < 0).any():
        raise ValueError("breakpoints: expected at least one bin edge, no NaN, in non-decreasing order")
    return edges


def _bin_edges(expected_values: np.ndarray, new_values: np.ndarray, number_of_bins: Any, bucket_type: str) -> np.ndarray:
    number_of_bins = _as_bin_count(number_of_bins)
    grid = np.arange(number_of_bins + 1) / number_of_bins * 100
    if bucket_type == "bins":
        low, high = _kernels.value_range(expected_values, new_values)
        if not (np.isfinite(low) and np.isfinite(high)):
            raise _underivable_edges()
        return scale_range(grid, low, high)
    if bucket_type == "quantiles":
        edges = _kernels.percentiles(expected_values, grid, new_values)
        if np.isnan(edges).any():
            raise _underivable_edges()
        return edges
    return grid


def _underivable_edges() -> ValueError:
    return ValueError("expected_dist, new_dist: bin edges cannot be derived from samples that hold NaN or infinite values")


def _as_bin_count(number_of_bins: Any) -> int:
    valid = not isinstance(number_of_bins, bool) and (
        isinstance(number_of_bins, (int, np.integer))
        or (isinstance(number_of_bins, (float, np.floating)) and float(number_of_bins).is_integer())
    )
    if not valid or number_of_bins < 1:
        raise ValueError(f"number_of_bins: expected a positive whole number, got {number_of_bins!r}")
    return int(number_of_bins)


def _bin_shares(values: np.ndarray, edges: np.ndarray):
    if len(values) == 0:
        return []
    return _kernels.bin_counts(values, edges) / len(values)


def _category_shares(expected_dist: Any, new_dist: Any) -> Tuple[List[float], List[float]]:
    combined = np.concatenate([expected_dist, new_dist])
    # First-appearance order over the expected sample, then the new one; missing values of
    # any kind form one category rather than one per NaN object.
    codes, categories = pd.factorize(combined, sort=False, use_na_sentinel=False)
    codes = np.ascontiguousarray(codes, dtype=np.int64)
    expected_size = len(expected_dist)
    expected_counts = _kernels.code_counts(codes[:expected_size], len(categories))
    new_counts = _kernels.code_counts(codes[expected_size:], len(categories))
    return _shares(expected_counts), _shares(new_counts)


def _shares(counts: np.ndarray) -> List[float]:
    total = int(counts.sum())
    if total == 0:
        return []
    return (counts / total).tolist()
