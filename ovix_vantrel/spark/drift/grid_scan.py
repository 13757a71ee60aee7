"""The column set's steps on the grid, on the driver: which cells the grid's second pass
counts and how (their values as they stand, bin by bin, or in parts), the histograms binned from the
cells and their pieces, and the Kolmogorov-Smirnov search cut on the cells, settled or narrowed further.

It may call ``buckets``, ``ks`` and ``grid``; the column set (``columns``) takes its steps from here.
"""

from __future__ import annotations

import math
from typing import Any, Dict, List, Mapping, Optional, Sequence, Set, Tuple

import numpy as np
from pyspark.sql import functions as F

import ovix_vantrel.spark.drift.ks as _ks
from ovix_vantrel._native import histogram as _native_histogram
from ovix_vantrel.core.datasets.utils import histogram_bin_count
from ovix_vantrel.spark.datasets.utils import extremes_scale_exponent, overflowed_means, scaled_deviation
from ovix_vantrel.spark.drift.buckets import _NO_VALUES, _Range, _category_shares, _value_name
from ovix_vantrel.spark.drift.grid import (
    _NO_PIECES,
    _RANK_BITS,
    _EvenBins,
    _GridCounts,
    _Pieces,
    _grid_cells,
    _grid_second_pass,
    _refined,
)
from ovix_vantrel.spark.drift.ks import _Search, _settle, _Stretch


# Rows of the cells the search leaves open after the first pass up to which their values are counted
# in the second pass, rather than their parts: each distinct value is a group of that pass.
_KS_DIRECT_ROWS = 20_000
# Rows, over all columns, of the cells edges cut and the search leaves open up to which the second pass
# brings each of their values to the driver as it stands, ungrouped (12 bytes a value, about 100 MB at
# most): no grouping, no parts and no bin rule per row, and the search settles in that pass. Past it,
# the cells are counted in pieces and the parts still open take one more pass.
_GRID_VALUES_ROWS = 8_000_000


def _narrow_first(search: _Search, grid: _GridCounts) -> np.ndarray:
    """The search's first cut over the grid's cells, as _narrow makes it, on arrays; returns the cells
    left open."""
    after = np.cumsum(grid.counts, axis=0)
    before = after - grid.counts
    n0, n1 = search.sizes
    reached = np.abs(after[:, 0] * n1 - after[:, 1] * n0)
    farthest = int(np.argmax(reached)) if len(reached) else 0
    if len(reached) and reached[farthest] > search.best:
        search.best, search.at = int(reached[farthest]), (int(after[farthest, 0]), int(after[farthest, 1]))
    bound = np.maximum(np.abs((before[:, 0] + grid.counts[:, 0]) * n1 - before[:, 1] * n0),
                       np.abs(before[:, 0] * n1 - (before[:, 1] + grid.counts[:, 1]) * n0))
    open_ = np.flatnonzero((grid.low != grid.high) & (bound > search.best))
    search.open = [_Stretch(low, high, tuple(counted_before), tuple(inside)) for low, high, counted_before, inside in
                   zip(grid.low[open_].tolist(), grid.high[open_].tolist(), before[open_].tolist(),
                       grid.counts[open_].tolist())]
    return grid.cells[open_]


def _bin_ranks(edges: np.ndarray, values: np.ndarray) -> np.ndarray:
    """Each value's bin among ``edges`` by NumPy's rule (the last bin closed), -1 below the first edge
    and the number of bins above the last: a rank that never decreases as the value grows."""
    ranks = np.searchsorted(edges[1:-1], values, side="right")
    return np.where(values < edges[0], -1, np.where(values > edges[-1], len(edges) - 1, ranks))


def _grid_histogram(grid: _GridCounts, edges: np.ndarray) -> Tuple[np.ndarray, Set[int]]:
    """The counts per side in the bins of ``edges`` of the grid cells that lie within one bin, and the
    cells an edge cuts, whose values are still to be binned."""
    bins = len(edges) - 1
    found = np.zeros((2, bins), dtype=np.int64)
    lows, highs = _bin_ranks(edges, grid.low), _bin_ranks(edges, grid.high)
    whole = (lows == highs) & (lows >= 0) & (lows < bins)
    for side in (0, 1):
        found[side] += np.bincount(lows[whole], weights=grid.counts[whole, side], minlength=bins).astype(np.int64)
    return found, set(grid.cells[lows != highs].tolist())


def _bin_ranked(found: np.ndarray, edges: np.ndarray, pieces: _Pieces) -> bool:
    """Add to ``found`` the counts per bin of the cut cells' ``pieces``; False, adding nothing, where a
    piece's values do not all lie in its bin by NumPy's rule (an edge the arithmetic misplaced)."""
    if not len(pieces.count):
        return True
    ends = _bin_ranks(edges, np.concatenate([pieces.low, pieces.high]).astype(np.float64))
    size = len(pieces.count)
    if not (np.array_equal(ends[:size], pieces.bin) and np.array_equal(ends[size:], pieces.bin)):
        return False
    binned = (pieces.bin >= 0) & (pieces.bin < len(edges) - 1)
    np.add.at(found, (pieces.side[binned].astype(np.int64), pieces.bin[binned].astype(np.int64)),
              pieces.count[binned].astype(np.int64))
    return True


def _bin_values(found: np.ndarray, edges: np.ndarray, grid: _GridCounts, cells: Set[int],
                values: Tuple[np.ndarray, np.ndarray, np.ndarray]) -> None:
    """Add to ``found`` the values of ``cells`` among the distinct ``values`` (value, count of side 0,
    of side 1, in increasing order), bin by bin."""
    if not cells:
        return
    at = np.searchsorted(grid.cells, np.asarray(sorted(cells), dtype=np.int64))
    value, first, second = values
    found += _native_histogram.bin_cell_values(
        np.ascontiguousarray(edges, dtype=np.float64), np.ascontiguousarray(grid.low[at], dtype=np.float64),
        np.ascontiguousarray(grid.high[at], dtype=np.float64), np.ascontiguousarray(value, dtype=np.float64),
        np.ascontiguousarray(first, dtype=np.int64), np.ascontiguousarray(second, dtype=np.int64)).reshape(2, -1)


class _GridSteps:
    """The steps of the column set (``SparkDriftColumns``): the ranges and spreads from the grid's first
    pass, then the histograms and the searches' further cuts from one more pass over chosen cells. Its
    state is the column set's own."""

    def _ranges_on_grid(self, names: Sequence[str]) -> Dict[str, _Range]:
        """The ranges and spreads from each column's counts on the grid, the first cut of its
        Kolmogorov-Smirnov search, all in one pass."""
        tagged = self._tagged(names)
        counted = _grid_cells(tagged, [self._index[name] for name in names])
        inexact = [name for name in names if counted[self._index[name]].spread is None]
        if inexact:
            # Squared distances of values near 1e300 or 1e-300 overflow or vanish: theirs are summed scaled.
            exponents = [extremes_scale_exponent(*(end for side in counted[self._index[name]].extremes for end in side))
                         for name in inexact]
            means = overflowed_means(tagged, {
                name: (F.col(_value_name(self._index[name])), counted[self._index[name]].mean,
                       int(counted[self._index[name]].grid.counts.sum()), exponent)
                for name, exponent in zip(inexact, exponents)})
            for name in inexact:
                counted[self._index[name]].mean = means[name]
            deviations = [F.sum(scaled_deviation(F.col(_value_name(self._index[name])), means[name], exponent) ** 2)
                          for name, exponent in zip(inexact, exponents)]
            for name, exponent, square in zip(inexact, exponents, tagged.agg(*deviations).first()):
                column = counted[self._index[name]]
                column.spread = math.ldexp(math.sqrt(square / int(column.grid.counts.sum())), -exponent)
        found = {}
        for name in names:
            column = self._grids[self._index[name]] = counted[self._index[name]]
            present = tuple(int(count) for count in column.grid.counts.sum(axis=0)) if len(column.grid.cells) else (0, 0)
            lows = [low for low, _ in column.extremes if low is not None]
            highs = [high for _, high in column.extremes if high is not None]
            found[name] = _Range(
                rows=(present[0] + column.missing[0], present[1] + column.missing[1]),
                present=present,
                low=min(lows) if lows else None,
                high=max(highs) if highs else None,
                extremes=column.extremes,
                spread=column.spread,
            )
        return found


    def _count_histograms_on_grids(self, names: Sequence[str], edges: Mapping[str, Optional[np.ndarray]]
                                   ) -> Dict[str, Any]:
        """The histograms from the grid counts: one pass counts the categories and brings the values of
        the cells an edge cuts and of the cells the Kolmogorov-Smirnov search leaves open after its first
        cut, which settles the search; where those values are too many for the driver, it counts the cut
        cells bin by bin (or value by value) and the open cells' parts, which narrow the search further."""
        binned: Dict[str, Tuple[np.ndarray, Set[int]]] = {}
        elsewhere = []
        for n in (n for n in names if edges[n] is not None):
            if self._index[n] not in self._grids:
                elsewhere.append(n)
                continue
            binned[n] = _grid_histogram(self._grids[self._index[n]].grid, edges[n])
        searches = self._first_searches(names)
        chosen: Dict[int, Set[int]] = {self._index[n]: set(cut) for n, (_, cut) in binned.items()}
        for index, (_, open_cells) in searches.items():
            chosen.setdefault(index, set()).update(open_cells.tolist())
        budget = _ks._KS_FINAL_ROWS
        if sum(self._grids[index].grid.rows(cells) for index, cells in chosen.items() if cells) <= _GRID_VALUES_ROWS:
            # Every chosen cell's values as they stand: the histograms and the searches settle in this pass.
            valued, ranked, split = chosen, {}, {}
            settling = {index: search for index, (search, _) in searches.items()}
        else:
            valued, ranked, split, settling, budget = self._chosen_in_pieces(binned, edges, searches, elsewhere)
        categories = [self._index[n] for n in names if edges[n] is None and self._categories_counted(n) is None]
        found = _grid_second_pass(self._tagged(names), valued, ranked, split, categories)
        for index, search in settling.items():
            _settle(search, found["values"][index])
            self._settled[index] = search.statistic()
        for index, cells in split.items():
            budget = self._narrow_on_parts(index, cells, valued.get(index, set()), found, budget)
        result: Dict[str, Any] = {}
        for n in names:
            index = self._index[n]
            if edges[n] is None:
                counted = self._categories_counted(n)
                result[n] = _category_shares(found["categories"][index] if counted is None else counted)
            elif n in binned:
                counts, cut = binned[n]
                cut_values = found["values"].get(index, _NO_VALUES)
                pieces = found["pieces"].get(index, _NO_PIECES).of(cut - valued.get(index, set()))
                if not _bin_ranked(counts, edges[n], pieces):
                    elsewhere.append(n)
                    continue
                _bin_values(counts, edges[n], self._grids[index].grid, cut & valued.get(index, set()), cut_values)
                result[n] = self._shares(n, counts)
        if elsewhere:
            result.update(self._count_on_edges(elsewhere, edges))
        return result


    def _chosen_in_pieces(self, binned: Dict[str, Tuple[np.ndarray, Set[int]]], edges: Mapping[str, Optional[np.ndarray]],
                          searches: Mapping[int, Tuple[_Search, np.ndarray]], elsewhere: List[str]) -> Tuple[Any, ...]:
        """What the second pass counts of the chosen cells where their values are too many to bring as they
        stand: the cut cells bin by bin where the edges are the scans' own (else value by value, as far as
        the driver takes them, else the column on its own edges, added to ``elsewhere``), the open cells'
        values where few, else their parts. Returns the valued, ranked and split cells, the searches the pass
        settles and what is left of the driver's budget."""
        valued: Dict[int, Set[int]] = {}
        ranked: Dict[int, Tuple[Set[int], _EvenBins]] = {}
        budget = _ks._KS_FINAL_ROWS
        for n in list(binned):
            index = self._index[n]
            rule = self._even_bins(n, edges[n])
            if rule is not None:
                ranked[index] = (binned[n][1], rule)
                continue
            rows = self._grids[index].grid.rows(binned[n][1])
            if rows > budget:
                # Edges that cut cells of too many values (an infinite range): the column on its own edges.
                elsewhere.append(n)
                del binned[n]
                continue
            budget -= rows
            valued[index] = set(binned[n][1])
        settling, split = {}, {}
        # The open stretches are grid cells: where their values are few and fit in what is left, they are
        # counted now; else the cells are split into parts.
        direct = sum(sum(sum(stretch.inside) for stretch in search.open) for search, _ in searches.values())
        for index, (search, open_cells) in searches.items():
            rows = sum(sum(stretch.inside) for stretch in search.open)
            if direct <= _KS_DIRECT_ROWS and rows <= budget:
                budget -= rows
                settling[index] = search
                valued.setdefault(index, set()).update(open_cells.tolist())
            elif len(open_cells):
                split[index] = set(open_cells.tolist()) - valued.get(index, set())
        return valued, ranked, split, settling, budget

    def _categories_counted(self, name: str) -> Optional[Dict[Any, List[int]]]:
        """The count per side of each value of a category column known before the histograms' pass: counted
        when the datasets were built, or on the grid; None where that pass is to count them."""
        built = self._built_categories.get(name)
        return built if built is not None else self._categories_on_grid(name)

    def _categories_on_grid(self, name: str) -> Optional[Dict[Any, List[int]]]:
        """The count per side of each value of a numeric category column whose grid cells each hold one
        value (missing values under None); None where a cell holds several."""
        column = self._grids.get(self._index[name])
        if column is None or name not in self.categorical or not np.array_equal(column.grid.low, column.grid.high):
            return None
        found: Dict[Any, List[int]] = {float(value): counts for value, counts in
                                       zip(column.grid.low.tolist(), column.grid.counts.tolist())}
        if any(column.missing):
            found[None] = list(column.missing)
        return found


    def _narrow_on_parts(self, index: int, cells: Set[int], valued: Set[int], found: Mapping[str, Any],
                         budget: int) -> int:
        """Narrow a column's search over the parts of its open cells (and the values of its cells counted
        value by value); the parts it still leaves open are counted value by value when the statistic is
        asked for, as far as their values fit in ``budget``. Returns what is left of it."""
        refined = _refined(self._grids[index].grid, found["pieces"].get(index, _NO_PIECES), cells, valued,
                           found["values"].get(index, _NO_VALUES))
        search = _Search(sizes=self.ranges()[self.names[index]].present)
        still = _narrow_first(search, refined)
        rows = sum(sum(stretch.inside) for stretch in search.open)
        if not search.open:
            self._settled[index] = search.statistic()
        elif rows <= budget:
            self._pending[index] = (search, set(still.tolist()))
            budget -= rows
        else:
            self._refined[index] = refined
        return budget


    def _even_bins(self, name: str, edges: np.ndarray) -> Optional[_EvenBins]:
        """The rule that made ``edges``, where they are this column's own, of a finite span."""
        made = self._bin_rules.get(name)
        if made is None or not np.array_equal(made[1], edges):
            return None
        arguments = made[0]
        count = float(histogram_bin_count(*arguments))
        low, span = float(arguments[1]), float(arguments[2] - arguments[1])
        if not (math.isfinite(span) and span > 0 and count >= 1 and len(edges) < 1 << (_RANK_BITS - 1)):
            return None
        return _EvenBins(low=low, span=span, count=count, bins=len(edges) - 1, last=float(edges[-1]))


    def _first_searches(self, names: Sequence[str]) -> Dict[int, Tuple[_Search, np.ndarray]]:
        """The Kolmogorov-Smirnov searches of the columns not yet settled, narrowed by their first cut,
        with the cells they leave open."""
        searches = {}
        if self._statistics is not None:
            return searches
        for n in self._testable(names):
            index = self._index[n]
            if index not in self._grids or index in self._settled or index in self._pending:
                continue
            search = _Search(sizes=self.ranges()[n].present)
            searches[index] = (search, _narrow_first(search, self._grids[index].grid))
        return searches
