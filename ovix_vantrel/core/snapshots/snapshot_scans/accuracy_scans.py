"""Accuracy snapshot scan implementation."""

from __future__ import annotations

from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple

from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.metrics.accuracy.metrics import ACCURACY_METRICS_REGISTRY
from ovix_vantrel.core.snapshots.snapshot_scans._metric_thresholds import ModelMetricScan
from ovix_vantrel.core.snapshots.snapshot_scans._model_refusals import (
    refuse_continuous_predictions,
    refuse_predictions_of_another_kind,
    refuse_regressor,
    refuse_unmatched_outcome_labels,
)
from ovix_vantrel.core.snapshots.snapshot_scans._scan_support import population_metric_inputs, snapshot_predictions
from ovix_vantrel.core.snapshots.snapshot_scans._tested_values import MetricsUnderTest
from ovix_vantrel.core.snapshots.snapshot_scans.abstract_scan import DEFAULT_ISSUE_LIMIT
from ovix_vantrel.core.snapshots.snapshot_scans.scan_results import ScanResult
from ovix_vantrel.core.snapshots.types import SnapshotScanType

DEFAULT_THRESHOLD = (0.5, 1.0)


class AccuracyMetricScan(ModelMetricScan):
    SCAN_NAME = "scan_accuracy_metrics"
    SCAN_TYPE = SnapshotScanType.ACCURACY_METRICS
    KIND = "accuracy"
    REGISTRY = ACCURACY_METRICS_REGISTRY
    DEFAULT_THRESHOLD = DEFAULT_THRESHOLD

    @classmethod
    def execute(
        cls, *, snapshot: Any,
        thresholds: Optional[Mapping[str, Tuple[float, float]]] = MetricsUnderTest.thresholds,
        ignore_lower_threshold: bool = MetricsUnderTest.ignore_lower_threshold,
        ignore_upper_threshold: bool = MetricsUnderTest.ignore_upper_threshold,
        metric_filter: Optional[List[str]] = MetricsUnderTest.metric_filter,
        positive_outcome_label: Any = None, negative_outcome_label: Any = None,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT, **kwargs: Any,
    ) -> ScanResult:
        return cls.run(
            snapshot, metric_filter, thresholds, (ignore_lower_threshold, ignore_upper_threshold), issue_storage_limit,
            outcome_labels=(positive_outcome_label, negative_outcome_label),
        )

    @classmethod
    def check_data(cls, snapshot: Any, arguments: Dict[str, Any]) -> None:
        super().check_data(snapshot, arguments)
        refuse_regressor(snapshot, cls.KIND)
        refuse_unmatched_outcome_labels(snapshot.dataset, *cls.outcome_labels(
            snapshot, arguments.get("positive_outcome_label"), arguments.get("negative_outcome_label")))

    @staticmethod
    def outcome_labels(snapshot: Any, positive_outcome_label: Any, negative_outcome_label: Any) -> Tuple[Any, Any]:
        """The (positive, negative) outcome labels the rates are computed for: each one given, else the
        snapshot's bias parameters' own, else 1 and 0."""
        own = snapshot.bias_params
        defaults = (own.positive_outcome_label, own.negative_outcome_label) if own is not None else (1, 0)
        return (
            defaults[0] if positive_outcome_label is None else positive_outcome_label,
            defaults[1] if negative_outcome_label is None else negative_outcome_label,
        )

    @classmethod
    def bias_parameters(cls, snapshot: Any, positive_outcome_label: Any, negative_outcome_label: Any) -> Any:
        # The whole population is measured, so only the outcome labels count; given ones hold on a
        # snapshot with bias parameters too.
        positive, negative = cls.outcome_labels(snapshot, positive_outcome_label, negative_outcome_label)
        if snapshot.bias_params is not None and (positive, negative) == (
                snapshot.bias_params.positive_outcome_label, snapshot.bias_params.negative_outcome_label):
            return snapshot.bias_params
        return BiasParams(
            protected=None,
            privileged=None,
            unprivileged=None,
            positive_outcome_label=positive,
            negative_outcome_label=negative,
        )

    @staticmethod
    def calculate_metrics(
        snapshot: Any, bias_params: BiasParams, accuracy_metric_functions: List[Callable[..., Any]]
    ) -> Dict[str, float]:
        data, predictions, target, exclude = snapshot.dataset.get_metric_calculation_params()
        metric_data = None
        if predictions is not None:
            metric_data = data
        else:
            metric_data, predictions = snapshot_predictions(snapshot, data, target, exclude)
        if getattr(predictions, "ndim", 1) != 1:
            predictions = predictions.ravel()
        refuse_continuous_predictions(predictions, target, AccuracyMetricScan.KIND)
        refuse_predictions_of_another_kind(predictions, target, AccuracyMetricScan.KIND)
        labels = (bias_params.positive_outcome_label, bias_params.negative_outcome_label)
        inputs = population_metric_inputs(metric_data, predictions, target, labels)
        return {metric.__name__: metric(**inputs).value for metric in accuracy_metric_functions}
