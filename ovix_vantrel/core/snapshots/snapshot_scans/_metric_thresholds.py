"""The core of the model metric scans (accuracy, bias): one value per chosen metric of a registry,
computed from the model's predictions on the validation rows and tested against its interval on the
whole-dataset segment, with one aggregate per metric and side."""

from __future__ import annotations

from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple

from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.issues.issues import Issue, IssueAggregate, IssueBuilder
from ovix_vantrel.core.snapshots.snapshot_scans._scan_support import (
    crossed_side,
    global_segment,
    interval_for,
    select_by_name,
    threshold_parameters,
    widened_bounds,
)
from ovix_vantrel.core.snapshots.snapshot_scans.abstract_scan import ThresholdScan
from ovix_vantrel.core.snapshots.snapshot_scans.scan_results import ScanResult

Threshold = Tuple[float, float]
UpdateIssues = Callable[..., None]


def test_metric_values(
    metrics_list: List[Callable[..., Any]],
    calulated_metrics: Mapping[str, Any],
    threshold_lookup: Optional[Mapping[str, Threshold]],
    ignore_thresholds: Tuple[bool, bool],
    update_issues: UpdateIssues,
    default_threshold: Threshold,
    number_of_samples: int,
) -> ScanResult:
    metrics_lookup = {metric.__name__: metric for metric in metrics_list}
    segment = global_segment(set(metrics_lookup), number_of_samples)
    issue_aggregate: Dict[str, IssueAggregate] = {}
    issues: List[Issue] = []
    ignore_lower, ignore_upper = ignore_thresholds
    for name, value in calulated_metrics.items():
        interval = interval_for(name, threshold_lookup, default_threshold)
        metric = metrics_lookup[name]
        if not ignore_lower:
            below = f"{name}_below_threshold"
            issue_aggregate[below] = IssueAggregate(name=below, metric=metric, threshold=interval)
        if not ignore_upper:
            above = f"{name}_above_threshold"
            issue_aggregate[above] = IssueAggregate(name=above, metric=metric, threshold=interval)
        update_issues(
            metric_name_value=(name, value),
            ametric_function=metric,
            min_max_threshold=widened_bounds(value, interval, ignore_lower, ignore_upper),
            issue_aggregate=issue_aggregate,
            issues=issues,
        )
    return ScanResult(
        segments=[segment],
        issues=issues,
        aggregate_issues=list(issue_aggregate.values()),
        metrics=calulated_metrics,
    )


def update_metric_issues(
    metric_name_value: Tuple[str, Any],
    ametric_function: Callable[..., Any],
    min_max_threshold: Tuple[Any, Any],
    issue_aggregate: Dict[str, IssueAggregate],
    issues: List[Issue],
) -> None:
    name, value = metric_name_value
    crossed = crossed_side(
        issue_aggregate, f"{name}_below_threshold", f"{name}_above_threshold", value, *min_max_threshold
    )
    if crossed is None:
        return
    issue = (
        IssueBuilder()
        .reset()
        .add_issue_name(crossed)
        .add_metric(ametric_function, value)
        .add_segment("all")
        .add_threshold(issue_aggregate[crossed].threshold)
        .build()
    )
    issue_aggregate[crossed].add_issue_found(issue)
    issues.append(issue)


class ModelMetricScan(ThresholdScan):
    """The shared run of the accuracy and bias scans. Each member names its registry, its kind
    (in its texts), its default interval and ignored sides, and states what it refuses, which
    bias parameters it computes with and how it computes its values."""

    KIND: str
    REGISTRY: List[Callable[..., Any]]
    DEFAULT_THRESHOLD: Threshold
    # (ignore_lower_threshold, ignore_upper_threshold) as the scan's parameters advertise them.
    IGNORED_SIDES: Tuple[bool, bool]

    @classmethod
    def refuse_unscannable(cls, snapshot: Any) -> None:
        """Refuse a snapshot the scan cannot compute its values on: one without predictions."""
        if not snapshot.dataset.has_predictions and snapshot.model is None:
            raise ValueError(
                f"Unable to scan for {cls.KIND} issues on this snapshot as it has no model and the dataset "
                "does not provide predictions."
            )

    @classmethod
    def bias_parameters(cls, snapshot: Any, positive_outcome_label: Any, negative_outcome_label: Any) -> Any:
        """The bias parameters the values are computed with: the snapshot's own."""
        return snapshot.bias_params

    @classmethod
    def calculate(
        cls, snapshot: Any, names: Optional[List[str]], outcome_labels: Tuple[Any, Any] = (1, 0)
    ) -> Tuple[List[Callable[..., Any]], Dict[str, float]]:
        cls.refuse_unscannable(snapshot)
        bias_params = cls.bias_parameters(snapshot, *outcome_labels)
        metrics = select_by_name(cls.REGISTRY, names)
        cls.log.info(f"Calculating {cls.KIND} metrics for dataset.")
        calculated = cls.calculate_metrics(snapshot, bias_params, metrics)
        cls.log.info(f"Computed {cls.KIND} metrics for the dataset {calculated}")
        return metrics, calculated

    @staticmethod
    def calculate_metrics(snapshot: Any, bias_params: BiasParams, metric_functions: List[Callable[..., Any]]) -> Dict[str, float]:
        """Metric name -> value of every given metric."""
        raise NotImplementedError

    @classmethod
    def check_data(cls, snapshot: Any, arguments: Dict[str, Any]) -> None:
        cls.refuse_unscannable(snapshot)

    @classmethod
    def get_description(cls) -> str:
        return (
            f"Scan for {cls.KIND} issues. This scans the base dataset (more specifically the validation samples of "
            f"the dataset) for issues where the value of the specified {cls.KIND} metrics are below and/or above the "
            "specified thresholds."
        )

    @classmethod
    def get_scan_parameters(cls) -> Dict[str, Any]:
        parameters = threshold_parameters(cls.REGISTRY, lambda name: cls.DEFAULT_THRESHOLD, cls.IGNORED_SIDES)
        return {**parameters, "positive_outcome_label": 1, "negative_outcome_lavel": 0}

    @classmethod
    def test_metrics(
        cls,
        metrics_list: List[Callable[..., Any]],
        calulated_metrics: Mapping[str, float],
        threshold_lookup: Optional[Mapping[str, Threshold]] = None,
        ignore_thresholds: Tuple[bool, bool] = (False, False),
        number_of_samples: int = 0,
    ) -> ScanResult:
        return test_metric_values(
            metrics_list,
            calulated_metrics,
            threshold_lookup,
            ignore_thresholds,
            update_issues=cls.update_issues,
            default_threshold=cls.DEFAULT_THRESHOLD,
            number_of_samples=number_of_samples,
        )

    update_issues = staticmethod(update_metric_issues)
