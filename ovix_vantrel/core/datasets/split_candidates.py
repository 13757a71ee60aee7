"""Candidate splits of a segment-tree node over one column, with the row counts of both sides.

A node is a condition over one part of a dataset. Its candidates are the categories of a categorical
column (left side "==", right side "!=") or thresholds of a continuous column (left "<=", right ">").
The generic functions here go through a dataset's condition evaluation, one count per side and
candidate, so they work on every back-end; a back-end that can do better overrides the dataset
methods that call them (the pandas datasets answer a whole column in one native pass).
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Iterable, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from ovix_vantrel.core.datasets.clauses import clause, extend
from ovix_vantrel.core.measures._arrays import unit_scaled_centre

if TYPE_CHECKING:
    from ovix_vantrel.core.datasets.abstract_dataset import AbstractDataset


@dataclass(frozen=True)
class SplitCandidates:
    """Candidate values in ascending order and, per value, the node's rows on each side."""

    values: Tuple[Any, ...]
    left: np.ndarray
    right: np.ndarray

    @staticmethod
    def none() -> "SplitCandidates":
        return SplitCandidates((), np.zeros(0, dtype=np.int64), np.zeros(0, dtype=np.int64))


def is_missing(value: Any) -> bool:
    try:
        return bool(pd.isna(value))
    except (TypeError, ValueError):
        return False


def sorted_categories(values: Sequence[Any]) -> List[Any]:
    """Distinct non-missing values, by value where they compare, else by their text."""
    return in_order([value for value in values if not is_missing(value)])


def in_order(values: Iterable[Any]) -> List[Any]:
    """The values (column labels, categories) by value where they compare, else by their text: a frame
    made from an array and then given a column by name holds numbers and texts among its labels."""
    values = list(values)
    try:
        return sorted(values)
    except TypeError:
        return sorted(values, key=str)


def percentile_grid(min_samples: int, number_of_samples: int) -> List[float]:
    """The fractions k * step, k = 1 .. floor(1 / step) - 1, step = max(min_samples / rows, 0.01)."""
    step = quantile_step(min_samples, number_of_samples)
    return [k * step for k in range(1, math.floor(1 / step))]


def quantile_step(min_samples: int, number_of_samples: int) -> float:
    if number_of_samples <= 0:
        return 1.0  # an empty node has no grid
    return max(min_samples / number_of_samples, 0.01)


def grid_quantiles_or_median(numbers: np.ndarray, min_samples: int, number_of_samples: int) -> List[Any]:
    """Distinct quantiles of ``numbers`` on the node's percentile grid, or the median when the grid is empty."""
    levels = percentile_grid(min_samples, number_of_samples)
    row_values = list(np.unique(np.quantile(numbers, levels))) if levels else []
    return row_values or [unit_scaled_centre(np.median, numbers)]


def generic_categorical(dataset: "AbstractDataset", name: str, dataset_segment, mask: str) -> SplitCandidates:
    categories = sorted_categories(dataset.get_feature_categories(name, dataset_segment, mask))
    if len(categories) < 2:
        return SplitCandidates.none()
    left = [dataset.filter_count(extend(mask, clause(name, "==", value)), dataset_segment) for value in categories]
    right = [dataset.filter_count(extend(mask, clause(name, "!=", value)), dataset_segment) for value in categories]
    return SplitCandidates(tuple(categories), np.asarray(left, dtype=np.int64), np.asarray(right, dtype=np.int64))


def continuous_thresholds(
    dataset: "AbstractDataset", name: str, fractions: Optional[Sequence[float]], dataset_segment, mask: str
) -> List[Any]:
    """Distinct quantiles at ``fractions``, else the median (the mean when the median is the largest
    value), in ascending order; none when the column has one value or no value."""
    if dataset.all_identical(name, dataset_segment, mask):
        return []
    thresholds: List[Any] = []
    if fractions:
        thresholds = sorted(set(dataset.quantiles(name, list(fractions), dataset_segment, mask)))
    if not thresholds:
        value = dataset.median(name, dataset_segment, mask)
        if value == dataset.feature_max(name, dataset_segment, mask):
            value = dataset.mean(name, dataset_segment, mask)
        thresholds = [value]
    # A threshold that is no number (a node without values) would write a condition that selects nothing.
    return [value for value in thresholds if not is_missing(value)]


def generic_continuous(
    dataset: "AbstractDataset", name: str, fractions: Optional[Sequence[float]], dataset_segment, mask: str
) -> SplitCandidates:
    thresholds = continuous_thresholds(dataset, name, fractions, dataset_segment, mask)
    if not thresholds:
        return SplitCandidates.none()
    left = [dataset.filter_count(extend(mask, clause(name, "<=", value)), dataset_segment) for value in thresholds]
    right = [dataset.filter_count(extend(mask, clause(name, ">", value)), dataset_segment) for value in thresholds]
    return SplitCandidates(tuple(thresholds), np.asarray(left, dtype=np.int64), np.asarray(right, dtype=np.int64))


def generic_band_histograms(
    dataset: "AbstractDataset",
    name: str,
    thresholds: Sequence[float],
    by: str,
    edges: np.ndarray,
    dataset_segment,
    mask: str,
) -> np.ndarray:
    """Row k: histogram of ``by`` over the node's rows with thresholds[k-1] < name <= thresholds[k]."""
    bands = []
    for k in range(len(thresholds) + 1):
        condition = mask
        if k > 0:
            condition = extend(condition, clause(name, ">", thresholds[k - 1]))
        if k < len(thresholds):
            condition = extend(condition, clause(name, "<=", thresholds[k]))
        values = np.asarray(dataset.get_segment_data(by, dataset_segment, condition), dtype=np.float64)
        bands.append(np.histogram(values[~np.isnan(values)], bins=edges)[0])
    return np.asarray(bands, dtype=np.int64).reshape(len(thresholds) + 1, len(edges) - 1)
