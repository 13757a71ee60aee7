"""Accuracy snapshot scan implementation."""

from __future__ import annotations

import logging
from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple

from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.config import use_config_section_for_missing_args
from ovix_vantrel.core.issues.issues import Issue, IssueAggregate
from ovix_vantrel.core.metrics.accuracy.metrics import ACCURACY_METRICS_REGISTRY
from ovix_vantrel.core.snapshots.snapshot_scans._metric_thresholds import test_metric_values, update_metric_issues
from ovix_vantrel.core.snapshots.snapshot_scans._scan_support import (
    dataset_rows,
    refuse_both_ignored,
    select_by_name,
    snapshot_predictions,
    with_issue_limit,
)
from ovix_vantrel.core.snapshots.snapshot_scans.abstract_scan import DEFAULT_ISSUE_LIMIT, AbstractSnapshotScan
from ovix_vantrel.core.snapshots.snapshot_scans.scan_results import ScanResult
from ovix_vantrel.core.snapshots.types import SnapshotScanType

DEFAULT_THRESHOLD = (0.5, 1.0)


def _refuse_unscannable(snapshot: Any) -> None:
    if not snapshot.dataset.has_predictions and snapshot.model is None:
        raise ValueError(
            "Unable to scan for accuracy issues on this snapshot as it has no model and the dataset "
            "does not provide predictions."
        )


class AccuracyMetricScan(AbstractSnapshotScan):
    SCAN_NAME = "scan_accuracy_metrics"
    log = logging.getLogger(SCAN_NAME)

    @classmethod
    @use_config_section_for_missing_args(SCAN_NAME)
    def execute(
        cls,
        *,
        snapshot: Any,
        thresholds: Optional[Mapping[str, Tuple[float, float]]] = None,
        ignore_lower_threshold: bool = False,
        ignore_upper_threshold: bool = True,
        metric_filter: Optional[List[str]] = None,
        positive_outcome_label: Any = 1,
        negative_outcome_label: Any = 0,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        **kwargs: Any,
    ) -> ScanResult:
        AccuracyMetricScan.log.info("Starting scan execution.")
        _refuse_unscannable(snapshot)
        bias_params = snapshot.bias_params
        if bias_params is None:
            bias_params = BiasParams(
                protected=None,
                privileged=None,
                unprivileged=None,
                positive_outcome_label=positive_outcome_label,
                negative_outcome_label=negative_outcome_label,
            )
        metrics = select_by_name(ACCURACY_METRICS_REGISTRY, metric_filter)
        AccuracyMetricScan.log.info("Calculating accuracy metrics for dataset.")
        calculated = AccuracyMetricScan.calculate_metrics(
            snapshot=snapshot, bias_params=bias_params, accuracy_metric_functions=metrics
        )
        AccuracyMetricScan.log.info(f"Computed accuracy metrics for the dataset {calculated}")
        result = AccuracyMetricScan.test_metrics(
            metrics_list=metrics,
            calulated_metrics=calculated,
            threshold_lookup=thresholds,
            ignore_thresholds=(ignore_lower_threshold, ignore_upper_threshold),
            number_of_samples=dataset_rows(snapshot.dataset),
        )
        AccuracyMetricScan.log.info("Completed scan execution.")
        return with_issue_limit(result, issue_storage_limit)

    @classmethod
    def check_arguments(
        cls, *, snapshot: Any, ignore_lower_threshold: Any, ignore_upper_threshold: Any, **arguments: Any
    ) -> None:
        refuse_both_ignored(ignore_lower_threshold, ignore_upper_threshold)
        _refuse_unscannable(snapshot)

    @classmethod
    def get_scan_type(cls) -> SnapshotScanType:
        return SnapshotScanType.ACCURACY_METRICS

    @classmethod
    def get_scan_name(cls) -> str:
        return cls.SCAN_NAME

    @classmethod
    def get_description(cls) -> str:
        return (
            "Scan for accuracy issues. This scans the base dataset (more specifically the validation samples of "
            "the dataset) for issues where the value of the specified accuracy metrics are below and/or above the "
            "specified thresholds."
        )

    @classmethod
    def get_scan_parameters(cls) -> Dict[str, Any]:
        names = [metric.__name__ for metric in ACCURACY_METRICS_REGISTRY]
        return {
            "thresholds": {name: DEFAULT_THRESHOLD for name in names},
            "ignore_lower_threshold": False,
            "ignore_upper_threshold": True,
            "metric_filter": names,
            "positive_outcome_label": 1,
            "negative_outcome_lavel": 0,
        }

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
        return {
            metric.__name__: metric(
                data=metric_data,
                pred=predictions,
                label=target,
                positive_outcome_label=bias_params.positive_outcome_label,
                negative_outcome_label=bias_params.negative_outcome_label,
                protected=None,
                privileged=None,
                unprivileged=None,
            ).value
            for metric in accuracy_metric_functions
        }

    @staticmethod
    def test_metrics(
        metrics_list: List[Callable[..., Any]],
        calulated_metrics: Mapping[str, float],
        threshold_lookup: Optional[Mapping[str, Tuple[float, float]]] = None,
        ignore_thresholds: Tuple[bool, bool] = (False, False),
        number_of_samples: int = 0,
    ) -> ScanResult:
        return test_metric_values(
            metrics_list,
            calulated_metrics,
            threshold_lookup,
            ignore_thresholds,
            update_issues=AccuracyMetricScan.update_issues,
            default_threshold=DEFAULT_THRESHOLD,
            number_of_samples=number_of_samples,
        )

    @staticmethod
    def update_issues(
        metric_name_value: Tuple[str, float],
        ametric_function: Callable[..., Any],
        min_max_threshold: Tuple[float, float],
        issue_aggregate: Dict[str, IssueAggregate],
        issues: List[Issue],
    ) -> None:
        update_metric_issues(metric_name_value, ametric_function, min_max_threshold, issue_aggregate, issues)
