"""What the threshold pipelines' steps share: the whole-dataset segment "all" in the run store, the
segments reported from the store, the verdict on one value against its sides, and the tests of
metric and drift values against their intervals."""

from __future__ import annotations

import logging
from typing import Any, Callable, Dict, FrozenSet, Iterable, List, Mapping, Optional, Tuple

import numpy as np
import pandas as pd

from ovix_vantrel.core.issues.issues import IssueAggregate, IssueBuilder, SegmentBuilder
from ovix_vantrel.core.snapshots.snapshot_scans._drift_thresholds import DriftThresholds, Tested, Threshold, judged_sides
from ovix_vantrel.core.snapshots.snapshot_scans._scan_support import (
    NotApplicable,
    count_verdict,
    is_not_computable,
    is_set_flag,
    open_bounds,
    side_out_of,
)
from ovix_vantrel.core.snapshots.snapshot_scans._tested_values import DEFAULT_METRIC_INTERVAL
from ovix_vantrel.core.pipelines.pipeline import Pipeline, Step

BOTH_THRESHOLDS_IGNORED = "Both thresholds cannot be ignored."
BOTH_IGNORED = "Both the upper and lower threshold cannot be ignored."
SUMMARY_COLUMNS = ["issue", "feature", "metric", "segment"]


def refuse_both_ignored(ignore_lower: Any, ignore_upper: Any, message: str = BOTH_THRESHOLDS_IGNORED) -> None:
    if is_set_flag(ignore_lower) and is_set_flag(ignore_upper):
        raise ValueError(message)


def add_whole_dataset(store: Any) -> bool:
    """Adds the segment "all" (an empty mask stands for every row) to the store's masks and rules,
    creating them, when the store lacks it; True when it was added. A store reads through to its
    parents, so a parent's entries are used and filled as they are."""
    if not hasattr(store, "segment_masks"):
        store.segment_masks = {}
        store.segment_business_rules = {}
    if "all" in store.segment_masks:
        return False
    store.segment_masks["all"] = np.array([])
    store.segment_business_rules["all"] = "all"
    return True


def register_whole_dataset(store: Any, number_of_samples: Optional[int]) -> None:
    """Adds the segment "all" when the store lacks it; its row count goes with it when one is given."""
    if add_whole_dataset(store) and number_of_samples is not None:
        store.global_segment_size = number_of_samples


def report_segments(pipeline: Pipeline, tags: Iterable[str]) -> None:
    """Every segment of the store goes to the pipeline; "all" is global and carries the dataset's
    row count, any other carries the count of its mask."""
    store = pipeline.store
    builder = SegmentBuilder()
    for label, mask in store.segment_masks.items():
        builder.reset().add_name(label).add_tag(set(tags))
        builder.add_business_rule(store.segment_business_rules[label]).add_mask(mask)
        if label == "all":
            builder.add_global_tag(True).add_number_of_samples(int(store.get("global_segment_size", 0)))
        pipeline.add_segment(builder.build())


def resolve_ignore_flags(ignore_lower: Optional[bool], ignore_upper: Optional[bool]) -> Tuple[Optional[bool], Optional[bool]]:
    """Both flags unset: each measure keeps its own tested side. One flag set: the other one is
    taken as not set, for every measure alike."""
    if ignore_lower is None and ignore_upper is None:
        return None, None
    return bool(ignore_lower), bool(ignore_upper)


def summary_table(rows: List[Dict[str, Any]]) -> pd.DataFrame:
    return pd.DataFrame(rows, columns=SUMMARY_COLUMNS)


def report_metric_issue(
    pipeline: Pipeline,
    aggregate: IssueAggregate,
    rows: List[Dict[str, Any]],
    issue_name: str,
    summary_metric: str,
    metric: Callable[..., Any],
    value: Any,
) -> None:
    """One issue of the whole dataset for a metric value outside its interval, and its row of the
    issue summary."""
    rows.append({"issue": issue_name, "feature": None, "metric": summary_metric, "segment": ["all"]})
    issue = (
        IssueBuilder()
        .add_issue_name(issue_name)
        .add_metric(metric, value)
        .add_segment("all")
        .add_threshold(aggregate.threshold)
        .build()
    )
    pipeline.add_issue(issue)
    aggregate.add_issue_found(issue)


class SummaryScanPipeline(Pipeline):
    """A scan pipeline with a store of its own and its tag, whose test step leaves an issue summary."""

    TAG = ""

    def _open(self, store: Any, **kwargs: Any) -> None:
        super().__init__(store=store, **kwargs)
        self.add_tag(self.TAG)

    def get_issues_summary(self) -> pd.DataFrame:
        return self.store.issues_summary


class MetricThresholdTest(Step):
    """Tests every metric value of the run store against its (lower, upper) interval, both bounds
    inclusive; a value outside gives one issue named after the metric and the side it fell out of.
    An ignored side is never an issue. A value that cannot be computed (NaN or None) counts as
    tested and is never an issue.

    With neither flag given (both None), a metric of ``HIGH_VALUE_ISSUES`` (an error or a drift, where
    only a high value is unhealthy) has its upper side tested alone, and every other metric the sides
    ``DEFAULT_IGNORED`` leaves; a flag given applies to every metric alike."""

    HIGH_VALUE_ISSUES: FrozenSet[str] = frozenset()
    DEFAULT_IGNORED: Tuple[bool, bool] = (False, False)

    def __init__(
        self,
        threshold_interval: Threshold = DEFAULT_METRIC_INTERVAL,
        metric_thresholds: Optional[Mapping[str, Threshold]] = None,
        metrics_list: Optional[List[Callable[..., Any]]] = None,
        ignore_lower_threshold: Optional[bool] = None,
        ignore_upper_threshold: Optional[bool] = None,
        **kwargs: Any,
    ) -> None:
        self.threshold_interval = threshold_interval
        self.metrics_list = metrics_list if metrics_list is not None else []
        self.threshold_lookup = metric_thresholds if metric_thresholds else {}
        self.ignore_lower_threshold = ignore_lower_threshold
        self.ignore_upper_threshold = ignore_upper_threshold

    def _whole_dataset_rows(self, store: Any) -> Optional[int]:
        """The row count of the segment "all" when the step brings it; else the store's own."""
        return None

    def ignored_sides(self, name: str) -> Tuple[bool, bool]:
        """(lower ignored, upper ignored) for the metric ``name``."""
        flags = resolve_ignore_flags(self.ignore_lower_threshold, self.ignore_upper_threshold)
        if flags != (None, None):
            return flags
        return (True, False) if name in self.HIGH_VALUE_ISSUES else self.DEFAULT_IGNORED

    @staticmethod
    def _bounds(value: Any, interval: Threshold, ignored: Tuple[bool, bool]) -> Tuple[Any, Any]:
        # An ignored side widens to the value, so that the value never falls out of it.
        low, high = interval
        if is_not_computable(value):
            return low, high
        if ignored[0]:
            low = min(value, low)
        if ignored[1]:
            high = max(value, high)
        return low, high

    def _log_bounds(self, log: logging.Logger, name: str, value: Any, low: Any, high: Any) -> None:
        if is_not_computable(value):
            log.info(f"{name}: not computable")
        else:
            log.info(f"Min threshold = {low}, Max threshold = {high}")

    def execute(self, log: logging.Logger, pipeline: Pipeline, **kwargs: Any) -> None:
        store = pipeline.store
        rows: List[Dict[str, Any]] = []
        lookup = {metric.__name__: metric for metric in self.metrics_list}
        register_whole_dataset(store, self._whole_dataset_rows(store))
        report_segments(pipeline, lookup)
        aggregates: Dict[Any, IssueAggregate] = {}
        self._test_values(log, pipeline, lookup, aggregates, rows)
        for aggregate in aggregates.values():
            pipeline.add_aggregate_issue(aggregate)
        store.issues_summary = summary_table(rows)

    def _test_values(self, log: logging.Logger, pipeline: Pipeline, lookup: Mapping[str, Callable[..., Any]],
                     aggregates: Dict[Any, IssueAggregate], rows: List[Dict[str, Any]]) -> None:
        """Tests the store's values, filling the aggregates, the issues and the summary rows."""
        for name, value in pipeline.store.metrics.items():
            interval = open_bounds(self.threshold_lookup.get(name, self.threshold_interval))
            below, above = f"{name}_below_threshold", f"{name}_above_threshold"
            ignored = self.ignored_sides(name)
            sides = ([] if ignored[0] else [below]) + ([] if ignored[1] else [above])
            log.info(f"Threshold issues {sides}")
            for side in sides:
                aggregates[side] = IssueAggregate(name=side, metric=lookup[name], threshold=interval)
            low, high = self._bounds(value, interval, ignored)
            self._log_bounds(log, name, value, low, high)
            found = side_out_of(value, low, high, below, above)
            aggregate = count_verdict(aggregates, (below, above), found)
            if aggregate is not None:
                report_metric_issue(pipeline, aggregate, rows, found, name, lookup[name], value)


class DriftThresholdTest(Step):
    """Tests drift values against their intervals: one issue per value outside, one aggregate per
    measure and tested side. A value that cannot be computed counts as tested and is never an issue; a
    measure that does not apply to a feature's kind is logged as not computable and counts as neither."""

    PREFIX = ""
    FIRST_LOG = ""
    VALUES = ""
    NESTED = True
    #: Drift read as a small value (p-values): their lower bound is the one tested by default.
    LOW_VALUE_DRIFT: frozenset = frozenset()

    def __init__(
        self,
        threshold_interval: Threshold = (0.5, 1.0),
        threshold_lookup: Optional[Mapping[str, Threshold]] = None,
        ignore_upper_threshold: Optional[bool] = False,
        ignore_lower_threshold: Optional[bool] = False,
        drift_measures: Optional[List[Callable[..., Any]]] = None,
    ):
        self.threshold_interval = threshold_interval
        self.threshold_lookup = dict(threshold_lookup) if threshold_lookup else {}
        self.ignore_upper_threshold = ignore_upper_threshold
        self.ignore_lower_threshold = ignore_lower_threshold
        self.drift_measures = drift_measures

    def _values(self, store: Any) -> Iterable[Tuple[Optional[str], str, Any]]:
        values = getattr(store, self.VALUES)
        if not self.NESTED:
            return ((None, name, value) for name, value in values.items())
        return ((feature, name, value) for feature, inner in values.items() for name, value in inner.items())

    def execute(self, log: logging.Logger, pipeline: Pipeline, **kwargs: Any) -> None:
        builder = IssueBuilder()
        log.info(self.FIRST_LOG)
        lookup = {measure.__name__: measure for measure in self.drift_measures}
        thresholds = DriftThresholds(
            prefix=self.PREFIX,
            default_interval=tuple(self.threshold_interval),
            intervals=self.threshold_lookup,
            low_value_drift=self.LOW_VALUE_DRIFT,
        )
        flags = resolve_ignore_flags(self.ignore_lower_threshold, self.ignore_upper_threshold)
        aggregates: Dict[str, IssueAggregate] = thresholds.create_issue_aggregate_dict(
            drift_measures=lookup.values(), ignore_thresholds=flags
        )
        report_segments(pipeline, lookup)
        values, tested = list(self._values(pipeline.store)), []
        for feature, name, value in values:
            below, above = thresholds.keys(name)
            side, high = None, None
            if not isinstance(value, NotApplicable) and not is_not_computable(value):
                low, high, _ = thresholds.calculate_threshold_from_value(value, name, None, flags)
                side = side_out_of(value, low, high, below, above)
            tested.append(Tested(value, side, below, above, name in thresholds.low_value_drift,
                                 thresholds.interval(name, None)[0], high))
        last_feature = object()
        for (feature, name, value), judged in zip(values, judged_sides(tested)):
            if feature != last_feature:
                self._log_feature(log, feature)
                last_feature = feature
            below, above = thresholds.keys(name)
            interval = thresholds.interval(name, None)
            self._log_value(log, feature, name, value, interval)
            if isinstance(value, NotApplicable):
                continue
            found, noise = judged.side, judged.noise
            aggregate = count_verdict(aggregates, (below, above), found)
            if aggregate is None:
                continue
            builder.reset().add_issue_name(aggregate.name)
            if feature is not None:
                builder.add_feature_name(feature)
            issue = (builder.add_measure(lookup[name], float(value)).add_segment("all").add_threshold(interval)
                     .add_noise_level(noise).add_family_level(judged.family_level).build())
            aggregate.add_issue_found(issue)
            pipeline.add_issue(issue)
        for aggregate in aggregates.values():
            pipeline.add_aggregate_issue(aggregate)

    def _log_feature(self, log: logging.Logger, feature: Optional[str]) -> None:
        pass

    def _log_value(self, log: logging.Logger, feature: Optional[str], name: str, value: Any, interval: Threshold) -> None:
        pass


def value_text(value: Any) -> str:
    return "not computable" if is_not_computable(value) else str(value)
