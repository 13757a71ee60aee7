"""The core of the model metric scans (accuracy, bias): one value per chosen metric of a registry,
computed from the model's predictions on the validation rows and tested against its interval on the
whole-dataset segment, with one aggregate per metric and side."""

from __future__ import annotations

from typing import Any, Callable, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple

from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.issues.issues import Issue, IssueAggregate, IssueBuilder
from ovix_vantrel.core.measures.split_noise import noise_of
from ovix_vantrel.core.measures.family_level import family_level_of
from ovix_vantrel.core.snapshots.snapshot_scans._drift_thresholds import Tested, beyond_noise, with_family_verdicts
from ovix_vantrel.core.snapshots.snapshot_scans._model_refusals import (
    refuse_empty_selection,
    refuse_infinite_model_input,
    refuse_without_validation_rows,
)
from ovix_vantrel.core.snapshots.snapshot_scans._scan_support import (
    count_verdict,
    global_segment,
    interval_for,
    select_by_name,
    side_out_of,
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
    """Tests one value per metric of the whole dataset."""
    segment = global_segment({metric.__name__ for metric in metrics_list}, number_of_samples)
    values = ((None, name, value) for name, value in calulated_metrics.items())
    aggregates, issues = tested_values(
        metrics_list, values, threshold_lookup, ignore_thresholds, update_issues, default_threshold
    )
    return ScanResult(segments=[segment], issues=issues, aggregate_issues=aggregates, metrics=calulated_metrics)


def tested_values(
    metrics_list: Sequence[Callable[..., Any]],
    values: Iterable[Tuple[Optional[str], str, Any]],
    threshold_lookup: Optional[Mapping[str, Threshold]],
    ignore_thresholds: Tuple[Any, Any],
    update_issues: UpdateIssues,
    default_threshold: Threshold,
    p_values: bool = False,
) -> Tuple[List[IssueAggregate], List[Issue]]:
    """(aggregates, issues) of (feature or None for the whole dataset, metric name, value) triples,
    each tested against its metric's interval; an ignored side is never crossed. The values that carry a
    level (p-values, where ``p_values`` says every metric gives one, and counts or distances with a law of
    random splits) are judged as one family (see `judged_sides`)."""
    metrics_lookup = {metric.__name__: metric for metric in metrics_list}
    issue_aggregate: Dict[str, IssueAggregate] = {}
    issues: List[Issue] = []
    ignore_lower, ignore_upper = ignore_thresholds
    rows, tested = [], []
    for feature, name, value in values:
        interval = interval_for(name, threshold_lookup, default_threshold)
        bounds = widened_bounds(value, interval, ignore_lower, ignore_upper)
        below, above = f"{name}_below_threshold", f"{name}_above_threshold"
        rows.append((feature, name, interval, bounds))
        tested.append(Tested(value, side_out_of(value, *bounds, below, above), below, above, p_values, interval[0],
                             bounds[1]))
    for (feature, name, interval, bounds), value in zip(rows, with_family_verdicts(tested)):
        metric = metrics_lookup[name]
        open_aggregates(issue_aggregate, name, metric, interval, ignore_lower, ignore_upper)
        update_issues(
            metric_name_value=(name, value),
            ametric_function=metric,
            min_max_threshold=bounds,
            issue_aggregate=issue_aggregate,
            feature=feature,
            issues=issues,
        )
    return list(issue_aggregate.values()), issues


def update_metric_issues(
    metric_name_value: Tuple[str, Any],
    ametric_function: Callable[..., Any],
    min_max_threshold: Tuple[Any, Any],
    issue_aggregate: Dict[str, IssueAggregate],
    issues: List[Issue],
    feature: Optional[str] = None,
) -> None:
    """Counts one metric value (of the whole dataset, or of one feature) and adds its issue when it
    falls out of its bounds."""
    name, value = metric_name_value
    aggregate = metric_verdict(issue_aggregate, name, value, *min_max_threshold)
    if aggregate is None:
        return
    issue = (
        IssueBuilder()
        .reset()
        .add_issue_name(aggregate.name)
        .add_metric(ametric_function, value)
        .add_feature_name(feature)
        .add_segment("all")
        .add_threshold(aggregate.threshold)
        .add_noise_level(noise_of(value))
        .add_family_level(family_level_of(value))
        .build()
    )
    aggregate.add_issue_found(issue)
    issues.append(issue)


def open_aggregates(
    aggregates: Dict[str, IssueAggregate], name: str, metric: Any, interval: Threshold, ignore_lower: Any, ignore_upper: Any
) -> None:
    """Opens the aggregates "<metric>_below_threshold" and "<metric>_above_threshold" of the sides
    tested, unless they are open already."""
    for side, ignored in (("below", ignore_lower), ("above", ignore_upper)):
        key = f"{name}_{side}_threshold"
        if not ignored and key not in aggregates:
            aggregates[key] = IssueAggregate(name=key, metric=metric, threshold=interval)


def metric_verdict(
    aggregates: Mapping[str, IssueAggregate], name: str, value: Any, lower: Any, upper: Any
) -> Optional[IssueAggregate]:
    """The verdict on one metric's value, counted in the aggregates "<metric>_below_threshold" and
    "<metric>_above_threshold": the aggregate of the side it fell out of, if any."""
    below, above = f"{name}_below_threshold", f"{name}_above_threshold"
    side, _ = beyond_noise(side_out_of(value, lower, upper, below, above), above, value)
    return count_verdict(aggregates, (below, above), side)


class ModelMetricScan(ThresholdScan):
    """The shared run of the accuracy and bias scans. Each member names its registry, its kind
    (in its texts), its default interval and ignored sides, and states what it refuses, which
    bias parameters it computes with and how it computes its values."""

    KIND: str
    REGISTRY: List[Callable[..., Any]]
    DEFAULT_THRESHOLD: Threshold
    # Registered metrics this scan can never compute (their value is always "not computable"), which it
    # neither tests nor lists.
    NEVER_COMPUTED: frozenset = frozenset()

    @classmethod
    def metrics(cls) -> List[Callable[..., Any]]:
        """The registered metrics the scan computes, in registry order (custom metrics registered since included)."""
        return [metric for metric in cls.REGISTRY if metric.__name__ not in cls.NEVER_COMPUTED]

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
        metrics = select_by_name(cls.metrics(), names)
        cls.log.info(f"Calculating {cls.KIND} metrics for dataset.")
        calculated = cls.calculate_metrics(snapshot, bias_params, metrics)
        cls.log.info(f"Computed {cls.KIND} metrics for the dataset {calculated}")
        return metrics, calculated

    @staticmethod
    def calculate_metrics(snapshot: Any, bias_params: BiasParams, metric_functions: List[Callable[..., Any]]) -> Dict[str, float]:
        """Metric name -> value of every given metric."""
        raise NotImplementedError

    @classmethod
    def tested_names(cls) -> List[str]:
        return [metric.__name__ for metric in cls.metrics()]

    @classmethod
    def check_data(cls, snapshot: Any, arguments: Dict[str, Any]) -> None:
        cls.refuse_unscannable(snapshot)
        refuse_without_validation_rows(snapshot.dataset, cls.SCAN_NAME)
        refuse_infinite_model_input(snapshot, cls.SCAN_NAME)
        refuse_empty_selection(cls.metrics(), arguments.get("metric_filter"), cls.KIND)

    @classmethod
    def get_description(cls) -> str:
        return (
            f"Scan for {cls.KIND} issues. This scans the base dataset (more specifically the validation samples of "
            f"the dataset) for issues where the value of the specified {cls.KIND} metrics are below and/or above the "
            "specified thresholds."
        )

    @classmethod
    def get_scan_parameters(cls) -> Dict[str, Any]:
        parameters = threshold_parameters(cls.metrics(), lambda name: cls.DEFAULT_THRESHOLD, cls.default_ignored_sides())
        return {**parameters, "positive_outcome_label": 1, "negative_outcome_lavel": 0}

    @classmethod
    def test_calculated(
        cls, snapshot: Any, chosen: List[Any], calculated: Any, thresholds: Any, ignore_thresholds: Tuple[Any, Any]
    ) -> ScanResult:
        # The values are those of the validation rows: the whole-data segment holds as many.
        rows = int(snapshot.dataset.number_of_validation_samples)
        return cls.test_metrics(chosen, calculated, thresholds, ignore_thresholds, rows)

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
