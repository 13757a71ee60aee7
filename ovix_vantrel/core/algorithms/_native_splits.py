"""The native column sweeps behind the built-in scorers of the segment trees over frames.

A sweep scores every candidate split of one node and one column in one call: the kernel cuts the
node's rows into the groups that the candidates separate (the bands between consecutive quantile
thresholds, or the categories) and builds each side from them. A tree uses a sweep only when its
scorer is one that the kernel computes exactly (the built-in measure with binning that the kernel
knows); any other scorer is called once per side and candidate, and both ways grow the same tree.
"""

from __future__ import annotations

from typing import Any, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from ovix_vantrel._native import segment_splits as _kernels
from ovix_vantrel.core import _histogram_bins as _bins
from ovix_vantrel.core.algorithms.abstract_decision_tree import _rows_of
from ovix_vantrel.core.calculation_handlers import default_histogram_handler, get_histogram_calculator

Sides = List[Tuple[int, int, Any, Any]]
_EMPTY = np.zeros(0, dtype=np.float64)


def float_column(values: Any) -> Optional[np.ndarray]:
    """A contiguous float64 copy of a column, or None when its values are not numbers."""
    try:
        array = np.asarray(values, dtype=np.float64)
    except (TypeError, ValueError):
        return None
    return np.ascontiguousarray(array)


def category_codes(values: np.ndarray, categories: Sequence[Any]) -> np.ndarray:
    """Position of each value among ``categories`` as a float, -1 for a value that is none of them."""
    return np.ascontiguousarray(pd.Index(list(categories)).get_indexer(values), dtype=np.float64)


class _NodeColumns:
    """The float values of one split column on a node's rows of each table, for the sweep."""

    def __init__(self, tree, anode, feature, categories: Optional[Sequence[Any]], both: bool):
        x_values = tree.get_x_masked_feature(anode, feature)
        y_values = tree.get_y_masked_feature(anode, feature) if both else None
        if categories is not None:
            self.n_categories = len(categories)
            self.base = category_codes(x_values, categories)
            self.comp = category_codes(y_values, categories) if both else _EMPTY
        else:
            self.n_categories = 0
            self.base = np.ascontiguousarray(x_values, dtype=np.float64)
            self.comp = np.ascontiguousarray(y_values, dtype=np.float64) if both else _EMPTY


def candidate_values(categories: Optional[Sequence[Any]], thresholds: np.ndarray) -> list:
    return list(categories) if categories is not None else list(thresholds)


def interleaved_sides(rows: np.ndarray, scores: np.ndarray, present: np.ndarray) -> Sides:
    sides = []
    for k in range(len(rows) // 2):
        left = float(scores[2 * k]) if present[2 * k] else None
        right = float(scores[2 * k + 1]) if present[2 * k + 1] else None
        sides.append((int(rows[2 * k]), int(rows[2 * k + 1]), left, right))
    return sides


def _ranked(values: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """The values without the missing ones, ascending, and the position of each."""
    order = np.argsort(values, kind="stable")
    order = order[: len(order) - int(np.isnan(values).sum())]  # missing values sort last
    return np.ascontiguousarray(values[order]), np.ascontiguousarray(order, dtype=np.int64)


class PsiSweep:
    """Population stability index of the score feature on both sides of every candidate.

    With given bin edges each score value's bin is fixed for the whole tree, so the tree keeps one
    32-bit bin code per row and a node's sweep counts rows per group and bin; without them a side's
    bins follow from its own range, and each node ranks its score values once for all its columns.
    """

    def __init__(self, usable: bool, base=None, comp=None, number_of_bins: int = 0, edges=_EMPTY):
        self.usable = usable
        self.base, self.comp = base, comp
        self.number_of_bins = number_of_bins
        self.edges = edges
        self._node = None
        self._node_scores = None

    @classmethod
    def for_tree(cls, tree) -> "PsiSweep":
        from ovix_vantrel.core.measures import psi

        options = tree.kwargs
        if tree.measure is not psi or options.get("is_categorical"):
            return cls(False)
        if get_histogram_calculator(np.ndarray) is not default_histogram_handler:
            return cls(False)
        edges, number_of_bins = _EMPTY, 0
        if options.get("breakpoints") is not None:
            edges = np.ascontiguousarray(_bins.as_breakpoints(options["breakpoints"]))
        elif options.get("bucket_type", "bins") != "bins":
            return cls(False)
        elif options.get("number_of_bins") is not None:
            number_of_bins = _bins.as_bin_count(options["number_of_bins"])
        sides = []
        for values, columns in ((tree._x_column_values, tree.x_columns), (tree._y_column_values, tree.y_columns)):
            column = float_column(values[columns.index(tree.score_feature)])
            if column is None or np.isinf(column).any():
                return cls(False)  # the measure's own errors and conversions stay with the measure
            sides.append(_kernels.bin_codes(column, edges) if len(edges) else column)
        return cls(True, *sides, number_of_bins, edges)

    def _scores_of(self, anode):
        # Every column of a node sweeps the same score values: take (and without edges, rank) them once
        # per node, letting the previous node's go first.
        if self._node is not anode:
            self._node = self._node_scores = None
            base, comp = _rows_of(self.base, anode.x_int_mask), _rows_of(self.comp, anode.y_int_mask)
            self._node_scores = (base, comp) if len(self.edges) else _ranked(base) + _ranked(comp)
            self._node = anode
        return self._node_scores

    def score_column(self, tree, anode, feature, categories, fractions) -> Tuple[list, Sides]:
        columns = _NodeColumns(tree, anode, feature, categories, both=True)
        fractions = np.asarray(fractions, dtype=np.float64)
        if len(self.edges):
            base_bins, comp_bins = self._scores_of(anode)
            thresholds, rows, scores, present = _kernels.binned_psi_sweep(
                columns.base, base_bins, columns.comp, comp_bins, columns.n_categories, fractions, _EMPTY,
                len(self.edges) - 1,
            )
        else:
            base, base_order, comp, comp_order = self._scores_of(anode)
            thresholds, rows, scores, present = _kernels.psi_sweep(
                columns.base, base, base_order, columns.comp, comp, comp_order, columns.n_categories, fractions,
                _EMPTY, self.number_of_bins, self.edges,
            )
        return candidate_values(categories, thresholds), interleaved_sides(rows, scores, present)



def class_sweep(tree, anode, feature, categories, fractions, classes: np.ndarray, n_classes: int):
    """(candidate values, base rows per side, rows per side and class) of one column of a node."""
    columns = _NodeColumns(tree, anode, feature, categories, both=False)
    thresholds, rows, counts = _kernels.class_sweep(
        columns.base,
        np.ascontiguousarray(classes, dtype=np.int64),
        n_classes,
        columns.n_categories,
        np.asarray(fractions, dtype=np.float64),
        _EMPTY,
    )
    return candidate_values(categories, thresholds), rows.reshape(-1, 2), counts.reshape(-1, 2, n_classes)


def concept_sweep(tree, anode, feature, categories, fractions, base_classes, comp_classes, n_target, n_feature):
    """(candidate values, sides) of one column of a node for the conditional-table drift."""
    columns = _NodeColumns(tree, anode, feature, categories, both=True)
    thresholds, rows, scores, present = _kernels.concept_sweep(
        columns.base,
        np.ascontiguousarray(base_classes, dtype=np.int64),
        columns.comp,
        np.ascontiguousarray(comp_classes, dtype=np.int64),
        n_target,
        n_feature,
        columns.n_categories,
        np.asarray(fractions, dtype=np.float64),
        _EMPTY,
    )
    return candidate_values(categories, thresholds), interleaved_sides(rows, scores, present)


def correlation_sweep(tree, anode, feature, categories, fractions, x, y, classes: np.ndarray, n_classes: int):
    """(candidate values, base rows per side, Pearson's r per side and class) of one column of a node."""
    columns = _NodeColumns(tree, anode, feature, categories, both=False)
    thresholds, rows, r = _kernels.correlation_sweep(
        columns.base,
        np.ascontiguousarray(x, dtype=np.float64),
        np.ascontiguousarray(y, dtype=np.float64),
        np.ascontiguousarray(classes, dtype=np.int64),
        n_classes,
        columns.n_categories,
        np.asarray(fractions, dtype=np.float64),
        _EMPTY,
    )
    return candidate_values(categories, thresholds), rows.reshape(-1, 2), r.reshape(-1, 2, n_classes)


def threshold_class_counts(split: np.ndarray, thresholds: np.ndarray, classes: np.ndarray, n_classes: int):
    """(thresholds, rows per side, rows per side and class) of the given ascending thresholds of a
    float column: the left side at most the threshold, the right side above it, a missing value in
    neither."""
    thresholds_out, rows, counts = _kernels.class_sweep(
        np.ascontiguousarray(split, dtype=np.float64),
        np.ascontiguousarray(classes, dtype=np.int64),
        n_classes,
        0,
        _EMPTY,
        np.ascontiguousarray(thresholds, dtype=np.float64),
    )
    return thresholds_out, rows.reshape(-1, 2), counts.reshape(-1, 2, n_classes)
