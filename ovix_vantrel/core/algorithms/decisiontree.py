"""Issue trees: recursive trees whose every node is a tree, grown when the root is constructed.

The proxy tree finds segments in which a feature stands in for the target (the protected attribute),
the correlation tree segments in which a feature's association with the target differs between the
privileged and the unprivileged rows, and the skew tree segments in which the rate of the positive
outcome differs between the two groups. Growth runs in one loop (see `_recursive_growth`), in the
order nested construction would take, so no data set exhausts the interpreter's stack.
"""

from __future__ import annotations

import logging
import math
from abc import abstractmethod
from collections import defaultdict
from typing import Any, Callable, Dict, List, Optional, Tuple

import numpy as np
import pandas as pd

from ovix_vantrel.core.algorithms import _native_splits
from ovix_vantrel.core.algorithms._recursive_tree import RecursiveTree, compare, distinct_in_order, has_choice, is_present
from ovix_vantrel.core.algorithms._segment_rules import category_value_text
from ovix_vantrel.core.algorithms.bias_decision_trees import skew
from ovix_vantrel.core.datasets.split_candidates import sorted_categories
from ovix_vantrel.core.measures import cramersv, pearsons, pointbiserial, rankbiserial

_log = logging.getLogger()


def infer_pair(values: Any, given: Any, partner: Any) -> Tuple[Any, Any]:
    """(first, second) of a two-group setting: either given one kept, the other taken from the values.

    The values are taken in sorted order, so the same data always gives the same groups: with neither
    given, the smallest becomes ``first`` and the next ``second``; with one given, the other is the
    smallest value different from it.
    """
    if is_present(given) and is_present(partner):
        return given, partner
    pool = sorted_categories(pd.unique(np.asarray(values, dtype=object)))

    def other_than(value: Any) -> Any:
        for candidate in pool:
            if not (candidate == value):
                return candidate
        raise KeyError("pop from an empty set")

    if is_present(given):
        return given, other_than(given)
    if is_present(partner):
        return other_than(partner), partner
    if len(pool) < 2:
        raise KeyError("pop from an empty set")
    return pool[0], pool[1]


def _inferred_pair(config: dict, first_key: str, second_key: str, values: Callable[[], Any]) -> Tuple[Any, Any]:
    """A two-group setting, completed from the values (and written back to the configuration) unless given whole."""
    first, second = config.get(first_key), config.get(second_key)
    if is_present(first) and is_present(second):
        return first, second
    neither_given = not is_present(first) and not is_present(second)
    first, second = infer_pair(values(), first, second)
    if neither_given:
        # Neither given: the first value taken becomes the second group.
        first, second = second, first
    config[first_key], config[second_key] = first, second
    return first, second


class BaseDecisionTree(RecursiveTree):
    """A node of a recursive issue tree; constructing the root grows the whole tree."""

    def score_node(self) -> None:
        self.split_items: list = []
        self.initialize_score_measure()
        self.score = self.calculate_score()

    @abstractmethod
    def calculate_score(self) -> float:
        """The node's score."""

    @abstractmethod
    def initialize_score_measure(self) -> None:
        """Prepares what the scoring needs; called before `calculate_score`."""

    def is_valid_segment(self) -> bool:
        return self.isleaf()

    def isleaf(self) -> bool:
        return self.number_of_samples < self.min_samples

    def can_grow(self) -> bool:
        return not self.isleaf()

    def split_node(self) -> List[tuple]:
        split_score, self.split_column, self.split_items = self.find_best_split()
        column_name = self.column_label(self.split_column)
        _log.debug("Best split is for feature %s for values %s with score %s", column_name, self.split_items, split_score)
        if self.stop_split() or split_score == 0.0 or self.split_column is None:
            return []
        column = self.x.iloc[:, self.split_column].to_numpy()
        if len(self.split_items) == 1:
            value = self.split_items[0]
            left = self.mask & compare(column, "<=", value)
            right = self.mask & compare(column, ">", value)
            # A split that keeps every row of the node on one side would repeat itself without end.
            if not left.any() or not right.any():
                return []
            return [(left, value, "<=", type(self), column_name), (right, value, ">", type(self), column_name)]
        return [(self.mask & compare(column, "==", value), value, "==", type(self), column_name, True) for value in self.split_items]

    def create_split_node(self, asplit_mask, asplit_value, split_symbol, current_cls, column_name, quote_val=False):
        val_real_name = self.value_name(column_name, asplit_value)
        if quote_val and not val_real_name.isnumeric():
            val_real_name = category_value_text(self.decoded_value(column_name, asplit_value))
        return self.make_child(asplit_mask, f"`{column_name}` {split_symbol} {val_real_name}", current_cls)

    def _listing(self, stop_at: Callable[["BaseDecisionTree"], bool]) -> Dict[str, np.ndarray]:
        result: Dict[str, np.ndarray] = {}
        stack = [self]
        while stack:
            node = stack.pop()
            if stop_at(node):
                result[node.segment_name or "all"] = node.mask
            else:
                stack.extend(reversed(node.children))
        return result

    def get_segments(self) -> Dict[str, np.ndarray]:
        return self._listing(lambda node: node.is_valid_segment())

    def get_all_segments(self) -> Dict[str, np.ndarray]:
        return self._listing(lambda node: not node.children)


class OvixBaseDecisionTree(BaseDecisionTree):
    """Configuration, leaf and validity rules and the split search shared by the issue trees."""

    def configure(self, x: pd.DataFrame, y: Any, config: dict) -> dict:
        self.cont_cont_measure = config["cont_cont_measure"] = config.get("cont_cont_measure", pearsons)
        self.cat_cat_measure = config["cat_cat_measure"] = config.get("cat_cat_measure", cramersv)
        self.cat_cont_measure = config["cat_cont_measure"] = config.get("cat_cont_measure", rankbiserial)
        self.binary_cont_measure = config["binary_cont_measure"] = config.get("binary_cont_measure", pointbiserial)
        self.resolve_column_kinds(x, config)
        self.threshold = config["threshold"] = config.get("threshold", 0.5)
        self.score_feature = config["score_feature"] = config.get("score_feature")
        first_label = list(x.columns)[0]  # looked up also when protected is given: a frame without columns fails here
        self.protected = config["protected"] = config.get("protected", first_label)
        self.privileged, self.unprivileged = _inferred_pair(
            config, "privileged", "unprivileged", lambda: x[self.protected].to_numpy()
        )
        self.positive_class, self.negative_class = _inferred_pair(
            config, "positive_class", "negative_class", lambda: np.asarray(y)
        )
        return config

    def initialize_score_measure(self) -> None:
        self.score_measure = None
        columns = list(self.x.columns)
        if self.score_feature is not None and self.score_feature in columns:
            self.score_feature_idx = columns.index(self.score_feature)
            self.score_measure = self.get_measure(self.score_feature_idx)
            _log.debug(
                "Scoring for feature %s with index %s using measure %s",
                self.score_feature, self.score_feature_idx, getattr(self.score_measure, "__name__", self.score_measure),
            )

    def isleaf(self) -> bool:
        return super().isleaf() or self.score > self.threshold

    def is_valid_segment(self) -> bool:
        return bool(self.score > self.threshold) and self.number_of_samples >= self.min_samples

    def is_split_column(self, label: Any) -> bool:
        return not (label == self.protected or label == self.score_feature)

    def find_best_split(self) -> Tuple[float, Optional[int], list]:
        return self.search_columns([])

    def categorical_scores(self, label: Any, col: int, distinct: list):
        if not has_choice(distinct):
            return []
        score_ = self.score_split_categorical(col)
        _log.debug("Split Score = %s", score_)
        return [(distinct, score_)]

    def continuous_scores(self, label: Any, col: int, values: np.ndarray, distinct: list):
        if not has_choice(distinct):
            return []
        row_values = self.continuous_candidates(label, values)
        scores = self.score_continuous_candidates(row_values, col)
        for score_ in scores:
            _log.debug("Split Score = %s", score_)
        return zip(([row_value] for row_value in row_values), scores)

    def continuous_candidates(self, label: Any, values: np.ndarray) -> list:
        """The distinct quantiles of the node's values on the grid of `percentile_grid`, or the median."""
        row_values = self.quantile_thresholds(values)
        _log.debug("%s split values =  %s", label, row_values)
        return row_values

    @abstractmethod
    def score_split_categorical(self, split_col_idx: int) -> float:
        """Score of splitting the node into one part per value of the column."""

    @abstractmethod
    def score_segment(self, acol: int, segment: np.ndarray) -> float:
        """Score of the rows of ``segment`` (a mask over all rows of x) for column ``acol``."""

    def get_issue_segments_by_feature(self) -> Dict[Any, List[str]]:
        segment_dict = self.get_segments()
        result: Dict[Any, List[str]] = defaultdict(list)
        for aseg, segment in segment_dict.items():
            for acol in range(self.number_of_features):
                if self.score_segment(acol, segment) > self.threshold:
                    result[self.x.columns[acol]].append(aseg)
        return result

    def get_measure(self, col1: int) -> Optional[Callable]:
        return None

    # ------------------------------------------------------------------ shared helpers

    def groups(self, protected_values: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
        """The privileged and the unprivileged rows among the given protected values."""
        values = np.asarray(protected_values)
        return np.isin(values, self.privileged), np.isin(values, self.unprivileged)

    def node_column(self, position: int) -> np.ndarray:
        return self.x_mask.iloc[:, position].to_numpy()

    def threshold_sides(self, split_value: Any, split_col_idx: int) -> Tuple[np.ndarray, np.ndarray]:
        values = self.node_column(split_col_idx)
        return compare(values, "<=", split_value), compare(values, ">", split_value)


def binary_codes(values: Any) -> Any:
    """A two-valued side that is not numeric as 0/1 in sorted order, for a numeric measure."""
    array = np.asarray(values)
    if array.dtype.kind in "biuf":
        return array
    categories = sorted_categories(pd.unique(array.astype(object)))
    if len(categories) > 2:
        return array
    return np.array([categories.index(value) if value in categories else math.nan for value in array], dtype=np.float64)


def measure_value(measure: Callable, first: Any, second: Any, binary: bool = False) -> float:
    if binary:
        first, second = binary_codes(first), binary_codes(second)
    value = measure(first, second).value
    return math.nan if value is None else value


def _abs_value(measure: Callable, first: Any, second: Any, binary: bool = False) -> float:
    return abs(measure_value(measure, first, second, binary))


class ProxyIssueDecisionTree(OvixBaseDecisionTree):
    """Proxy issue decision tree class."""

    def _oriented(self, column_label: Any, feature_values: np.ndarray, target_values: np.ndarray) -> float:
        binary = self.score_measure is self.binary_cont_measure
        if column_label in self.categorical:
            return _abs_value(self.score_measure, feature_values, target_values, binary)
        return _abs_value(self.score_measure, target_values, feature_values, binary)

    def calculate_score(self) -> float:
        return self._oriented(self.score_feature, self.node_column(self.score_feature_idx), self.y_mask)

    def score_segment(self, acol: int, segment: np.ndarray) -> float:
        rows = np.asarray(segment, dtype=bool)
        return self._oriented(self.x.columns[acol], self.x.iloc[:, acol].to_numpy()[rows], np.asarray(self.y)[rows])

    def _part_score(self, rows: np.ndarray) -> float:
        return self._oriented(self.score_feature, self.node_column(self.score_feature_idx)[rows], self.y_mask[rows])

    def score_split_categorical(self, split_col_idx: int) -> float:
        split_score = 0.0
        values = self.node_column(split_col_idx)
        for asplit_item in distinct_in_order(values):
            split_mask = compare(values, "==", asplit_item)
            if split_mask.sum() > self.min_samples:
                score_ = self._part_score(split_mask)
                if not math.isnan(score_):
                    split_score = max(score_, split_score)
        return split_score

    def score_split_continuous(self, split_value: float, split_col_idx: int) -> float:
        ids_lhs, ids_rhs = self.threshold_sides(split_value, split_col_idx)
        num_lhs, num_rhs = int(ids_lhs.sum()), int(ids_rhs.sum())
        _log.debug("LHS Split count = %s, RHS Split count = %s", num_lhs, num_rhs)
        if num_rhs < 2 or num_lhs < 2:
            return 0.0
        split_score = 0.0
        for side, count in ((ids_lhs, num_lhs), (ids_rhs, num_rhs)):
            if count > self.min_samples:
                score_ = self._part_score(side)
                if not math.isnan(score_):
                    split_score = max(score_, split_score)
        return split_score

    def get_measure(self, col1: int) -> Callable:
        label = self.x.columns[col1]
        if label in self.continuous:
            return self.binary_cont_measure if len(pd.unique(np.asarray(self.y))) == 2 else self.cat_cont_measure
        if label in self.categorical:
            return self.cat_cat_measure
        return self.cont_cont_measure


class CorrelationIssueDecisionTree(OvixBaseDecisionTree):
    """Correlation Difference Decision Tree"""

    def __init__(
        self, x: pd.DataFrame, y: Any, mask: Any = np.array([]), depth: int = 0, min_samples: int = 2,
        max_depth: int = -1, build: bool = True, segment_name: str = "", target_continuous: bool = False,
        **kwargs,
    ):
        self.target_continuous = target_continuous
        super().__init__(
            x=x, y=y, mask=mask, depth=depth, min_samples=min_samples, max_depth=max_depth, build=build,
            segment_name=segment_name, **kwargs,
        )

    def child_settings(self) -> dict:
        return {**super().child_settings(), "target_continuous": self.target_continuous}

    def get_measure(self, col1: int) -> Callable:
        label = self.x.columns[col1]
        if label in self.continuous and self.target_continuous:
            return self.cont_cont_measure
        if label in self.categorical and not self.target_continuous:
            return self.cat_cat_measure
        if self.target_continuous:
            return self.cat_cont_measure
        if len(pd.unique(np.asarray(self.y))) == 2:
            return self.binary_cont_measure
        return self.cat_cont_measure

    def _measure(self, feature_values: np.ndarray, target_values: np.ndarray) -> float:
        binary = self.score_measure is self.binary_cont_measure
        if self.score_feature in self.categorical:
            return measure_value(self.score_measure, feature_values, target_values, binary)
        return measure_value(self.score_measure, target_values, feature_values, binary)

    def _difference(self, feature: np.ndarray, target: np.ndarray, priv: np.ndarray, unpriv: np.ndarray) -> float:
        return abs(self._measure(feature[priv], target[priv]) - self._measure(feature[unpriv], target[unpriv]))

    def corr_diff_abs(self, amask1: np.ndarray, amask2: np.ndarray) -> float:
        return self._difference(self.node_column(self.score_feature_idx), self.y_mask, amask1, amask2)

    def _node_groups(self, rows: Optional[np.ndarray] = None) -> Tuple[np.ndarray, np.ndarray]:
        priv, unpriv = self.groups(self.x_mask[self.protected].to_numpy())
        if rows is None:
            return priv, unpriv
        return priv & rows, unpriv & rows

    def calculate_score(self) -> float:
        return self.corr_diff_abs(*self._node_groups())

    def score_segment(self, acol: int, segment: np.ndarray) -> float:
        rows = np.asarray(segment, dtype=bool)
        priv, unpriv = self.groups(self.x[self.protected].to_numpy())
        return self._difference(self.x.iloc[:, acol].to_numpy(), np.asarray(self.y), priv & rows, unpriv & rows)

    def _counting(self, rows: np.ndarray, count: int) -> Optional[float]:
        d = self.corr_diff_abs(*self._node_groups(rows))
        return None if math.isnan(d) or count < self.min_samples else d

    def score_split_categorical(self, split_col_idx: int) -> float:
        split_score = 0.0
        values = self.node_column(split_col_idx)
        for value in distinct_in_order(values):
            split_mask = compare(values, "==", value)
            d = self._counting(split_mask, int(split_mask.sum()))
            if d is not None:
                split_score = max(d, split_score)
        return split_score

    def score_split_continuous(self, row_value: float, split_col_idx: int) -> float:
        ids_lhs, ids_rhs = self.threshold_sides(row_value, split_col_idx)
        num_lhs, num_rhs = int(ids_lhs.sum()), int(ids_rhs.sum())
        if num_rhs < 2 or num_lhs < 2:
            return 0.0
        split_score = 0.0
        for side, count in ((ids_lhs, num_lhs), (ids_rhs, num_rhs)):
            d = self._counting(side, count)
            if d is not None:
                split_score = max(d, split_score)
        return split_score


class SkewIssueDecisionTree(OvixBaseDecisionTree):
    """Skew issue decision tree class."""

    # Whether a continuous column's thresholds are scored by the native sweep of the group counts;
    # the Python path (one count per side and threshold) grows the same tree.
    native_split_search = True

    def _skew_of(self, protected_values: np.ndarray, target_values: np.ndarray) -> float:
        priv, unpriv = self.groups(protected_values)
        positive = np.asarray(target_values == self.positive_class, dtype=bool).reshape(len(target_values))
        return skew(int((unpriv & positive).sum()), int(unpriv.sum()), int((priv & positive).sum()), int(priv.sum()))

    def _score_masked_segment(self, masked_segment: np.ndarray) -> float:
        rows = np.asarray(masked_segment, dtype=bool)
        return self._skew_of(self.x_mask[self.protected].to_numpy()[rows], self.y_mask[rows])

    def score_segment(self, _: Any, segment: np.ndarray) -> float:
        rows = np.asarray(segment, dtype=bool)
        return self._skew_of(self.x[self.protected].to_numpy()[rows], np.asarray(self.y)[rows])

    def calculate_score(self) -> float:
        return self.score_segment(0, self.mask)

    def _log_part(self, split_col_idx: int, value: Any, ascore: float) -> None:
        _log.debug("Scoring for split at feature %s at value %s is %s", self.x.columns[split_col_idx], value, ascore)

    def score_split_categorical(self, split_col_idx: int) -> float:
        split_score = 0.0
        values = self.node_column(split_col_idx)
        for value in distinct_in_order(values):
            ascore = self._score_masked_segment(compare(values, "==", value))
            self._log_part(split_col_idx, value, ascore)
            split_score = max(ascore, split_score)
        return split_score

    def score_split_continuous(self, split_value: float, split_col_idx: int) -> float:
        ids_lhs, ids_rhs = self.threshold_sides(split_value, split_col_idx)
        # A threshold that leaves a side without 2 rows does not divide the node: without this bound a
        # threshold at the column's maximum scores the whole node and repeats at every level.
        if ids_lhs.sum() < 2 or ids_rhs.sum() < 2:
            return 0.0
        split_score = 0.0
        for side in (ids_lhs, ids_rhs):
            ascore = self._score_masked_segment(side)
            self._log_part(split_col_idx, split_value, ascore)
            split_score = max(ascore, split_score)
        return split_score

    def score_continuous_candidates(self, row_values: list, col: int) -> list:
        thresholds = np.asarray(row_values, dtype=np.float64)
        split = np.ascontiguousarray(self.node_column(col), dtype=np.float64) if self.native_split_search else None
        if split is None or np.isnan(thresholds).any():
            return super().score_continuous_candidates(row_values, col)
        priv, unpriv = self.groups(self.x_mask[self.protected].to_numpy())
        positive = np.asarray(self.y_mask == self.positive_class, dtype=bool).reshape(self.number_of_samples)
        classes = priv.astype(np.int64) + 2 * unpriv + 4 * positive
        _, rows, counts = _native_splits.threshold_class_counts(split, thresholds, classes, 8)
        unpriv_n, priv_n = counts[:, :, [2, 3, 6, 7]].sum(axis=2), counts[:, :, [1, 3, 5, 7]].sum(axis=2)
        unpriv_pos, priv_pos = counts[:, :, [6, 7]].sum(axis=2), counts[:, :, [5, 7]].sum(axis=2)
        scores = []
        for k, value in enumerate(row_values):
            if rows[k, 0] < 2 or rows[k, 1] < 2:
                scores.append(0.0)
                continue
            split_score = 0.0
            for s in (0, 1):
                ascore = skew(int(unpriv_pos[k, s]), int(unpriv_n[k, s]), int(priv_pos[k, s]), int(priv_n[k, s]))
                self._log_part(col, value, ascore)
                split_score = max(ascore, split_score)
            scores.append(split_score)
        return scores
