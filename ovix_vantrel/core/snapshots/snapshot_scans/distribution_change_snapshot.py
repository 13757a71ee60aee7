"""Continuous features compared with the comparison dataset by two-sample tests: a small p-value
says the two samples are distributed differently."""

from __future__ import annotations

import logging
import math
from typing import Any, Callable, List, Sequence

from ovix_vantrel.core.datasets._backend_columns import whole_column
from ovix_vantrel.core.datasets.time_values import measured_numbers
from ovix_vantrel.core.measures.anderson_darling_null import AndersonDarlingNull, SplitTestedPValue
from ovix_vantrel.core.metrics.distribution_change.metrics import DISTRIBUTION_CHANGE_METRICS_REGISTRY, anderson_darling
from ovix_vantrel.core.snapshots.snapshot_scans import _registry_metric_scan as template
from ovix_vantrel.core.snapshots.snapshot_scans._left_out_columns import refuse_numbers_turned_text
from ovix_vantrel.core.snapshots.snapshot_scans._scan_support import CONTINUOUS_ONLY
from ovix_vantrel.core.snapshots.types import SnapshotScanType

__all__ = ["DistributionChangeMetricScan"]

# A changed distribution is a p-value below 0.05, so the lower bound is the one tested.
DEFAULT_INTERVAL = (0.05, 1.0)


class DistributionChangeMetricScan(template.RegistryMetricScan):
    SCAN_NAME = "scan_distribution_change_metrics"
    SCAN_TYPE = SnapshotScanType.DISTRIBUTION_CHANGE
    DESCRIPTION = (
        "Scan for distribution chanage issues. This scans the base dataset (more specifically the validation "
        "samples of the dataset) for issues where the value of the specified accuracy metrics are below and/or "
        "above the specified thresholds."
    )
    SCAN_KIND = "distribution change"
    REPORTED_INTERVAL = DEFAULT_INTERVAL
    FUNCTIONS_PARAMETER = "distribution_change_metric_functions"
    # Two-sample tests of numbers: a categorical feature has no continuous distribution to test.
    FEATURES_READ = CONTINUOUS_ONLY

    # Every metric of the registry is a test's p-value.
    test_metrics = template.member_test_metrics(DEFAULT_INTERVAL, p_values=True)

    @classmethod
    def registry(cls) -> List[Callable[..., Any]]:
        return DISTRIBUTION_CHANGE_METRICS_REGISTRY

    @classmethod
    def default_features(cls, dataset: Any) -> List[str]:
        return list(dataset.continuous_features)

    @classmethod
    def check_arguments(cls, **arguments: Any) -> None:
        super().check_arguments(**arguments)
        snapshot = arguments["snapshot"]
        refuse_numbers_turned_text("scan_distribution_change", snapshot.dataset, snapshot.comparison_dataset,
                                   arguments.get("features"))

    @staticmethod
    def calculate_metrics(
        snapshot: Any,
        features: Sequence[str],
        distribution_change_metric_functions: Sequence[Callable[..., Any]],
        log: logging.Logger,
        **kwargs: Any,
    ) -> template.CalculatedMetrics:
        calculated = template.calculate_metrics(snapshot, features, distribution_change_metric_functions, log,
                                                "Calculated drift measure '", True, **kwargs)
        name = anderson_darling.__name__
        for feature, metrics in calculated.items():
            record = metrics.get(name)
            if record is None or not isinstance(record.value, float) or math.isnan(record.value):
                continue
            # SciPy's table for the test holds for continuous samples: on tied values the family verdict
            # ranks the statistic among random splits of the pooled values instead.
            metrics[name] = record._replace(value=SplitTestedPValue(record.value, lambda feature=feature: AndersonDarlingNull(
                measured_numbers(whole_column(snapshot.dataset, feature)),
                measured_numbers(whole_column(snapshot.comparison_dataset, feature)))))
        return calculated
