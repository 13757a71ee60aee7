"""Bias metric snapshot scan implementation."""

from __future__ import annotations

import logging
from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple

from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.config import use_config_section_for_missing_args
from ovix_vantrel.core.datasets.bias_dataset import BiasDataset
from ovix_vantrel.core.issues.issues import Issue, IssueAggregate
from ovix_vantrel.core.metrics.bias.metrics import BIAS_METRICS_REGISTRY
from ovix_vantrel.core.metrics.metrics import metric_diff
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

# A bias value is the size of the gap between the groups: a gap above 0.2 is an issue.
DEFAULT_THRESHOLD = (0.0, 0.2)

_NOT_A_BIAS_DATASET = "Unable to scan for bias issues on this snapshot as it does not contain a bias dataset."


def _refuse_unscannable(snapshot: Any) -> None:
    if not snapshot.dataset.has_predictions and snapshot.model is None:
        raise ValueError(
            "Unable to scan for bias issues on this snapshot as it has no model and the dataset "
            "does not provide predictions."
        )
    if snapshot.bias_params is None:
        raise ValueError("Unable to scan for bias issues on this snapshot as it has no bias paramaters.")
    if not isinstance(snapshot.dataset, BiasDataset):
        raise ValueError(_NOT_A_BIAS_DATASET)


class BiasMetricScan(AbstractSnapshotScan):
    SCAN_NAME = "scan_bias_metrics"
    log = logging.getLogger(SCAN_NAME)

    @classmethod
    @use_config_section_for_missing_args(SCAN_NAME)
    def execute(
        cls,
        *,
        snapshot: Any,
        thresholds: Optional[Mapping[str, Tuple[float, float]]] = None,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        metric_filter: Optional[List[str]] = None,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        **kwargs: Any,
    ) -> ScanResult:
        BiasMetricScan.log.info("Starting scan execution.")
        _refuse_unscannable(snapshot)
        metrics = select_by_name(BIAS_METRICS_REGISTRY, metric_filter)
        BiasMetricScan.log.info("Calculating bias metrics for dataset.")
        calculated = BiasMetricScan.calculate_metrics(
            snapshot=snapshot, bias_params=snapshot.bias_params, bias_metric_functions=metrics
        )
        BiasMetricScan.log.info(f"Computed bias metrics for the dataset {calculated}")
        result = BiasMetricScan.test_metrics(
            metrics_list=metrics,
            calulated_metrics=calculated,
            threshold_lookup=thresholds,
            ignore_thresholds=(ignore_lower_threshold, ignore_upper_threshold),
            number_of_samples=dataset_rows(snapshot.dataset),
        )
        BiasMetricScan.log.info("Completed scan execution.")
        return with_issue_limit(result, issue_storage_limit)

    @classmethod
    def check_arguments(
        cls, *, snapshot: Any, ignore_lower_threshold: Any, ignore_upper_threshold: Any, **arguments: Any
    ) -> None:
        refuse_both_ignored(ignore_lower_threshold, ignore_upper_threshold)
        _refuse_unscannable(snapshot)

    @classmethod
    def get_scan_type(cls) -> SnapshotScanType:
        return SnapshotScanType.BIAS_METRICS

    @classmethod
    def get_scan_name(cls) -> str:
        return cls.SCAN_NAME

    @classmethod
    def get_description(cls) -> str:
        return (
            "Scan for bias issues. This scans the base dataset (more specifically the validation samples of the "
            "dataset) for issues where the value of the specified bias metrics are below and/or above the "
            "specified thresholds."
        )

    @classmethod
    def get_scan_parameters(cls) -> Dict[str, Any]:
        names = [metric.__name__ for metric in BIAS_METRICS_REGISTRY]
        return {
            "thresholds": {name: DEFAULT_THRESHOLD for name in names},
            "ignore_lower_threshold": True,
            "ignore_upper_threshold": False,
            "metric_filter": names,
            "positive_outcome_label": 1,
            "negative_outcome_lavel": 0,
        }

    @staticmethod
    def calculate_metrics(
        snapshot: Any, bias_params: BiasParams, bias_metric_functions: List[Callable[..., Any]]
    ) -> Dict[str, float]:
        dataset = snapshot.dataset
        data, predictions, target, exclude = dataset.get_metric_calculation_params()
        if predictions is None:
            handler_data, predictions = snapshot_predictions(snapshot, data, target, exclude)
            if handler_data is not None:
                data = handler_data
        if not isinstance(dataset, BiasDataset):
            raise ValueError(_NOT_A_BIAS_DATASET)
        protected = dataset.get_protected_metric_calculation_params()
        calculated: Dict[str, float] = {}
        for metric in bias_metric_functions:
            difference = metric_diff(
                metric=metric,
                data=data,
                pred=predictions,
                label=target,
                positive_outcome_label=bias_params.positive_outcome_label,
                negative_outcome_label=bias_params.negative_outcome_label,
                protected=protected,
                privileged=bias_params.privileged,
                unprivileged=bias_params.unprivileged,
            )
            calculated[metric.__name__] = abs(difference[metric.__name__])
        return calculated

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
            update_issues=BiasMetricScan.update_issues,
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
