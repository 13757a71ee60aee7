"""The threshold test of the metric scans (accuracy, bias): one value per metric, tested
against its interval on the whole-dataset segment, with one aggregate per metric and side."""

from __future__ import annotations

from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple

from ovix_vantrel.core.issues.issues import Issue, IssueAggregate, IssueBuilder
from ovix_vantrel.core.snapshots.snapshot_scans._scan_support import global_segment, is_not_computable
from ovix_vantrel.core.snapshots.snapshot_scans.scan_results import ScanResult

Threshold = Tuple[float, float]
UpdateIssues = Callable[..., None]


def _effective_bounds(value: Any, interval: Threshold, ignore_lower: bool, ignore_upper: bool) -> Tuple[Any, Any]:
    lower, upper = interval
    min_threshold, max_threshold = lower, upper
    # An ignored bound widens to the value, so the value cannot cross it.
    if ignore_lower and not is_not_computable(value):
        min_threshold = min(value, lower)
    if ignore_upper and not is_not_computable(value):
        max_threshold = max(value, upper)
    return min_threshold, max_threshold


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
        interval = default_threshold
        if threshold_lookup is not None and name in threshold_lookup:
            interval = threshold_lookup[name]
        lower, upper = interval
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
            min_max_threshold=_effective_bounds(value, (lower, upper), ignore_lower, ignore_upper),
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
    min_threshold, max_threshold = min_max_threshold
    below, above = f"{name}_below_threshold", f"{name}_above_threshold"
    if is_not_computable(value) or min_threshold <= value <= max_threshold:
        for key in (below, above):
            if key in issue_aggregate:
                issue_aggregate[key].add_issue_tested()
        return
    crossed, other = (below, above) if min_threshold > value else (above, below)
    if other in issue_aggregate:
        issue_aggregate[other].add_issue_tested()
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
