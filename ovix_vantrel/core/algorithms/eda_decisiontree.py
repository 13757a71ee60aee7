"""The exploratory tree: segments of the sensitive features whose target differs from the whole target.

Every node is a tree of the concrete class; constructing the root grows the whole tree in one loop
(see `_recursive_growth`), in the order nested construction would take. A node and each side of a
candidate split are scored by a two-sample test of their target values against all target values;
the demographic summary lists the significant segments and drops those that lie inside another
segment without differing from it.
"""

from __future__ import annotations

import logging
import math
import re
from abc import abstractmethod
from typing import Any, Dict, List, Optional, Set, Tuple

import numpy as np
import pandas as pd
from scipy import stats

from ovix_vantrel._native import measures as _ks_kernels
from ovix_vantrel.core.algorithms._recursive_tree import RecursiveTree, compare, has_choice
from ovix_vantrel.core.algorithms._segment_rules import categorical_rule
from ovix_vantrel.core.algorithms._segment_rules import quoted_value_text as quoted
from ovix_vantrel.core.algorithms._segment_rules import range_rule
from ovix_vantrel.core.measures import _ks

_log = logging.getLogger()

# Splitters that leave double-quoted values whole, so a value holding " and " or blanks stays one value.
_QUOTED = r'"(?:[^"\\]|\\.)*"'
_AND = re.compile(r"\s+and\s+(?=(?:[^\"\\]|\\.|" + _QUOTED + r")*\Z)", re.DOTALL)
_CONDITION = re.compile(r"^(?P<feature>.*?)\s+(?P<op><=|>|==|!=)\s+(?P<value>" + _QUOTED + r"|\S+)$", re.DOTALL)


def _unquoted(text: str) -> str:
    if len(text) >= 2 and text[0] == '"' and text[-1] == '"':
        return re.sub(r"\\(.)", r"\1", text[1:-1], flags=re.DOTALL)
    return text


def _item_text(value: Any) -> str:
    if isinstance(value, str):
        return quoted(value)
    return str(value)


def list_text(values: Any) -> str:
    """A list of values in sorted order: texts between double quotes, other values in their plain form."""
    items = sorted(values, key=lambda value: (not isinstance(value, str), str(value)))
    return "[" + ", ".join(_item_text(value) for value in items) + "]"


def _number_text(value: float) -> str:
    return repr(float(value))


class BaseEDADecisionTree(RecursiveTree):
    """A node of the exploratory tree; constructing the root grows the whole tree."""

    def score_node(self) -> None:
        self.split_item: Any = None
        self.score, self.significance = self.calculate_score()

    @abstractmethod
    def calculate_score(self) -> Tuple[float, float]:
        """The node's (score, significance)."""

    @abstractmethod
    def find_best_split(self) -> Tuple[float, Optional[int], Any]:
        """(split score, column position, split value); a score of minus infinity is no split."""

    def is_valid_segment(self) -> bool:
        return False

    def isleaf(self) -> bool:
        return not self.children

    def split_node(self) -> List[tuple]:
        split_score, self.split_column, self.split_item = self.find_best_split()
        if self.stop_split() or split_score == -math.inf:
            return []
        label = self.x.columns[self.split_column]
        _log.debug("Best split is for feature %s for value %s with score %s", label, self.split_item, split_score)
        if self.is_categorical(label):
            symbols = ("==", "!=")
        elif self.is_continuous(label):
            symbols = ("<=", ">")
        else:
            return []
        column = self.x.iloc[:, self.split_column].to_numpy()
        masks = [self.mask & compare(column, symbol, self.split_item) for symbol in symbols]
        # A score of 0.0 means no side could be tested, and a side below 2 rows cannot be tested: either
        # way the split is none (its child could not even be scored).
        if not split_score > 0.0 or any(child_mask.sum() < 2 for child_mask in masks):
            return []
        return [(child_mask, self.split_item, symbol, type(self), label) for symbol, child_mask in zip(symbols, masks)]

    def create_split_node(self, child_mask, split_value, split_symbol, current_cls, column_label):
        value_text = self.value_name(column_label, split_value)
        if self.is_categorical(column_label):
            value_text = quoted(value_text)
        return self.make_child(child_mask, f"{column_label} {split_symbol} {value_text}", current_cls)

    def get_segments(self, simplify: bool = True) -> Dict[str, Tuple[np.ndarray, float, float]]:
        result: Dict[str, Tuple[np.ndarray, float, float]] = {}
        stack = [(self, simplify)]
        while stack:
            node, simplify_name = stack.pop()
            if node.is_valid_segment():
                if node.segment_name:
                    key = node.simplify_segment_name(node.segment_name) if simplify_name else node.segment_name
                else:
                    key = "all"
                result[key] = (node.mask, node.score, node.significance)
            stack.extend((child, True) for child in reversed(node.children))
        return result

    def simplify_segment_name(self, asegment_name: str) -> str:
        """One clause per feature, features in sorted order: a range for a continuous feature, one
        equality, exclusion or membership clause for a categorical one."""
        conditions: Dict[Any, List[Tuple[str, str]]] = {}
        for text in _AND.split(asegment_name.strip()):
            match = _CONDITION.match(text.strip())
            if match is None:
                raise ValueError(f"Not a condition: {text.strip()!r}")
            conditions.setdefault(match["feature"], []).append((match["op"], _unquoted(match["value"])))
        categorical = {str(name) for name in self.categorical}
        continuous = {str(name) for name in self.continuous}
        cat_sets = self.config.get("cat_sets", {})
        cat_sets_by_text = {str(name): values for name, values in cat_sets.items()}
        clauses = []
        for feature in sorted(conditions):
            found = conditions[feature]
            if feature in categorical:
                clause = _categorical_clause(feature, found, cat_sets_by_text.get(feature))
                if clause:
                    clauses.append(clause)
            if feature in continuous:
                clause = _continuous_clause(feature, found)
                if clause:
                    clauses.append(clause)
        return " and ".join(clauses)


def _categorical_clause(feature: str, found: List[Tuple[str, str]], categories: Any) -> str:
    def remaining(excluded: Set[str]) -> Optional[List[Any]]:
        if categories is None:
            return None
        return [value for value in categories if not any(value == other for other in excluded)]

    return categorical_rule(feature, found, remaining, quoted, list_text)


def _continuous_clause(feature: str, found: List[Tuple[str, str]]) -> str:
    return range_rule(feature, found, _number_text)


class OvixBaseEDADecisionTree(BaseEDADecisionTree):
    """Configuration and split search of the exploratory tree."""

    def configure(self, x: pd.DataFrame, y: Any, config: dict) -> dict:
        self.distance_metric = config["distance_metric"] = config.get("distance_metric", stats.ks_2samp)
        self.resolve_column_kinds(x, config)
        if "cat_sets" not in config:
            encoders = config.get("encoders") or {}
            cat_sets = {}
            for name in self.categorical:
                if name in encoders:
                    cat_sets[name] = set(encoders[name].inverse_transform(x[name].to_numpy()))
                else:
                    cat_sets[name] = set(x[name].to_numpy().tolist())
            config["cat_sets"] = cat_sets
        self.threshold = config["threshold"] = config.get("threshold", 0.05)
        return config

    def is_valid_segment(self) -> bool:
        return bool(self.significance < self.threshold) and self.number_of_samples >= self.min_samples

    def find_best_split(self) -> Tuple[float, Optional[int], Any]:
        return self.search_columns(None)

    def categorical_scores(self, label: Any, col: int, distinct: list):
        _log.debug("%s split values =  %s", label, distinct)
        if not has_choice(distinct):
            return
        for cat_item in distinct:
            score_ = self.score_split_categorical(cat_item, col)
            _log.debug("Split Score = %s", score_)
            yield cat_item, score_

    def continuous_scores(self, label: Any, col: int, values: np.ndarray, distinct: list):
        if not has_choice(distinct):
            return
        row_values = self.continuous_candidates(values, distinct)
        _log.debug("%s split values =  %s", label, row_values)
        for row_value, score_ in zip(row_values, self.score_continuous_candidates(row_values, col)):
            _log.debug("Split Score at %s = %s", row_value, score_)
            yield row_value, score_

    def continuous_candidates(self, values: np.ndarray, distinct: list) -> list:
        row_values = self.quantile_thresholds(values)
        if len(row_values) == 1 and len(distinct) > 1:
            row_values = list(np.unique(np.asarray(values, dtype=np.float64)))
        return row_values

    @abstractmethod
    def score_split_categorical(self, split_value: Any, split_col_idx: int) -> float:
        return 0.0

    @abstractmethod
    def score_segment(self, segment: Any) -> Tuple[float, float]:
        return 0.0, 1.0


class OvixEDADecisionTree(OvixBaseEDADecisionTree):
    """The exploratory tree: segments whose target values differ significantly from all target values."""

    def get_demographic_summary(self, merge_subsegments: bool = True) -> pd.DataFrame:
        segments = self.get_segments()
        entries = list(segments.items())
        # Largest distance first; a distance that is not a number goes last (the sort is stable).
        entries.sort(key=lambda entry: (math.isnan(entry[1][1]), -entry[1][1] if not math.isnan(entry[1][1]) else 0.0))
        summary = pd.DataFrame(
            {
                "segment": [name for name, _ in entries],
                "sample_size": [int(np.count_nonzero(triple[0])) for _, triple in entries],
                "distance": [triple[1] for _, triple in entries],
                "pvalue": [triple[2] for _, triple in entries],
                "segment_mask": [triple[0] for _, triple in entries],
            },
            columns=["segment", "sample_size", "distance", "pvalue", "segment_mask"],
        )
        segment_mask_dict = {name: triple[0] for name, triple in entries}
        if merge_subsegments:
            return self._consolidate_segments(np.asarray(self.y), segment_mask_dict, summary)
        return summary

    @staticmethod
    def is_mask_subset(asuperset: np.ndarray, asubset: np.ndarray) -> bool:
        """Whether no row is in ``asubset`` and not in ``asuperset``."""
        return not np.any(np.asarray(asubset, dtype=bool) & ~np.asarray(asuperset, dtype=bool))

    def _consolidate_segments(self, y: np.ndarray, segments: dict, analysis_summary: pd.DataFrame) -> pd.DataFrame:
        order = sorted(range(len(analysis_summary)), key=lambda k: -int(analysis_summary["sample_size"].iloc[k]))
        names = analysis_summary["segment"].tolist()
        merge_candidates = set()
        for a in order:
            a_mask = np.asarray(segments[names[a]], dtype=bool)
            _log.debug("Checking for subsets of |%s|", names[a])
            for b in order:
                if b == a:
                    continue
                b_mask = np.asarray(segments[names[b]], dtype=bool)
                if not self.is_mask_subset(a_mask, b_mask):
                    continue
                # Of a group of equal masks the first in the summary stays: each would drop the other.
                if b < a and np.array_equal(a_mask, b_mask):
                    continue
                distance, significance = self.distance_metric(y[a_mask], y[b_mask])
                _log.debug("|%s| is %s away from |%s| with significance %s.", names[b], distance, names[a], significance)
                if significance > self.threshold:
                    merge_candidates.add(b)
        kept = [k for k in range(len(analysis_summary)) if k not in merge_candidates]
        return analysis_summary.iloc[kept].reset_index(drop=True)

    # Whether the default two-sample KS test takes its statistic from the native kernel (p-values by
    # SciPy's rules on that statistic); the SciPy path gives the same scores and the same tree.
    native_split_search = True

    def _native_reference(self) -> Optional[np.ndarray]:
        """The target as float64 when the native KS statistic may stand in for ``ks_2samp``, else None."""
        if not (self.native_split_search and self.distance_metric is stats.ks_2samp):
            return None
        cached = self.config.get("_ks_reference")
        if cached is None or cached[0] is not self.y:
            try:
                values = np.ascontiguousarray(np.asarray(self.y, dtype=np.float64))
            except (TypeError, ValueError):
                values = None
            if values is not None and np.isnan(values).any():
                values = None
            # Shared by every node of the tree through its configuration.
            cached = (self.y, values)
            self.config["_ks_reference"] = cached
        return cached[1]

    def _pair(self, sample: np.ndarray, distance_only: bool = False) -> Tuple[float, float]:
        reference = self._native_reference()
        if reference is not None and len(sample) > 0:
            side = np.ascontiguousarray(np.asarray(sample, dtype=np.float64))
            statistic = float(_ks_kernels.ks_statistic(reference, side))
            if distance_only:
                return statistic, math.nan
            return statistic, _ks.ks_2samp_pvalue_from_statistic(statistic, len(reference), len(side))
        result = self.distance_metric(np.asarray(self.y), sample)
        return result[0], result[1]

    def _score_masked_segment(self, masked_segment: np.ndarray) -> Tuple[float, float]:
        return self._pair(self.y_mask[np.asarray(masked_segment, dtype=bool)])

    def _score_sides(self, ids_lhs: np.ndarray, ids_rhs: np.ndarray, split_value: Any, split_col_idx: int) -> float:
        if ids_rhs.sum() < 2 or ids_lhs.sum() < 2:
            return 0.0
        split_score = 0.0
        for side in (ids_lhs, ids_rhs):
            distance = self._pair(self.y_mask[side], distance_only=True)[0]
            _log.debug("Scoring for split at feature %s at value %s is %s", self.x.columns[split_col_idx], split_value, distance)
            if not split_score > distance:
                split_score = distance
        return split_score

    def score_split_categorical(self, split_value: Any, split_col_idx: int) -> float:
        values = self.x_mask.iloc[:, split_col_idx].to_numpy()
        return self._score_sides(compare(values, "==", split_value), compare(values, "!=", split_value), split_value, split_col_idx)

    def score_split_continuous(self, split_value: float, split_col_idx: int) -> float:
        values = self.x_mask.iloc[:, split_col_idx].to_numpy()
        ids_lhs, ids_rhs = compare(values, "<=", split_value), compare(values, ">", split_value)
        _log.debug(" <= %s = %s , > %s = %s", split_value, int(ids_lhs.sum()), split_value, int(ids_rhs.sum()))
        return self._score_sides(ids_lhs, ids_rhs, split_value, split_col_idx)

    def score_segment(self, segment: Any) -> Tuple[float, float]:
        return self._pair(np.asarray(self.y)[np.asarray(segment, dtype=bool)])

    def calculate_score(self) -> Tuple[float, float]:
        return self.score_segment(self.mask)
