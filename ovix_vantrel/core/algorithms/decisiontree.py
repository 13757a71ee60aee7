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
from abc import ABCMeta, abstractmethod
from collections import defaultdict
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

import numpy as np
import pandas as pd

from ovix_vantrel.core.algorithms import _native_splits
from ovix_vantrel.core.algorithms import _recursive_growth as growth
from ovix_vantrel.core.algorithms.abstract_decision_tree import OvixBaseDecisionTree as _FrameTree
from ovix_vantrel.core.datasets.split_candidates import grid_quantiles_or_median, quantile_step, sorted_categories
from ovix_vantrel.core.measures import cramersv, pearsons, pointbiserial, rankbiserial

_log = logging.getLogger()

_COMPARISONS: Dict[str, Callable[[np.ndarray, Any], np.ndarray]] = {
    "<=": lambda values, value: values <= value,
    ">": lambda values, value: values > value,
    "==": lambda values, value: values == value,
    "!=": lambda values, value: values != value,
}


def compare(values: np.ndarray, symbol: str, value: Any) -> np.ndarray:
    """One truth value per entry; a missing value compares false (and an uncomparable one too)."""
    try:
        result = _COMPARISONS[symbol](values, value)
    except TypeError:
        result = np.array([_safe_compare(entry, symbol, value) for entry in values], dtype=bool)
    return np.asarray(result, dtype=bool).reshape(len(values))


def _safe_compare(entry: Any, symbol: str, value: Any) -> bool:
    try:
        return bool(_COMPARISONS[symbol](entry, value))
    except TypeError:
        return False


def is_present(value: Any) -> bool:
    """A setting counts when it is truthy; a list counts when one of its entries does."""
    if isinstance(value, (list, tuple, set, frozenset, np.ndarray, pd.Index, pd.Series)):
        return any(bool(entry) for entry in value)
    try:
        return bool(value)
    except (TypeError, ValueError):
        return True


def distinct_in_order(values: np.ndarray) -> list:
    """Distinct values in order of first appearance, a missing value counting as one value."""
    return list(pd.unique(pd.Series(values, dtype=object if values.dtype == object else None)))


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


class BaseDecisionTree(metaclass=ABCMeta):
    """A node of a recursive issue tree; constructing the root grows the whole tree."""

    def __init__(
        self,
        x: pd.DataFrame,
        y: Any,
        mask: Any = np.array([]),
        depth: int = 0,
        min_samples: int = 2,
        max_depth: int = -1,
        build: bool = True,
        segment_name: str = "",
        **kwargs,
    ):
        self.x = x
        self.y = y
        self.mask = np.ones(len(x), dtype=bool) if len(mask) == 0 else np.asarray(mask, dtype=bool)
        self.children: List["BaseDecisionTree"] = []
        self.score = math.nan
        self.split_column: Optional[int] = None
        self.split_items: list = []
        self.depth = depth
        self.min_samples = min_samples
        self.max_depth = max_depth
        self.number_of_samples = int(self.mask.sum())
        self.number_of_features = x.shape[1]
        rows = np.flatnonzero(self.mask)
        self.x_mask = x.iloc[rows]
        self.y_mask = np.asarray(y)[rows]
        self.segment_name = segment_name
        self.initialize_score_measure()
        self.score = self.calculate_score()
        if not build:
            return
        if segment_name:
            _log.debug("Expanding node for %s with %s samples and score = %s", segment_name, self.number_of_samples, self.score)
        else:
            _log.debug("Expanding root with %s samples and score = %s", self.number_of_samples, self.score)
        growth.grow_or_defer(self)

    @abstractmethod
    def calculate_score(self) -> float:
        """The node's score."""

    @abstractmethod
    def find_best_split(self) -> Tuple[float, Optional[int], list]:
        """(split score, column position, split values) of the node's best split."""

    @abstractmethod
    def initialize_score_measure(self) -> None:
        """Prepares what the scoring needs; called before `calculate_score`."""

    def is_valid_segment(self) -> bool:
        return self.isleaf()

    def isleaf(self) -> bool:
        return self.number_of_samples < self.min_samples

    def stop_split(self) -> bool:
        if self.min_samples > 0 and self.number_of_samples < self.min_samples:
            return True
        if self.max_depth > 0 and self.depth >= self.max_depth:
            return True
        return self.score == math.inf

    def build_decision_tree(self) -> None:
        growth.grow(self)

    def child_settings(self) -> dict:
        """The keyword settings every child receives besides the node's own parameters."""
        return dict(self.config)

    def column_label(self, position: Optional[int]) -> Any:
        return None if position is None else self.x.columns[position]

    def grow_steps(self) -> Iterator["BaseDecisionTree"]:
        """Grows the node; yields each child whose own growth must run before its next sibling is made."""
        self.children = []
        if self.isleaf():
            return
        split_score, self.split_column, self.split_items = self.find_best_split()
        column_name = self.column_label(self.split_column)
        _log.debug("Best split is for feature %s for values %s with score %s", column_name, self.split_items, split_score)
        if self.stop_split() or split_score == 0.0 or self.split_column is None:
            return
        column = self.x.iloc[:, self.split_column].to_numpy()
        current_cls = type(self)
        if len(self.split_items) == 1:
            value = self.split_items[0]
            left = self.mask & compare(column, "<=", value)
            right = self.mask & compare(column, ">", value)
            # A split that keeps every row of the node on one side would repeat itself without end.
            if not left.any() or not right.any():
                return
            sides = (("<=", value, left, False), (">", value, right, False))
        else:
            sides = tuple(("==", value, self.mask & compare(column, "==", value), True) for value in self.split_items)
        for symbol, value, child_mask, quote_val in sides:
            child = self.create_split_node(child_mask, value, symbol, current_cls, column_name, quote_val)
            self.children.append(child)
            yield from growth.children_to_grow(self, child)

    def create_split_node(self, asplit_mask, asplit_value, split_symbol, current_cls, column_name, quote_val=False):
        val_real_name = str(asplit_value)
        encoders = self.config.get("encoders")
        if encoders and column_name in encoders:
            val_real_name = str(encoders[column_name].inverse_transform([int(asplit_value)])[0])
        if quote_val and not val_real_name.isnumeric():
            val_real_name = '"' + val_real_name.replace("\\", "\\\\").replace('"', '\\"') + '"'
        clause = f"`{column_name}` {split_symbol} {val_real_name}"
        asegment_name = " and ".join(part for part in (self.segment_name, clause) if part)
        _log.debug("Creating split %s", asegment_name)
        return current_cls(
            x=self.x,
            y=self.y,
            mask=asplit_mask,
            depth=self.depth + 1,
            min_samples=self.min_samples,
            max_depth=self.max_depth,
            segment_name=asegment_name,
            build=bool(asplit_mask.sum() >= self.min_samples),
            **self.child_settings(),
        )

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

    def __init__(
        self,
        x: pd.DataFrame,
        y: Any,
        mask: Any = np.array([]),
        depth: int = 0,
        min_samples: int = 2,
        max_depth: int = -1,
        build: bool = True,
        segment_name: str = "",
        **kwargs,
    ):
        self.config = dict(kwargs)
        config = self.config
        self.continuous = config.get("continuous", [])
        self.categorical = config.get("categorical", [])
        self.cont_cont_measure = config["cont_cont_measure"] = config.get("cont_cont_measure", pearsons)
        self.cat_cat_measure = config["cat_cat_measure"] = config.get("cat_cat_measure", cramersv)
        self.cat_cont_measure = config["cat_cont_measure"] = config.get("cat_cont_measure", rankbiserial)
        self.binary_cont_measure = config["binary_cont_measure"] = config.get("binary_cont_measure", pointbiserial)
        columns = list(x.columns)
        if not (is_present(self.categorical) and is_present(self.continuous)):
            if is_present(self.continuous):
                self.categorical = [name for name in columns if name not in self.continuous]
            elif is_present(self.categorical):
                self.continuous = [name for name in columns if name not in self.categorical]
            else:
                self.categorical, self.continuous = _FrameTree.guess_categorical_continuous(x, columns)
            config["continuous"], config["categorical"] = self.continuous, self.categorical
        self.threshold = config["threshold"] = config.get("threshold", 0.5)
        self.score_feature = config["score_feature"] = config.get("score_feature")
        first_label = columns[0]  # looked up also when protected is given: a frame without columns fails here
        self.protected = config["protected"] = config.get("protected", first_label)
        privileged, unprivileged = config.get("privileged"), config.get("unprivileged")
        if not (is_present(privileged) and is_present(unprivileged)):
            protected_values = x[self.protected].to_numpy()
            privileged, unprivileged = infer_pair(protected_values, privileged, unprivileged)
            if not is_present(config.get("privileged")) and not is_present(config.get("unprivileged")):
                # Neither given: the first value taken becomes the unprivileged group.
                privileged, unprivileged = unprivileged, privileged
            config["privileged"], config["unprivileged"] = privileged, unprivileged
        self.privileged, self.unprivileged = privileged, unprivileged
        positive, negative = config.get("positive_class"), config.get("negative_class")
        if not (is_present(positive) and is_present(negative)):
            positive, negative = infer_pair(np.asarray(y), positive, negative)
            if not is_present(config.get("positive_class")) and not is_present(config.get("negative_class")):
                positive, negative = negative, positive
            config["positive_class"], config["negative_class"] = positive, negative
        self.positive_class, self.negative_class = positive, negative
        super().__init__(
            x=x,
            y=y,
            mask=mask,
            depth=depth,
            min_samples=min_samples,
            max_depth=max_depth,
            build=build,
            segment_name=segment_name,
            **config,
        )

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

    def find_best_split(self) -> Tuple[float, Optional[int], list]:
        split_col, split_items, split_score = None, [], -math.inf
        for col in range(self.number_of_features):
            label = self.x.columns[col]
            if label == self.protected or label == self.score_feature:
                continue
            values = self.x_mask.iloc[:, col].to_numpy()
            if label in self.categorical:
                _log.debug("Testing split on categorical colummn %s", label)
                cat_items = distinct_in_order(values)
                if len(cat_items) > 1:
                    score_ = self.score_split_categorical(col)
                    _log.debug("Split Score = %s", score_)
                    if score_ > split_score:
                        split_col, split_score, split_items = col, score_, cat_items
                else:
                    _log.debug("No split")
            elif label in self.continuous:
                _log.debug("Testing split on continuous colummn %s", label)
                if len(distinct_in_order(values)) > 1:
                    row_values = self.continuous_candidates(label, values)
                    for row_value, score_ in zip(row_values, self.score_continuous_candidates(row_values, col)):
                        _log.debug("Split Score = %s", score_)
                        if score_ > split_score:
                            split_col, split_score, split_items = col, score_, [row_value]
                else:
                    _log.debug("No split")
        return split_score, split_col, split_items

    def continuous_candidates(self, label: Any, values: np.ndarray) -> list:
        """The distinct quantiles of the node's values on the grid of `percentile_grid`, or the median."""
        numbers = np.asarray(values, dtype=np.float64)
        _log.debug("Quantile Step = %s", quantile_step(self.min_samples, self.number_of_samples))
        row_values = grid_quantiles_or_median(numbers, self.min_samples, self.number_of_samples)
        _log.debug("%s split values =  %s", label, row_values)
        return row_values

    def score_continuous_candidates(self, row_values: list, col: int) -> list:
        """The score of every threshold of one column; a scorer that can sweep them at once answers here."""
        return [self.score_split_continuous(row_value, col) for row_value in row_values]

    @abstractmethod
    def score_split_categorical(self, split_col_idx: int) -> float:
        """Score of splitting the node into one part per value of the column."""

    @abstractmethod
    def score_split_continuous(self, split_value: float, split_col_idx: int) -> float:
        """Score of splitting the node into the rows at most ``split_value`` and the rows above it."""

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
        self,
        x: pd.DataFrame,
        y: Any,
        mask: Any = np.array([]),
        depth: int = 0,
        min_samples: int = 2,
        max_depth: int = -1,
        build: bool = True,
        segment_name: str = "",
        target_continuous: bool = False,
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


def skew(unpriv_pos: int, unpriv: int, priv_pos: int, priv: int) -> float:
    unpriv_pos_frac = unpriv_pos / unpriv if unpriv > 0 else 0.0
    priv_pos_frac = priv_pos / priv if priv > 0 else 0.0
    return abs(unpriv_pos_frac - priv_pos_frac)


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
