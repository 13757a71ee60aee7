"""Every data issue of a comparison dataset measured against its exemplar, feature by feature."""

from __future__ import annotations

from typing import Any, Iterable, List, Optional, Sequence

import pandas as pd

from ovix_vantrel.core.datasets.abstract_dataset import AbstractDataset
from ovix_vantrel.core.issues import DataIssue, DataIssueBuilder
from ovix_vantrel.core.pipelines.data_issues_pipeline.utils import (
    categorical_feature_missing,
    categorical_feature_unrecognized,
    continuous_feature_above_base_max,
    continuous_feature_below_base_min,
    identical_values,
    missing_features,
    unknown_features,
)
from ovix_vantrel.core.utils import guess_cont_cat_col

__all__ = [
    "MISSING_FEATURE",
    "UNRECOGNIZED_FEATURE",
    "MISSING_VALUE",
    "UNRECOGNIZED_VALUE",
    "MIN_VALUE_BELOW_BASE",
    "MAX_VALUE_ABOVE_BASE",
    "IDENTICAL_VALUES",
    "get_abstractdataset_issues",
    "get_data_issues",
]

MISSING_FEATURE = "Missing feature"
UNRECOGNIZED_FEATURE = "Unrecognized feature"
MISSING_VALUE = "Missing Value"
UNRECOGNIZED_VALUE = "Unrecognized Value"
MIN_VALUE_BELOW_BASE = "Min value below base"
MAX_VALUE_ABOVE_BASE = "Max value above base"
IDENTICAL_VALUES = "Identical values"

_ALL = "all"


def _lets_through(feature_filter: Optional[Sequence[str]], afeature: str) -> bool:
    # None admits every feature; a given (even empty) list admits exactly its own names.
    return feature_filter is None or afeature in feature_filter


class _IssueList:
    """The result list, every record made by the same builder chain."""

    def __init__(self) -> None:
        self.builder = DataIssueBuilder()
        self.retvals: List[DataIssue] = []

    def add(self, name: str, feature: Optional[str], value: Any) -> None:
        record = (
            self.builder.reset().add_issue_name(name).add_feature_name(feature).add_value(value).add_segment(_ALL).build()
        )
        self.retvals.append(record)

    def add_values(self, name: str, feature: str, values: Iterable[Any]) -> None:
        for value in values:
            self.add(name, feature, value)


def get_abstractdataset_issues(
    base_dataset: AbstractDataset,
    comparison_dataset: AbstractDataset,
    search_for_missing_features: bool = True,
    search_for_unknown_features: bool = True,
    identical_feature_filter: Optional[Sequence[str]] = None,
    range_feature_filter: Optional[Sequence[str]] = None,
    missing_category_feature_filter: Optional[Sequence[str]] = None,
    unknown_category_feature_filter: Optional[Sequence[str]] = None,
) -> List[DataIssue]:
    """The data issues of `comparison_dataset` measured against `base_dataset`; the target counts as a feature."""
    issues = _IssueList()
    base_feature_names = list(base_dataset.all_feature_names) + [base_dataset.target_name]
    comparison_feature_names = list(comparison_dataset.all_feature_names) + [comparison_dataset.target_name]
    if search_for_missing_features:
        issues.add_values(MISSING_FEATURE, None, sorted(set(base_feature_names) - set(comparison_feature_names)))
        # add_values puts the name in `value`; feature-level records carry no feature.
    if search_for_unknown_features:
        issues.add_values(UNRECOGNIZED_FEATURE, None, sorted(set(comparison_feature_names) - set(base_feature_names)))

    def categorical(dataset: AbstractDataset, afeature: str) -> bool:
        if afeature in dataset.categorical_features:
            return True
        if afeature == dataset.target_name:
            return bool(dataset.target_categorical)
        return False

    for afeature in base_feature_names:
        both_categorical = categorical(base_dataset, afeature) and categorical(comparison_dataset, afeature)
        if afeature not in comparison_feature_names:
            continue
        if both_categorical and _lets_through(missing_category_feature_filter, afeature):
            missing = set(base_dataset.get_feature_categories(afeature)) - set(
                comparison_dataset.get_feature_categories(afeature)
            )
            issues.add_values(MISSING_VALUE, afeature, sorted(missing))
        if both_categorical and _lets_through(unknown_category_feature_filter, afeature):
            unknown = set(comparison_dataset.get_feature_categories(afeature)) - set(
                base_dataset.get_feature_categories(afeature)
            )
            issues.add_values(UNRECOGNIZED_VALUE, afeature, sorted(unknown))
        if (
            _lets_through(range_feature_filter, afeature)
            and afeature in base_dataset.continuous_features
            and afeature in comparison_dataset.continuous_features
        ):
            min_comparison = comparison_dataset.feature_min(afeature)
            if min_comparison < base_dataset.feature_min(afeature):
                issues.add(MIN_VALUE_BELOW_BASE, afeature, min_comparison)
            max_comparison = comparison_dataset.feature_max(afeature)
            if max_comparison > base_dataset.feature_max(afeature):
                issues.add(MAX_VALUE_ABOVE_BASE, afeature, max_comparison)
        if _lets_through(identical_feature_filter, afeature) and base_dataset.compare_feature(
            comparison_dataset, afeature
        ):
            issues.add(IDENTICAL_VALUES, afeature, "")
    return issues.retvals


def get_data_issues(
    base_dataset: pd.DataFrame,
    comparison_dataset: pd.DataFrame,
    categorical_features: Optional[Sequence[str]] = None,
    continuous_features: Optional[Sequence[str]] = None,
    search_for_missing_features: bool = True,
    search_for_unknown_features: bool = True,
    identical_feature_filter: Optional[Sequence[str]] = None,
    range_feature_filter: Optional[Sequence[str]] = None,
    missing_category_feature_filter: Optional[Sequence[str]] = None,
    unknown_category_feature_filter: Optional[Sequence[str]] = None,
) -> List[DataIssue]:
    """The data issues of the frame `comparison_dataset` measured against the frame `base_dataset`.

    When neither feature list is given, both are guessed from the base frame.
    """
    if categorical_features is None and continuous_features is None:
        categorical_features, continuous_features = guess_cont_cat_col(base_dataset, base_dataset.columns)
    issues = _IssueList()
    if search_for_missing_features:
        issues.add_values(MISSING_FEATURE, None, missing_features(base_dataset, comparison_dataset))
    if search_for_unknown_features:
        issues.add_values(UNRECOGNIZED_FEATURE, None, unknown_features(base_dataset, comparison_dataset))
    for afeature in base_dataset.columns:
        if afeature not in comparison_dataset.columns:
            continue
        if _lets_through(missing_category_feature_filter, afeature) and afeature in categorical_features:
            issues.add_values(
                MISSING_VALUE, afeature, categorical_feature_missing(base_dataset, comparison_dataset, afeature)
            )
        if _lets_through(unknown_category_feature_filter, afeature) and afeature in categorical_features:
            issues.add_values(
                UNRECOGNIZED_VALUE, afeature, categorical_feature_unrecognized(base_dataset, comparison_dataset, afeature)
            )
        if _lets_through(range_feature_filter, afeature) and afeature in continuous_features:
            below = continuous_feature_below_base_min(base_dataset, comparison_dataset, afeature)
            if below is not None:
                issues.add(MIN_VALUE_BELOW_BASE, afeature, below)
            above = continuous_feature_above_base_max(base_dataset, comparison_dataset, afeature)
            if above is not None:
                issues.add(MAX_VALUE_ABOVE_BASE, afeature, above)
        if _lets_through(identical_feature_filter, afeature) and identical_values(
            base_dataset, comparison_dataset, afeature
        ):
            issues.add(IDENTICAL_VALUES, afeature, "")
    return issues.retvals
