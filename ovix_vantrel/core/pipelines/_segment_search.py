"""What the segment root-cause steps share: the threshold sides they search, the integer names
of the segments their trees find, one aggregate per scored name and side, and the publication
of each tree's segments and issues."""

from __future__ import annotations

import logging
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple

import pandas as pd

from ovix_vantrel.core.algorithms.segment_types import SegmentSummary, SegmentSummaryDict
from ovix_vantrel.core.issues.issues import IssueAggregate
from ovix_vantrel.core.pipelines._threshold_steps import refuse_both_ignored
from ovix_vantrel.core.pipelines.pipeline import Pipeline
from ovix_vantrel.core.pipelines.pipeline_steps.utils import update_segments
from ovix_vantrel.core.store import Store

Threshold = Tuple[float, float]

__all__ = [
    "LOWER",
    "UPPER",
    "Side",
    "SegmentLabels",
    "SideAggregates",
    "interval_of",
    "log_search",
    "publish_tree",
    "refuse_both_ignored",
    "run_store",
    "searched_sides",
    "two_percent_of",
]


@dataclass(frozen=True)
class Side:
    """One side of a threshold interval: below its lower bound, or above its upper bound."""

    maximize: bool

    @property
    def bound_index(self) -> int:
        return 1 if self.maximize else 0

    @property
    def suffix(self) -> str:
        return "above_threshold" if self.maximize else "below_threshold"

    @property
    def word(self) -> str:
        return "above" if self.maximize else "below"

    def bound(self, interval: Threshold) -> float:
        return interval[self.bound_index]


LOWER = Side(maximize=False)
UPPER = Side(maximize=True)


def searched_sides(ignore_lower: Any, ignore_upper: Any) -> List[Side]:
    """The sides not ignored, the lower one first."""
    return [side for side, ignored in ((LOWER, ignore_lower), (UPPER, ignore_upper)) if not ignored]


def interval_of(name: str, lookup: Optional[Mapping[str, Threshold]], default: Threshold) -> Threshold:
    if lookup is not None and name in lookup:
        return tuple(lookup[name])
    return tuple(default)


class SegmentLabels:
    """Integer names for the business rules of one step run: a rule keeps the name it got first."""

    def __init__(self) -> None:
        self._names: Dict[str, int] = {}

    def label(self, all_segments: SegmentSummaryDict) -> Tuple[Dict[int, SegmentSummary], Dict[int, str]]:
        """The tree's segments and rules by name, in the tree's order."""
        masks: Dict[int, SegmentSummary] = {}
        rules: Dict[int, str] = {}
        for rule, summary in all_segments.items():
            name = self._names.setdefault(rule, len(self._names))
            masks[name] = summary
            rules[name] = rule
        return masks, rules


class SideAggregates:
    """One aggregate per scored name (metric or measure) and side, added to the pipeline when first used."""

    def __init__(self, pipeline: Pipeline) -> None:
        self._pipeline = pipeline
        self._aggregates: Dict[Tuple[str, bool], IssueAggregate] = {}

    def get(self, issue_name: str, side: Side, interval: Threshold, *, metric=None, measure=None) -> IssueAggregate:
        scored = metric if metric is not None else measure
        key = (scored.__name__, side.maximize)
        aggregate = self._aggregates.get(key)
        if aggregate is None:
            aggregate = IssueAggregate(name=issue_name, metric=metric, measure=measure)
            aggregate.threshold = interval
            self._aggregates[key] = aggregate
            self._pipeline.add_aggregate_issue(aggregate)
        return aggregate


def log_search(log: logging.Logger, side: Side, bound: Any) -> None:
    log.info(f"Searching for segments {side.word} the threshold {bound}")


def publish_tree(
    pipeline: Pipeline,
    tree: Any,
    labels: SegmentLabels,
    issue_name: str,
    interval: Threshold,
    aggregate: IssueAggregate,
    *,
    feature: Optional[str] = None,
    metric: Optional[Callable[..., Any]] = None,
    measure: Optional[Callable[..., Any]] = None,
) -> None:
    """Grow the tree, name its segments and publish them with the issues of its critical ones."""
    tree.build_decision_tree()
    critical = tree.get_segments()
    every = tree.get_all_segments(include_segments_below_min=True)
    masks, rules = labels.label(every)
    update_segments(
        segment_masks=masks,
        segment_business_rules=rules,
        all_segments=every,
        critical_segments=critical,
        pipeline=pipeline,
        issue_name=issue_name,
        athreshold_interval=interval,
        feature=feature,
        metric=metric,
        measure=measure,
        issue_aggregate=aggregate,
    )


def feature_frame(dataset: Any) -> Any:
    """A pandas dataset's features (ids and dates left out) as one frame for the trees. With no
    column left out it shares the dataset's values: the trees only read it, and a copy would hold
    the whole data a second time while they grow."""
    if list(dataset.feature_names) == list(dataset.all_feature_names):
        return dataset.all_features.copy(deep=False)
    return pd.DataFrame(dataset.features, columns=dataset.feature_names)


def run_store(store: Optional[Store], pipeline: Optional[Pipeline]) -> Store:
    """The given store; else a child of the parent pipeline's store; else a new one."""
    if store is not None:
        return store
    if pipeline is not None:
        return Store(parent_store=pipeline.store)
    return Store()


def two_percent_of(rows: int) -> float:
    """The smallest whole number not below 2 % of ``rows``, as a float; exact for every row count."""
    return float(-(-int(rows) * 2 // 100))
