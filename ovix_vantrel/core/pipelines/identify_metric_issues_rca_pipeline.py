"""Metric root-cause pipelines: metric decision trees over the validation rows find the segments
in which an accuracy metric, or the gap of a bias metric between the protected groups, lies beyond
its threshold."""

from __future__ import annotations

import logging
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from ovix_vantrel.core.algorithms import OvixMetricDecisionTreeDataset, OvixMetricDecisionTreePandas
from ovix_vantrel.core.algorithms._native_splits import SharedSplitColumns
from ovix_vantrel.core.algorithms.metric_decision_tree import GroupGap
from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.datasets.abstract_dataset import AbstractDataset
from ovix_vantrel.core.datasets.backend import DataBackend
from ovix_vantrel.core.datasets.bias_dataset import BiasDataset
from ovix_vantrel.core.datasets.split_candidates import in_order
from ovix_vantrel.core.measures.columns import available_cores, on_threads, return_freed_memory
from ovix_vantrel.core.metrics.accuracy import ACCURACY_METRICS_REGISTRY
from ovix_vantrel.core.metrics.bias import BIAS_METRICS_REGISTRY
from ovix_vantrel.core.models.model import BaseModel as Model
from ovix_vantrel.core.models.model import gaps_as_nan, predict_as_fitted
from ovix_vantrel.core.pipelines._metric_calls import BIAS_SETTINGS, bias_settings
from ovix_vantrel.core.pipelines._segment_search import (
    SegmentLabels,
    SideAggregates,
    interval_of,
    log_search,
    publish_tree,
    refuse_both_ignored,
    run_store,
    searched_sides,
    two_percent_of,
)
from ovix_vantrel.core.pipelines._threshold_steps import Threshold
from ovix_vantrel.core.pipelines.pipeline import Pipeline, Step
from ovix_vantrel.core.store import Store

# A bias metric is judged by the size of the gap between the groups: a gap above 0.2 is an issue.
BIAS_GAP_THRESHOLD: Threshold = (0.0, 0.2)


class AbstractMetricsSegmentsStep(Step):
    # What a concrete step fixes: its metrics, whether they are scored between the protected groups,
    # and the interval and ignored sides (lower, upper) that a bound or flag left unset takes.
    METRICS: Optional[List[Callable[..., Any]]] = None
    USE_METRIC_DIFF = False
    DEFAULT_INTERVAL: Threshold = (0.5, 1.0)
    DEFAULT_IGNORED: Tuple[bool, bool] = (False, False)
    # Whether the trees weigh a split's sides by their rows (`OvixMetricDecisionTree.weighs_side_sizes`).
    WEIGHS_SIDE_SIZES = False

    def __init__(
        self,
        model: Optional[Model],
        dataset: AbstractDataset,
        bias_params: Optional[BiasParams] = None,
        min_segment_size: Optional[int] = None,
        max_tree_depth: int = 5,
        threshold_lower: Optional[float] = None,
        threshold_upper: Optional[float] = None,
        threshold_lookup: Optional[Mapping[str, Threshold]] = None,
        ignore_upper: Optional[bool] = None,
        ignore_lower: Optional[bool] = None,
        encoders: Optional[Mapping[str, Any]] = None,
        metric_filter: Optional[List[str]] = None,
        metrics_list: Optional[List[Callable[..., Any]]] = None,
        use_metric_diff: Optional[bool] = None,
        find_most_granular: bool = False,
        split_on_features: Optional[Sequence[str]] = None,
        **kwargs: Any,
    ):
        ignore_lower = self.DEFAULT_IGNORED[0] if ignore_lower is None else ignore_lower
        ignore_upper = self.DEFAULT_IGNORED[1] if ignore_upper is None else ignore_upper
        if dataset is None:
            raise ValueError(f"A {type(self).__name__} object needs a Dataset object to read data from.")
        refuse_both_ignored(ignore_lower, ignore_upper)
        self.model = model
        self.dataset = dataset
        self.bias_params = bias_params
        self.group_threshold = min_segment_size
        self.max_tree_depth = max_tree_depth
        self.threshold_interval = (
            self.DEFAULT_INTERVAL[0] if threshold_lower is None else threshold_lower,
            self.DEFAULT_INTERVAL[1] if threshold_upper is None else threshold_upper,
        )
        self.threshold_lookup = threshold_lookup
        self.ignore_upper = ignore_upper
        self.ignore_lower = ignore_lower
        self.encoders = encoders
        self.metric_filter = metric_filter
        chosen = metrics_list if metrics_list is not None else self.METRICS
        self.metrics_list = chosen if chosen is not None else []
        self.use_metric_diff = self.USE_METRIC_DIFF if use_metric_diff is None else use_metric_diff
        self.find_most_granular = find_most_granular
        self.split_on_features = split_on_features

    def execute(self, log: logging.Logger, pipeline: Pipeline, **kwargs: Any) -> None:
        pipeline.add_tag("MetricsSegmentsStep - find metrics below or below a threshold")
        dataset = self.dataset
        continuous = in_order(dataset.continuous_features)
        categorical_names = set(dataset.categorical_features)
        categorical = in_order(name for name in dataset.feature_names if name in categorical_names)
        sides = searched_sides(self.ignore_lower, self.ignore_upper)
        labels = SegmentLabels()
        aggregates = SideAggregates(pipeline)
        frames = None
        # The trees over the validation rows sort each split column once between them.
        sorted_columns = SharedSplitColumns()
        sorting = None
        searches = []
        try:
            for metric in self.metrics_list:
                name = metric.__name__
                if self.metric_filter is not None and name not in self.metric_filter:
                    continue
                log.info(f"Metric = {name}")
                interval = interval_of(name, self.threshold_lookup, self.threshold_interval)
                for side in sides:
                    bound = side.bound(interval)
                    log_search(log, side, bound)
                    if dataset.data_backend == DataBackend.PANDAS or self._grows_on_driver():
                        # The validation rows are read once and shared by every tree of the run.
                        if frames is None:
                            frames = self._validation_frames()
                            sorting = self._sort_ahead(sorted_columns, frames["x"], continuous, categorical_names)
                        tree = self._pandas_tree(frames, continuous, categorical, metric, side.maximize, bound)
                        tree.shared_split_columns = sorted_columns
                        # Rows brought from another back-end have the order of the pass that brought them:
                        # there the segments' rules stand for their rows.
                        tree.keeps_row_masks = dataset.data_backend == DataBackend.PANDAS
                    else:
                        tree = self._dataset_tree(metric, side.maximize, bound)
                    issue_name = f"{name}_RCA_{side.suffix}"
                    searches.append((tree, issue_name, interval, aggregates.get(issue_name, side, interval, metric=metric),
                                     metric))
            # The trees are independent: grown side by side, their sweeps keep the cores busy, and they are
            # published in the order they were asked for.
            workers = available_cores() if dataset.data_backend == DataBackend.PANDAS else 1
            on_threads(lambda search: search[0].build_decision_tree(), searches, workers)
        finally:
            if sorting is not None:
                # Waits for the sort; one that failed left its columns to the trees, which met the same
                # error sorting them themselves.
                sorting.shutdown()
            # The sorted columns serve the growth only: they go before the segments are published.
            for search in searches:
                search[0].shared_split_columns = None
            sorted_columns = sorting = None
            return_freed_memory()
        for tree, issue_name, interval, aggregate, metric in searches:
            publish_tree(pipeline, tree, labels, issue_name, interval, aggregate, metric=metric, grown=True)
        # The published segments hold their rows as bits: the trees, their rows' classes and the frames
        # they read go before the scan's tables are made; the loops' names would keep the last tree.
        searches.clear()
        frames = tree = search = None
        return_freed_memory()

    def _sort_ahead(self, sorted_columns: SharedSplitColumns, x: pd.DataFrame, continuous,
                    categorical) -> Optional[ThreadPoolExecutor]:
        """Starts sorting the float columns the trees will split on, on threads of their own, while the
        model predicts the rows in the first tree's making: the trees read the sorted columns at their
        first nodes and would otherwise all wait for the first of them to sort them."""
        if not x.columns.is_unique:
            return None
        wanted = set(self.split_on_features) if self.split_on_features is not None else None
        columns = {name: x[name].to_numpy() for name in continuous
                   if name in x.columns and name not in categorical and (wanted is None or name in wanted)
                   and x[name].dtype == np.float64}
        if not columns or len(x) >= 2**31:
            return None
        executor = ThreadPoolExecutor(max_workers=1, thread_name_prefix="sort-ahead")
        executor.submit(sorted_columns.of, columns, available_cores())
        return executor

    def _scored(self, metric: Callable[..., Any]) -> Callable[..., Any]:
        # With group differences the trees score the size of the gap, not its sign.
        return GroupGap(metric) if self.use_metric_diff else metric

    def _grows_on_driver(self) -> bool:
        """Whether the trees grow on the validation columns brought to the driver in one pass: the
        predictions are a column of the dataset, the model predicts those rows there once, as it
        predicts a pandas dataset's, or it looks them up in the back-end's frames, in the same pass.
        There a node's candidates, the interpolated quantiles among them, are those of the same rows on
        pandas, and are swept in native code, where a tree over the dataset ran jobs per candidate."""
        dataset = self.dataset
        if not hasattr(dataset, "validation_columns_frame"):
            return False
        if self.model is None:
            return dataset.has_predictions
        return self._predicts_pandas_frames() or hasattr(dataset, "validation_columns_with_predictions")

    def _predicts_pandas_frames(self) -> bool:
        return getattr(self.model, "predicts_pandas_frames", True)

    def _validation_frames(self) -> Dict[str, Any]:
        dataset = self.dataset
        if dataset.data_backend != DataBackend.PANDAS:
            return self._driver_frames()
        names = list(dataset.feature_names)
        # The trees and the model only read the rows: no copy of them is held while the trees grow.
        shared = getattr(dataset, "shared_features_validation", None)
        x = pd.DataFrame(shared() if shared is not None else dataset.features_validation, columns=names)
        y = pd.DataFrame({dataset.target_name: np.asarray(dataset.target_validation)})
        frames: Dict[str, Any] = {"x": x, "y": y, "predictions": None}
        if self.model is None and dataset.has_predictions:
            frames["predictions"] = np.asarray(dataset.prediction_validation)
        frames["protected"] = (
            np.asarray(dataset.protected_validation) if isinstance(dataset, BiasDataset) else None
        )
        return frames

    def _driver_frames(self) -> Dict[str, Any]:
        # One pass for every column, so that the rows of each come in the same order. A model predicts
        # the features brought over, once for every tree: its predictions are not brought from the back-end.
        dataset = self.dataset
        names = list(dataset.feature_names)
        protected = dataset.protected_name if isinstance(dataset, BiasDataset) else None
        stored = dataset.prediction_name if self.model is None else None
        columns = [*names, dataset.target_name] + [name for name in (stored, protected) if name]
        if self.model is not None and not self._predicts_pandas_frames():
            # Stored predictions are joined to the rows on the back-end, and come over beside them.
            rows, stored = dataset.validation_columns_with_predictions(columns, self.model)
        else:
            rows = dataset.validation_columns_frame(columns)
        x = rows[names].copy()
        return {
            "x": x,
            "y": rows[[dataset.target_name]].copy(),
            "predictions": rows[stored].to_numpy() if stored else predict_as_fitted(self.model, gaps_as_nan(x)),
            "protected": rows[protected].to_numpy() if protected else None,
        }

    def _bias_settings(self) -> Dict[str, Any]:
        if self.bias_params is None:
            return dict.fromkeys(BIAS_SETTINGS)
        return bias_settings(self.bias_params)

    def _pandas_tree(self, frames, continuous, categorical, metric, maximize, bound):
        options: Dict[str, Any] = dict(
            x=frames["x"],
            y=frames["y"],
            categorical=categorical,
            continuous=continuous,
            threshold=bound,
            min_samples=self.group_threshold,
            model=self.model,
            metric=self._scored(metric),
            maximize=maximize,
            protected=frames["protected"],
            find_most_granular=self.find_most_granular,
            split_on_features=self.split_on_features,
            use_metric_diff=False,
            **self._bias_settings(),
        )
        if self.encoders is not None:
            options["encoders"] = self.encoders
        if frames["predictions"] is not None:
            options["predictions"] = frames["predictions"]
        tree = OvixMetricDecisionTreePandas(**options)
        tree.weighs_side_sizes = self.WEIGHS_SIDE_SIZES
        # The model's predictions of the rows are the same for every tree of the run: made once.
        frames["predictions"] = tree.predictions
        return tree

    def _dataset_tree(self, metric, maximize, bound):
        options: Dict[str, Any] = dict(
            x=self.dataset,
            model=self.model,
            metric=self._scored(metric),
            maximize=maximize,
            threshold=bound,
            min_samples=self.group_threshold,
            max_depth=-1,
            use_metric_diff=False,
            find_most_granular=self.find_most_granular,
            bias_params=self.bias_params,
            split_on_features=self.split_on_features,
        )
        if self.encoders is not None:
            options["encoders"] = self.encoders
        return OvixMetricDecisionTreeDataset(**options)


class AccuracyMetricsSegmentsStep(AbstractMetricsSegmentsStep):
    """Step for finding segments with low accuracy metric values"""

    METRICS = ACCURACY_METRICS_REGISTRY
    # A weak segment is found whole: weighed by its rows, the split that holds most of it wins.
    WEIGHS_SIDE_SIZES = True


class BiasMetricsSegmentsStep(AbstractMetricsSegmentsStep):
    """Step for finding segments with low bias metric values

    A segment is scored by the gap |privileged - unprivileged| of the metric, and by default a gap
    above 0.2 is an issue.
    """

    METRICS = BIAS_METRICS_REGISTRY
    USE_METRIC_DIFF = True
    DEFAULT_INTERVAL = BIAS_GAP_THRESHOLD
    DEFAULT_IGNORED = (True, False)


class _MetricIssuesRCA(Pipeline):
    STEP: type = AbstractMetricsSegmentsStep
    # The sides (lower, upper) left out when the caller sets no flag.
    DEFAULT_IGNORED: Tuple[bool, bool] = (False, True)

    def __init__(
        self,
        pipeline: Optional[Pipeline] = None,
        model: Optional[Model] = None,
        store: Optional[Store] = None,
        dataset: Optional[BiasDataset] = None,
        bias_params: Optional[BiasParams] = None,
        threshold_lower: Optional[float] = None,
        threshold_upper: Optional[float] = None,
        ignore_lower_threshold: Optional[bool] = None,
        ignore_upper_threshold: Optional[bool] = None,
        threshold_lookup: Optional[Mapping[str, Threshold]] = None,
        min_segment_size: Optional[int] = None,
        encoders: Optional[Mapping[str, Any]] = None,
        metric_filter: Optional[List[str]] = None,
        find_most_granular: bool = False,
        split_on_features: Optional[List[str]] = None,
        **kwargs: Any,
    ):
        self.model = model
        self.dataset = dataset
        self.bias_params = bias_params
        if min_segment_size is None and dataset is not None:
            min_segment_size = two_percent_of(dataset.number_of_validation_samples)
        self.min_segment_size = min_segment_size
        step = self.STEP(
            model=self.model,
            dataset=self.dataset,
            bias_params=self.bias_params,
            min_segment_size=self.min_segment_size,
            threshold_lower=threshold_lower,
            threshold_upper=threshold_upper,
            threshold_lookup=threshold_lookup,
            ignore_upper=self.DEFAULT_IGNORED[1] if ignore_upper_threshold is None else ignore_upper_threshold,
            ignore_lower=self.DEFAULT_IGNORED[0] if ignore_lower_threshold is None else ignore_lower_threshold,
            encoders=encoders,
            metric_filter=metric_filter,
            find_most_granular=find_most_granular,
            split_on_features=split_on_features,
        )
        store = run_store(store, pipeline)
        store.dataset = dataset
        store.bias_params = bias_params
        store.model = model
        super().__init__(steps=[step], store=store, parent_pipeline=pipeline, **kwargs)


class IdentifyAccuracyMetricIssuesRCA(_MetricIssuesRCA):
    """Pipeline that automatically finds segments in the data with accuracy metric values under a given threshold

    By default a segment is an issue when an accuracy metric is below 0.5.
    """

    TYPE = "accuracy-metrics-issue"
    STEP = AccuracyMetricsSegmentsStep


class IdentifyBiasMetricIssuesRCA(_MetricIssuesRCA):
    """Pipeline that automatically finds segments in the data with bias metric values under a given threshold

    By default a segment is an issue when the gap |privileged - unprivileged| of a bias metric is
    above 0.2.
    """

    TYPE = "bias-metrics-issue"
    STEP = BiasMetricsSegmentsStep
    DEFAULT_IGNORED = (True, False)
