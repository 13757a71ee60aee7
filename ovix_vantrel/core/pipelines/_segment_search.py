"""What the segment root-cause steps share: the threshold sides they search, the integer names
of the segments their trees find, one aggregate per scored name and side, the publication of each
tree's segments and issues, the arguments of a search between two datasets, and the pipeline that
runs one search step."""

from __future__ import annotations

import logging
import math
from concurrent.futures import Executor, ThreadPoolExecutor
from dataclasses import dataclass, replace
from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple

import numpy as np
import pandas as pd

from ovix_vantrel.core._histogram_bins import check_binning
from ovix_vantrel.core.algorithms.segment_types import SegmentCounts, SegmentSummary, SegmentSummaryDict
from ovix_vantrel.core.datasets.backend import DataBackend
from ovix_vantrel.core.issues.issues import Issue, IssueAggregate
from ovix_vantrel.core.measures.columns import available_cores, on_threads, return_freed_memory
from ovix_vantrel.core.measures.split_noise import (
    _NATIVE_DIVERGENCES, EARTH_MOVER, JENSEN_SHANNON, NOISE_LEVEL, NULL_DRAWS, NULL_SEED,
)
from ovix_vantrel.core.pipelines._threshold_steps import Threshold, refuse_both_ignored
from ovix_vantrel.core.pipelines.pipeline import Pipeline, Step
from ovix_vantrel.core.snapshots.snapshot_scans._scan_support import open_bounds
from ovix_vantrel.core.pipelines.pipeline_steps.utils import WHOLE_DATASET_RULE, update_segments
from ovix_vantrel.core.store import Store

__all__ = [
    "LOWER",
    "UPPER",
    "Side",
    "SearchFamily",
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


# Each growing tree holds its nodes' columns: at 10^6 rows four at once take most of the time all the
# cores would save (24 s against 22 s and 36 s one at a time) for half their memory.
_TREES_AT_ONCE = 4


class GrownSideBySide:
    """The trees of one search, grown together and then published in the order they were asked for: they
    are independent, and their sweeps run natively outside the interpreter's lock, so the cores share
    them, while the segments, issues and verdicts are those of growing them one after another."""

    def __init__(self, pipeline: Pipeline, **shared: Any) -> None:
        """``shared``: the caches every tree shares while they grow, by the trees' attribute names; held
        here alone, so that they go once the trees are grown."""
        self._pipeline = pipeline
        self._shared = shared
        self._trees: List[Tuple[Any, tuple, Dict[str, Any]]] = []

    def add(self, tree: Any, *arguments: Any, **options: Any) -> None:
        """A tree to grow and then publish with `publish_tree`'s further arguments."""
        for name, cache in self._shared.items():
            setattr(tree, name, cache)
        self._trees.append((tree, arguments, options))

    def publish(self) -> None:
        trees, self._trees = self._trees, []
        on_threads(lambda held: held[0].build_decision_tree(), trees, min(available_cores(), _TREES_AT_ONCE))
        # What the trees shared serves their growth only, and the threads that grew them keep what they
        # freed: both go before the segments are published.
        for tree, _, _ in trees:
            for name in self._shared:
                setattr(tree, name, None)
        self._shared = dict.fromkeys(self._shared)
        return_freed_memory()
        for tree, arguments, options in trees:
            publish_tree(self._pipeline, tree, *arguments, grown=True, **options)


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
    family: Optional["SearchFamily"] = None,
    side: Optional[Side] = None,
) -> None:
    """Grow the tree (unless it is ``grown``), name its segments and publish them with the issues of its
    critical ones; with a ``family``, those issues are held for its verdict, as its segments on ``side``."""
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
        held=None if family is None else family.hold(tree, aggregate, side, interval),
    )
    # Publishing read the nodes' columns through the memos every tree of the class shares, whose entries
    # hold a tree and a node's rows each: they go now, not when a later search grows its trees.
    tree._clear_node_memos()


# The draws expected past a family's level, as 400 splits leave 20 past the 5% level of one value; fewer
# (never under two) where the family is so large that they would cost more than `_MOST_DRAWS` splits.
_PAST_LEVEL = 20
_MOST_DRAWS = 100_000


class SearchFamily:
    """The segments one search weighs, judged together once the search has weighed them all.

    A tree reports the segments whose score passes its bound, and a search grows a tree per column,
    measure and side, each trying many segments: random splits of any data pass a bound somewhere.
    A segment is therefore reported only where its score passes both the noise of random splits of
    its own rows at its own two sizes (``noise_level``, the value they pass in `NOISE_LEVEL` of
    splits) and that noise at the search's level over every segment it weighed (``family_level``): a
    weighted Bonferroni bound, which holds whatever the segments share. Half the level goes to the trees'
    roots, each root (a column's whole rows, the value a plain scan judges) passing what random splits
    pass in `NOISE_LEVEL` / 2 / roots of them, so a change of a whole column is judged over the trees
    only; the other half to the segments below them, each passing `NOISE_LEVEL` / 2 / weighed. A p-value (a test, which shows a change by being small) is judged against its
    bound over the segments weighed; another measure without bins keeps its bound alone."""

    def __init__(self, pipeline: Pipeline) -> None:
        self._pipeline = pipeline
        self.weighed = 0
        self.roots = 0
        self._held: List[Tuple[Issue, IssueAggregate, Any, Side, float, bool]] = []

    def hold(self, tree: Any, aggregate: IssueAggregate, side: Side, interval: Threshold) -> Callable[[str, Issue], None]:
        """Count the segments a grown tree weighed (its root, and below it, at each node, the two sides of
        each column it tried); the function that holds the issue of one of its rules, with the counts (taken now,
        while the tree holds its rows) its random splits are drawn from."""
        self.roots += 1
        self.weighed += tree.segments_weighed
        nodes = tree.segment_nodes()

        def held(rule: str, issue: Issue) -> None:
            counted = tree.segment_counts(nodes[rule]) if rule in nodes else None
            self._held.append((issue, aggregate, counted, side, side.bound(interval), rule == WHOLE_DATASET_RULE))

        return held

    def judge(self) -> None:
        """Publish and count the held issues that pass; count the others as tested."""
        shares = {True: NOISE_LEVEL / 2 / max(1, self.roots), False: NOISE_LEVEL / 2 / max(1, self.weighed)}
        held, self._held = self._held, []
        # The splits of each segment are drawn natively, outside the interpreter's lock: side by side, and
        # the blocks of a far level on threads of their own, so a few segments drawn in full share every core.
        with ThreadPoolExecutor(max_workers=max(1, min(len(held), available_cores()))) as pool, \
                ThreadPoolExecutor(max_workers=available_cores(), thread_name_prefix="far-levels") as blocks:
            verdicts = list(pool.map(lambda one: _verdict(*one[:-1], shares[one[-1]], blocks), held))
        for (_, aggregate, *_), (issue, passes) in zip(held, verdicts):
            if passes:
                self._pipeline.add_issue(issue)
                aggregate.add_issue_found(issue)
            else:
                aggregate.add_issue_tested()
        # The splits were drawn on many threads, whose arenas keep what they freed.
        return_freed_memory()


def _verdict(issue: Issue, aggregate: IssueAggregate, counted: Any, side: Side, bound: float, share: float,
             blocks: Optional[Executor] = None) -> Tuple[Issue, bool]:
    """The issue with the levels it is judged against, and whether it passes them."""
    value = float(issue.measure_value)
    if counted is None and side.maximize:
        return issue, True
    if counted is None:
        issue = replace(issue, family_level=bound * share / NOISE_LEVEL)
        return issue, value < issue.family_level
    own, whole = beyond_splits(value, counted, share, blocks)
    return replace(issue, noise_level=own, family_level=whole), _past(value, own) and _past(value, whole)


def beyond_splits(value: float, counted: SegmentCounts, share: float, blocks: Optional[Executor] = None
                  ) -> Tuple[float, float]:
    """The values random splits of a segment's pooled counts pass in `NOISE_LEVEL` of them (the first
    `NULL_DRAWS` splits, as the scans' noise level is drawn) and in ``share`` of them.

    The far level is drawn only for a value that passes the near one. `_TAIL_DRAWS` splits first give it
    as the near level plus the mean excess beyond it times ln(`NOISE_LEVEL` / ``share``), an exponential
    tail, which lies beyond the drawn level of distances whose tail is no heavier; a value of a bounded
    distance (`_LIGHT_TAILED`) more than `_FAR_BEYOND` times past that is reported with it, and one past the
    level `_chord_level` carries on from `_CHORD_DRAWS` splits is reported with that. Other values get the
    far level drawn in full (psi and the Kullback-Leibler divergence floor an empty share, which gives
    their splits a tail far heavier than exponential), a block at a time, and no more once as many splits
    reach the value as it could not pass. With ``blocks``, an executor, the blocks after the first are
    drawn on it side by side and taken in order: each block's splits are those of its seed, so the level
    is the same as drawn one block after another."""
    drawn = [counted.split_values(NULL_DRAWS, NULL_SEED)]
    own = _higher_quantile(drawn[0], NOISE_LEVEL)
    total = NULL_DRAWS
    if not _past(value, own):
        return own, math.nan
    drawn.append(counted.split_values(_TAIL_DRAWS - total, NULL_SEED + total))
    total = _TAIL_DRAWS
    tail = np.concatenate(drawn)
    tail = tail[~np.isnan(tail)]
    near = _higher_quantile(tail, NOISE_LEVEL)
    excess = tail[tail > near] - near
    light = _NATIVE_DIVERGENCES.get(counted.measure) in _LIGHT_TAILED
    if len(excess) and not math.isnan(near) and light:
        estimated = near + float(excess.mean()) * math.log(NOISE_LEVEL / share)
        if value > _FAR_BEYOND * estimated:
            return own, estimated
    if light and share < _CHORD_SHARE:
        drawn.append(counted.split_values(_CHORD_DRAWS - total, NULL_SEED + total))
        total = _CHORD_DRAWS
        chord = _chord_level(np.concatenate(drawn), share)
        if _past(value, chord):
            return own, chord
    draws = max(total, min(math.ceil(_PAST_LEVEL / share), max(_MOST_DRAWS, math.ceil(2 / share))))
    largest = _LargestDrawn(value, share, draws)
    largest.add(np.concatenate(drawn))
    schedule = []
    while total < draws:
        block = min(draws - total, 4 * total, _MOST_BLOCK)
        schedule.append((total, block))
        total += block
    # The first block alone: a value short of the level mostly stops there, before the rest is asked for.
    ahead: List[Any] = []
    try:
        for at, (start, block) in enumerate(schedule):
            if largest.reaching > share * draws:
                break
            if at == 1 and blocks is not None:
                # Each block is reduced to what the level needs where it is drawn: the blocks drawn ahead
                # of their turn wait as a few numbers each, not as their splits' values.
                ahead = [blocks.submit(lambda size, begin: largest.reduced(counted.split_values(size, NULL_SEED + begin)),
                                       size, begin) for begin, size in schedule[1:]]
            if ahead:
                largest.add_reduced(ahead[at - 1].result())
            else:
                largest.add(counted.split_values(block, NULL_SEED + start))
    finally:
        for future in ahead:
            future.cancel()
    return own, largest.level()


# The splits drawn at once for a far level: a few megabytes a segment, for the segments judged side by side.
_MOST_BLOCK = 1 << 18


class _LargestDrawn:
    """Of the splits' values drawn so far, how many there are, how many reach ``value``, and the largest
    of them, as many as the level at ``share`` of ``draws`` values needs: the level of millions of splits
    without holding them."""

    def __init__(self, value: float, share: float, draws: int) -> None:
        self._value, self._share = value, share
        self._keep = math.ceil(share * draws) + 2
        self._largest = np.zeros(0)
        self.count = 0
        self.reaching = 0

    def add(self, values: np.ndarray) -> None:
        self.add_reduced(self.reduced(values))

    def reduced(self, values: np.ndarray) -> Tuple[int, int, np.ndarray]:
        """(how many of ``values`` reach the value, how many are numbers, the largest of them as many as
        are kept): all that `add_reduced` needs of them, the same whichever thread reduces them."""
        reaching = int(np.count_nonzero(values >= self._value))
        values = values[~np.isnan(values)]
        count = len(values)
        if count > self._keep:
            values = np.partition(values, count - self._keep)[count - self._keep:]
        return reaching, count, values

    def add_reduced(self, reduced: Tuple[int, int, np.ndarray]) -> None:
        reaching, count, values = reduced
        self.reaching += reaching
        self.count += count
        kept = np.concatenate([self._largest, values])
        if len(kept) > self._keep:
            kept = np.partition(kept, len(kept) - self._keep)[len(kept) - self._keep:]
        self._largest = kept

    def level(self) -> float:
        """`_higher_quantile` of every value added at ``share``."""
        if self.count == 0:
            return math.nan
        # The position NumPy's "higher" quantile takes in the sorted values, counted from the largest.
        from_top = self.count - 1 - math.ceil((self.count - 1) * (1.0 - self._share))
        return float(np.sort(self._largest)[len(self._largest) - 1 - from_top])


# The splits whose tail estimates the far level, how far past the estimate a value is reported without
# drawing the level in full, and the distances (bounded, their splits' tails light) whose estimate is used.
_TAIL_DRAWS = 2_000
_FAR_BEYOND = 1.5
_LIGHT_TAILED = frozenset({JENSEN_SHANNON, EARTH_MOVER})
# The splits that give a light-tailed distance's level at `_CHORD_SHARE` (20 splits past it) closely.
_CHORD_DRAWS = 40_000
_CHORD_SHARE = _PAST_LEVEL / _CHORD_DRAWS


def _chord_level(drawn: np.ndarray, share: float) -> float:
    """A level at ``share`` that random splits pass no more often, from the levels drawn at `NOISE_LEVEL`
    and `_CHORD_SHARE`: the logarithm of the share of splits past a value, a straight line through the
    two drawn levels, carried on to ``share``. The splits of a bounded distance fall off ever faster (the
    logarithm bends down beyond the drawn levels), so the line lies past the level they give: a value
    past it is past that level too, at 40,000 splits where drawing the level would take 20 / ``share``."""
    near, far = _higher_quantile(drawn, NOISE_LEVEL), _higher_quantile(drawn, _CHORD_SHARE)
    return far + (far - near) * math.log(_CHORD_SHARE / share) / math.log(NOISE_LEVEL / _CHORD_SHARE)


def _past(value: float, level: float) -> bool:
    """Whether a value passes a level drawn from splits: by more than rounding, for a segment's score and
    its splits' values are summed in different orders (a largest possible distance is both)."""
    return value > level + _ROUNDING * max(1.0, abs(level))


# The relative difference that sums of the same terms in different orders can make.
_ROUNDING = 1e-9


def _higher_quantile(values: np.ndarray, share: float) -> float:
    values = values[~np.isnan(values)]
    if len(values) == 0:
        return math.nan
    return float(np.quantile(values, 1.0 - share, method="higher"))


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
