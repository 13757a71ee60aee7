"""What the threshold pipelines' steps share: the whole-dataset segment "all" in the run store, the
segments reported from the store, and the test of drift values against their intervals."""

from __future__ import annotations

import logging
from typing import Any, Callable, Dict, Iterable, List, Mapping, Optional, Tuple

import numpy as np

from ovix_vantrel.core.issues.issues import IssueAggregate, IssueBuilder, SegmentBuilder
from ovix_vantrel.core.snapshots.snapshot_scans._drift_thresholds import DriftThresholds, Threshold
from ovix_vantrel.core.snapshots.snapshot_scans._scan_support import is_not_computable
from ovix_vantrel.core.pipelines.pipeline import Pipeline, Step

BOTH_THRESHOLDS_IGNORED = "Both thresholds cannot be ignored."


def refuse_both_ignored(ignore_lower: Any, ignore_upper: Any, message: str = BOTH_THRESHOLDS_IGNORED) -> None:
    if ignore_lower is True and ignore_upper is True:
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


class DriftThresholdTest(Step):
    """Tests drift values against their intervals: one issue per value outside, one aggregate per
    measure and tested side. A value that cannot be computed counts as tested and is never an issue."""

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
        measures: Optional[List[Callable[..., Any]]] = None,
    ):
        self.threshold_interval = threshold_interval
        self.threshold_lookup = dict(threshold_lookup) if threshold_lookup else {}
        self.ignore_upper_threshold = ignore_upper_threshold
        self.ignore_lower_threshold = ignore_lower_threshold
        self._measures = measures

    def _values(self, store: Any) -> Iterable[Tuple[Optional[str], str, Any]]:
        values = getattr(store, self.VALUES)
        if not self.NESTED:
            return ((None, name, value) for name, value in values.items())
        return ((feature, name, value) for feature, inner in values.items() for name, value in inner.items())

    def execute(self, log: logging.Logger, pipeline: Pipeline, **kwargs: Any) -> None:
        builder = IssueBuilder()
        log.info(self.FIRST_LOG)
        lookup = {measure.__name__: measure for measure in self._measures}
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
        last_feature = object()
        for feature, name, value in self._values(pipeline.store):
            if feature != last_feature:
                self._log_feature(log, feature)
                last_feature = feature
            below, above = thresholds.keys(name)
            interval = thresholds.interval(name, None)
            self._log_value(log, feature, name, value, interval)
            if is_not_computable(value):
                found = None
            else:
                low, high, _ = thresholds.calculate_threshold_from_value(value, name, None, flags)
                found = None if low <= value <= high else (below if low > value else above)
            for key in (below, above):
                if key != found and key in aggregates:
                    aggregates[key].add_issue_tested()
            if found is None or found not in aggregates:
                continue
            aggregate = aggregates[found]
            builder.reset().add_issue_name(aggregate.name)
            if feature is not None:
                builder.add_feature_name(feature)
            issue = builder.add_measure(lookup[name], value).add_segment("all").add_threshold(interval).build()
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
