"""Categorical features compared with the comparison dataset by the categorical-data metrics."""

from __future__ import annotations

import logging
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence

from ovix_vantrel.core.metrics.categorical_data.metrics import CATEGORICAL_DATA_METRICS_REGISTRY
from ovix_vantrel.core.snapshots.snapshot_scans import _registry_metric_scan as template
from ovix_vantrel.core.snapshots.snapshot_scans._registry_metric_scan import Interval
from ovix_vantrel.core.snapshots.snapshot_scans._scan_support import NOT_GIVEN
from ovix_vantrel.core.snapshots.snapshot_scans._tested_values import GapsUnderTest
from ovix_vantrel.core.snapshots.snapshot_scans.abstract_scan import DEFAULT_ISSUE_LIMIT
from ovix_vantrel.core.snapshots.snapshot_scans.scan_results import ScanResult
from ovix_vantrel.core.snapshots.types import SnapshotScanType

__all__ = ["CategoricalDataMetricsScan"]


class CategoricalDataMetricsScan(template.RegistryMetricScan):
    SCAN_NAME = "scan_categorical_data_metrics"
    SCAN_TYPE = SnapshotScanType.DATA_ISSUES
    DESCRIPTION = (
        "Scan for categorical data issues. This scan analyzes categorical features in the dataset for issues "
        "such as missing categories."
    )
    SCAN_KIND = "categorical data"
    REPORTED_INTERVAL = (0, 1)
    FUNCTIONS_PARAMETER = "categorical_data_metric_functions"

    @classmethod
    def execute(
        cls, *, snapshot: Any,
        thresholds: Optional[Mapping[str, Interval]] = GapsUnderTest.thresholds,
        ignore_lower_threshold: bool = GapsUnderTest.ignore_lower_threshold,
        ignore_upper_threshold: bool = GapsUnderTest.ignore_upper_threshold,
        features: Optional[Sequence[str]],
        metric_filter: Optional[Sequence[str]] = GapsUnderTest.metric_filter,
        positive_outcome_label: Any = NOT_GIVEN, negative_outcome_label: Any = NOT_GIVEN,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT, **kwargs: Any,
    ) -> ScanResult:
        return cls.run(
            snapshot, thresholds, ignore_lower_threshold, ignore_upper_threshold, features, metric_filter, issue_storage_limit
        )

    test_metrics = template.member_test_metrics((0.0, 1.0))

    @classmethod
    def further_reported_parameters(cls) -> Dict[str, Any]:
        return {"features": None, "comparison_dataset": None}

    @classmethod
    def registry(cls) -> List[Callable[..., Any]]:
        return CATEGORICAL_DATA_METRICS_REGISTRY

    @classmethod
    def default_features(cls, dataset: Any) -> List[str]:
        return list(dataset.categorical_features)

    @staticmethod
    def calculate_metrics(
        snapshot: Any,
        features: Sequence[str],
        categorical_data_metric_functions: Sequence[Callable[..., Any]],
        log: logging.Logger,
        **kwargs: Any,
    ) -> template.CalculatedMetrics:
        return template.calculate_metrics(snapshot, features, categorical_data_metric_functions, log, "Categorical data metric '", True, **kwargs)
