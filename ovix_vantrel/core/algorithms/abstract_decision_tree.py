"""Segment trees over frames: every node is a pair of boolean row masks over the tree's tables.

A tree keeps the values of a feature frame ``x`` and of a frame ``y`` (row-aligned with ``x``, or a
comparison sample with rows of its own), grows depth first from a root that holds every row, splits
each node on the best category or quantile threshold of one column, and lists the nodes whose score
crosses a threshold. Nodes never change their masks; growth, listings and the DOT drawing walk the
nodes with explicit stacks.
"""

from __future__ import annotations

import logging
import math
import weakref
from abc import abstractmethod
from functools import lru_cache
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np
import pandas as pd

from ovix_vantrel._native import segment_splits as _kernels
from ovix_vantrel.core._row_bits import RowBits
from ovix_vantrel.core.algorithms import _segment_rules as rules
from ovix_vantrel.core.algorithms._segment_tree import SegmentTree, ThresholdedSegmentTree, is_nan
from ovix_vantrel.core.algorithms.segment_types import SegmentSummaryDict
from ovix_vantrel.core.datasets.split_candidates import is_missing, percentile_grid, quantile_step, sorted_categories
from ovix_vantrel.core.measures._arrays import unit_scaled_centre
from ovix_vantrel.core.datasets.time_values import TIMELIKE_SKIPPED, is_timelike, measured_numbers
from ovix_vantrel.core.datasets.utils import guess_cont_cat_col

_log = logging.getLogger(__name__)

BestSplit = Tuple[Any, Any, Any]

# The operator of the side where a candidate's test does not hold, and its element-wise test.
RIGHT_SYMBOL = {"==": "!=", "<=": ">"}


def equal(values, value):
    return values == value


def not_equal(values, value):
    return values != value


def at_most(values, value):
    return values <= value


def above(values, value):
    return values > value


_TESTS = {"==": equal, "!=": not_equal, "<=": at_most, ">": above}


class TreeNode:
    """A node over the rows of x and of y, held as ascending row positions (4 bytes a row of the node,
    32-bit where they fit): a node grows its children from its own rows, so no node needs a mask as long
    as the data while the tree grows. Once grown (`settle`), a node of many rows keeps them as bits
    instead, an eighth of a byte a row of the data: only the nodes still to grow hold positions. The
    masks are built from the rows when first asked for."""

    def __init__(
        self,
        x_mask: Optional[np.ndarray] = None,
        y_mask: Optional[np.ndarray] = None,
        depth: int = 0,
        segment_name: str = "",
        **kwargs,
    ):
        self._x_mask = x_mask if x_mask is not None else []
        self._y_mask = y_mask if y_mask is not None else self._x_mask
        self._x_rows: Any = _positions(self._x_mask)
        self._y_rows: Any = self._x_rows if self._y_mask is self._x_mask else _positions(self._y_mask)
        self._x_rows_total = len(self._x_mask)
        self._y_rows_total = len(self._y_mask)
        self.child_indices: List[int] = []
        self.parent_index = -1
        self.score: Any = None
        self.segment_name = segment_name
        self.number_of_samples = len(self._x_rows)
        self.depth = depth

    @classmethod
    def of_rows(
        cls, x_rows: np.ndarray, x_rows_total: int, y_rows: Optional[np.ndarray] = None, y_rows_total: int = 0,
        depth: int = 0, segment_name: str = "",
    ) -> "TreeNode":
        """A node of the given rows of x out of ``x_rows_total`` (and of y, when y has rows of its own)."""
        node = cls(depth=depth, segment_name=segment_name)
        node._x_mask = node._y_mask = None
        node._x_rows, node._x_rows_total = x_rows, x_rows_total
        node._y_rows, node._y_rows_total = (x_rows, x_rows_total) if y_rows is None else (y_rows, y_rows_total)
        node.number_of_samples = len(x_rows)
        return node

    @property
    def x_int_mask(self) -> np.ndarray:
        return _positions_of(self._x_rows)

    @x_int_mask.setter
    def x_int_mask(self, rows: np.ndarray) -> None:
        self._x_rows = rows

    @property
    def y_int_mask(self) -> np.ndarray:
        return self.x_int_mask if self._y_rows is self._x_rows else _positions_of(self._y_rows)

    @y_int_mask.setter
    def y_int_mask(self, rows: np.ndarray) -> None:
        self._y_rows = rows

    @property
    def x_mask(self) -> Any:
        if self._x_mask is None:
            self._x_mask = _mask_of(self._x_rows, self._x_rows_total)
        return self._x_mask

    @property
    def y_mask(self) -> Any:
        if self._y_mask is None:
            same = self._y_rows is self._x_rows
            self._y_mask = self.x_mask if same else _mask_of(self._y_rows, self._y_rows_total)
        return self._y_mask

    def x_row_bits(self) -> RowBits:
        """The node's rows of x as bits: those it settled into, else made from its positions."""
        return _row_bits(self._x_rows, self._x_rows_total)

    def settle(self) -> None:
        """The node has grown: keep its rows in whichever of positions and bits is smaller."""
        shared = self._y_rows is self._x_rows
        self._x_rows = _compact(self._x_rows, self._x_rows_total)
        self._y_rows = self._x_rows if shared else _compact(self._y_rows, self._y_rows_total)

    def isleaf(self) -> bool:
        return not self.child_indices


def _positions(mask: Any) -> np.ndarray:
    """The positions of a row mask's true entries, as 32-bit integers where they fit (half the memory
    of every node's positions in a deep tree over many rows)."""
    mask = np.asarray(mask, dtype=bool)
    positions = np.flatnonzero(mask)
    return positions.astype(np.int32) if len(mask) < 2**31 else positions


def _positions_of(rows: Any) -> np.ndarray:
    return _positions(rows.mask()) if isinstance(rows, RowBits) else rows


def _compact(rows: Any, total: int) -> Any:
    if isinstance(rows, RowBits) or rows.nbytes <= (total + 7) // 8:
        return rows
    return RowBits.of_positions(rows, total)


def _row_bits(rows: Any, total: int) -> RowBits:
    return rows if isinstance(rows, RowBits) else RowBits.of_positions(rows, total)


def _all_positions(rows: int) -> np.ndarray:
    return np.arange(rows, dtype=np.int32 if rows < 2**31 else np.int64)


def _mask_of(rows: Any, total: int) -> np.ndarray:
    """The boolean mask of a node's rows (positions or bits) over a table of ``total`` rows."""
    if isinstance(rows, RowBits):
        return rows.mask()
    mask = np.zeros(total, dtype=bool)
    mask[rows] = True
    return mask


def _rows_of(column: np.ndarray, rows: np.ndarray) -> np.ndarray:
    """The column's values at the rows (ascending positions). A node of every row (the root) reads the
    column itself, read-only, rather than a copy: near the root the copies of a few columns of both
    tables would outweigh everything else a tree holds."""
    if len(rows) != len(column):
        # take gathers at 32-bit positions directly; indexing first widens them to a copy of its own.
        return column.take(rows) if isinstance(column, np.ndarray) else column[rows]
    whole = column.view()
    whole.flags.writeable = False
    return whole


def _side_rows(rows: np.ndarray, values: np.ndarray, test: Callable, value: Any) -> np.ndarray:
    """The rows (ascending positions) whose value (``values``: the node's own values of the column, not
    the whole column) passes the element-wise test."""
    return rows[np.asarray(test(values, value), dtype=bool)]


def _spread(numbers: np.ndarray) -> bool:
    """Whether the values hold two distinct numbers, missing ones left out, without copying them."""
    if len(numbers) == 0:
        return False
    return bool(np.fmin.reduce(numbers) < np.fmax.reduce(numbers))  # False when every value is missing


def _column_position(columns: List[Any], afeature: Any) -> int:
    if afeature is None:
        return 0
    try:
        return columns.index(afeature)
    except ValueError:
        raise KeyError(f"Unknown column {afeature!r}") from None


def _column_arrays(frame: pd.DataFrame, continuous: Sequence[Any] = ()) -> Tuple[Optional[np.ndarray], List[np.ndarray]]:
    """(the frame's 2-D array, or None when it is not made, one array per column): the columns of a
    frame of one kind are columns of its array; a mixed frame's array would hold objects, so its
    columns keep their own kind and the array is not made. Dates and durations come as their
    nanoseconds, on which scores measure them."""
    timelike = any(is_timelike(dtype) for dtype in frame.dtypes)
    values = None
    if timelike or not all(isinstance(dtype, np.dtype) for dtype in frame.dtypes):
        values = frame.to_numpy()  # the kind of an extension column's array depends on its values
        one_kind = values.dtype != object and not timelike
    else:
        # Numpy kinds alone decide the kind of the array: read on no rows.
        one_kind = frame.iloc[:0].to_numpy().dtype != object
    if one_kind:
        values = frame.to_numpy() if values is None else values
        return values, [values[:, j] for j in range(values.shape[1])]
    listed = set(continuous)
    return values, [_column_array(frame.iloc[:, j], frame.columns[j] in listed) for j in range(frame.shape[1])]


def _column_array(column: pd.Series, is_continuous: bool) -> np.ndarray:
    dtype = column.dtype
    if is_timelike(dtype):
        return np.asarray(measured_numbers(column))
    if isinstance(dtype, pd.api.extensions.ExtensionDtype) and not isinstance(dtype, pd.CategoricalDtype):
        # A nullable column's NA has no truth in a comparison: a column of numbers or truth values
        # measured as numbers holds NaN for it, a category None, which equals nothing.
        if is_continuous and (pd.api.types.is_numeric_dtype(dtype) or pd.api.types.is_bool_dtype(dtype)):
            return column.to_numpy(dtype=np.float64, na_value=np.nan)
        return column.to_numpy(dtype=object, na_value=None)
    return column.to_numpy()


# The node memos of each tree class, by class.
_NODE_MEMOS: "weakref.WeakKeyDictionary[type, List[Any]]" = weakref.WeakKeyDictionary()


class BaseDecisionTree(SegmentTree):
    """Abstract decision tree"""

    def __init__(
        self, x: pd.DataFrame, y: pd.DataFrame, min_samples: int = 2, max_depth: int = -1, disjoint_mask: bool = False, **kwargs
    ):
        if np.ndim(x) != 2 or np.ndim(y) != 2:
            raise ValueError("x and y must be two-dimensional tables")
        self.x_columns = list(x.columns)
        self.y_columns = list(y.columns)
        continuous = getattr(self, "continuous", ())
        self._x_frame, self._y_frame = x, y
        self._x_table, self._x_column_values = _column_arrays(x, continuous)
        self._y_table, self._y_column_values = _column_arrays(y, continuous)
        self.nodes: List[TreeNode] = []
        self.min_samples = min_samples
        self.max_depth = max_depth
        self.disjoint_mask = disjoint_mask
        self.number_of_samples, self.number_of_features = x.shape
        self._y_rows_total = len(y)
        self.logger = logging.getLogger(type(self).__name__)

    # A frame of mixed kinds makes a table of objects, which costs more than the rest of a tree's set-up
    # and which only the readers of whole rows need: it is made when first read.
    @property
    def x(self) -> np.ndarray:
        if self._x_table is None:
            self._x_table = self._x_frame.to_numpy()
        return self._x_table

    @property
    def y(self) -> np.ndarray:
        if self._y_table is None:
            self._y_table = self._y_frame.to_numpy()
        return self._y_table

    @abstractmethod
    def is_categorical(self, acolumn: str) -> bool:
        return False

    @abstractmethod
    def is_continuous(self, acolumn: str) -> bool:
        return True

    @abstractmethod
    def better_split_score(self, ascore1: Any, ascore2: Any) -> bool:
        return ascore1 > ascore2

    @abstractmethod
    def score_split_categorical(self, anode: TreeNode, split_value: Any, split_feature: str) -> Any:
        pass

    @abstractmethod
    def score_split_continuous(self, anode: TreeNode, split_value: float, split_feature: str) -> Any:
        pass

    # ------------------------------------------------------------------ split search

    def score_column(
        self, anode: TreeNode, split_feature: Any, categories: Optional[Sequence[Any]], fractions: Sequence[float]
    ) -> Optional[Tuple[Sequence[Any], Sequence[Any]]]:
        """Every candidate of one column scored in one pass: (candidate values, scores), or None.

        ``categories`` are the candidates of a categorical column; for a continuous column they are
        None and the candidates are the distinct quantiles of the node's values at ``fractions``. A
        tree whose scorer can sweep a whole column at once answers here; None (the default) scores
        the candidates one by one through the scoring hooks.
        """
        return None

    def score_thresholds(
        self, anode: TreeNode, split_feature: Any, thresholds: Sequence[float]
    ) -> Optional[Tuple[Sequence[Any], Sequence[Any]]]:
        """The given ascending thresholds of a continuous column scored in one pass, as `score_column`
        scores its quantiles; None (the default) scores them one by one through the scoring hooks."""
        return None

    def find_best_split(self, anode: TreeNode) -> Optional[BestSplit]:
        best_split: Optional[BestSplit] = None
        best_score = None
        for position in range(self.number_of_features):
            feature = self.x_columns[position]
            if not self.is_split_feature(feature):
                continue
            # The columns of the node read for the columns before are not asked for again: near the
            # root each is as long as the data.
            self._clear_node_memos()
            if self.is_categorical(feature):
                scored = self._categorical_candidates(anode, feature)
            elif self.is_continuous(feature):
                scored = self._continuous_candidates(anode, feature)
            else:
                scored = None
            if scored is not None:
                continuous = not self.is_categorical(feature)
                # Asked once per column, not per candidate: a large node has hundreds of them.
                logging_on = self.logger.isEnabledFor(logging.DEBUG)
                best = NotImplemented if logging_on else self.best_candidate(scored[0], scored[1], best_score)
                if best is not NotImplemented:
                    if best is not None:
                        best_split = (feature, best[0], best[1])
                        best_score = best[1]
                    self.logger.debug('Best Split "%s"', best_split)
                    continue
                for value, score in zip(*scored):
                    if logging_on:
                        if continuous:
                            self.logger.debug("Split Score at %s = %s", value, score)
                        else:
                            self.logger.debug("Split Score = %s", score)
                    if self.better_split_score(score, best_score):
                        if logging_on:
                            self.logger.debug('Previous Best Split "%s"', best_split)
                        best_split = (feature, value, score)
                        best_score = score
            self.logger.debug('Best Split "%s"', best_split)
        return best_split

    def best_candidate(self, values: Sequence[Any], scores: Sequence[Any], best_score: Any) -> Any:
        """(value, score) of the candidate of one column that the search takes over ``best_score`` (the
        best of the columns before), None when none betters it; NotImplemented (the default) leaves the
        choice to the search, which asks `better_split_score` of each candidate in turn."""
        return NotImplemented

    def _categorical_candidates(self, anode: TreeNode, feature: Any):
        texts = self.text_codes(feature)
        if texts is not None:
            # The texts the node's rows hold, from their codes: the same categories, without hashing
            # the node's texts again.
            held = self.text_rows(anode, feature, texts)
            categories = sorted_categories(texts.texts[held > 0])
        else:
            categories = sorted_categories(pd.unique(self.get_x_masked_feature(anode, feature)))
        self.logger.debug('Testing split on categorical colummn "%s"', feature)
        self.logger.debug('"%s" split values =  %s', feature, categories)
        if len(categories) < 2:
            self.logger.debug("No split")
            return None
        scored = self.score_column(anode, feature, categories, ())
        if scored is not None:
            return scored
        return categories, [self.score_split_categorical(anode, value, feature) for value in categories]

    def text_rows(self, anode: TreeNode, feature: Any, texts: "TextCodes") -> np.ndarray:
        """How many of the node's rows hold each of the column's distinct texts."""
        return np.bincount(texts.codes.take(anode.x_int_mask) + 1, minlength=len(texts.texts) + 1)[1:]

    def column_swept_before(self, anode: TreeNode, feature: Any, fractions: List[float]) -> bool:
        """Whether another tree already swept the node's quantiles of the column at ``fractions`` (and so
        found its values spread), for this tree to read back."""
        return False

    def split_fractions(self, anode: TreeNode) -> List[float]:
        """The quantile fractions of a node's continuous candidates; empty for a node split at its median."""
        return percentile_grid(self.min_samples, anode.number_of_samples)

    def median_split_before(self, anode: TreeNode, feature: Any) -> Optional[Tuple[bool, Any]]:
        """For a node too small for a quantile grid: (whether its values of the column are spread, and
        the median of its present values where they are) when another pass found them, else None."""
        return None

    def _continuous_candidates(self, anode: TreeNode, feature: Any):
        self.logger.debug("Testing split on continuous colummn %s", feature)
        fractions = self.split_fractions(anode)
        # A column swept before needs neither the node's values nor their spread: the sweep is read back,
        # as is the median threshold of a node too small for the grid.
        swept = bool(fractions) and self.column_swept_before(anode, feature, fractions)
        median = None if fractions else self.median_split_before(anode, feature)
        known = swept or median is not None
        numbers = None if known else np.asarray(self.get_x_masked_feature(anode, feature), dtype=np.float64)
        if not (median[0] if median is not None else swept or _spread(numbers)):
            self.logger.debug("No split")
            return None
        step = quantile_step(self.min_samples, anode.number_of_samples)
        self.logger.debug("Quantile Step = %s", step)
        self.logger.debug("Quantiles = %s", fractions)
        if fractions:
            scored = self.score_column(anode, feature, None, fractions)
            if scored is not None:
                self.logger.debug("%s split values =  %s , %d", feature, list(scored[0]), len(scored[0]))
                return scored
            if numbers is None:
                numbers = np.asarray(self.get_x_masked_feature(anode, feature), dtype=np.float64)
            thresholds = list(np.unique(np.quantile(numbers[~np.isnan(numbers)], fractions)))
        elif median is not None:
            thresholds = [median[1]]
        else:
            thresholds = [self._fallback_threshold(feature, numbers[~np.isnan(numbers)])]
        self.logger.debug("%s split values =  %s , %d", feature, thresholds, len(thresholds))
        if not fractions:
            scored = self.score_thresholds(anode, feature, thresholds)
            if scored is not None:
                return scored
        return thresholds, [self.score_split_continuous(anode, value, feature) for value in thresholds]

    def _fallback_threshold(self, feature: Any, present: np.ndarray) -> Any:
        # With at least two distinct values the mean lies below the maximum, so both sides keep rows.
        median = unit_scaled_centre(np.median, present)
        if median == present.max():
            distinct, counts = np.unique(present, return_counts=True)
            self.logger.debug("Split Issues on %s = %s", feature, dict(zip(distinct.tolist(), counts.tolist())))
            return unit_scaled_centre(np.mean, present)
        return median

    def split_sides(self, values: np.ndarray, split_function: Callable, split_value: Any, split_symbol: str):
        """The rows of each side of a candidate: where its test holds, and the rows the other child
        keeps (a row without a value in the split column is in neither side of a threshold split)."""
        left = np.asarray(split_function(values, split_value), dtype=bool)
        right_test = _TESTS.get(RIGHT_SYMBOL.get(split_symbol))
        right = ~left if right_test is None else np.asarray(right_test(values, split_value), dtype=bool) & ~left
        return left, right

    # ------------------------------------------------------------------ growth

    @abstractmethod
    def stop_split(self, anode: TreeNode) -> bool:
        pass

    def create_split_node(
        self, anode: TreeNode, splitfunc: Callable, split_value: Any, split_symbol: str, column_name: str
    ) -> TreeNode:
        value_name = self.get_real_name(column_name, split_value)
        x_rows = self._threshold_side_rows(anode, column_name, splitfunc, split_value)
        y_rows = None
        if x_rows is None or self.disjoint_mask:
            x_values, y_values = self._split_column_values(anode, column_name)
            if x_rows is None:
                x_rows = _side_rows(anode.x_int_mask, x_values, splitfunc, split_value)
            if self.disjoint_mask:
                y_rows = _side_rows(anode.y_int_mask, y_values, splitfunc, split_value)
        segment_name = rules.conjunction(
            (anode.segment_name, rules.name_clause(column_name, split_symbol, value_name))
        )
        self.logger.debug("Creating split %s", segment_name)
        return TreeNode.of_rows(x_rows, self.number_of_samples, y_rows, self._y_rows_total, depth=anode.depth + 1,
                                segment_name=segment_name)

    def _threshold_side_rows(self, anode: TreeNode, column_name: Any, splitfunc: Callable, split_value: Any) -> Optional[np.ndarray]:
        """The node's rows of x on one side of a threshold of a column of numbers (float64), both sides
        found in one native pass for both children; None for any other split, which the node's values
        of the column decide."""
        if splitfunc not in (at_most, above) or not isinstance(split_value, (float, np.floating)):
            return None
        column = self._x_column_values[self.x_columns.index(column_name)]
        if column.dtype != np.float64 or column.ndim != 1:
            return None
        rows = anode.x_int_mask
        if rows.dtype not in (np.int32, np.int64):
            return None
        memo = self.__dict__.get("_split_values")
        key = (id(anode), column_name, "sides", float(split_value))
        sides = memo.get(key) if memo is not None else None
        if sides is None:
            sides = _kernels.threshold_split_rows(column, np.ascontiguousarray(rows), float(split_value))
            if memo is not None:
                memo[key] = sides
        return sides[0] if splitfunc is at_most else sides[1]

    def _split_column_values(self, anode: TreeNode, column_name: Any) -> Tuple[np.ndarray, Optional[np.ndarray]]:
        """The node's values of the split column in x (and in y with rows of its own): read once for both
        children of a split, near the root each is as long as the data."""
        memo = self.__dict__.get("_split_values")
        key = (id(anode), column_name)
        if memo is not None and key in memo:
            return memo[key]
        x_values = _rows_of(self._x_column_values[self.x_columns.index(column_name)], anode.x_int_mask)
        y_values = None
        if self.disjoint_mask:
            y_values = _rows_of(self._y_column_values[self.y_columns.index(column_name)], anode.y_int_mask)
        if memo is not None:
            memo[key] = (x_values, y_values)
        return x_values, y_values

    # Whether a segment's record holds the node's row mask; a tree grown on rows that another
    # back-end brought over leaves it out, and the segment's rule stands for its rows.
    keeps_row_masks = True

    def _node_memos(self) -> List[Any]:
        """The memos of node data of this tree's class and its bases (shared by every tree of the class)."""
        # Cleared several times per node: found once per class rather than by walking its bases each time.
        memos = _NODE_MEMOS.get(type(self))
        if memos is None:
            memos = [value for klass in type(self).__mro__ for value in vars(klass).values() if hasattr(value, "cache_clear")]
            _NODE_MEMOS[type(self)] = memos
        return memos

    def _clear_node_memos(self) -> None:
        for memo in self._node_memos():
            memo.cache_clear()

    def build_decision_tree(self) -> None:
        # A memo's entries hold a tree and its node columns, each as long as the data: those of trees
        # grown before go first, and this tree's go once it is grown, or the last tree grown (and the
        # frames it reads) would stay alive as long as the class.
        self._clear_node_memos()
        try:
            self._grow()
        finally:
            self._clear_node_memos()

    def _grow(self) -> None:
        self.nodes = []
        root = TreeNode.of_rows(
            _all_positions(self.number_of_samples), self.number_of_samples,
            _all_positions(self._y_rows_total) if self.disjoint_mask else None, self._y_rows_total,
        )
        self.nodes.append(root)
        positions = {id(root): 0}
        processing = [root]
        while processing:
            node = processing.pop()
            children = self._split(node)
            # The node is done: no one asks for its columns again, and its rows are only read back.
            self._clear_node_memos()
            node.settle()
            if children is not None:
                rules.append_children(self.nodes, positions, node, children)
                processing.append(children[1])
                processing.append(children[0])

    def _split(self, node: TreeNode) -> Optional[Tuple[TreeNode, TreeNode]]:
        """Score the node and, unless it stops there, its two children by its best split."""
        node.score = self.calculate_score(node)
        if self.stop_split(node):
            return None
        self.logger.debug(
            "Expanding node %s with %s samples and score = %s",
            node.segment_name or "root",
            node.number_of_samples,
            node.score,
        )
        best = self.find_best_split(node)
        # The columns the search read go before the children take their rows.
        self._clear_node_memos()
        if best is None:
            return None
        column, value, score = best
        self.logger.debug("Best split is for feature %s for value %s with score %s", column, value, score)
        self._split_values: Dict[Any, Any] = {}
        try:
            return self._children(node, column, value)
        finally:
            self._split_values = None

    def _children(self, node: TreeNode, column: Any, value: Any) -> Optional[Tuple[TreeNode, TreeNode]]:
        if self.is_categorical(column):
            return (
                self.create_split_node(node, equal, value, "==", column),
                self.create_split_node(node, not_equal, value, "!=", column),
            )
        if self.is_continuous(column):
            return (
                self.create_split_node(node, at_most, value, "<=", column),
                self.create_split_node(node, above, value, ">", column),
            )
        return None

    # ------------------------------------------------------------------ read-outs

    def segment_rows(self, node: TreeNode) -> Optional[np.ndarray]:
        return node.x_mask if self.keeps_row_masks else None

    def segment_row_bits(self, node: TreeNode) -> Optional[RowBits]:
        # The bits a grown node settled into, not unpacked to a mask and packed again.
        return node.x_row_bits() if self.keeps_row_masks else None

    def total_number_of_samples(self) -> int:
        return self.number_of_samples

    def get_all_segments(
        self, simplify: bool = True, include_segments_below_min=False, packed_masks: bool = False
    ) -> SegmentSummaryDict:
        segments: SegmentSummaryDict = {}
        stack = [self.nodes[0]] if self.nodes else []
        while stack:
            node = stack.pop()
            if include_segments_below_min or node.number_of_samples > self.min_samples:
                key, summary = self._summary(node, simplify, packed_masks)
                segments[key] = summary
                stack.extend(self.nodes[index] for index in node.child_indices)
        return segments

    def as_dot(self) -> str:
        body = [f'labelloc="t"\n label="{rules.dot_text(str(self.get_title()))}"\n']
        for index, node in self._walk():
            colour = "red" if self.exceeds_threshold(node) else "blue"
            shape = "square" if node.number_of_samples < self.min_samples else "circle"
            if node.score is None:
                body.append(
                    f'{index} [label = "score = None\n size = {node.number_of_samples}", color = {colour},shape={shape}]\n'
                )
            else:
                body.append(
                    f'{index} [label = "score = {_fixed4(node.score)}\nsize = {node.number_of_samples}", '
                    f"color={colour}, shape={shape}]\n"
                )
            for child in node.child_indices:
                label = rules.dot_text(_edge_label(self.nodes[child].segment_name))
                body.append(f'{index} -> {child} [label = "{label}"]\n')
        return "digraph {\n " + "".join(body) + "\n}"

    def text_codes(self, afeature: Any, comparison: bool = False) -> Optional["TextCodes"]:
        """The codes of a column of texts of x (or of y) over its distinct texts, made once per tree
        and column; None for a column that holds anything else but missing values."""
        memo = self.__dict__.setdefault("_text_code_memo", {})
        key = (comparison, afeature)
        if key not in memo:
            columns, values = (self.y_columns, self._y_column_values) if comparison else (self.x_columns, self._x_column_values)
            column = values[_column_position(columns, afeature)]
            # The trees of one search over the same frames code each column once between them.
            shared = getattr(self, "shared_sweeps", None)
            if shared is None:
                memo[key] = TextCodes.of(column)
            else:
                memo[key] = shared.text_codes((shared.frames_key(self),) + key, lambda: TextCodes.of(column))
        return memo[key]

    # One memo per accessor, shared by every tree: the key holds the tree and the node, which stay
    # alive while their entry does, so an entry never answers for a different object. A candidate
    # asks for at most three columns of a side again (the scored one, a second scored one, the split
    # one), so four entries keep every repeat; more would keep the columns (and trees) of nodes long
    # done, a column as long as the node each, which near the root means as long as the data.
    @lru_cache(maxsize=4)
    def get_x_masked_feature(self, anode: TreeNode, afeature: Optional[str] = None) -> np.ndarray:
        return _rows_of(self._x_column_values[_column_position(self.x_columns, afeature)], anode.x_int_mask)

    @lru_cache(maxsize=2)
    def get_x_masked(self, anode: TreeNode) -> np.ndarray:
        return self.x[anode.x_int_mask, :]

    @lru_cache(maxsize=4)
    def get_y_masked_feature(self, anode: TreeNode, afeature: Optional[str] = None) -> np.ndarray:
        return _rows_of(self._y_column_values[_column_position(self.y_columns, afeature)], anode.y_int_mask)

    @lru_cache(maxsize=2)
    def get_y_masked(self, anode: TreeNode) -> np.ndarray:
        return self.y[anode.y_int_mask, :]


class TextCodes(NamedTuple):
    """A column of texts as the position of each row's text among the column's distinct texts (-1:
    missing)."""

    codes: np.ndarray
    texts: np.ndarray

    @classmethod
    def of(cls, column: np.ndarray) -> Optional["TextCodes"]:
        if column.dtype != object:
            return None
        codes, texts = pd.factorize(column, use_na_sentinel=True)
        # Texts alone compare by value and nothing else: any other value keeps the column's own reading.
        if not all(type(text) is str for text in texts):
            return None
        return cls(np.asarray(codes, dtype=np.int32 if len(texts) < 2**31 else np.int64), np.asarray(texts, dtype=object))

    def positions(self, rows: np.ndarray, categories: Sequence[Any]) -> np.ndarray:
        """The position of each row's text among ``categories`` as a float, -1 for a text that is none
        of them or a missing value."""
        among = np.append(pd.Index(list(categories)).get_indexer(self.texts), -1)
        return np.ascontiguousarray(among.take(self.codes.take(rows)), dtype=np.float64)


def _fixed4(score: Any) -> str:
    number = float(score)
    if math.isnan(number):
        return "nan"
    if math.isinf(number):
        return "inf" if number > 0 else "-inf"
    return f"{number:.4f}"


def _edge_label(segment_name: str) -> str:
    return segment_name.rsplit(" and ", 1)[-1].strip()


def _present(names: Optional[Sequence[Any]]) -> bool:
    """A column list counts when one of its names is a non-empty text or a non-zero number."""
    if names is None:
        return False
    for name in names:
        if isinstance(name, str):
            if name:
                return True
        elif isinstance(name, (int, float, np.number)) and not isinstance(name, bool) and name != 0:
            return True
    return False


class OvixBaseDecisionTree(ThresholdedSegmentTree, BaseDecisionTree):
    # Fewest rows of x that each side of a candidate needs for the candidate to have a score.
    smallest_side = 2
    # What stands between the two sides' sizes in the debug line of a scored candidate.
    side_log_separator = " members ,                          not "

    def __init__(
        self,
        x: pd.DataFrame,
        y: pd.DataFrame,
        continuous: Optional[List[str]] = None,
        categorical: Optional[List[str]] = None,
        threshold: float = 0.5,
        min_samples: int = 2,
        max_depth: int = -1,
        maximize: bool = True,
        find_most_granular: bool = False,
        split_on_features: Optional[Sequence[str]] = None,
        **kwargs,
    ):
        self.config = kwargs
        self.continuous = continuous if continuous is not None else []
        self.categorical = categorical if categorical is not None else []
        self.maximize = maximize
        self.find_most_granular = find_most_granular
        # Chosen on no rows: the selection copies the columns it keeps, the whole frame here.
        self.num_dtypes = list(x.iloc[:0].select_dtypes(include=np.number).columns)
        self.split_on_features = split_on_features if split_on_features is not None else list(x.columns)
        columns = list(x.columns)
        if _present(self.continuous) and _present(self.categorical):
            pass
        elif _present(self.continuous):
            self.categorical = list(set(columns) - set(self.continuous))
        elif _present(self.categorical):
            self.continuous = list(set(columns) - set(self.categorical))
        else:
            self.categorical, self.continuous = self.guess_categorical_continuous(x, columns)
        self._skip_unsplittable(x)
        self.threshold = threshold
        self.cat_sets = self._category_sets(x)
        self.and_splitter, self.whitespace_splitter = rules.compile_splitters()
        super().__init__(x, y, min_samples=min_samples, max_depth=max_depth, **kwargs)

    def _skip_unsplittable(self, x: pd.DataFrame) -> None:
        """Leave out of the split search the columns whose thresholds no condition could state."""
        continuous = set(self.continuous)
        reasons = {}
        for name, dtype in x.dtypes.items():
            if is_timelike(dtype):
                reasons[name] = TIMELIKE_SKIPPED
            elif name in continuous and pd.api.types.is_bool_dtype(dtype):
                reasons[name] = "holds truth values listed as continuous, which have no threshold"
        for name, reason in reasons.items():
            _log.info("No split on %r: it %s.", name, reason)
        if reasons:
            self.split_on_features = [name for name in self.split_on_features if name not in reasons]

    def _encoder(self, afeature: Any):
        encoders = self.config.get("encoders")
        return encoders.get(afeature) if encoders else None

    def _category_sets(self, x: pd.DataFrame) -> dict:
        cat_sets = {}
        columns = set(x.columns)
        for name in self.categorical:
            if name not in columns:
                continue
            values = pd.unique(x[name].to_numpy())
            distinct = [value for value in values if not is_missing(value)]
            encoder = self._encoder(name)
            if encoder is not None:
                cat_sets[name] = set(encoder.inverse_transform([int(value) for value in distinct]))
            else:
                cat_sets[name] = set(distinct)
            if len(distinct) < len(values):
                cat_sets[name].add(rules.MISSING_CATEGORY)
        return cat_sets

    def is_categorical(self, acolumn: str) -> bool:
        return acolumn in self.categorical

    def is_continuous(self, acolumn: str) -> bool:
        return acolumn in self.continuous

    def better_split_score(self, ascore1: Any, ascore2: Any) -> bool:
        # A split without a score, or with one that ranks against nothing (NaN), is no split.
        if ascore1 is None or is_nan(ascore1):
            return False
        if ascore2 is None:
            return True
        return ascore1 > ascore2 if self.maximize else ascore1 < ascore2

    def simplify_segment_name(self, asegment_name: str) -> str:
        return rules.simplify(
            asegment_name, self.and_splitter, self.whitespace_splitter, self.categorical, self.continuous, self.cat_sets
        )

    @abstractmethod
    def score_split(
        self,
        anode: TreeNode,
        split_feature: str,
        split_function: Callable[[np.ndarray, Any], List[bool]],
        split_value: Any,
        split_symbol: str,
    ) -> Any:
        pass

    def score_split_categorical(self, anode: TreeNode, split_value: Any, split_feature: str) -> Any:
        return self.score_split(
            anode, split_feature=split_feature, split_function=equal, split_value=split_value, split_symbol="=="
        )

    def score_split_continuous(self, anode: TreeNode, split_value: float, split_feature: str) -> Any:
        return self.score_split(
            anode, split_feature=split_feature, split_function=at_most, split_value=split_value, split_symbol="<="
        )

    def score_sides(
        self,
        anode: TreeNode,
        split_feature: Any,
        split_function: Callable,
        split_value: Any,
        split_symbol: str,
        side_score: Callable[[np.ndarray, np.ndarray], Any],
        maximize: bool = True,
    ) -> Any:
        """A candidate's score from ``side_score(x_rows, y_rows)`` of its left and its right side (the
        node's rows of x on that side, and of y when y has rows of its own, else the same rows): no
        score when a side holds fewer than `smallest_side` rows of x, else the sides combined by
        ``combine_sides``."""
        x_sides = self.split_sides(self.get_x_masked_feature(anode, split_feature), split_function, split_value, split_symbol)
        y_sides = x_sides
        if self.disjoint_mask:
            y_sides = self.split_sides(self.get_y_masked_feature(anode, split_feature), split_function, split_value, split_symbol)
        num_lhs, num_rhs = int(x_sides[0].sum()), int(x_sides[1].sum())
        if min(num_lhs, num_rhs) < self.smallest_side:
            return None
        left_score, right_score = side_score(x_sides[0], y_sides[0]), side_score(x_sides[1], y_sides[1])
        self.log_sides(split_feature, split_symbol, split_value, num_lhs, num_rhs, left_score, right_score)
        return self.split_score(anode, num_lhs, num_rhs, left_score, right_score, maximize)

    def split_score(self, anode: TreeNode, num_lhs: int, num_rhs: int, left_score: Any, right_score: Any,
                    maximize: bool = True) -> Any:
        """A candidate's score from its sides' sizes and scores (`combine_sides`)."""
        return combine_sides(num_lhs, num_rhs, left_score, right_score, self.min_samples, maximize)

    def sweep_scores(self, rows: Any, side_scores: Callable[[int], Tuple[Any, Any]], maximize: bool = True) -> List[Any]:
        """The scores of a column's candidates scored together: ``rows[k]`` holds candidate k's rows on
        each side and ``side_scores(k)`` its two side scores, asked only when both sides have at least
        `smallest_side` rows (else the candidate has no score)."""
        scores: List[Any] = []
        for k in range(len(rows)):
            num_lhs, num_rhs = int(rows[k][0]), int(rows[k][1])
            if min(num_lhs, num_rhs) < self.smallest_side:
                scores.append(None)
            else:
                left_score, right_score = side_scores(k)
                scores.append(combine_sides(num_lhs, num_rhs, left_score, right_score, self.min_samples, maximize))
        return scores

    def log_sides(self, split_feature, split_symbol, split_value, num_lhs, num_rhs, left_score, right_score) -> None:
        """The three debug lines of a scored candidate: both sides' sizes, then each side's score."""
        self.logger.debug(
            "%s %s %s = %s" + self.side_log_separator + "%s %s %s = %s members",
            split_feature, split_symbol, split_value, num_lhs, split_feature, split_symbol, split_value, num_rhs,
        )
        self.logger.debug(
            "Score for feature %s where %s %s %s is %s", self.score_feature, split_feature, split_symbol, split_value, left_score
        )
        self.logger.debug(
            "Score for feature %s where not (%s %s %s is %s",
            self.score_feature, split_feature, split_symbol, split_value, right_score,
        )

    @staticmethod
    def guess_categorical_continuous(data: Union[pd.DataFrame, np.ndarray], acolumns: List[str]) -> Tuple[List[str], List[str]]:
        categorical, continuous = guess_cont_cat_col(data, acolumns)
        # The guess answers with text forms; give back the labels as the frame has them, in its order,
        # or a frame labelled by numbers would never split.
        by_text = {str(name): name for name in acolumns}
        chosen_categorical = {by_text.get(text, text) for text in categorical.tolist()}
        chosen_continuous = {by_text.get(text, text) for text in continuous.tolist()}
        order = {name: k for k, name in enumerate(acolumns)}
        return (
            sorted(chosen_categorical, key=lambda name: order.get(name, len(order))),
            sorted(chosen_continuous, key=lambda name: order.get(name, len(order))),
        )


class RowScoredDecisionTree(OvixBaseDecisionTree):
    """A tree whose node and candidate sides are each scored by one function of their rows."""

    @abstractmethod
    def score_rows(self, anode: TreeNode, x_rows: Optional[np.ndarray] = None, y_rows: Optional[np.ndarray] = None) -> Any:
        """The score of the node's rows, or of the part of them given by ``x_rows`` (a mask over the
        node's rows of x) and ``y_rows`` (the same over its rows of y)."""

    def calculate_score(self, anode: TreeNode) -> Any:
        return self.score_rows(anode)

    def score_split(
        self, anode: TreeNode, split_feature: str, split_function: Callable, split_value: Any, split_symbol: str
    ) -> Any:
        return self.score_sides(
            anode, split_feature, split_function, split_value, split_symbol,
            lambda x_rows, y_rows: self.score_rows(anode, x_rows, y_rows), self.maximize,
        )


class FrameComparisonTree(RowScoredDecisionTree):
    """A tree over a base frame ``x`` and a comparison frame ``y`` with rows of their own that scores by
    ``measure`` how ``score_feature`` differs between them; it never splits on that feature."""

    def __init__(self, x: pd.DataFrame, y: pd.DataFrame, score_feature: str, measure: Callable, **settings):
        super().__init__(x, y, **settings)
        self.score_feature = score_feature
        self.measure = measure
        self.disjoint_mask = True
        # The segments the tree weighed to choose its splits: at each node, the two sides of each column it
        # tried. The thresholds of one column cut the same ordered rows, so they count as one split: counted
        # one by one, a search of a small table would weigh over 10^5 segments, and no drift could pass.
        self.segments_weighed = 0

    def is_split_feature(self, acolumn: str) -> bool:
        return super().is_split_feature(acolumn) and acolumn != self.score_feature

    def _categorical_candidates(self, anode: TreeNode, feature: Any):
        return self._weighed(super()._categorical_candidates(anode, feature))

    def _continuous_candidates(self, anode: TreeNode, feature: Any):
        return self._weighed(super()._continuous_candidates(anode, feature))

    def _weighed(self, scored: Any) -> Any:
        if scored is not None:
            self.segments_weighed += 2
        return scored


def combine_sides(num_lhs: int, num_rhs: int, left_score: Any, right_score: Any, min_samples: int, maximize: bool = True) -> Any:
    """The score of a split from its two side scores.

    When both sides hold at least ``min_samples`` rows, or both fewer, the better side counts (the left
    one on equal scores or a NaN, the other one when a side has no score); otherwise the side that is
    large enough counts, whatever the other scored.
    """
    left_big, right_big = num_lhs >= min_samples, num_rhs >= min_samples
    if left_big != right_big:
        return left_score if left_big else right_score
    if left_score is None:
        return right_score
    if right_score is None:
        return left_score
    if maximize:
        return right_score if right_score > left_score else left_score
    return right_score if right_score < left_score else left_score


def membership_mask(values: np.ndarray, members: Any) -> np.ndarray:
    """True where a value equals ``members``, or is one of them when it is a collection of values."""
    if isinstance(members, (list, tuple, set, frozenset, np.ndarray, pd.Index, pd.Series)):
        wanted = list(members)
        mask = np.zeros(len(values), dtype=bool)
        for member in wanted:
            mask |= np.asarray(values == member, dtype=bool)
        return mask
    return np.asarray(values == members, dtype=bool).reshape(len(values))


def group_masks(tree: BaseDecisionTree, anode: TreeNode, bias_params) -> Tuple[np.ndarray, np.ndarray]:
    """The privileged and the unprivileged rows of a node, by its values of the protected column."""
    protected = tree.get_x_masked_feature(anode, bias_params.protected)
    return membership_mask(protected, bias_params.privileged), membership_mask(protected, bias_params.unprivileged)
