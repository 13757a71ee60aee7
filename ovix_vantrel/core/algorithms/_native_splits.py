"""The native column sweeps behind the built-in scorers of the segment trees over frames.

A sweep scores every candidate split of one node and one column in one call: the kernel cuts the
node's rows into the groups that the candidates separate (the bands between consecutive quantile
thresholds, or the categories) and builds each side from them. A tree uses a sweep only when its
scorer is one that the kernel computes exactly (the built-in measure with binning that the kernel
knows); any other scorer is called once per side and candidate, and both ways grow the same tree.
"""

from __future__ import annotations

import copy
import hashlib
import math
import threading
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from ovix_vantrel._native import measures as _measure_kernels
from ovix_vantrel._native import segment_splits as _kernels
from ovix_vantrel.core import _histogram_bins as _bins
from ovix_vantrel.core.algorithms.abstract_decision_tree import _rows_of
from ovix_vantrel.core.calculation_handlers import (
    default_histogram_handler,
    get_calculation_handler,
    get_histogram_calculator,
)
from ovix_vantrel.core.measures.columns import on_threads
from ovix_vantrel.core.measures._ks import MAX_EXACT_SIZE, ks_2samp_pvalue_from_statistic, large_sample_pvalues

Sides = List[Tuple[int, int, Any, Any]]
# The most cells (split groups x score categories, per table) a categorical score column's sweep counts
# in: a larger pair of columns is scored side by side instead.
MAX_CATEGORY_CELLS = 1 << 20
# The psi sweeps' code for scoring each side by both the psi and the Jensen-Shannon distance.
_BOTH_MEASURES = 2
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
        if categories is not None:
            self.n_categories = len(categories)
            self.base = _category_positions(tree, anode, feature, categories, comparison=False)
            self.comp = _category_positions(tree, anode, feature, categories, comparison=True) if both else _EMPTY
        else:
            x_values = tree.get_x_masked_feature(anode, feature)
            y_values = tree.get_y_masked_feature(anode, feature) if both else None
            self.n_categories = 0
            self.base = np.ascontiguousarray(x_values, dtype=np.float64)
            self.comp = np.ascontiguousarray(y_values, dtype=np.float64) if both else _EMPTY


def _category_positions(tree, anode, feature, categories: Sequence[Any], comparison: bool) -> np.ndarray:
    # A column of texts is coded once per tree: a node reads its rows' codes instead of hashing its texts.
    texts = tree.text_codes(feature, comparison)
    if texts is not None:
        return texts.positions(anode.y_int_mask if comparison else anode.x_int_mask, categories)
    values = tree.get_y_masked_feature(anode, feature) if comparison else tree.get_x_masked_feature(anode, feature)
    return category_codes(values, categories)


def as_thresholds(thresholds: Any) -> np.ndarray:
    return np.ascontiguousarray(thresholds, dtype=np.float64)


class SharedQuantiles:
    """The quantile thresholds of split columns on nodes' rows of x, found once for every tree over the
    same frame of x: the trees of each measure and side of one search all start from every row, and
    many of their nodes hold the same rows. A tree reads them only where it would compute the same."""

    def __init__(self) -> None:
        self._found: dict = {}

    @staticmethod
    def _key(anode, feature: Any, fractions: np.ndarray) -> tuple:
        return feature, rows_digest(anode), fractions.tobytes()

    def known(self, anode, feature: Any, fractions: np.ndarray) -> Optional[np.ndarray]:
        return self._found.get(self._key(anode, feature, fractions))

    def keep(self, anode, feature: Any, fractions: np.ndarray, thresholds: np.ndarray) -> None:
        # Only thresholds the kernels take back as given: finite and strictly increasing.
        if np.isfinite(thresholds).all() and (np.diff(thresholds) > 0).all():
            self._found[self._key(anode, feature, fractions)] = np.ascontiguousarray(thresholds, dtype=np.float64)


def rows_digest(anode, comparison: bool = False) -> tuple:
    """A short key of the node's rows of x (or of y), made once per node."""
    attribute = "_comparison_rows_digest" if comparison else "_rows_digest"
    digest = getattr(anode, attribute, None)
    if digest is None:
        rows = np.ascontiguousarray(anode.y_int_mask if comparison else anode.x_int_mask)
        digest = (len(rows), rows.dtype.str, hashlib.blake2b(rows.view(np.uint8), digest_size=16).digest())
        setattr(anode, attribute, digest)
    return digest


class SharedSweeps:
    """The psi-family sweeps of one search, kept for the trees that come later: the trees of psi and of
    the Jensen-Shannon distance over one score column and frames bin alike and hold many of the same
    nodes, so a node's column is swept once for both measures. Entries stay while they fit in
    `MAX_BYTES`, the oldest going first."""

    MAX_BYTES = 64 << 20
    # Score columns whose codes are kept: a search grows the trees of one score column one after another,
    # so only the latest column's codes are asked for again.
    MAX_SCORE_COLUMNS = 2

    def __init__(self) -> None:
        self._swept: dict = {}
        self._score_codes: dict = {}
        self._text_codes: dict = {}
        self._frames: dict = {}
        self._bytes = 0

    def score_codes(self, key: tuple, make: Callable[[], Any]) -> Any:
        """The codes of a score column of a tree's two frames, made by the first tree that asks."""
        if key not in self._score_codes:
            self._score_codes[key] = make()
            while len(self._score_codes) > self.MAX_SCORE_COLUMNS:
                del self._score_codes[next(iter(self._score_codes))]
        return self._score_codes[key]

    def text_codes(self, key: tuple, make: Callable[[], Any]) -> Any:
        """The codes of a text split column of a tree's frames, made by the first tree that asks."""
        if key not in self._text_codes:
            self._text_codes[key] = make()
        return self._text_codes[key]

    def frames_key(self, tree) -> tuple:
        """The key of a tree's two frames; the frames are held as long as the memo, so that no other
        frame takes their place under the same key."""
        frames = (tree._x_frame, tree._y_frame)
        key = tuple(id(frame) for frame in frames)
        self._frames.setdefault(key, frames)
        return key

    def known(self, key: tuple) -> Optional["_Swept"]:
        return self._swept.get(key)

    def keep(self, key: tuple, found: "_Swept") -> None:
        self._swept[key] = found
        self._bytes += found.nbytes()
        while self._bytes > self.MAX_BYTES and len(self._swept) > 1:
            self._bytes -= self._swept.pop(next(iter(self._swept))).nbytes()


class _Swept(NamedTuple):
    """One column's sweep of one node: its thresholds, base rows and whether each side has a score, and
    each side's psi (row 0) and Jensen-Shannon distance (row 1)."""

    thresholds: np.ndarray
    rows: np.ndarray
    present: np.ndarray
    scores: np.ndarray

    def nbytes(self) -> int:
        return sum(part.nbytes for part in self)


def _quantile_candidates(tree, anode, feature, categories, fractions: np.ndarray, thresholds: np.ndarray):
    """(fractions, thresholds, whether found now) to sweep with: a node's quantiles that a tree over the
    same frame found for the same rows and column come as the thresholds, which sweep alike."""
    shared = getattr(tree, "shared_quantiles", None)
    if shared is None or categories is not None or len(thresholds) or not len(fractions):
        return fractions, thresholds, False
    known = shared.known(anode, feature, fractions)
    if known is None:
        return fractions, thresholds, True
    return _EMPTY, known, False


def _keep_quantiles(tree, anode, feature, fractions: np.ndarray, thresholds: np.ndarray, found_now: bool) -> None:
    if found_now:
        tree.shared_quantiles.keep(anode, feature, fractions, thresholds)


def candidate_values(categories: Optional[Sequence[Any]], thresholds: np.ndarray) -> list:
    return list(categories) if categories is not None else list(thresholds)


def interleaved_sides(rows: np.ndarray, scores: np.ndarray, present: np.ndarray) -> Sides:
    # Read as Python numbers in one go: element by element, each read boxes a NumPy scalar first.
    rows, present = np.asarray(rows).tolist(), np.asarray(present).tolist()
    scores = np.asarray(scores, dtype=np.float64).tolist()
    return [
        (rows[k], rows[k + 1], scores[k] if present[k] else None, scores[k + 1] if present[k + 1] else None)
        for k in range(0, len(rows) - 1, 2)
    ]


def _ranked(values: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """The values without the missing ones, ascending, and the position of each."""
    # Equal values may come in any order: the sweeps count a run of equal values only as a whole.
    order = np.argsort(values)
    order = order[: len(order) - int(np.isnan(values).sum())]  # missing values sort last
    return np.ascontiguousarray(values[order]), np.ascontiguousarray(order, dtype=np.int64)


class PsiSweep:
    """Population stability index (or Jensen-Shannon distance) of the score feature on both sides of
    every candidate.

    With given bin edges each score value's bin is fixed for the whole tree, so the tree keeps one
    32-bit bin code per row and a node's sweep counts rows per group and bin; without them a side's
    bins follow from its own range, and each node ranks its score values once for all its columns.
    """

    # A side's score is the measure's own value of the side's rows, to the bit.
    scores_as_measure = True

    def __init__(self, usable: bool, base=None, comp=None, number_of_bins: int = 0, edges=_EMPTY, measure: int = 0):
        self.usable = usable
        self.measure = measure  # 0: psi, 1: the Jensen-Shannon distance of the same shares
        self.base, self.comp = base, comp
        self.number_of_bins = number_of_bins
        self.edges = edges
        # Bins of the score codes the tree keeps per row: the given edges' bins, or the categories.
        self.bins: Optional[int] = len(edges) - 1 if len(edges) else None
        # Categories of a categorical score column; its codes (a missing value one more) are the bins.
        self.categories: Optional[int] = None
        self._node = None
        self._node_scores = None

    @classmethod
    def for_tree(cls, tree) -> "PsiSweep":
        from ovix_vantrel.core.measures import jensen_shannon, psi

        options = tree.kwargs
        # A categorical score column comes wrapped so that text scores as not computable.
        measure = {id(psi): 0, id(jensen_shannon): 1}.get(id(getattr(tree.measure, "measure", tree.measure)))
        if measure is None or get_histogram_calculator(np.ndarray) is not default_histogram_handler:
            return cls(False)
        if options.get("is_categorical"):
            return cls._shared(tree, measure, ("categories",), lambda: cls._of_categories(tree, measure))
        edges, number_of_bins = _EMPTY, 0
        if options.get("breakpoints") is not None:
            edges = np.ascontiguousarray(_bins.as_breakpoints(options["breakpoints"]))
        elif options.get("bucket_type", "bins") != "bins":
            return cls(False)
        elif options.get("number_of_bins") is not None:
            number_of_bins = _bins.as_bin_count(options["number_of_bins"])
        return cls._shared(tree, measure, ("bins", number_of_bins, edges.tobytes()),
                           lambda: cls._of_numbers(tree, measure, number_of_bins, edges))

    @classmethod
    def _shared(cls, tree, measure: int, binning: tuple, make: Callable[[], "PsiSweep"]) -> "PsiSweep":
        # The trees of one search over the same frames and score column code its values alike: the first
        # one codes them, the others take a copy of its (yet unused) sweep with their own measure.
        shared = getattr(tree, "shared_sweeps", None)
        if shared is None:
            return make()
        made = copy.copy(shared.score_codes((shared.frames_key(tree), tree.score_feature) + binning, make))
        made.measure = measure
        return made

    @classmethod
    def _of_numbers(cls, tree, measure: int, number_of_bins: int, edges: np.ndarray) -> "PsiSweep":
        sides = []
        for values, columns in ((tree._x_column_values, tree.x_columns), (tree._y_column_values, tree.y_columns)):
            column = float_column(values[columns.index(tree.score_feature)])
            if column is None or np.isinf(column).any():
                return cls(False)  # the measure's own errors and conversions stay with the measure
            sides.append(_kernels.bin_codes(column, edges) if len(edges) else column)
        return cls(True, *sides, number_of_bins, edges, measure)

    @classmethod
    def _of_categories(cls, tree, measure: int) -> "PsiSweep":
        """The sweep over a categorical score column: each row's category numbered once for the tree,
        as the measure numbers a side's (unlike arrays joined as objects, missing values one more
        category), and each side's shares listed in the measure's order by the kernel."""
        base = tree._x_column_values[tree.x_columns.index(tree.score_feature)]
        comp = tree._y_column_values[tree.y_columns.index(tree.score_feature)]
        if base.dtype != comp.dtype:
            base, comp = base.astype(object), comp.astype(object)
        codes, categories = pd.factorize(np.concatenate([base, comp]), sort=False, use_na_sentinel=True)
        codes = np.asarray(codes, dtype=np.int32)
        codes[codes < 0] = len(categories)
        sweep = cls(True, np.ascontiguousarray(codes[: len(base)]), np.ascontiguousarray(codes[len(base):]),
                    measure=measure)
        sweep.categories = len(categories)
        sweep.bins = len(categories) + 1
        return sweep

    def _scores_of(self, anode):
        # Every column of a node sweeps the same score values: take (and without edges, rank) them once
        # per node, letting the previous node's go first.
        if self._node is not anode:
            self._node = self._node_scores = None
            base, comp = _rows_of(self.base, anode.x_int_mask), _rows_of(self.comp, anode.y_int_mask)
            self._node_scores = (base, comp) if self.bins is not None else _ranked(base) + _ranked(comp)
            self._node = anode
        return self._node_scores

    def score_column(self, tree, anode, feature, categories, fractions, thresholds=_EMPTY) -> Optional[Tuple[list, Sides]]:
        fractions = np.asarray(fractions, dtype=np.float64)
        thresholds = as_thresholds(thresholds)
        asked = fractions
        if self.categories is not None:
            groups = (len(categories) if categories is not None else max(len(fractions), len(thresholds))) + 1
            if groups * (self.categories + 1) > MAX_CATEGORY_CELLS:
                return None
        shared = getattr(tree, "shared_sweeps", None)
        key = self._shared_key(tree, anode, feature, categories, fractions, thresholds)
        if key is not None:
            found = shared.known(key)
            if found is not None:
                return candidate_values(categories, found.thresholds), interleaved_sides(
                    found.rows, found.scores[self.measure], found.present)
        columns = _NodeColumns(tree, anode, feature, categories, both=True)
        fractions, thresholds, found_now = _quantile_candidates(tree, anode, feature, categories, fractions, thresholds)
        # A shared sweep scores both measures: the trees of the other one read theirs from it.
        measure = self.measure if key is None else _BOTH_MEASURES
        if self.categories is not None:
            base_codes, comp_codes = self._scores_of(anode)
            thresholds, rows, scores, present = _kernels.category_psi_sweep(
                columns.base, base_codes, columns.comp, comp_codes, columns.n_categories, fractions, thresholds,
                self.categories, measure,
            )
        elif self.bins is not None:
            base_bins, comp_bins = self._scores_of(anode)
            thresholds, rows, scores, present = _kernels.binned_psi_sweep(
                columns.base, base_bins, columns.comp, comp_bins, columns.n_categories, fractions, thresholds,
                self.bins, measure,
            )
        else:
            base, base_order, comp, comp_order = self._scores_of(anode)
            thresholds, rows, scores, present = _kernels.psi_sweep(
                columns.base, base, base_order, columns.comp, comp, comp_order, columns.n_categories, fractions,
                thresholds, self.number_of_bins, self.edges, measure,
            )
        _keep_quantiles(tree, anode, feature, asked, thresholds, found_now)
        if key is not None:
            both = np.asarray(scores).reshape(2, -1)
            shared.keep(key, _Swept(thresholds, rows, present, both))
            scores = both[self.measure]
        return candidate_values(categories, thresholds), interleaved_sides(rows, scores, present)

    def _shared_key(self, tree, anode, feature, categories, fractions: np.ndarray, thresholds: np.ndarray) -> Optional[tuple]:
        """The key of a node's sweep of a column among the search's shared sweeps; None when the tree
        shares none or the categories are no keys."""
        if getattr(tree, "shared_sweeps", None) is None:
            return None
        candidates = tuple(categories) if categories is not None else (fractions.tobytes(), thresholds.tobytes())
        key = (self._setting(tree), feature, rows_digest(anode), rows_digest(anode, comparison=True), candidates)
        try:
            hash(key)
        except TypeError:  # categories that are no keys are swept each time
            return None
        return key

    def swept_before(self, tree, anode, feature, fractions) -> bool:
        """Whether a tree of the same search swept the node's quantiles of the column at ``fractions``."""
        key = self._shared_key(tree, anode, feature, None, np.asarray(fractions, dtype=np.float64), _EMPTY)
        return key is not None and tree.shared_sweeps.known(key) is not None

    def _setting(self, tree) -> tuple:
        """What besides the node and the split column decides a sweep: the frames, the score column and
        how its values are binned."""
        return (tree.shared_sweeps.frames_key(tree), tree.score_feature, self.number_of_bins, self.edges.tobytes(),
                self.bins, self.categories)

    def scored_column(self, tree, anode, feature, categories, fractions, thresholds=_EMPTY) -> Optional[Tuple[list, Sides, Callable]]:
        """(candidate values, rows per side, the two side scores of candidate k) of one column of a node:
        the categories, the quantiles at ``fractions``, or the given ascending ``thresholds``; None when
        the column's groups and the score categories make too large a table to count in."""
        scored = self.score_column(tree, anode, feature, categories, fractions, thresholds)
        if scored is None:
            return None
        values, sides = scored
        return values, sides, lambda k: sides[k][2:]


class KsSweep:
    """Kolmogorov-Smirnov p-value of the score feature on both sides of every candidate.

    The kernel gives each side's statistic and sizes; the p-values follow by the method both back-ends
    share, exact ones natively for the whole column at once and the asymptotic ones (larger sides) only
    for the candidates whose sides the tree asks for.
    """

    def __init__(self, usable: bool, base=None, comp=None):
        self.usable = usable
        self.base, self.comp = base, comp
        # A side's p-value is the measure's own of the side's rows, to the bit: both leave the missing
        # score values out.
        self.scores_as_measure = usable
        self._node = None
        self._node_scores = None

    @classmethod
    def for_tree(cls, tree) -> "KsSweep":
        from ovix_vantrel.core.measures import kolmogorov_smirnov

        # The searches take no test of order on a categorical score column; a tree built directly with one
        # wraps it so that text scores as not computable.
        measure = getattr(tree.measure, "measure", tree.measure)
        if measure is not kolmogorov_smirnov:
            return cls(False)
        if get_calculation_handler("ks_2samp", np.ndarray) is not None:
            return cls(False)
        sides = []
        for values, columns in ((tree._x_column_values, tree.x_columns), (tree._y_column_values, tree.y_columns)):
            raw = values[columns.index(tree.score_feature)]
            # Text, objects and infinities keep the measure's own conversions and errors.
            if getattr(raw, "dtype", None) is None or raw.dtype.kind not in "biuf":
                return cls(False)
            column = float_column(raw)
            if column is None or np.isinf(column).any():
                return cls(False)
            sides.append(column)
        return cls(True, *sides)

    def swept_before(self, tree, anode, feature, fractions) -> bool:
        return False  # the p-value sweeps are not shared

    def _scores_of(self, anode):
        # Every column of a node walks the same score values in the same order: rank and merge both
        # samples once per node.
        if self._node is not anode:
            self._node = self._node_scores = None
            base, comp = _rows_of(self.base, anode.x_int_mask), _rows_of(self.comp, anode.y_int_mask)
            self._node_scores = _kernels.merge_ranked(*_ranked(base), *_ranked(comp))
            self._node = anode
        return self._node_scores

    def scored_column(self, tree, anode, feature, categories, fractions, thresholds=_EMPTY) -> Tuple[list, Sides, Callable]:
        columns = _NodeColumns(tree, anode, feature, categories, both=True)
        merged_rows, merged_run_end = self._scores_of(anode)
        asked = np.asarray(fractions, dtype=np.float64)
        fractions, thresholds, found_now = _quantile_candidates(tree, anode, feature, categories, asked,
                                                                as_thresholds(thresholds))
        thresholds, rows, statistics, base_sizes, comp_sizes = _kernels.merged_ks_sweep(
            columns.base, columns.comp, merged_rows, merged_run_end, columns.n_categories, fractions, thresholds,
            tree.smallest_side,
        )
        _keep_quantiles(tree, anode, feature, asked, thresholds, found_now)
        pvalues = ks_pvalues(statistics, base_sizes, comp_sizes)

        def side_scores(k: int) -> Tuple[float, float]:
            return pvalues[2 * k], pvalues[2 * k + 1]

        counts = np.asarray(rows).tolist()
        pairs = [(counts[k], counts[k + 1]) for k in range(0, len(counts) - 1, 2)]
        return candidate_values(categories, thresholds), pairs, side_scores


class _LazyPvalues:
    """Two-sided p-values of KS statistics: the exact ones computed at once, the others when read."""

    def __init__(self, statistics: np.ndarray, n1: np.ndarray, n2: np.ndarray, exact: np.ndarray):
        self.statistics, self.n1, self.n2, self.values = statistics, n1, n2, exact

    def __getitem__(self, side: int) -> float:
        value = float(self.values[side])
        statistic = float(self.statistics[side])
        if math.isnan(value) and not math.isnan(statistic):
            value = ks_2samp_pvalue_from_statistic(statistic, int(self.n1[side]), int(self.n2[side]))
            self.values[side] = value
        return value


def ks_pvalues(statistics: np.ndarray, n1: np.ndarray, n2: np.ndarray) -> _LazyPvalues:
    """The p-values of two-sample KS statistics of the given sizes, by the method of the measure."""
    statistics = np.ascontiguousarray(statistics, dtype=np.float64)
    n1, n2 = np.ascontiguousarray(n1, dtype=np.int64), np.ascontiguousarray(n2, dtype=np.int64)

    def exact() -> np.ndarray:
        # Sides alike in statistic and sizes (the rest of a node beside each of many small categories)
        # share one count; sides above the exact method's sizes are left NaN.
        return _measure_kernels.ks_exact_pvalues(statistics, n1, n2, MAX_EXACT_SIZE)

    # Larger sides with a small statistic take Pelz and Good's expansion: cheap for the whole column at
    # once, dear one at a time. The rest stay for when they are read.
    large = np.maximum(n1, n2) > MAX_EXACT_SIZE
    if not large.any():
        return _LazyPvalues(statistics, n1, n2, exact())
    # The counts run without the interpreter lock while the expansion holds it.
    with ThreadPoolExecutor(max_workers=1) as pool:
        counted = pool.submit(exact)
        expansion = large_sample_pvalues(statistics[large], n1[large], n2[large])
        values = counted.result()
    values[large] = expansion
    return _LazyPvalues(statistics, n1, n2, values)


def sweep_for_tree(tree):
    """The native sweep that scores the drift tree's measure, or an unusable one."""
    for sweep in (PsiSweep, KsSweep):
        found = sweep.for_tree(tree)
        if found.usable:
            return found
    return found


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


class SharedSplitColumns:
    """What the trees of one search over the same frame of x read of its split columns, made once for all
    of them by the first tree that asks (the others wait for it): the present values of float columns in
    ascending order with their rows, sorted on threads, from which a node holding a third of the rows or
    more reads its values in order; and the codes of text columns."""

    def __init__(self) -> None:
        self._sorted: dict = {}
        self._lock = threading.Lock()
        self._codes: dict = {}
        self._codes_lock = threading.Lock()

    def text_codes(self, feature: Any, make: Callable[[], Any]) -> Any:
        """The codes of a text split column, made by ``make`` for the first tree that asks."""
        with self._codes_lock:
            if feature not in self._codes:
                self._codes[feature] = make()
            return self._codes[feature]

    def of(self, columns: dict, workers: int) -> Tuple[List[np.ndarray], List[np.ndarray]]:
        """(rows in ascending order of value, those values) of each of ``columns`` (feature: float64 column)."""
        with self._lock:
            missing = [feature for feature in columns if feature not in self._sorted]
            for feature, found in zip(missing, on_threads(lambda feature: _sorted_column(columns[feature]), missing, workers)):
                self._sorted[feature] = found
            found = [self._sorted[feature] for feature in columns]
        return [order for order, _ in found], [values for _, values in found]


def _sorted_column(column: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    order = np.argsort(column)  # missing values last
    order = np.ascontiguousarray(order[: len(column) - int(np.count_nonzero(np.isnan(column)))], dtype=np.int32)
    return order, np.ascontiguousarray(column[order])


def node_class_sweeps(tree, anode, features: Sequence[Any], fractions, classes: np.ndarray, n_classes: int,
                      workers: int) -> dict:
    """class_sweep of several continuous columns of a node at once, keyed by column: the kernel reads the
    node's rows out of the whole columns and shares the columns out over ``workers`` threads (a node of
    a third of the rows or more walks the columns' sorted values when the tree has them). A column whose
    values are not numbers, or not spread over two distinct numbers on the node, is left out, for the
    tree's own path to meet as it would."""
    columns = {feature: tree.float_split_column(feature) for feature in features}
    columns = {feature: column for feature, column in columns.items() if column is not None}
    if not columns:
        return {}
    rows, classes = np.ascontiguousarray(anode.x_int_mask), np.ascontiguousarray(classes, dtype=np.int64)
    arguments = (rows, classes, n_classes, np.asarray(fractions, dtype=np.float64), workers)
    shared = getattr(tree, "shared_split_columns", None)
    if shared is not None and 3 * len(rows) >= len(classes) and len(classes) < 2**31:
        orders, values = shared.of(columns, workers)
        swept = _kernels.sorted_node_class_sweeps(list(columns.values()), orders, values, *arguments)
    else:
        swept = _kernels.node_class_sweeps(list(columns.values()), *arguments)
    return {
        feature: (candidate_values(None, thresholds), rows.reshape(-1, 2), counts.reshape(-1, 2, n_classes))
        for feature, (thresholds, rows, counts, spread) in zip(columns, swept) if spread
    }


def node_median_splits(tree, anode, features: Sequence[Any], classes: np.ndarray, n_classes: int, workers: int) -> dict:
    """The median split of several continuous columns of a node too small for a quantile grid, keyed by
    column: (whether the node's values are spread, and where the median lies below their largest value,
    the median with its rows per side and rows per side and class as `threshold_class_counts` gives
    them). A column whose values are not numbers, or whose median is its largest value or no number, is
    left out, for the tree's own path to meet as it would."""
    columns = {feature: tree.float_split_column(feature) for feature in features}
    columns = {feature: column for feature, column in columns.items() if column is not None}
    if not columns:
        return {}
    found = _kernels.node_median_splits(
        list(columns.values()), np.ascontiguousarray(anode.x_int_mask), np.ascontiguousarray(classes, dtype=np.int64),
        n_classes, workers,
    )
    splits = {}
    for feature, (spread, at_maximum, median, rows, counts) in zip(columns, found):
        if not spread:
            splits[feature] = (False, None)
        elif not at_maximum and not math.isnan(median):
            splits[feature] = (True, (np.array([median]), rows.reshape(-1, 2), counts.reshape(-1, 2, n_classes)))
    return splits


def node_code_class_counts(codes: np.ndarray, rows: np.ndarray, classes: np.ndarray, n_codes: int, n_classes: int):
    """(rows of each code, then of every other code; rows of each such code and class) among ``rows``."""
    return _kernels.node_code_class_counts(codes, np.ascontiguousarray(rows), np.ascontiguousarray(classes, dtype=np.int64),
                                           n_codes, n_classes)


def concept_measure_code(measure: Any) -> Optional[int]:
    """The kernel's code of a built-in concept-drift measure, None for any other scorer."""
    from ovix_vantrel.core.measures import earth_mover_distance, jensen_shannon_distance, kl_divergence

    codes = {id(kl_divergence): 0, id(jensen_shannon_distance): 1, id(earth_mover_distance): 2}
    return codes.get(id(measure))


def concept_sweep(tree, anode, feature, categories, fractions, base_classes, comp_classes, n_target, n_feature,
                  measure: int = 0, thresholds=_EMPTY):
    """(candidate values, sides) of one column of a node for the conditional-table drift: the categories,
    the quantiles at ``fractions``, or the given ascending ``thresholds``."""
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
        as_thresholds(thresholds),
        measure,
    )
    return candidate_values(categories, thresholds), interleaved_sides(rows, scores, present)


def concept_score(base_classes: np.ndarray, comp_classes: np.ndarray, n_target: int, n_feature: int,
                  measure: int = 0) -> Optional[float]:
    """The conditional-table drift of one segment from the class codes of its rows (-1: no class), as
    concept_sweep scores a side; None when either table has no row with a class."""
    cells = n_target * n_feature
    tables = []
    for classes in (base_classes, comp_classes):
        classes = classes[classes >= 0]
        if len(classes) == 0:
            return None
        tables.append(np.ascontiguousarray(np.bincount(classes, minlength=cells), dtype=np.int64))
    return float(_kernels.conditional_distance(tables[0], tables[1], n_target, n_feature, measure))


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
