"""The exact two-sample Kolmogorov-Smirnov statistic, searched for from the driver: bucket counts
narrow down, level by level, the few stretches of values where the largest distance between the two
distribution functions can lie, and only the distinct values of those stretches are counted one by
one; infinities are point masses at the ends, counted apart, and the search narrows over the finite
values between.

It may call ``buckets`` and ``workers`` (every level is one count there); the column set and the
grid steps use its searches.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np
from pyspark.sql import Column, DataFrame
from pyspark.sql import functions as F

from ovix_vantrel._native import histogram as _native_histogram
from ovix_vantrel.spark.drift.buckets import _INF, _SIDE, _Buckets, _Counted, _Grid, _padded, _request, _value_name
from ovix_vantrel.spark.drift.workers import _count


# Buckets per column in the first and in each further narrowing level of the Kolmogorov-Smirnov
# search, and the number of rows, over all columns, from which on the remaining stretches are
# narrowed again rather than counted value by value: a narrowing level costs a pass over all rows,
# the distinct values pass through the driver's memory.
_KS_FIRST_BUCKETS = 8192
_KS_BUCKETS = 2048
_KS_FINAL_ROWS = 2_500_000
_KS_MAX_LEVELS = 8


@dataclass
class _Stretch:
    """Values from ``low`` to ``high`` (both present), after ``before`` values of each side."""

    low: float
    high: float
    before: Tuple[int, int]
    inside: Tuple[int, int]


@dataclass
class _Search:
    """The narrowing search of one column: its sizes, the largest distance found so far (scaled
    to the integer |c0 * n1 - c1 * n0| with the counts where it occurs) and the open stretches."""

    sizes: Tuple[int, int]
    best: int = 0
    at: Tuple[int, int] = (0, 0)
    open: List[_Stretch] = field(default_factory=list)

    def distance(self, c0: int, c1: int) -> int:
        return abs(c0 * self.sizes[1] - c1 * self.sizes[0])

    def reach(self, c0: int, c1: int) -> None:
        found = self.distance(c0, c1)
        if found > self.best:
            self.best, self.at = found, (c0, c1)

    def may_exceed(self, stretch: _Stretch) -> bool:
        """Whether some value strictly inside the stretch can lie farther than the best found:
        within it each side's count runs from its count before to that plus its count inside."""
        if stretch.low == stretch.high:
            return False
        (b0, b1), (i0, i1) = stretch.before, stretch.inside
        return max(self.distance(b0 + i0, b1), self.distance(b0, b1 + i1)) > self.best

    def statistic(self) -> float:
        n0, n1 = self.sizes
        c0, c1 = self.at
        return abs(c0 / n0 - c1 / n1)


def _stretch_lookup(stretches: Sequence[_Stretch], parts: int) -> Tuple[_Buckets, List[Tuple[int, float]]]:
    """Buckets splitting each stretch into about ``parts`` equal pieces, the largest value on its
    own; returns the lookup and, per counted bucket, the stretch it lies in and where it starts."""
    points: List[float] = []
    for stretch in stretches:
        inner = np.linspace(stretch.low, stretch.high, parts + 1)[:-1] if parts > 1 else [stretch.low]
        points.extend(float(point) for point in inner)
        points.extend([stretch.high, float(np.nextafter(stretch.high, _INF))])
    splits = _padded(np.unique(np.asarray(points, dtype=np.float64)))
    starts = np.asarray([s.low for s in stretches])
    slots, owners = [], []
    for start in splits[:-1]:
        owner = int(np.searchsorted(starts, start, side="right")) - 1
        if owner >= 0 and start <= stretches[owner].high:
            slots.append(len(owners))
            owners.append((owner, start))
        else:
            slots.append(-1)
    return _Buckets(tuple(splits), tuple(slots)), owners


def _narrow(search: _Search, counted: _Counted, owners: Sequence[Tuple[int, float]]) -> None:
    """Replace the open stretches by their pieces that may still hold a larger distance."""
    parents = search.open
    pieces: List[_Stretch] = []
    running = {index: parent.before for index, parent in enumerate(parents)}
    for slot, (owner, _start) in enumerate(owners):
        inside = counted.counts.get(slot)
        if inside is None:
            continue
        before = running[owner]
        after = (before[0] + inside[0], before[1] + inside[1])
        running[owner] = after
        search.reach(*after)
        pieces.append(_Stretch(counted.low[slot], counted.high[slot], before, (inside[0], inside[1])))
    search.open = [piece for piece in pieces if search.may_exceed(piece)]


def _settle(search: _Search, values: Tuple[np.ndarray, np.ndarray, np.ndarray]) -> None:
    """Walk the open stretches value by value: ``values`` holds the distinct values, the count of
    side 0 and of side 1 of each."""
    value, first, second = values
    if len(value) > 1 and not (value[1:] >= value[:-1]).all():
        order = np.argsort(value, kind="stable")
        value, first, second = value[order], first[order], second[order]
    if search.open and len(value):
        stretches = search.open
        best, c0, c1, found = _native_histogram.settle(
            np.ascontiguousarray(value, dtype=np.float64), np.ascontiguousarray(first, dtype=np.int64),
            np.ascontiguousarray(second, dtype=np.int64), np.array([s.low for s in stretches], dtype=np.float64),
            np.array([s.high for s in stretches], dtype=np.float64),
            np.array([s.before[0] for s in stretches], dtype=np.int64),
            np.array([s.before[1] for s in stretches], dtype=np.int64), *search.sizes, search.best)
        if found:
            search.best, search.at = best, (c0, c1)
    search.open = []


def _finite(value: Column) -> Column:
    """Whether a double is a number other than an infinity (missing and NaN are not)."""
    return value.isNotNull() & ~F.isnan(value) & (F.abs(value) != F.lit(_INF))


def _infinite_ends(tagged: DataFrame, indices: Sequence[int]
                   ) -> Dict[int, Tuple[Optional[float], Optional[float], Tuple[int, int], Tuple[int, int]]]:
    """One pass, for columns holding infinities: per column, the smallest and largest finite value (None
    without any) and the count of each side at -inf and at +inf."""
    if not indices:
        return {}
    aggregates = []
    for index in indices:
        v = F.col(_value_name(index))
        finite = _finite(v)
        aggregates += [F.min(F.when(finite, v)), F.max(F.when(finite, v)),
                       F.count(F.when(v == F.lit(-_INF), 1)), F.count(F.when(v == F.lit(_INF), 1))]
    sides = {row[0]: list(row[1:]) for row in tagged.groupBy(_SIDE).agg(*aggregates).collect()}
    empty = [None, None, 0, 0] * len(indices)
    first, second = sides.get(0, empty), sides.get(1, empty)
    found = {}
    for position, index in enumerate(indices):
        (low0, high0, below0, above0), (low1, high1, below1, above1) = (
            side[4 * position: 4 * position + 4] for side in (first, second))
        lows = [float(x) for x in (low0, low1) if x is not None]
        highs = [float(x) for x in (high0, high1) if x is not None]
        found[index] = (min(lows) if lows else None, max(highs) if highs else None,
                        (int(below0), int(below1)), (int(above0), int(above1)))
    return found


def ks_first_level(low: float, high: float) -> _Grid:
    """The first cut of a column's search, the finest: equal widths over its whole range."""
    return _Grid(low, high, _KS_FIRST_BUCKETS)


def ks_statistics(
    tagged: DataFrame,
    columns: Mapping[int, Tuple[Tuple[int, int], float, float]],
    first: Optional[Mapping[int, _Counted]] = None,
) -> Dict[int, float]:
    """The exact two-sample Kolmogorov-Smirnov statistic of the present values of each column of
    ``tagged`` (side 0 against side 1), for columns given as index -> ((present values of side 0, of
    side 1), smallest value, largest value) with both counts positive. ``first`` may hold a column's
    counts on its first cut (ks_first_level), counted along with another job."""
    first = dict(first or {})
    searches: Dict[int, _Search] = {}
    statistics: Dict[int, float] = {}
    ends = _infinite_ends(tagged, [index for index, (_, low, high) in columns.items()
                                   if low != high and (math.isinf(low) or math.isinf(high))])
    for index, (sizes, low, high) in columns.items():
        search = _Search(sizes=sizes)
        if low == high:
            statistics[index] = 0.0
            continue
        before, inside = (0, 0), sizes
        if index in ends:
            # Infinities are point masses at the ends, which no equal cuts can reach: the distribution
            # functions step at -inf by the counts below, and just below +inf they stand at the sizes less
            # the counts above; the search narrows over the finite values between.
            low, high, below, above = ends[index]
            before = below
            inside = (sizes[0] - below[0] - above[0], sizes[1] - below[1] - above[1])
            search.reach(*below)
            search.reach(before[0] + inside[0], before[1] + inside[1])
            # A cut over the infinite range divides nothing.
            first.pop(index, None)
        if low is not None and low < high:
            search.open = [_Stretch(low, high, before, inside)]
        searches[index] = search
    for level in range(_KS_MAX_LEVELS):
        active = {index: search for index, search in searches.items() if search.open}
        if not active:
            break
        remaining = sum(sum(s.inside) for search in active.values() for s in search.open)
        if remaining <= _KS_FINAL_ROWS and not (level == 0 and first):
            break
        lookups, owners, counted = {}, {}, {}
        for index, search in active.items():
            # Equal cells over a column with infinities would take them into its end cells: its first cut
            # counts the finite stretch alone, as later cuts do.
            if level == 0 and index not in ends:
                stretch = search.open[0]
                cut = first.get(index)
                owners[index] = [(0, stretch.low)] * (_KS_FIRST_BUCKETS if cut is None else max(cut.counts, default=-1) + 1)
                if index in first:
                    counted[index] = first[index]
                else:
                    lookups[index] = _request(index, ks_first_level(stretch.low, stretch.high))
                continue
            parts = _KS_FIRST_BUCKETS if level == 0 else max(2, _KS_BUCKETS // len(search.open))
            lookup, owners[index] = _stretch_lookup(search.open, parts)
            lookups[index] = _request(index, lookup)
        counted.update(_count(tagged, lookups))
        for index, search in active.items():
            _narrow(search, counted[index], owners[index])
    active = {index: search for index, search in searches.items() if search.open}
    if active:
        requests = {index: _request(index, _stretch_lookup(search.open, 1)[0], "values")
                    for index, search in active.items()}
        for index, values in _count(tagged, requests).items():
            _settle(active[index], values)
    for index, search in searches.items():
        statistics[index] = search.statistic()
    return statistics


# ------------------------------------------------------------------------------ the column set
