"""Columns of the base dataset whose values mix kinds or formats, by the mixed-datatype checks."""

from __future__ import annotations

import logging
from typing import Any, Callable, List, Sequence

from ovix_vantrel.core.metrics.mixed_datatypes.metrics import MIXED_DATATYPES_METRICS_REGISTRY
from ovix_vantrel.core.snapshots.snapshot_scans import _registry_metric_scan as template
from ovix_vantrel.core.snapshots.types import SnapshotScanType

__all__ = ["MixedDatatypesMetricScan"]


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

    test_metrics = template.member_test_metrics((0.0, 1.0))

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
