"""Drift root-cause pipelines: drift decision trees find the segments in which a feature, or the
target, drifts between a base and a comparison dataset beyond a threshold.

With neither ignore flag given, each measure searches the side on which it shows drift: above
the upper bound for a distance (psi, Jensen-Shannon), below the lower bound for the
Kolmogorov-Smirnov p-value, which keeps its own interval (0.05, 1.0) unless a lookup names it. A
categorical column is searched by its categories' shares only, as the plain drift scans measure it.
"""

from __future__ import annotations

import logging
import math
from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple, TypeVar

import numpy as np
import pandas as pd

from ovix_vantrel.core._histogram_bins import binning_chosen, default_number_of_bins
from ovix_vantrel.core.algorithms import OvixDriftDecisionTreePandas
from ovix_vantrel.core.algorithms._native_splits import SharedQuantiles, SharedSweeps
from ovix_vantrel.core.datasets.abstract_dataset import AbstractDataset
from ovix_vantrel.core.datasets.backend import DataBackend
from ovix_vantrel.core.datasets.utils import calculate_histogram_bin_breakpoints, combined_present_count
from ovix_vantrel.core.measures.drift_measures import DRIFT_MEASURES, DriftMeasure, applies_to_column
from ovix_vantrel.core.pipelines._segment_search import (
    GrownSideBySide,
    SearchFamily,
    SegmentLabels,
    Side,
    SideAggregates,
    TwoDatasetSegmentsRCA,
    TwoDatasetSegmentsStep,
    feature_frame,
    frame_with_target,
    log_search,
    searched_sides,
)
from ovix_vantrel.core.pipelines._threshold_steps import Threshold, resolve_ignore_flags
from ovix_vantrel.core.pipelines.pipeline import Pipeline
from ovix_vantrel.core.snapshots.snapshot_scans._drift_thresholds import DriftThresholds
from ovix_vantrel.core.snapshots.snapshot_scans.drift_metrics_scan import DRIFT_THRESHOLDS

S = TypeVar("S")
DriftMeasureCallable = Callable[..., DriftMeasure]

# Measures whose values are not on the scale of the shared interval: a p-value shows drift by
# being small, so it keeps its own interval and tests its lower bound.
_OWN_INTERVALS: Mapping[str, Threshold] = {
    name: DRIFT_THRESHOLDS.intervals[name] for name in DRIFT_THRESHOLDS.low_value_drift
}


class _NotComputableOnText:
    """A measure of numbers has no value for categories given as text: its segments there are scored as
    not computable, tested but never an issue."""

    def __init__(self, measure: DriftMeasureCallable) -> None:
        self.measure = measure
        self.__name__ = measure.__name__

    def __call__(self, base: Any, comparison: Any, **options: Any) -> DriftMeasure:
        try:
            return self.measure(base, comparison, **options)
        except (TypeError, ValueError):
            if _numeric(base) and _numeric(comparison):
                raise
            return DriftMeasure(self.__name__, math.nan)


def _numeric(values: Any) -> bool:
    dtype = getattr(values, "dtype", None)
    return pd.api.types.is_numeric_dtype(dtype) or pd.api.types.is_bool_dtype(dtype)


def calculate_breakpoints(base_dataset: AbstractDataset, comparison_dataset: AbstractDataset, name: str) -> np.ndarray:
    """Histogram bin edges of the numeric feature ``name`` over both datasets, by Scott's rule.

    The number of bins is capped by the measures' own default bin count for that many values, so a
    few far outliers cannot make millions of empty bins.
    """
    count = combined_present_count(base_dataset, comparison_dataset, name)
    std = base_dataset.feature_combined_std(comparison_dataset, name=name)
    high = max(base_dataset.feature_max(name), comparison_dataset.feature_max(name))
    low = min(base_dataset.feature_min(name), comparison_dataset.feature_min(name))
    bins: float = 1
    if std > 0.0:
        bin_width = 3.49 * std / count**0.3333333333333333
        bins = min((high - low) / bin_width, default_number_of_bins(count))
    return low + (high - low) * np.arange(0, bins + 1) / bins


class _DriftSegmentsStep(TwoDatasetSegmentsStep):
    """The drift tree search over a list of scored columns; the subclasses say which columns."""

    ISSUE_PREFIX = ""
    TAG = ""
    # Whether every aggregate names the scored column, issues found or not.
    NAMES_SCORED_COLUMN = False
    DEFAULT_MEASURES = DRIFT_MEASURES

    # ---- what the subclasses fill in

    def scored_columns(self) -> List[str]:
        raise NotImplementedError

    def is_categorical(self, name: str) -> bool:
        raise NotImplementedError

    def frames(self) -> Tuple[pd.DataFrame, pd.DataFrame]:
        """The base and comparison frames of the pandas trees: every feature, and what is scored."""
        return feature_frame(self.base_dataset), feature_frame(self.comparison_dataset)

    def log_start(self, log: logging.Logger, name: str) -> None:
        pass

    # ---- the search

    def _thresholds(self) -> DriftThresholds:
        return DriftThresholds(
            prefix=self.ISSUE_PREFIX,
            default_interval=tuple(self.threshold_interval),
            intervals=_OWN_INTERVALS,
            low_value_drift=DRIFT_THRESHOLDS.low_value_drift,
        )

    def _sides(self, thresholds: DriftThresholds, name: str) -> List[Side]:
        flags = resolve_ignore_flags(self.ignore_lower, self.ignore_upper)
        return searched_sides(*thresholds.ignored_sides(name, flags))

    def _breakpoints(self, log: logging.Logger, name: str) -> Any:
        # A bin count or bucket type the caller chose places the edges of every node instead.
        if self.is_categorical(name) or binning_chosen(self.kwargs):
            return None
        breakpoints = calculate_histogram_bin_breakpoints(
            base_dataset=self.base_dataset, comparison_dataset=self.comparison_dataset, feature_name=name
        )
        log.debug(f"Calculated breakpoints for {name} - {breakpoints}")
        return breakpoints

    def execute(self, log: logging.Logger, pipeline: Pipeline, **kwargs: Any) -> None:
        pipeline.add_tag(self.TAG)
        base = self.base_dataset
        thresholds = self._thresholds()
        labels = SegmentLabels()
        aggregates = SideAggregates(pipeline)
        family = SearchFamily(pipeline)
        # Every tree of the search splits the same frame of x: a node's quantiles serve them all, and a
        # node's psi-family sweep every measure of that family over the same score column.
        trees = GrownSideBySide(pipeline, shared_quantiles=SharedQuantiles(), shared_sweeps=SharedSweeps())
        # Every back-end's trees grow on frames of the columns they read: a node's candidates are swept
        # in native code, where a Spark tree evaluating each node's conditions ran jobs per candidate.
        frames = self.frames()
        # Rows brought from another back-end have the order of the pass that brought them: there the
        # segments' rules stand for their rows.
        keeps_masks = base.data_backend == DataBackend.PANDAS
        categorical_names = set(base.categorical_features)
        pandas_columns = {
            "continuous": list(base.continuous_features),
            "categorical": [name for name in base.feature_names if name in categorical_names],
        }
        for name in self.scored_columns():
            self.log_start(log, name)
            # The bin edges depend only on the two datasets and the column: one computation per column.
            breakpoints: Dict[str, Any] = {}
            for measure in self.measures_list:
                log.info(f"Measure = {measure.__name__}")
                interval = thresholds.interval(measure.__name__, self.threshold_lookup)
                # As the plain scans do: a test of order is never taken on categories, which have none; its
                # aggregate counts the column neither tested nor found.
                if not applies_to_column(measure, self.is_categorical(name)):
                    log.info(f"Drift measure '{measure.__name__}' for {name} - not searched: {name} holds "
                             "categories, which have no order to test")
                    for side in self._sides(thresholds, measure.__name__):
                        aggregates.get(f"{self.ISSUE_PREFIX}_{side.suffix}", side, interval, measure=measure)
                    continue
                for side in self._sides(thresholds, measure.__name__):
                    if "edges" not in breakpoints:
                        breakpoints["edges"] = self._breakpoints(log, name)
                    config: Dict[str, Any] = {
                        "score_feature": name,
                        "threshold": side.bound(interval),
                        "min_samples": self.group_threshold,
                        "measure": _NotComputableOnText(measure) if self.is_categorical(name) else measure,
                        "maximize": side.maximize,
                        "find_most_granular": self.find_most_granular,
                        "max_depth": self.max_tree_depth,
                        "breakpoints": breakpoints["edges"],
                        "is_categorical": self.is_categorical(name),
                    }
                    if self.encoders is not None:
                        config["encoders"] = self.encoders
                    log_search(log, side, config["threshold"])
                    tree = OvixDriftDecisionTreePandas(
                        x=frames[0], y=frames[1], **pandas_columns, **config, **self.kwargs
                    )
                    tree.keeps_row_masks = keeps_masks
                    issue_name = f"{self.ISSUE_PREFIX}_{side.suffix}"
                    aggregate = aggregates.get(issue_name, side, interval, measure=measure)
                    if self.NAMES_SCORED_COLUMN:
                        aggregate.features.add(name)
                    # Only a verdict of drift is held to the noise of the segments weighed.
                    drifts = side.maximize != (measure.__name__ in thresholds.low_value_drift)
                    trees.add(tree, labels, issue_name, interval, aggregate, feature=name, measure=measure,
                              family=family if drifts else None, side=side)
                    # Held by `trees` alone, which lets each go once published: the verdicts need their counts only.
                    del tree
        trees.publish()
        family.judge()


class RCATargetDriftSegmentsStep(_DriftSegmentsStep):
    """Drift trees over the target: the segments in which the target drifts."""

    ISSUE_PREFIX = "target_drift_RCA"
    TAG = "RCATargetDriftSegmentsStep - segments with target drift above/below a threshold."
    NAMES_SCORED_COLUMN = True

    # The search arguments of every two-dataset search but the features: the target is what it scores.
    def __init__(
        self,
        base_dataset: AbstractDataset,
        comparison_dataset: AbstractDataset,
        min_segment_size: Optional[int] = None,
        max_tree_depth: int = 5,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        threshold_lookup: Optional[Mapping[str, Threshold]] = None,
        ignore_upper=False,
        ignore_lower=False,
        encoders: Optional[Mapping[str, Any]] = None,
        drift_measures_list: Optional[List[DriftMeasureCallable]] = None,
        find_most_granular: bool = False,
        **kwargs: Any,
    ):
        super().__init__(
            base_dataset, comparison_dataset, min_segment_size, max_tree_depth, threshold_lower, threshold_upper,
            threshold_lookup, ignore_upper, ignore_lower, encoders, drift_measures_list,
            find_most_granular=find_most_granular, **kwargs,
        )

    def scored_columns(self) -> List[str]:
        return [self.base_dataset.target_name]

    def is_categorical(self, name: str) -> bool:
        return bool(self.base_dataset.target_categorical)

    def frames(self) -> Tuple[pd.DataFrame, pd.DataFrame]:
        # Both frames carry the target under the base dataset's name, which the trees score.
        target_name = self.base_dataset.target_name
        return (frame_with_target(self.base_dataset, target_name),
                frame_with_target(self.comparison_dataset, target_name))

    def log_start(self, log: logging.Logger, name: str) -> None:
        log.info("RCA target drift scan.")


class RCAFeatureDriftSegmentsStep(_DriftSegmentsStep):
    """Drift trees over each chosen feature: the segments in which a feature drifts."""

    ISSUE_PREFIX = "feature_drift_RCA"
    TAG = "RCADriftSegmentsStep - find measures below or below a threshold"

    def scored_columns(self) -> List[str]:
        return list(self.features)

    def is_categorical(self, name: str) -> bool:
        return name in self.base_dataset.categorical_features

    def log_start(self, log: logging.Logger, name: str) -> None:
        log.info(f"RCA drift scan for feature {name}")


class IdentifyFeatureDriftIssuesRCA(TwoDatasetSegmentsRCA):
    """Pipeline automatically finds segments in the data where there is feature drift"""

    TYPE = "identify-feature-drift"
    STEP = RCAFeatureDriftSegmentsStep


class IdentifyTargetDriftIssuesRCA(TwoDatasetSegmentsRCA):
    """Pipeline automatically finds segments in the data where there is feature drift"""

    TYPE = "identify-target-drift"
    STEP = RCATargetDriftSegmentsStep

    # The arguments of every two-dataset search but the features: the target is what it scores.
    def __init__(
        self,
        pipeline: Optional[Pipeline] = None,
        store=None,
        base_dataset: Optional[AbstractDataset] = None,
        comparison_dataset: Optional[AbstractDataset] = None,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        ignore_lower_threshold: Optional[bool] = None,
        ignore_upper_threshold: Optional[bool] = None,
        threshold_lookup: Optional[Mapping[str, Threshold]] = None,
        min_segment_size: Optional[int] = None,
        drift_measures: Optional[List[DriftMeasureCallable]] = None,
        encoders: Optional[Mapping[str, Any]] = None,
        find_most_granular: bool = False,
        **kwargs: Any,
    ):
        super().__init__(
            pipeline, store, base_dataset, comparison_dataset, threshold_lower, threshold_upper,
            ignore_lower_threshold, ignore_upper_threshold, threshold_lookup, min_segment_size, drift_measures,
            encoders=encoders, find_most_granular=find_most_granular, **kwargs,
        )
