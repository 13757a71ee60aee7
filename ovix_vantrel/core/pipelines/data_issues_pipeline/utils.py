"""Detectors that compare a frame with its exemplar frame, as a whole or in one column.

They make no issue records and change neither frame; they answer with lists, numbers and flags.
"""

from __future__ import annotations

from typing import Any, List, Optional

import numpy as np
import pandas as pd

__all__ = [
    "missing_features",
    "unknown_features",
    "categorical_feature_missing",
    "categorical_feature_unrecognized",
    "continuous_feature_below_base_min",
    "continuous_feature_above_base_max",
    "identical_values",
]


def missing_features(base_dataset: pd.DataFrame, comparison_dataset: pd.DataFrame) -> List[Any]:
    """Column names of the base frame that the comparison frame lacks, sorted."""
    return sorted(set(base_dataset.columns) - set(comparison_dataset.columns))


def unknown_features(base_dataset: pd.DataFrame, comparison_dataset: pd.DataFrame) -> List[Any]:
    """Column names of the comparison frame that the base frame lacks, sorted."""
    return sorted(set(comparison_dataset.columns) - set(base_dataset.columns))


def categorical_feature_missing(base_dataset: pd.DataFrame, comparison_dataset: pd.DataFrame, afeature: str) -> List[Any]:
    """Values of the base column that never occur in the comparison column, sorted."""
    return sorted(set(base_dataset[afeature].unique()) - set(comparison_dataset[afeature].unique()))


def categorical_feature_unrecognized(
    base_dataset: pd.DataFrame, comparison_dataset: pd.DataFrame, afeature: str
) -> List[Any]:
    """Values of the comparison column that never occur in the base column, sorted."""
    return sorted(set(comparison_dataset[afeature].unique()) - set(base_dataset[afeature].unique()))


def continuous_feature_below_base_min(
    base_dataset: pd.DataFrame, comparison_dataset: pd.DataFrame, afeature: str
) -> Optional[Any]:
    """The comparison's minimum when it lies strictly below the base's, else None."""
    min_base = base_dataset[afeature].min()
    min_comparison = comparison_dataset[afeature].min()
    # A missing minimum (an empty or all-missing column) compares false either way.
    if min_comparison < min_base:
        return min_comparison
    return None


def continuous_feature_above_base_max(
    base_dataset: pd.DataFrame, comparison_dataset: pd.DataFrame, afeature: str
) -> Optional[Any]:
    """The comparison's maximum when it lies strictly above the base's, else None."""
    max_base = base_dataset[afeature].max()
    max_comparison = comparison_dataset[afeature].max()
    if max_comparison > max_base:
        return max_comparison
    return None


def identical_values(base_dataset: pd.DataFrame, comparison_dataset: pd.DataFrame, afeature: str) -> bool:
    """True when both frames hold the column with equal values in every row; a missing value equals nothing."""
    if afeature not in base_dataset.columns or afeature not in comparison_dataset.columns:
        return False
    if len(base_dataset) != len(comparison_dataset):
        return False
    # Rows are paired by position: the two frames' row labels need not agree.
    equal = np.asarray(base_dataset[afeature].to_numpy() == comparison_dataset[afeature].to_numpy(), dtype=bool)
    return bool(equal.all())
