"""Categories that only the base or only the comparison dataset holds, per categorical column."""

from __future__ import annotations

from typing import Any, Dict, List, Optional, Sequence, Set, Tuple

import pandas as pd

from ovix_vantrel.core.issues.issues import IssueAggregate, IssueBuilder
from ovix_vantrel.core.snapshots.snapshot_scans._left_out_columns import LeftOut, columns_left_out
from ovix_vantrel.core.snapshots.snapshot_scans._scan_support import CATEGORICAL_ONLY, global_segment, role_features
from ovix_vantrel.core.snapshots.snapshot_scans._scan_steps import DataQualityScan
from ovix_vantrel.core.snapshots.snapshot_scans.abstract_scan import DEFAULT_ISSUE_LIMIT
from ovix_vantrel.core.snapshots.snapshot_scans.scan_results import ScanResult
from ovix_vantrel.core.snapshots.types import SnapshotScanType

__all__ = ["MissingUnknownFeatureCategoryScan", "find_missing_and_unknown_categoies"]

MISSING = "Missing Category"
UNKNOWN = "Unknown Category"

CategoryMap = Dict[str, Tuple[Set[Any], Set[Any]]]
CategoryCounts = Dict[str, Tuple[int, int]]


class _MissingKey:
    """Stands for every missing value, so that a missing value in both datasets is the same category."""

    def __repr__(self) -> str:
        return "<missing>"


_MISSING_KEY = _MissingKey()


def _distinct(categories: Sequence[Any]) -> Dict[Any, Any]:
    """Comparison key -> category, one entry per distinct category."""
    distinct: Dict[Any, Any] = {}
    for category in categories:
        key = _MISSING_KEY if _is_missing(category) else category
        distinct.setdefault(key, category)
    return distinct


def _is_missing(value: Any) -> bool:
    try:
        return bool(pd.isna(value))
    except (TypeError, ValueError):
        return False


def _categorical_columns(dataset: Any) -> List[str]:
    names = role_features(dataset, dataset.categorical_features)
    if dataset.target_categorical:
        names.append(dataset.target_name)
    return names


def find_missing_and_unknown_categoies(snapshot: Any, features: Optional[Sequence[str]] = None) -> Tuple[CategoryMap, CategoryCounts]:
    base, comparison = snapshot.dataset, snapshot.comparison_dataset
    category_map: CategoryMap = {}
    category_counts: CategoryCounts = {}
    base_names = _categorical_columns(base)
    comparison_names = set(_categorical_columns(comparison))
    for name in base_names:
        if name not in comparison_names or (features is not None and name not in features):
            continue
        missing_set, unknown_set = category_map.setdefault(name, (set(), set()))
        base_categories = _distinct(base.get_feature_categories(name))
        comparison_categories = _distinct(comparison.get_feature_categories(name))
        category_counts.setdefault(name, (len(base_categories), len(comparison_categories)))
        missing_set.update(value for key, value in base_categories.items() if key not in comparison_categories)
        unknown_set.update(value for key, value in comparison_categories.items() if key not in base_categories)
    return category_map, category_counts


class MissingUnknownFeatureCategoryScan(DataQualityScan):
    SCAN_NAME = "missing_or_unknown_feature_category"
    SCAN_TYPE = SnapshotScanType.MISSING_DATA
    FEATURES_READ = CATEGORICAL_ONLY
    DESCRIPTION = (
        "Scan for missing and unknown categories. This compares the categories of each categorical feature "
        "(and a categorical target) of the base and comparison datasets, and reports every category that only "
        "one of the two holds."
    )

    @classmethod
    def check_arguments(cls, **arguments: Any) -> None:
        super().check_arguments(**arguments)
        snapshot = arguments["snapshot"]
        # Categories are missing or unknown only with respect to another dataset.
        if snapshot.dataset is None or snapshot.comparison_dataset is None:
            raise ValueError(
                "Unable to scan for missing or unknown categories on this snapshot as it needs both a dataset "
                "and a comparison dataset."
            )

    @classmethod
    def left_out_columns(cls, snapshot: Any, arguments: Dict[str, Any]) -> LeftOut:
        # Named features are columns of both datasets; the default ones are each side's categories.
        if arguments.get("features") is not None:
            return []
        return columns_left_out(snapshot.dataset, snapshot.comparison_dataset, _categorical_columns)

    @classmethod
    def execute(
        cls,
        *,
        snapshot: Any,
        features: Optional[Sequence[str]] = None,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        **kwargs: Any,
    ) -> ScanResult:
        cls.log.info(f"Searching for missing/unknown categories {snapshot.name}.")
        category_map, category_counts = find_missing_and_unknown_categoies(snapshot=snapshot, features=features)
        cls.log.info(f"Missing/Unknown Category Map = {category_map}")
        segment = global_segment({"missing value", "unknown value"}, snapshot.dataset.number_of_samples)
        builder = IssueBuilder()
        aggregates = {MISSING: IssueAggregate(name=MISSING, threshold=(0, 0)), UNKNOWN: IssueAggregate(name=UNKNOWN, threshold=(0, 0))}
        found: Dict[str, list] = {MISSING: [], UNKNOWN: []}
        tested = {MISSING: 0, UNKNOWN: 0}
        for feature, (missing_set, unknown_set) in category_map.items():
            base_count, comparison_count = category_counts[feature]
            for issue_name, categories, count in ((MISSING, missing_set, base_count), (UNKNOWN, unknown_set, comparison_count)):
                for category in categories:
                    issue = (
                        builder.add_issue_name(issue_name).add_feature_name(feature).add_value(category).add_segment("all").build()
                    )
                    found[issue_name].append(issue)
                    aggregates[issue_name].add_issue_found(issue)
                tested[issue_name] += count
        for issue_name, aggregate in aggregates.items():
            aggregate.total_issues_tested = tested[issue_name]
        cls.log.info(f"Found {len(found[MISSING])} issues where features had missing categories.")
        cls.log.info(f"Found {len(found[UNKNOWN])} issues where features had unknown categories.")
        # The aggregates keep counting every category; only the stored issue list is cut.
        return ScanResult(
            segments=[segment],
            issues=(found[MISSING] + found[UNKNOWN])[:issue_storage_limit],
            aggregate_issues=[aggregates[MISSING], aggregates[UNKNOWN]],
            metrics={},
        )

