"""The trees whose every node is itself a tree: what the issue trees and the exploratory tree share.

A node holds its rows of the whole frame as a mask, scores itself when it is made and, when asked
to build, grows its children through `_recursive_growth`. A family states how a node is scored,
which column kinds it splits and how a child's condition reads; the node's settings, the stop rule,
the search over columns and thresholds and the making of children are written here once.
"""

from __future__ import annotations

import logging
import math
from abc import ABCMeta, abstractmethod
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Tuple

import numpy as np
import pandas as pd

from ovix_vantrel.core.algorithms import _recursive_growth as growth
from ovix_vantrel.core.algorithms.abstract_decision_tree import OvixBaseDecisionTree as _FrameTree
from ovix_vantrel.core.datasets.split_candidates import grid_quantiles_or_median, quantile_step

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


ScoredCandidates = Iterable[Tuple[Any, float]]


def has_choice(distinct: list) -> bool:
    """Whether a column takes more than one value on the node (there is nothing to split otherwise)."""
    if len(distinct) > 1:
        return True
    _log.debug("No split")
    return False


class RecursiveTree(metaclass=ABCMeta):
    """A node of a recursive tree; constructing the root grows the whole tree."""

    def __init__(
        self, x: pd.DataFrame, y: Any, mask: Any = np.array([]), depth: int = 0, min_samples: int = 2,
        max_depth: int = -1, build: bool = True, segment_name: str = "", **kwargs,
    ):
        self.config = self.configure(x, y, dict(kwargs))
        self.x = x
        self.y = y
        self.mask = np.ones(len(x), dtype=bool) if len(mask) == 0 else np.asarray(mask, dtype=bool)
        self.children: List["RecursiveTree"] = []
        self.score = math.nan
        self.split_column: Optional[int] = None
        self.depth = depth
        self.min_samples = min_samples
        self.max_depth = max_depth
        self.number_of_samples = int(self.mask.sum())
        self.number_of_features = x.shape[1]
        rows = np.flatnonzero(self.mask)
        self.x_mask = x.iloc[rows]
        self.y_mask = np.asarray(y)[rows]
        self.segment_name = segment_name
        self.score_node()
        if not build:
            return
        if segment_name:
            _log.debug("Expanding node for %s with %s samples and score = %s", segment_name, self.number_of_samples, self.score)
        else:
            _log.debug("Expanding root with %s samples and score = %s", self.number_of_samples, self.score)
        growth.grow_or_defer(self)

    # ------------------------------------------------------------------ what a family states

    def configure(self, x: pd.DataFrame, y: Any, config: dict) -> dict:
        """The node's settings from its keyword arguments (children receive them again)."""
        return config

    @abstractmethod
    def score_node(self) -> None:
        """Scores the node when it is made; also resets what the node records of its split."""

    @abstractmethod
    def find_best_split(self) -> Tuple[float, Optional[int], Any]:
        """(split score, column position, split value) of the node's best split."""

    @abstractmethod
    def split_node(self) -> List[tuple]:
        """Finds and records the node's best split; the arguments of `create_split_node` for each
        child, none when the node does not split."""

    @abstractmethod
    def create_split_node(self, child_mask: np.ndarray, split_value: Any, split_symbol: str, current_cls: type, column_label: Any, *rest):
        """The child on the rows of ``child_mask``, named by the node's name and the child's condition."""

    def is_split_column(self, label: Any) -> bool:
        return True

    def is_categorical(self, acolumn: Any) -> bool:
        """Whether the column is split by equality."""
        return acolumn in self.categorical

    def is_continuous(self, acolumn: Any) -> bool:
        """Whether the column is split by thresholds."""
        return acolumn in self.continuous

    # ------------------------------------------------------------------ settings

    def resolve_column_kinds(self, x: pd.DataFrame, config: dict) -> None:
        """The categorical and the continuous columns: as given, the rest of the frame's columns when
        one list is given, guessed from the values when neither is."""
        self.continuous = config.get("continuous", [])
        self.categorical = config.get("categorical", [])
        columns = list(x.columns)
        if not (is_present(self.categorical) and is_present(self.continuous)):
            if is_present(self.continuous):
                self.categorical = [name for name in columns if name not in self.continuous]
            elif is_present(self.categorical):
                self.continuous = [name for name in columns if name not in self.categorical]
            else:
                self.categorical, self.continuous = _FrameTree.guess_categorical_continuous(x, columns)
        config["continuous"], config["categorical"] = self.continuous, self.categorical

    # ------------------------------------------------------------------ growth

    def stop_split(self) -> bool:
        if self.min_samples > 0 and self.number_of_samples < self.min_samples:
            return True
        if self.max_depth > 0 and self.depth >= self.max_depth:
            return True
        return self.score == math.inf

    def build_decision_tree(self) -> None:
        growth.grow(self)

    def grow_steps(self) -> Iterator["RecursiveTree"]:
        """Grows the node; yields each child whose own growth must run before its next sibling is made."""
        self.children = []
        if not self.can_grow():
            return
        for side in self.split_node():
            child = self.create_split_node(*side)
            self.children.append(child)
            yield from growth.children_to_grow(self, child)

    def can_grow(self) -> bool:
        return self.number_of_samples >= self.min_samples

    def child_settings(self) -> dict:
        """The keyword settings every child receives besides the node's own parameters."""
        return dict(self.config)

    def column_label(self, position: Optional[int]) -> Any:
        return None if position is None else self.x.columns[position]

    def decoded_value(self, column_label: Any, value: Any) -> Any:
        """A split value decoded through the column's encoder when it has one."""
        encoders = self.config.get("encoders")
        if encoders and column_label in encoders:
            return encoders[column_label].inverse_transform([int(value)])[0]
        return value

    def value_name(self, column_label: Any, value: Any) -> str:
        """A split value as a name shows it: decoded through the column's encoder when it has one."""
        return str(self.decoded_value(column_label, value))

    def make_child(self, child_mask: np.ndarray, condition: str, current_cls: type) -> "RecursiveTree":
        child_name = " and ".join(part for part in (self.segment_name, condition) if part)
        _log.debug("Creating split %s", child_name)
        return current_cls(
            x=self.x,
            y=self.y,
            mask=child_mask,
            depth=self.depth + 1,
            min_samples=self.min_samples,
            max_depth=self.max_depth,
            segment_name=child_name,
            build=bool(child_mask.sum() >= self.min_samples),
            **self.child_settings(),
        )

    # ------------------------------------------------------------------ split search

    def search_columns(self, no_split: Any) -> Tuple[float, Optional[int], Any]:
        """The best (score, column position, value) over the candidates of every split column."""
        split_col, split_value, split_score = None, no_split, -math.inf
        for col in range(self.number_of_features):
            label = self.x.columns[col]
            if not self.is_split_column(label):
                continue
            values = self.x_mask.iloc[:, col].to_numpy()
            if self.is_categorical(label):
                _log.debug("Testing split on categorical colummn %s", label)
                scored = self.categorical_scores(label, col, distinct_in_order(values))
            elif self.is_continuous(label):
                _log.debug("Testing split on continuous colummn %s", label)
                scored = self.continuous_scores(label, col, values, distinct_in_order(values))
            else:
                continue
            for value, score_ in scored:
                if score_ > split_score:
                    split_col, split_score, split_value = col, score_, value
        return split_score, split_col, split_value

    @abstractmethod
    def categorical_scores(self, label: Any, col: int, distinct: list) -> ScoredCandidates:
        """(split value, score) of each candidate split of a categorical column with these values."""

    @abstractmethod
    def continuous_scores(self, label: Any, col: int, values: np.ndarray, distinct: list) -> ScoredCandidates:
        """(split value, score) of each candidate threshold of a continuous column."""

    def quantile_thresholds(self, values: np.ndarray) -> list:
        """The distinct quantiles of the node's values on the grid of `percentile_grid`, or the median."""
        _log.debug("Quantile Step = %s", quantile_step(self.min_samples, self.number_of_samples))
        return grid_quantiles_or_median(np.asarray(values, dtype=np.float64), self.min_samples, self.number_of_samples)

    def score_continuous_candidates(self, row_values: list, col: int) -> list:
        """The score of every threshold of one column; a scorer that can sweep them at once answers here."""
        return [self.score_split_continuous(row_value, col) for row_value in row_values]

    @abstractmethod
    def score_split_continuous(self, split_value: float, split_col_idx: int) -> float:
        """Score of splitting the node into the rows at most ``split_value`` and the rows above it."""
