"""Every data issue of a comparison dataset measured against its exemplar, feature by feature."""

from __future__ import annotations

from typing import Any, Iterable, List, Optional, Sequence

import pandas as pd

from ovix_vantrel.core.datasets.abstract_dataset import AbstractDataset
from ovix_vantrel.core.datasets.split_candidates import is_missing, sorted_categories
from ovix_vantrel.core.issues import DataIssue, DataIssueBuilder
from ovix_vantrel.core.pipelines._data_issue_options import SearchOptions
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


class _FramePair:
    """The comparison of two pandas frames, column by column."""

    def __init__(self, base: pd.DataFrame, comparison: pd.DataFrame, categorical, continuous) -> None:
        self.base, self.comparison = base, comparison
        self.categorical, self.continuous = categorical, continuous

    def feature_names(self) -> List[Any]:
        return list(self.base.columns)

    def in_comparison(self, afeature: str) -> bool:
        return afeature in self.comparison.columns

    def missing_features(self) -> List[Any]:
        return missing_features(self.base, self.comparison)

    def unknown_features(self) -> List[Any]:
        return unknown_features(self.base, self.comparison)

    def is_categorical(self, afeature: str) -> bool:
        return afeature in self.categorical

    def is_continuous(self, afeature: str) -> bool:
        return afeature in self.continuous

    def missing_categories(self, afeature: str) -> List[Any]:
        return categorical_feature_missing(self.base, self.comparison, afeature)

    def unknown_categories(self, afeature: str) -> List[Any]:
        return categorical_feature_unrecognized(self.base, self.comparison, afeature)

    def below_base_min(self, afeature: str) -> Optional[Any]:
        return continuous_feature_below_base_min(self.base, self.comparison, afeature)

    def above_base_max(self, afeature: str) -> Optional[Any]:
        return continuous_feature_above_base_max(self.base, self.comparison, afeature)

    def identical(self, afeature: str) -> bool:
        return identical_values(self.base, self.comparison, afeature)


def _in_order(values: Iterable[Any]) -> List[Any]:
    # A missing value (NaN beside times or text) orders against nothing: it comes after the values.
    values = list(values)
    return sorted_categories(values) + [value for value in values if is_missing(value)]


class _DatasetPair:
    """The comparison of two datasets, feature by feature; the target counts as a feature."""

    def __init__(self, base: AbstractDataset, comparison: AbstractDataset) -> None:
        self.base, self.comparison = base, comparison
        self.base_names = list(base.all_feature_names) + [base.target_name]
        self.comparison_names = list(comparison.all_feature_names) + [comparison.target_name]

    def feature_names(self) -> List[str]:
        return self.base_names

    def in_comparison(self, afeature: str) -> bool:
        return afeature in self.comparison_names

    def missing_features(self) -> List[str]:
        return sorted(set(self.base_names) - set(self.comparison_names))

    def unknown_features(self) -> List[str]:
        return sorted(set(self.comparison_names) - set(self.base_names))

    @staticmethod
    def _categorical(dataset: AbstractDataset, afeature: str) -> bool:
        if afeature in dataset.categorical_features:
            return True
        if afeature == dataset.target_name:
            return bool(dataset.target_categorical)
        return False

    def is_categorical(self, afeature: str) -> bool:
        return self._categorical(self.base, afeature) and self._categorical(self.comparison, afeature)

    def is_continuous(self, afeature: str) -> bool:
        return afeature in self.base.continuous_features and afeature in self.comparison.continuous_features

    def missing_categories(self, afeature: str) -> List[Any]:
        missing = set(self.base.get_feature_categories(afeature)) - set(self.comparison.get_feature_categories(afeature))
        return _in_order(missing)

    def unknown_categories(self, afeature: str) -> List[Any]:
        unknown = set(self.comparison.get_feature_categories(afeature)) - set(self.base.get_feature_categories(afeature))
        return _in_order(unknown)

    def below_base_min(self, afeature: str) -> Optional[Any]:
        min_comparison = self.comparison.feature_min(afeature)
        return min_comparison if min_comparison < self.base.feature_min(afeature) else None

    def above_base_max(self, afeature: str) -> Optional[Any]:
        max_comparison = self.comparison.feature_max(afeature)
        return max_comparison if max_comparison > self.base.feature_max(afeature) else None

    def identical(self, afeature: str) -> bool:
        return self.base.compare_feature(self.comparison, afeature)


def _search(pair: Any, options: SearchOptions) -> List[DataIssue]:
    """The data issues of one pair of frames or datasets, in one order for both."""
    issues = _IssueList()
    # Feature-level records carry the name in `value` and no feature.
    if options.search_for_missing_features:
        issues.add_values(MISSING_FEATURE, None, pair.missing_features())
    if options.search_for_unknown_features:
        issues.add_values(UNRECOGNIZED_FEATURE, None, pair.unknown_features())
    for afeature in pair.feature_names():
        if not pair.in_comparison(afeature):
            continue
        if _lets_through(options.missing_category_feature_filter, afeature) and pair.is_categorical(afeature):
            issues.add_values(MISSING_VALUE, afeature, pair.missing_categories(afeature))
        if _lets_through(options.unknown_category_feature_filter, afeature) and pair.is_categorical(afeature):
            issues.add_values(UNRECOGNIZED_VALUE, afeature, pair.unknown_categories(afeature))
        if _lets_through(options.range_feature_filter, afeature) and pair.is_continuous(afeature):
            below = pair.below_base_min(afeature)
            if below is not None:
                issues.add(MIN_VALUE_BELOW_BASE, afeature, below)
            above = pair.above_base_max(afeature)
            if above is not None:
                issues.add(MAX_VALUE_ABOVE_BASE, afeature, above)
        if _lets_through(options.identical_feature_filter, afeature) and pair.identical(afeature):
            issues.add(IDENTICAL_VALUES, afeature, "")
    return issues.retvals


def get_abstractdataset_issues(
    base_dataset: AbstractDataset,
    comparison_dataset: AbstractDataset,
    search_for_missing_features: bool = SearchOptions.search_for_missing_features,
    search_for_unknown_features: bool = SearchOptions.search_for_unknown_features,
    identical_feature_filter: Optional[Sequence[str]] = SearchOptions.identical_feature_filter,
    range_feature_filter: Optional[Sequence[str]] = SearchOptions.range_feature_filter,
    missing_category_feature_filter: Optional[Sequence[str]] = SearchOptions.missing_category_feature_filter,
    unknown_category_feature_filter: Optional[Sequence[str]] = SearchOptions.unknown_category_feature_filter,
) -> List[DataIssue]:
    """The data issues of `comparison_dataset` measured against `base_dataset`; the target counts as a feature."""
    options = SearchOptions(
        search_for_missing_features=search_for_missing_features,
        search_for_unknown_features=search_for_unknown_features,
        identical_feature_filter=identical_feature_filter, range_feature_filter=range_feature_filter,
        missing_category_feature_filter=missing_category_feature_filter,
        unknown_category_feature_filter=unknown_category_feature_filter,
    )
    return _search(_DatasetPair(base_dataset, comparison_dataset), options)


def get_data_issues(
    base_dataset: pd.DataFrame,
    comparison_dataset: pd.DataFrame,
    categorical_features: Optional[Sequence[str]] = None,
    continuous_features: Optional[Sequence[str]] = None,
    search_for_missing_features: bool = SearchOptions.search_for_missing_features,
    search_for_unknown_features: bool = SearchOptions.search_for_unknown_features,
    identical_feature_filter: Optional[Sequence[str]] = SearchOptions.identical_feature_filter,
    range_feature_filter: Optional[Sequence[str]] = SearchOptions.range_feature_filter,
    missing_category_feature_filter: Optional[Sequence[str]] = SearchOptions.missing_category_feature_filter,
    unknown_category_feature_filter: Optional[Sequence[str]] = SearchOptions.unknown_category_feature_filter,
) -> List[DataIssue]:
    """The data issues of the frame `comparison_dataset` measured against the frame `base_dataset`.

    When neither feature list is given, both are guessed from the base frame.
    """
    options = SearchOptions(
        search_for_missing_features=search_for_missing_features,
        search_for_unknown_features=search_for_unknown_features,
        identical_feature_filter=identical_feature_filter, range_feature_filter=range_feature_filter,
        missing_category_feature_filter=missing_category_feature_filter,
        unknown_category_feature_filter=unknown_category_feature_filter,
    )
    if categorical_features is None and continuous_features is None:
        categorical_features, continuous_features = guess_cont_cat_col(base_dataset, base_dataset.columns)
    return _search(_FramePair(base_dataset, comparison_dataset, categorical_features, continuous_features), options)
