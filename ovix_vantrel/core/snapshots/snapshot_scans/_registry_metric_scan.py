"""The template shared by the scans that run every metric of one metric registry on each chosen
column and report the values outside a (lower, upper) interval."""

from __future__ import annotations

import logging
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple

from ovix_vantrel.core.datasets.time_values import measured_numbers
from ovix_vantrel.core.issues.issues import IssueAggregate
from ovix_vantrel.core.snapshots.snapshot_scans import _scan_steps as steps
from ovix_vantrel.core.datasets._backend_columns import whole_column
from ovix_vantrel.core.snapshots.snapshot_scans._left_out_columns import LeftOut, columns_left_out, holds_column
from ovix_vantrel.core.snapshots.snapshot_scans._metric_thresholds import tested_values, update_metric_issues
from ovix_vantrel.core.snapshots.snapshot_scans._tested_values import MetricsUnderTest
from ovix_vantrel.core.snapshots.snapshot_scans._scan_support import (
    global_segment,
    refuse_both_ignored,
    NOT_GIVEN,
    refuse_outcome_labels,
    select_by_name,
    threshold_parameters,
    with_issue_limit,
)
from ovix_vantrel.core.snapshots.snapshot_scans.abstract_scan import DEFAULT_ISSUE_LIMIT, AbstractSnapshotScan
from ovix_vantrel.core.snapshots.snapshot_scans.scan_results import ScanResult

CalculatedMetrics = Dict[str, Dict[str, Any]]
Interval = Tuple[float, float]


def _name(metric_function: Callable[..., Any]) -> str:
    return metric_function.__name__


def calculate_metrics(
    snapshot: Any,
    features: Sequence[str],
    metric_functions: Sequence[Callable[..., Any]],
    log: logging.Logger,
    debug_prefix: str,
    compared: bool,
    **kwargs: Any,
) -> CalculatedMetrics:
    """Feature -> (metric name -> metric record), each metric called on the feature's whole column
    (and the comparison dataset's column when `compared`)."""
    base = snapshot.dataset
    comparison = snapshot.comparison_dataset if compared else None
    calculated: CalculatedMetrics = {}
    for feature in features:
        if compared and not (holds_column(base, feature) and holds_column(comparison, feature)):
            continue
        metrics: Dict[str, Any] = {}
        calculated[feature] = metrics
        # Dates are measured on their nanoseconds, NaT as missing.
        columns = [measured_numbers(whole_column(base, feature))]
        if compared:
            columns.append(measured_numbers(whole_column(comparison, feature)))
        for metric_function in metric_functions:
            metrics[_name(metric_function)] = metric_function(*columns, **kwargs)
            log.debug(f"{debug_prefix}{_name(metric_function)}' for {feature} - {metrics}")
    return calculated


def test_metrics_with(
    metrics_list: Sequence[Callable[..., Any]],
    calulated_metrics: Mapping[str, Mapping[str, Any]],
    threshold_lookup: Optional[Mapping[str, Interval]],
    ignore_thresholds: Tuple[Any, Any],
    default_interval: Interval,
    update_issues: Callable[..., None],
    p_values: bool = False,
) -> ScanResult:
    segment = global_segment({_name(function) for function in metrics_list}, 0)
    values = (
        (feature, metric_name, record.value)
        for feature, metrics in calulated_metrics.items()
        for metric_name, record in metrics.items()
    )
    aggregates, issues = tested_values(
        metrics_list, values, threshold_lookup, ignore_thresholds, update_issues, default_interval, p_values
    )
    return ScanResult(segments=[segment], issues=issues, aggregate_issues=aggregates, metrics={})


def update_issues(
    metric_name_value: Tuple[str, Any],
    ametric_function: Callable[..., Any],
    min_max_threshold: Tuple[float, float],
    issue_aggregate: Dict[str, IssueAggregate],
    feature: str,
    issues: List[Any],
) -> None:
    update_metric_issues(metric_name_value, ametric_function, min_max_threshold, issue_aggregate, issues, feature)


def member_test_metrics(default_interval: Interval, p_values: bool = False) -> Any:
    """A member's static `test_metrics`, applying its default interval to metrics without one; ``p_values``
    says each of its metrics is a test's p-value, judged with the others of a scan as one family."""

    def test_metrics(
        metrics_list: Sequence[Callable[..., Any]],
        calulated_metrics: CalculatedMetrics,
        threshold_lookup: Optional[Mapping[str, Interval]] = None,
        ignore_thresholds: Tuple[Any, Any] = (False, False),
    ) -> ScanResult:
        return test_metrics_with(metrics_list, calulated_metrics, threshold_lookup, ignore_thresholds, default_interval,
                                 update_issues, p_values)

    return staticmethod(test_metrics)


class RegistryMetricScan(AbstractSnapshotScan):
    """Shared run of a registry metric scan; each member names its registry, texts and defaults."""

    COMPARED: bool = True
    REPORTED_INTERVAL: Tuple[float, float] = (0, 1)
    SCAN_KIND: str
    DEBUG_PREFIX: str = "Calculated drift measure '"

    @classmethod
    def check_arguments(cls, **arguments: Any) -> None:
        refuse_both_ignored(arguments.get("ignore_lower_threshold"), arguments.get("ignore_upper_threshold"))
        select_by_name(cls.registry(), arguments.get("metric_filter"))

    @classmethod
    def argument_rules(cls) -> Optional[Mapping[str, Any]]:
        # The outcome labels stand in the signature only: no metric of the family reads them.
        return refuse_outcome_labels()

    @classmethod
    def left_out_columns(cls, snapshot: Any, arguments: Dict[str, Any]) -> LeftOut:
        # Named features are columns of both datasets; the default ones are the dataset's own.
        if not cls.COMPARED or arguments.get("features") or snapshot.comparison_dataset is None:
            return []
        return columns_left_out(snapshot.dataset, snapshot.comparison_dataset, cls.default_features)

    @classmethod
    def registry(cls) -> List[Callable[..., Any]]:
        raise NotImplementedError

    @classmethod
    def tested_names(cls) -> List[str]:
        return [metric.__name__ for metric in cls.registry()]

    @classmethod
    def default_features(cls, dataset: Any) -> List[str]:
        raise NotImplementedError

    # A member whose values must not rise above their intervals, rather than fall below them, writes
    # its own `execute` with the other two defaults.
    @classmethod
    def execute(
        cls, *, snapshot: Any,
        thresholds: Optional[Mapping[str, Interval]] = MetricsUnderTest.thresholds,
        ignore_lower_threshold: bool = MetricsUnderTest.ignore_lower_threshold,
        ignore_upper_threshold: bool = MetricsUnderTest.ignore_upper_threshold,
        features: Optional[Sequence[str]],
        metric_filter: Optional[Sequence[str]] = MetricsUnderTest.metric_filter,
        positive_outcome_label: Any = NOT_GIVEN, negative_outcome_label: Any = NOT_GIVEN,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT, **kwargs: Any,
    ) -> ScanResult:
        return cls.run(
            snapshot, thresholds, ignore_lower_threshold, ignore_upper_threshold, features, metric_filter, issue_storage_limit
        )

    @classmethod
    def run(
        cls,
        snapshot: Any,
        thresholds: Optional[Mapping[str, Interval]],
        ignore_lower_threshold: bool,
        ignore_upper_threshold: bool,
        features: Optional[Sequence[str]],
        metric_filter: Optional[Sequence[str]],
        issue_storage_limit: int,
    ) -> ScanResult:
        refuse_both_ignored(ignore_lower_threshold, ignore_upper_threshold)
        cls.log.info("Starting scan execution.")
        if snapshot.dataset is None or (cls.COMPARED and snapshot.comparison_dataset is None):
            raise ValueError(
                f"Unable to scan for {cls.SCAN_KIND} issues on this snapshot as it missing datasets to run on."
            )
        functions = select_by_name(cls.registry(), metric_filter)
        cls.log.info(f"Calculating {cls.SCAN_KIND} metrics for dataset.")
        chosen = list(features) if features else cls.default_features(snapshot.dataset)
        calculated = cls.calculate_metrics(snapshot=snapshot, features=chosen, log=cls.log, **{cls.FUNCTIONS_PARAMETER: functions})
        cls.log.info(f"Computed {cls.SCAN_KIND} metrics for the dataset {calculated}")
        tested = cls.test_metrics(
            metrics_list=functions,
            calulated_metrics=calculated,
            threshold_lookup=thresholds,
            ignore_thresholds=(ignore_lower_threshold, ignore_upper_threshold),
        )
        cls.log.info("Completed scan execution.")
        return steps.as_whole_dataset(with_issue_limit(tested, issue_storage_limit), snapshot.dataset)

    FUNCTIONS_PARAMETER: str
    update_issues = staticmethod(update_issues)


    @classmethod
    def get_scan_parameters(cls) -> Dict[str, Any]:
        parameters = threshold_parameters(cls.registry(), cls.reported_interval, (False, True))
        parameters.update(cls.further_reported_parameters())
        return parameters

    @classmethod
    def reported_interval(cls, metric_name: str) -> Tuple[float, float]:
        """The interval a metric is tested against unless the caller gives one."""
        return cls.REPORTED_INTERVAL

    @classmethod
    def further_reported_parameters(cls) -> Dict[str, Any]:
        return {"positive_outcome_label": 1, "negative_outcome_lavel": 0}
