"""The metric root-cause tree over two frames: where is a model's metric worst?

A node is scored by the metric over its rows, with one prediction per row fixed when the tree is
made. With a built-in metric that counts rows (accuracy, the true-positive and true-negative rates,
demographic parity, alone or as the gap between the protected groups) the candidates of a column are
scored together from the counts of each side's row classes; any other metric is called once per side
and candidate, and both ways grow the same tree.
"""

from __future__ import annotations

import logging
import math
from functools import lru_cache
from typing import Any, Callable, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd
from scipy.stats import norm

from ovix_vantrel.core.algorithms import _native_splits
from ovix_vantrel.core.algorithms._merged_leaves import merge_found_leaves
from ovix_vantrel.core.algorithms._counted_metrics import COUNTED, OUTSIDE, UNCOUNTED, CountedMetric, counted_metric
from ovix_vantrel.core.algorithms.abstract_decision_tree import RowScoredDecisionTree, TreeNode
from ovix_vantrel.core.measures.columns import PARALLEL_MIN_ROWS, available_cores
from ovix_vantrel.core.metrics._family import equal_elements
from ovix_vantrel.core.metrics.accuracy import accuracy
from ovix_vantrel.core.metrics.bias.metrics import BiasMetric
from ovix_vantrel.core.metrics.metrics import metric_diff
from ovix_vantrel.core.models.model import predict_as_fitted

NO_PREDICTION_SOURCE = "No model or model predictions provided in the config."

# The step between the quantile fractions of a node's candidates when the split weighs its sides by their
# rows: a segment's bound then lies within a thousandth of the node's rows of where its rows change.
FINE_FRACTION_STEP = 0.002
# The one-sided 5% point of the standard normal: how far below the accuracy over all rows a segment's
# accuracy must lie, in standard errors at the segment's size, to show that the model errs more there.
ERRS_MORE_Z = 1.6448536269514722
# The level at which a search's found segments hold, shared out over the segments its tree weighed.
SEARCH_LEVEL = 0.05

# The fairness settings handed from the configuration to every metric call, in this order.
BIAS_KEYS = ("positive_outcome_label", "negative_outcome_label", "privileged", "unprivileged")


def metric_name(metric: Callable) -> str:
    return getattr(metric, "__name__", str(metric))


def metric_tree_title(metric: Callable) -> str:
    """The title of a metric tree, over frames or over datasets."""
    return f"{metric_name(metric)} metric RCA Decision Tree"


def metric_value(metric: Callable, use_metric_diff: bool, arguments: dict) -> Any:
    """The score of one set of rows: the metric's value, or its privileged/unprivileged difference."""
    if use_metric_diff:
        return metric_diff(metric=metric, **arguments)[metric_name(metric)]
    return metric(**arguments).value


class GroupGap:
    """A bias metric scored as |privileged - unprivileged|, whichever group it favours."""

    def __init__(self, metric: Callable) -> None:
        self.metric = metric
        self.__name__ = metric_name(metric)

    def __call__(self, **arguments: Any) -> BiasMetric:
        gap = metric_diff(metric=self.metric, **arguments)[self.__name__]
        return BiasMetric(self.__name__, abs(gap))


def log_split(logger, split_feature, split_symbol, split_value, num_lhs, num_rhs, left_score, right_score) -> None:
    logger.debug(
        "%s %s %s = %s members not %s %s %s = %s members",
        split_feature, split_symbol, split_value, num_lhs, split_feature, split_symbol, split_value, num_rhs,
    )
    logger.debug("Score where %s %s %s is %s", split_feature, split_symbol, split_value, left_score)
    logger.debug("Score where not (%s %s %s) is %s", split_feature, split_symbol, split_value, right_score)


class OvixMetricDecisionTree(RowScoredDecisionTree):
    # Whether a built-in counted metric scores a column's candidates by the native sweep; the Python
    # path (one metric call per side and candidate) grows the same tree.
    native_split_search = True
    # The split columns of x as the trees of one search over x share them (`SharedSplitColumns`).
    shared_split_columns: Optional[Any] = None
    # Whether a split is scored by how many rows its side moves from the node's score (the side's rows
    # times the side's distance from the node's score, in the searched direction), rather than by the
    # side's score alone. A side's score alone favours the smallest side allowed at the far end of any
    # column that leans, so a weak segment is peeled off in slivers of other columns; weighed by its rows,
    # the split that holds the most of the segment's rows wins, at a bound read from a fine grid.
    weighs_side_sizes = False

    def __init__(
        self, x: pd.DataFrame, y: pd.DataFrame, metric: Callable = accuracy, model: Any = None,
        predictions: Optional[Sequence[Any]] = None, protected: Optional[Sequence[Any]] = None,
        continuous: Optional[List[str]] = None, categorical: Optional[List[str]] = None, maximize: bool = True,
        threshold: float = 0.5, min_samples: int = 2, max_depth: int = -1, use_metric_diff: bool = False,
        find_most_granular: bool = False, split_on_features: Optional[Sequence[str]] = None, **kwargs,
    ):
        super().__init__(
            x, y, continuous=continuous, categorical=categorical, maximize=maximize, threshold=threshold,
            min_samples=min_samples, max_depth=max_depth, find_most_granular=find_most_granular,
            split_on_features=split_on_features, **kwargs,
        )
        self.protected = protected
        self.metric = metric
        self.model = model
        self.predictions = predictions
        self.use_metric_diff = use_metric_diff
        if self.model is None and self.predictions is None:
            raise ValueError(NO_PREDICTION_SOURCE)
        if self.predictions is None:
            # The trees read the dataset's own rows; a model's steps may write into the frame they are
            # given (a function transformer that rescales a column in place), so the model predicts a copy.
            self.predictions = predict_as_fitted(self.model, x.copy() if isinstance(x, pd.DataFrame) else x)
        self.predictions = np.asarray(self.predictions)
        self._protected_values = None if protected is None else np.asarray(protected)
        self._counted: Optional[CountedMetric] = None
        self._counted_known = False

    # ------------------------------------------------------------------ node data

    @lru_cache(maxsize=32)
    def get_predictions(self, anode: TreeNode) -> Optional[np.ndarray]:
        if self.predictions is None:
            return None
        return self.predictions[anode.x_int_mask]

    @lru_cache(maxsize=32)
    def get_protected(self, anode: TreeNode) -> np.ndarray:
        return self._protected_values[anode.x_int_mask]

    @lru_cache(maxsize=32)
    def get_target(self, anode: TreeNode) -> np.ndarray:
        return self.get_y_masked(anode)[:, 0]

    # ------------------------------------------------------------------ scores

    def score_rows(self, anode: TreeNode, x_rows: Optional[np.ndarray] = None, y_rows: Optional[np.ndarray] = None) -> Any:
        counted = self._counted_metric()
        if counted is None:
            return self._score_masked_segment(anode, x_rows)
        # The node's (or side's) class counts give the metric's value without copying its rows.
        classes = self._node_classes(counted, anode)
        if x_rows is not None:
            classes = classes[np.asarray(x_rows, dtype=bool)]
        return counted.score(np.bincount(classes, minlength=counted.n_classes))

    def _node_classes(self, counted: CountedMetric, anode: TreeNode) -> np.ndarray:
        """The row classes of the node's rows, read once for the node's score and its thresholds' sides."""
        known = self.__dict__.get("_classes_of_node")
        if known is not None and known[0] is anode:
            return known[1]
        classes = counted.classes.take(anode.x_int_mask)
        self._classes_of_node = (anode, classes)
        return classes

    def log_sides(self, split_feature, split_symbol, split_value, num_lhs, num_rhs, left_score, right_score) -> None:
        log_split(self.logger, split_feature, split_symbol, split_value, num_lhs, num_rhs, left_score, right_score)

    def _score_masked_segment(self, anode: TreeNode, masked_segment: Optional[np.ndarray] = None) -> Any:
        arguments = {
            "data": self.get_x_masked(anode),
            "pred": self.get_predictions(anode),
            "label": self.get_target(anode),
        }
        if self.protected is not None:
            arguments["protected"] = self.get_protected(anode)
        if masked_segment is not None:
            rows = np.asarray(masked_segment, dtype=bool)
            arguments = {key: (None if value is None else value[rows]) for key, value in arguments.items()}
        for key in BIAS_KEYS:
            if key in self.config:
                arguments[key] = self.config[key]
        return metric_value(self.metric, self.use_metric_diff, arguments)

    # ------------------------------------------------------------------ native sweep

    def _counted_metric(self) -> Optional[CountedMetric]:
        """The tree's metric as counts of row classes, or None when it is scored by calling it."""
        if not self._counted_known:
            self._counted_known = True
            if not self.disjoint_mask and self.predictions is not None:
                metric, gap = self.metric, ("signed" if self.use_metric_diff else None)
                if isinstance(metric, GroupGap) and not self.use_metric_diff:
                    metric, gap = metric.metric, "size"
                settings = {key: self.config.get(key) for key in BIAS_KEYS}
                self._counted = counted_metric(
                    metric, self.predictions, self.y[:, 0], settings, self._protected_values, gap
                )
        return self._counted if self.native_split_search else None

    def build_decision_tree(self) -> None:
        try:
            super().build_decision_tree()
            if self.weighs_side_sizes and not self.find_most_granular:
                # The most granular segments are asked for as they grew; else a segment is one rule.
                merge_found_leaves(self)
                self._clear_node_memos()
        finally:
            # The float copies of whole columns serve the growth only; a grown tree keeps none.
            self.__dict__.pop("_float_columns", None)
            self.__dict__.pop("_classes_of_node", None)

    def _children(self, node: TreeNode, column: Any, value: Any):
        children = super()._children(node, column, value)
        if children is not None and not self.is_categorical(column):
            node.split = (column, value)  # read by the merge of found leaves
        return children

    def find_best_split(self, anode: TreeNode):
        self._node_sweeps = self._continuous_sweeps(anode)
        self._node_medians = self._continuous_medians(anode)
        self._node_text_counts = {}
        try:
            return super().find_best_split(anode)
        finally:
            self._node_sweeps = {}
            self._node_medians = {}
            self._node_text_counts = {}

    def text_codes(self, afeature: Any, comparison: bool = False):
        shared = self.shared_split_columns
        if shared is None or comparison:
            return super().text_codes(afeature, comparison)
        # Coded once for the trees of the search: a column of texts as long as the data takes long to code.
        return shared.text_codes(afeature, lambda: super(OvixMetricDecisionTree, self).text_codes(afeature, comparison))

    def text_rows(self, anode: TreeNode, feature: Any, texts) -> np.ndarray:
        # Counted natively with each text's rows per class, which `score_column` then reads for every
        # candidate of the column.
        counted = self._counted_metric()
        if counted is None or texts.codes.dtype != np.int32:
            return super().text_rows(anode, feature, texts)
        rows, classes = _native_splits.node_code_class_counts(texts.codes, anode.x_int_mask, counted.classes,
                                                              len(texts.texts), counted.n_classes)
        self._node_text_counts[feature] = (texts, rows, classes.reshape(len(rows), counted.n_classes))
        return rows[:-1]

    def _swept_features(self) -> List[Any]:
        return [feature for feature in self.x_columns if self.is_split_feature(feature)
                and not self.is_categorical(feature) and self.is_continuous(feature)]

    def _continuous_medians(self, anode: TreeNode) -> dict:
        """The median splits of the continuous columns of a node too small for the quantile grid, found in
        one native call as `_continuous_sweeps` finds a larger node's sweeps, keyed by column; if the
        call fails, the tree finds each column's median itself."""
        counted = self._counted_metric()
        if counted is None or self.split_fractions(anode):
            return {}
        features = self._swept_features()
        if not features:
            return {}
        workers = available_cores() if anode.number_of_samples >= PARALLEL_MIN_ROWS else 1
        try:
            return _native_splits.node_median_splits(self, anode, features, counted.classes, counted.n_classes, workers)
        except Exception:  # noqa: BLE001 - met again by the tree's own path for each column
            return {}

    def median_split_before(self, anode: TreeNode, feature: Any):
        known = self.__dict__.get("_node_medians", {}).get(feature)
        if known is None:
            return None
        spread, found = known
        return (True, found[0][0]) if spread else (False, None)

    def _continuous_sweeps(self, anode: TreeNode) -> dict:
        """The sweeps of the node's continuous columns at the node's quantile grid, made in one native call
        that spreads the columns of a large node over the cores, keyed as `score_column` asks for them.
        If the call fails, no column is swept ahead: `score_column` sweeps each again and meets the error
        where the tree would have met it."""
        counted = self._counted_metric()
        if counted is None:
            return {}
        fractions = self.split_fractions(anode)
        features = self._swept_features()
        if not fractions or not features:
            return {}
        workers = available_cores() if anode.number_of_samples >= PARALLEL_MIN_ROWS else 1
        try:
            swept = _native_splits.node_class_sweeps(self, anode, features, fractions, counted.classes,
                                                     counted.n_classes, workers)
        except Exception:  # noqa: BLE001 - raised again by the tree's own sweep of each column
            return {}
        key = tuple(fractions)
        return {(feature, key): found for feature, found in swept.items()}

    def column_swept_before(self, anode: TreeNode, feature: Any, fractions) -> bool:
        # A column swept ahead was found spread over two distinct numbers on the node's rows.
        return (feature, tuple(fractions)) in self.__dict__.get("_node_sweeps", {})

    def float_split_column(self, feature: Any) -> Optional[np.ndarray]:
        """The whole column of x as float64 numbers (the column itself where it holds them), made once per
        tree; None when its values are not numbers."""
        memo = self.__dict__.setdefault("_float_columns", {})
        if feature not in memo:
            column = self._x_column_values[self.x_columns.index(feature)]
            if column.dtype != np.float64:
                try:
                    column = np.asarray(column, dtype=np.float64)
                except (TypeError, ValueError):
                    column = None
            memo[feature] = column
        return memo[feature]

    def score_column(self, anode: TreeNode, split_feature: Any, categories, fractions):
        counted = self._counted_metric()
        if counted is None:
            return None
        if categories is not None:
            found = self._text_sweep(split_feature, categories)
        else:
            found = self.__dict__.get("_node_sweeps", {}).get((split_feature, tuple(fractions)))
        if found is None:
            classes = self._node_classes(counted, anode)
            found = _native_splits.class_sweep(self, anode, split_feature, categories, fractions, classes, counted.n_classes)
        return self._swept_scores(counted, split_feature, "==" if categories is not None else "<=", found, anode)

    def score_thresholds(self, anode: TreeNode, split_feature: Any, thresholds):
        # A node too small for a quantile grid is split at one threshold: its sides are counted natively
        # as the grid's are, instead of scoring each side's rows by the metric.
        counted = self._counted_metric()
        if counted is None:
            return None
        known = self.__dict__.get("_node_medians", {}).get(split_feature)
        if known is not None and known[0] and list(thresholds) == [known[1][0][0]]:
            swept, rows, counts = known[1]
            return self._swept_scores(counted, split_feature, "<=", (list(swept), rows, counts), anode)
        values = np.asarray(self.get_x_masked_feature(anode, split_feature), dtype=np.float64)
        swept, rows, counts = _native_splits.threshold_class_counts(
            values, np.asarray(thresholds, dtype=np.float64), self._node_classes(counted, anode), counted.n_classes)
        return self._swept_scores(counted, split_feature, "<=", (list(swept), rows, counts), anode)

    # ------------------------------------------------------------------ sides weighed by their rows

    def is_node_segment_valid(self, anode: TreeNode) -> bool:
        if not super().is_node_segment_valid(anode):
            return False
        if not self.weighs_side_sizes:
            return True
        # Beyond its bound by more than chance among the segments the tree weighed, and weak where the
        # model errs more than elsewhere.
        level = norm.isf(SEARCH_LEVEL / max(1, len(self.nodes)))
        if not (self._past_bound(anode, anode.score) > level and self._errs_more_there(anode)):
            return False
        # A node past its bound that grew on split off clearly sound rows: where the side it kept is found
        # in turn, that side is the weak segment, and the node, holding the sound rows too, is not one more.
        return not any(self.is_node_segment_valid(self.nodes[index]) for index in anode.child_indices)

    def _past_bound(self, anode: TreeNode, score: Any) -> float:
        """How far a score of the node's rows lies past the bound in the searched direction, in standard
        errors of a share at the bound over the rows the metric counts there (every row for accuracy, the
        rows of one true class for its rates)."""
        rows = anode.x_int_mask
        self._counted_metric()
        counted = self._counted
        size = len(rows) if counted is None else int((counted.classes.take(rows) % 3 != OUTSIDE).sum())
        bound = float(self.threshold)
        past = (_number(score) - bound) if self.maximize else (bound - _number(score))
        if size == 0 or math.isnan(past):
            return -math.inf
        spread = math.sqrt(max(bound * (1.0 - bound), 0.0) / size)
        return past / spread if spread > 0 else (math.inf if past > 0 else -math.inf)

    def stop_split(self, anode: TreeNode) -> bool:
        anode.refining = False
        stop = super().stop_split(anode)
        if not stop or not self.weighs_side_sizes or self.find_most_granular:
            return stop
        # A node past its bound grows on where a split leaves its weak rows on one side and rows that are
        # clearly not weak on the other: a weak segment holds no part that is not weak.
        self.find_most_granular = True
        try:
            grows = not super().stop_split(anode)
        finally:
            self.find_most_granular = False
        anode.refining = grows and anode.number_of_samples >= 2 * self.min_samples
        return not anode.refining

    def _split(self, node: TreeNode):
        children = super()._split(node)
        if children is None or not getattr(node, "refining", False):
            return children
        level = norm.isf(SEARCH_LEVEL)
        past = [self._past_bound(child, self.calculate_score(child)) for child in children]
        if max(past) > 0 and min(past) < -level:
            return children
        return None

    def _errs_more_there(self, anode: TreeNode) -> bool:
        """Whether a segment found by a rate of one true class (the true-positive or true-negative rate) is
        one where the model errs more than over all rows, beyond chance at 5%. Such a rate is low on any
        segment that lies mostly on one side of the model's own boundary, where the model predicts one
        class for nearly every row and errs there no more than anywhere: that is the model's decision, not
        a weak segment. A metric of every row (accuracy) needs no such test."""
        self._counted_metric()
        counted = self._counted
        if counted is None or counted.gap is not None or not (counted.classes == OUTSIDE).any():
            return True
        correct = self.__dict__.get("_correct_rows")
        if correct is None:
            correct = self._correct_rows = np.asarray(equal_elements(self.predictions, self.y[:, 0]), dtype=bool)
        rows = anode.x_int_mask
        if len(rows) == 0:
            return False
        overall = float(correct.mean())
        there = float(correct.take(rows).mean())
        return overall - there > ERRS_MORE_Z * math.sqrt(overall * (1.0 - overall) / len(rows))

    def split_fractions(self, anode: TreeNode) -> List[float]:
        grid = super().split_fractions(anode)
        if not self.weighs_side_sizes or not grid:
            return grid
        step = max(FINE_FRACTION_STEP, 1.0 / anode.number_of_samples)
        return [k * step for k in range(1, math.floor(1 / step))]

    def better_split_score(self, ascore1: Any, ascore2: Any) -> bool:
        if not self.weighs_side_sizes:
            return super().better_split_score(ascore1, ascore2)
        # Weighed scores are rows moved in the searched direction: more is better either way.
        if ascore1 is None or ascore1 != ascore1:
            return False
        return ascore2 is None or ascore1 > ascore2

    def split_score(self, anode: TreeNode, num_lhs: int, num_rhs: int, left_score: Any, right_score: Any,
                    maximize: bool = True) -> Any:
        if not self.weighs_side_sizes:
            return super().split_score(anode, num_lhs, num_rhs, left_score, right_score, maximize)
        return self._weighed(anode, np.array([[num_lhs, num_rhs]], dtype=np.float64),
                             np.array([[_number(left_score), _number(right_score)]]), maximize)[0]

    def best_candidate(self, values, scores, best_score):
        # The weighed scores of a swept column come as one array (NaN: no score): the search's turn-by-turn
        # choice, the first of the highest scores where it betters the columns before, read off at once
        # instead of asked of each of the column's hundreds of candidates.
        if not (self.weighs_side_sizes and isinstance(scores, np.ndarray)):
            return NotImplemented
        usable = ~np.isnan(scores)
        if not usable.any():
            return None
        top = float(scores[usable].max())
        if not self.better_split_score(top, best_score):
            return None
        return values[int(np.flatnonzero(scores == top)[0])], top

    def _weighed(self, anode: TreeNode, rows: np.ndarray, side_scores: np.ndarray, maximize: bool) -> List[Any]:
        """Each candidate's weighed score (`_weighed_scores`), None where it has none."""
        return [None if math.isnan(value) else float(value)
                for value in self._weighed_scores(anode, rows, side_scores, maximize)]

    def _weighed_scores(self, anode: TreeNode, rows: np.ndarray, side_scores: np.ndarray, maximize: bool) -> np.ndarray:
        """Each candidate's weighed score: the larger of its two sides' distances from the node's score in
        the searched direction, each times the square root of the side's rows (a side's standard error
        shrinks as that root grows, so a large side that moves a little and a small one that moves much
        are weighed by how surely they differ). Where the node can give both sides `min_samples` rows a
        candidate needs them on both (the candidates of the coarse grid have them); a smaller node splits
        as before, its sides needing `smallest_side` rows. NaN where a side has too few rows or no side
        has a score."""
        node = _number(anode.score)
        if math.isnan(node):
            return np.full(len(rows), np.nan)
        moved = np.sqrt(rows) * ((side_scores - node) if maximize else (node - side_scores))
        fewest = self.min_samples if anode.number_of_samples >= 2 * self.min_samples else self.smallest_side
        best = np.where(np.isnan(moved), -np.inf, moved).max(axis=1)
        usable = (rows.min(axis=1) >= max(fewest, self.smallest_side)) & np.isfinite(best)
        return np.where(usable, best, np.nan)

    def _swept_scores(self, counted: CountedMetric, split_feature: Any, symbol: str, found: tuple,
                      anode: Optional[TreeNode] = None):
        """(candidate values, scores) of a column's candidates from each side's rows and class counts."""
        values, rows, counts = found
        logging_on = self.logger.isEnabledFor(logging.DEBUG)
        if self.weighs_side_sizes and anode is not None and counted.gap is None and not logging_on:
            hits = counts[:, :, COUNTED].astype(np.float64)
            with np.errstate(invalid="ignore", divide="ignore"):
                rates = hits / (counts[:, :, UNCOUNTED] + hits)
            return values, self._weighed_scores(anode, np.asarray(rows, dtype=np.float64).reshape(-1, 2), rates,
                                                self.maximize)

        def side_scores(k: int) -> Tuple[float, float]:
            left, right = counted.score(counts[k, 0]), counted.score(counts[k, 1])
            if logging_on:
                log_split(self.logger, split_feature, symbol, values[k], int(rows[k, 0]), int(rows[k, 1]), left, right)
            return left, right

        if self.weighs_side_sizes and anode is not None:
            scored = [side_scores(k) for k in range(len(rows))]
            side = np.array([[_number(left), _number(right)] for left, right in scored]).reshape(-1, 2)
            return values, self._weighed(anode, np.asarray(rows, dtype=np.float64).reshape(-1, 2), side,
                                         self.maximize)
        return values, self.sweep_scores(rows, side_scores, self.maximize)

    def _text_sweep(self, feature: Any, categories: Sequence[Any]) -> Optional[tuple]:
        """class_sweep of a text column's categories from the node's rows per text and class, when they
        were counted for the node: each category on the left, every other row on the right."""
        known = self.__dict__.get("_node_text_counts", {}).get(feature)
        if known is None:
            return None
        texts, rows, classes = known
        codes = pd.Index(texts.texts).get_indexer(list(categories))
        if (codes < 0).any():
            return None
        left_rows, left_classes = rows[codes], classes[codes]
        side_rows = np.stack([left_rows, rows.sum() - left_rows], axis=1)
        counts = np.stack([left_classes, classes.sum(axis=0) - left_classes], axis=1)
        return list(categories), side_rows, counts

    def get_title(self) -> str:
        return metric_tree_title(self.metric)


def _number(score: Any) -> float:
    """A score as a float, NaN for none."""
    return math.nan if score is None else float(score)
