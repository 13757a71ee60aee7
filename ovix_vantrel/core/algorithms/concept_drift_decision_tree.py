"""The concept-drift segment tree over two frames: where does the target's distribution, given the class
of one feature, differ most between the base rows and the comparison rows?"""

from __future__ import annotations

from collections import Counter
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from ovix_vantrel.core._histogram_bins import as_bin_count
from ovix_vantrel.core.algorithms import _native_splits
from ovix_vantrel.core.algorithms.abstract_decision_tree import FrameComparisonTree, TreeNode
from ovix_vantrel.core.datasets.split_candidates import sorted_categories
from ovix_vantrel.core.datasets.utils import _all_numbers
from ovix_vantrel.core.measures import kl_divergence
from ovix_vantrel.core.measures.split_noise import in_order_of_counts
from ovix_vantrel.core.algorithms.segment_types import SegmentCounts


def _present(values: np.ndarray) -> np.ndarray:
    return ~np.asarray(pd.isna(values), dtype=bool)


class OvixConceptDriftDecisionTree(FrameComparisonTree):
    # Whether the built-in measure's candidates are scored by the native column sweep of the class
    # tables; the Python path grows the same tree.
    native_split_search = True
    # A side of one row still has conditional shares; only an empty side repeats the parent.
    smallest_side = 1
    side_log_separator = "  members, not "

    def __init__(
        self, x: pd.DataFrame, y: pd.DataFrame, score_feature: str, target_feature: str,
        measure: Callable = kl_divergence, continuous: Optional[List[str]] = None,
        categorical: Optional[List[str]] = None, maximize: bool = True, threshold: float = 0.5,
        min_samples: int = 2, max_depth: int = -1, find_most_granular: bool = False,
        split_on_features: Optional[Sequence[str]] = None, number_of_bins: int = 10, **kwargs,
    ):
        super().__init__(
            x, y, score_feature, measure, continuous=continuous, categorical=categorical, maximize=maximize,
            threshold=threshold, min_samples=min_samples, max_depth=max_depth, find_most_granular=find_most_granular,
            split_on_features=split_on_features, **kwargs,
        )
        self.target_feature = target_feature
        self.number_of_bins = as_bin_count(number_of_bins)
        self._feature_values_all = self._both_tables(score_feature)
        self._target_values_all = self._both_tables(target_feature)
        # The target is counted by its own kind, whatever the score feature's: labels by class, and
        # values that are not numbers (text labels) cannot be binned at all.
        target_present = self._target_values_all[_present(self._target_values_all)]
        self._target_by_class = self.is_categorical(target_feature) or not _all_numbers(target_present)
        # Classes of every value of both tables, fixed for the tree: keys or bin edges per column.
        self._classes: Dict[int, Tuple[np.ndarray, Any]] = {}
        self._codes: Optional[Tuple[np.ndarray, np.ndarray, int, int]] = None
        self._node_classes: Optional[Tuple[Any, np.ndarray, np.ndarray, int, int]] = None

    def _both_tables(self, name: str) -> np.ndarray:
        x_values = self._x_column_values[self.x_columns.index(name)]
        y_values = self._y_column_values[self.y_columns.index(name)]
        return np.concatenate([x_values, y_values])

    def is_split_feature(self, acolumn: str) -> bool:
        return super().is_split_feature(acolumn) and acolumn != self.target_feature

    # ------------------------------------------------------------------ counting

    def _class_keys(self, all_values: np.ndarray, is_categorical: bool):
        """The distinct values (categorical) or the bin edges (binned) of a concatenated column; the
        same for every node, side and candidate, so derived once per column. Missing values are no class."""
        cached = self._classes.get(id(all_values))
        if cached is not None and cached[0] is all_values and cached[1] == is_categorical:
            return cached[2]
        present = all_values[_present(all_values)]
        if is_categorical:
            keys = list(pd.unique(present))
        else:
            levels = np.arange(self.number_of_bins) / self.number_of_bins
            keys = np.quantile(np.asarray(present, dtype=np.float64), levels) if len(present) else np.zeros(0)
        self._classes[id(all_values)] = (all_values, is_categorical, keys)
        return keys

    def get_counter_values(self, values: Sequence[Any], all_values: Sequence[Any], is_categorical: bool = True):
        all_values = np.asarray(all_values)
        if is_categorical:
            counts: Dict[Any, int] = dict(Counter(values))
            for key in self._class_keys(all_values, True):
                counts.setdefault(key, 0)
            return counts, values
        edges = self._class_keys(all_values, False)
        bins = np.searchsorted(edges, np.asarray(values, dtype=np.float64), side="right")
        # Every bin on both sides, empty ones with a zero count, so the two tables line up.
        counted = np.bincount(bins, minlength=self.number_of_bins + 1)
        return {b: int(counted[b]) for b in range(1, self.number_of_bins + 1)}, bins.tolist()

    @staticmethod
    def calculate_conditionals(target_counter, feature_counter, target_values, feature_values) -> np.ndarray:
        target_keys = sorted_categories(list(target_counter.keys()))
        feature_keys = sorted_categories(list(feature_counter.keys()))
        shares = np.array([feature_counter[key] for key in feature_keys], dtype=np.int64) / len(feature_values)
        table = np.zeros((len(target_keys), len(feature_keys)))
        rows = pd.Index(target_keys).get_indexer(list(target_values))
        columns = pd.Index(feature_keys).get_indexer(list(feature_values))
        np.add.at(table, (rows, columns), 1)
        with np.errstate(divide="ignore", invalid="ignore"):
            return table / len(target_values) / shares

    # ------------------------------------------------------------------ scoring

    def _score_masked_segment(self, anode: TreeNode, masked_segments=None) -> Any:
        base_feature = self.get_x_masked_feature(anode, self.score_feature)
        base_target = self.get_x_masked_feature(anode, self.target_feature)
        comp_feature = self.get_y_masked_feature(anode, self.score_feature)
        comp_target = self.get_y_masked_feature(anode, self.target_feature)
        if masked_segments is not None:
            base_mask, comp_mask = masked_segments
            base_feature, base_target = base_feature[base_mask], base_target[base_mask]
            comp_feature, comp_target = comp_feature[comp_mask], comp_target[comp_mask]
        # Rows without a target or a feature value belong to no class.
        base_rows = _present(base_feature) & _present(base_target)
        comp_rows = _present(comp_feature) & _present(comp_target)
        if not base_rows.any() or not comp_rows.any():
            return None  # a side without base or comparison rows has no conditional shares
        base_feature, base_target = base_feature[base_rows], base_target[base_rows]
        comp_feature, comp_target = comp_feature[comp_rows], comp_target[comp_rows]

        flag = self.is_categorical(self.score_feature)
        target_flag = self._target_by_class
        base_target_counts, base_target = self.get_counter_values(base_target, self._target_values_all, target_flag)
        comp_target_counts, comp_target = self.get_counter_values(comp_target, self._target_values_all, target_flag)
        base_feature_counts, base_feature = self.get_counter_values(base_feature, self._feature_values_all, flag)
        comp_feature_counts, comp_feature = self.get_counter_values(comp_feature, self._feature_values_all, flag)
        base_cp = self.calculate_conditionals(base_target_counts, base_feature_counts, base_target, base_feature)
        comp_cp = self.calculate_conditionals(comp_target_counts, comp_feature_counts, comp_target, comp_feature)
        self.logger.debug("%s", base_cp)
        self.logger.debug("%s", comp_cp)

        try:
            if np.isnan(base_cp[:, 0]).any() or np.isnan(comp_cp[:, 0]).any():
                running = 0.0
            else:
                running = self.measure(base_cp[:, 0].tolist(), comp_cp[:, 0].tolist()).value
        except Exception:
            self.logger.debug("base cp shape = %s", base_cp.shape)
            self.logger.debug("comp cp shape = %s", comp_cp.shape)
            self.logger.debug("%s", base_cp)
            self.logger.debug("%s", comp_cp)
            raise
        for j in range(1, base_cp.shape[1]):
            if np.isnan(base_cp[:, j]).any() or np.isnan(comp_cp[:, j]).any():
                continue
            d = self.measure(base_cp[:, j].tolist(), comp_cp[:, j].tolist()).value
            running = running if running > d else d
        return running

    def calculate_score(self, anode: TreeNode) -> Any:
        # The built-in measures score a node from its class tables natively, as the sweep scores a side:
        # the same tables and the same distance as the per-row counting below.
        measure = _native_splits.concept_measure_code(self.measure)
        if not self.native_split_search or measure is None:
            return super().calculate_score(anode)
        return _native_splits.concept_score(*self._node_codes(anode), measure)

    def segment_counts(self, anode: TreeNode) -> SegmentCounts:
        """The node's base and comparison counts of (target, feature class) cells, grouped by feature
        class: its score is the measure's largest over the classes."""
        base_classes, comp_classes, n_target, n_feature = self._node_codes(anode)

        def cells(codes: np.ndarray) -> np.ndarray:
            return np.bincount(codes[codes >= 0], minlength=n_target * n_feature).reshape(n_target, n_feature)

        base, comparison = in_order_of_counts(cells(base_classes), cells(comp_classes), self._target_by_class)
        # Class by class, each class's target cells together.
        flat = [np.ascontiguousarray(matrix.T.ravel(), dtype=np.int64) for matrix in (base, comparison)]
        groups = np.repeat(np.arange(n_feature, dtype=np.int64), n_target)
        return SegmentCounts(flat[0], flat[1], self.measure, groups)

    def score_rows(self, anode: TreeNode, x_rows: Optional[np.ndarray] = None, y_rows: Optional[np.ndarray] = None) -> Any:
        return self._score_masked_segment(anode, None if x_rows is None else (x_rows, y_rows))

    def _class_codes(self) -> Tuple[np.ndarray, np.ndarray, int, int]:
        """Class code t * n_feature + f of every row of x and of y (-1 where a value is missing)."""
        if self._codes is None:
            columns = (
                (self._target_values_all, self._target_by_class),
                (self._feature_values_all, self.is_categorical(self.score_feature)),
            )
            codes = []
            sizes = []
            for all_values, flag in columns:
                keys = self._class_keys(all_values, flag)
                present = _present(all_values)
                code = np.full(len(all_values), -1, dtype=np.int64)
                if flag:
                    ordered = sorted_categories(keys)
                    code[present] = pd.Index(ordered).get_indexer(all_values[present])
                    sizes.append(len(ordered))
                else:
                    values = np.asarray(all_values[present], dtype=np.float64)
                    code[present] = np.searchsorted(keys, values, side="right") - 1
                    sizes.append(self.number_of_bins)
                codes.append(code)
            n_target, n_feature = sizes
            both = np.where((codes[0] >= 0) & (codes[1] >= 0), codes[0] * n_feature + codes[1], -1)
            self._codes = (both[: self.number_of_samples], both[self.number_of_samples :], n_target, n_feature)
        return self._codes

    def score_column(self, anode: TreeNode, split_feature: Any, categories, fractions):
        return self._swept(anode, split_feature, categories, fractions)

    def score_thresholds(self, anode: TreeNode, split_feature: Any, thresholds):
        return self._swept(anode, split_feature, None, (), thresholds)

    def _swept(self, anode: TreeNode, split_feature: Any, categories, fractions, thresholds=()):
        measure = _native_splits.concept_measure_code(self.measure)
        if not self.native_split_search or measure is None:
            return None
        base_classes, comp_classes, n_target, n_feature = self._node_codes(anode)
        values, sides = _native_splits.concept_sweep(
            self, anode, split_feature, categories, fractions, base_classes, comp_classes, n_target, n_feature,
            measure, thresholds,
        )
        return values, self.sweep_scores(sides, lambda k: sides[k][2:], self.maximize)

    def _node_codes(self, anode: TreeNode) -> Tuple[np.ndarray, np.ndarray, int, int]:
        """The class codes of the node's rows of x and of y; every column of a node sweeps the same ones,
        so they are taken once per node, letting the previous node's go."""
        if self._node_classes is None or self._node_classes[0] is not anode:
            base_codes, comp_codes, n_target, n_feature = self._class_codes()
            self._node_classes = (
                anode, base_codes[anode.x_int_mask], comp_codes[anode.y_int_mask], n_target, n_feature
            )
        return self._node_classes[1:]

    def stop_split(self, anode: TreeNode) -> bool:
        return super().stop_split(anode) or anode.score == 0.0

    def get_title(self) -> str:
        return f"Concept Drift for feature {self.score_feature} RCA Decision Tree"
