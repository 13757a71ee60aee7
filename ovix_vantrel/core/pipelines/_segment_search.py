"""What the segment root-cause steps share: the threshold sides they search, the integer names
of the segments their trees find, one aggregate per scored name and side, the publication of each
tree's segments and issues, the arguments of a search between two datasets, and the pipeline that
runs one search step."""

from __future__ import annotations

import logging
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple

import numpy as np
import pandas as pd

from ovix_vantrel.core._histogram_bins import check_binning
from ovix_vantrel.core.algorithms.segment_types import SegmentSummary, SegmentSummaryDict
from ovix_vantrel.core.datasets.backend import DataBackend
from ovix_vantrel.core.issues.issues import IssueAggregate
from ovix_vantrel.core.pipelines._threshold_steps import Threshold, refuse_both_ignored
from ovix_vantrel.core.pipelines.pipeline import Pipeline, Step
from ovix_vantrel.core.snapshots.snapshot_scans._scan_support import open_bounds
from ovix_vantrel.core.pipelines.pipeline_steps.utils import update_segments
from ovix_vantrel.core.store import Store

__all__ = [
    "LOWER",
    "UPPER",
    "Side",
    "SegmentLabels",
    "SideAggregates",
    "TwoDatasetSegmentsRCA",
    "TwoDatasetSegmentsStep",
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
        return tuple(open_bounds(lookup[name]))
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
    grown: bool = False,
) -> None:
    """Grow the tree (unless it is ``grown``), name its segments and publish them with the issues of its
    critical ones."""
    if not grown:
        tree.build_decision_tree()
    # As bits, which the published segments keep: a node's rows are not unpacked to be packed again.
    critical = tree.get_segments(packed_masks=True)
    every = tree.get_all_segments(include_segments_below_min=True, packed_masks=True)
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


class TwoDatasetSegmentsStep(Step):
    """A segment search between a base and a comparison dataset: the arguments every such search
    takes, checked and kept once. Subclasses search with them."""

    # The measures searched when the caller names none; None keeps the caller's choice as it is.
    DEFAULT_MEASURES: Optional[List[Callable[..., Any]]] = None

    def __init__(
        self,
        base_dataset: Any,
        comparison_dataset: Any,
        min_segment_size: Optional[float] = None,
        max_tree_depth: int = 5,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        threshold_lookup: Optional[Mapping[str, Threshold]] = None,
        ignore_upper: Optional[bool] = False,
        ignore_lower: Optional[bool] = False,
        encoders: Optional[Mapping[str, Any]] = None,
        drift_measures_list: Optional[List[Callable[..., Any]]] = None,
        features: Optional[List[str]] = None,
        find_most_granular: bool = False,
        **kwargs: Any,
    ):
        if base_dataset is None or comparison_dataset is None:
            raise ValueError(
                f"A {type(self).__name__} object needs base and comparison dataset object to read data from."
            )
        refuse_both_ignored(ignore_lower, ignore_upper)
        # The trees' bin count and bucket type, refused when the pipeline is built: before any scan is recorded.
        check_binning(kwargs)
        self.base_dataset = base_dataset
        self.comparison_dataset = comparison_dataset
        self.group_threshold = min_segment_size
        self.max_tree_depth = max_tree_depth
        self.threshold_interval = (threshold_lower, threshold_upper)
        self.threshold_lookup = threshold_lookup
        self.ignore_upper = ignore_upper
        self.ignore_lower = ignore_lower
        self.encoders = encoders
        if not drift_measures_list and self.DEFAULT_MEASURES is not None:
            drift_measures_list = self.DEFAULT_MEASURES
        self.measures_list = drift_measures_list
        self.features = features if features is not None else base_dataset.feature_names
        self.find_most_granular = find_most_granular
        self.kwargs = kwargs


class TwoDatasetSegmentsRCA(Pipeline):
    """A pipeline of one segment search between two datasets, run in the given store or in a child
    of the parent pipeline's store. Subclasses name the step and, where they differ, the defaults."""

    STEP: type = TwoDatasetSegmentsStep

    def __init__(
        self,
        pipeline: Optional[Pipeline] = None,
        store: Optional[Store] = None,
        base_dataset: Any = None,
        comparison_dataset: Any = None,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        ignore_lower_threshold: Optional[bool] = None,
        ignore_upper_threshold: Optional[bool] = None,
        threshold_lookup: Optional[Mapping[str, Threshold]] = None,
        min_segment_size: Optional[float] = None,
        drift_measures: Optional[List[Callable[..., Any]]] = None,
        features: Optional[List[str]] = None,
        encoders: Optional[Mapping[str, Any]] = None,
        find_most_granular: bool = False,
        **kwargs: Any,
    ):
        if min_segment_size is None and base_dataset is not None:
            min_segment_size = self._default_min_segment_size(base_dataset.number_of_samples)
        self.min_segment_size = min_segment_size
        arguments: Dict[str, Any] = dict(
            base_dataset=base_dataset, comparison_dataset=comparison_dataset, min_segment_size=min_segment_size,
            threshold_lower=threshold_lower, threshold_upper=threshold_upper, threshold_lookup=threshold_lookup,
            ignore_upper=ignore_upper_threshold, ignore_lower=ignore_lower_threshold, encoders=encoders,
            drift_measures_list=drift_measures, find_most_granular=find_most_granular,
        )
        if features is not None:
            # A search of the target has no features to choose from.
            arguments["features"] = features
        step = self.STEP(**arguments, **kwargs)
        super().__init__(steps=[step], store=run_store(store, pipeline), parent_pipeline=pipeline, **kwargs)

    def _default_min_segment_size(self, rows: int) -> float:
        return two_percent_of(rows)


def feature_frame(dataset: Any) -> Any:
    """A dataset's features (ids and dates left out) as one pandas frame for the trees. With no
    column left out a pandas dataset shares its values: the trees only read it, and a copy would hold
    the whole data a second time while they grow. Other back-ends bring the columns to the driver in
    one pass (see `frame_with_target`)."""
    if dataset.data_backend != DataBackend.PANDAS:
        return dataset.columns_frame(list(dataset.feature_names))
    if list(dataset.feature_names) == list(dataset.all_feature_names):
        return dataset.all_features.copy(deep=False)
    return pd.DataFrame(dataset.features, columns=dataset.feature_names)


def frame_with_target(dataset: Any, target_name: str) -> pd.DataFrame:
    """`feature_frame` with the dataset's target as a column named ``target_name`` (a comparison
    dataset's target under the base dataset's name, which the trees look up on both sides)."""
    if dataset.data_backend != DataBackend.PANDAS:
        # In the same pass as the features: rows brought in two jobs need not come in one order.
        frame = dataset.columns_frame([*dataset.feature_names, dataset.target_name])
        return frame.rename(columns={dataset.target_name: target_name})
    frame = feature_frame(dataset)
    # By position: the target belongs to the rows in order, whatever index either side carries.
    frame[target_name] = np.asarray(dataset.target)
    return frame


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
