"""Columns of the base dataset whose values mix kinds or formats, by the mixed-datatype checks."""

from __future__ import annotations

import logging
import math
from typing import Any, Callable, List, Mapping, Optional, Sequence, Tuple

from ovix_vantrel.core.metrics.mixed_datatypes.metrics import MIXED_DATATYPES_METRICS_REGISTRY
from ovix_vantrel.core.snapshots.snapshot_scans import _registry_metric_scan as template
from ovix_vantrel.core.snapshots.snapshot_scans.scan_results import ScanResult
from ovix_vantrel.core.snapshots.types import SnapshotScanType

__all__ = ["MixedDatatypesMetricScan"]

# The checks whose value is a share of the column's entries.
SHARE_CHECKS = frozenset({"proportion_of_invalid_dates", "check_mixed_numbers_characters"})
SHARE_CHECK_INTERVAL = (0.0, 0.0)


class MixedDatatypesMetricScan(template.RegistryMetricScan):
    SCAN_NAME = "scan_mixed_datatypes_metrics"
    SCAN_TYPE = SnapshotScanType.MIXED_DATATYPES
    DESCRIPTION = (
        "Scan for mixed datatypes issues. This scans the base dataset (more specifically the validation samples "
        "of the dataset) for issues where the value of the specified accuracy metrics are below and/or above the "
        "specified thresholds."
    )
    SCAN_KIND = "mixed datatypes"
    COMPARED = False
    REPORTED_INTERVAL = (0, 1)
    FUNCTIONS_PARAMETER = "mixed_datatypes_metric_functions"

    @classmethod
    def reported_interval(cls, metric_name: str) -> Tuple[float, float]:
        return SHARE_CHECK_INTERVAL if metric_name in SHARE_CHECKS else cls.REPORTED_INTERVAL

    @staticmethod
    def test_metrics(
        metrics_list: Sequence[Callable[..., Any]],
        calulated_metrics: template.CalculatedMetrics,
        threshold_lookup: Optional[Mapping[str, Tuple[float, float]]] = None,
        ignore_thresholds: Tuple[Any, Any] = (False, False),
    ) -> ScanResult:
        # A share never rises above 1, so under (0, 1) it could never be an issue: unless the caller
        # says otherwise, a share above 0 is one, except a share of 1, where the column holds only
        # the other kind (text without numbers, text without dates) and mixes nothing.
        lookup = dict(threshold_lookup or {})
        defaulted = {name for name in SHARE_CHECKS if name not in lookup}
        lookup.update({name: SHARE_CHECK_INTERVAL for name in defaulted})

        def update_issues(metric_name_value: Tuple[str, Any], min_max_threshold: Tuple[float, float],
                          **arguments: Any) -> None:
            name, value = metric_name_value
            if name in defaulted and value == 1:
                min_max_threshold = (-math.inf, math.inf)
            template.update_issues(metric_name_value=metric_name_value, min_max_threshold=min_max_threshold,
                                   **arguments)

        return template.test_metrics_with(metrics_list, calulated_metrics, lookup, ignore_thresholds, (0.0, 1.0),
                                          update_issues)

    @classmethod
    def registry(cls) -> List[Callable[..., Any]]:
        return MIXED_DATATYPES_METRICS_REGISTRY

    @classmethod
    def default_features(cls, dataset: Any) -> List[str]:
        # The frame's column names, on every back end (a Spark frame iterates its columns, not their names).
        return list(dataset.features.columns)

    @staticmethod
    def calculate_metrics(
        snapshot: Any,
        features: Sequence[str],
        mixed_datatypes_metric_functions: Sequence[Callable[..., Any]],
        log: logging.Logger,
        **kwargs: Any,
    ) -> template.CalculatedMetrics:
        return template.calculate_metrics(snapshot, features, mixed_datatypes_metric_functions, log, "Calculated drift measure '", False, **kwargs)
