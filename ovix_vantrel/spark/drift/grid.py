"""The grid counts of a drift scan's columns: the passes over one grid of cells and what the driver reads
of them.

Every column is first counted on one grid of cells that follow the data: the magnitudes of an octave
[2**e, 2**(e+1)) split into 2**_GRID_BITS equal cells, a few of them for the values below
2**_LOWEST_OCTAVE, a cell apart for zero, each infinity and the missing values, and the cells of
negative values mirrored below zero's. A value's cell needs arithmetic alone and no
range, its cell never decreases as the value grows (each cell holds one unbroken stretch of values,
whose ends the counting reports), and the cells number only as many as the data occupies: that first
pass gives the ranges, the spreads and the first cut of the Kolmogorov-Smirnov search at once. A cell
whose smallest and largest value lie in one histogram bin counts wholly into it; only the cells an edge
cuts, and the cells the search leaves open, are counted apart in one more pass (the categories in a job
beside it): their values as they stand, which bins them and settles the search, where the driver takes them;
else the cut cells bin by bin and the open cells split again into 2**_SUB_BITS equal parts, and the
values of the parts the search still leaves open are counted in a last pass.

Each row's columns are exploded into rows of (column's place, value), so that one small expression
places every column, its parameters read from constant arrays at that place: an expression per column
runs several times slower.

Here are the grid's bit layouts, the SQL text of its passes and what the driver reads of their
results: the first pass (``_grid_cells``), the second one over chosen cells (``_grid_second_pass``)
and the grid refined by its pieces (``_refined``). Which cells a pass chooses is decided by the
column set's grid steps (``grid_scan``), which call this module; it may call ``buckets`` and
``expressions``.
"""

from __future__ import annotations

import concurrent.futures
import math
import sys
import threading
import time
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterable, List, Mapping, Optional, Sequence, Set, Tuple

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
from pyspark import inheritable_thread_target
from pyspark.sql import Column, DataFrame
from pyspark.sql import functions as F

from ovix_vantrel._native import histogram as _native_histogram
from ovix_vantrel.spark.datasets.utils import extremes_scale_exponent
from ovix_vantrel.spark.drift.buckets import _INF, _NO_VALUES, _SIDE, _Counted, _value_name
from ovix_vantrel.spark.drift.expressions import _grid_place_sql, _sql_double

_GRID_BITS = 8
_SUB_BITS = 4
_LOWEST_OCTAVE = -1000
# Cells as numbers: zero's, the distance of an infinity's from it, the missing values'.
_CELL_ZERO = 1 << 31
_CELL_INFINITY = 1 << 30
_CELL_MISSING = 1 << 32
# Bits of a cell, and of a cell with its part, beside the column in a hashed set of chosen cells.
_CELL_BITS = 34
_PART_BITS = _CELL_BITS + _SUB_BITS


def _exploded(tagged: DataFrame, indices: Sequence[int], as_text: bool = False) -> DataFrame:
    """One row per row of ``tagged`` and column of ``indices``: the side, the column's place among
    ``indices`` ("p") and its value ("v"), as text where ``as_text``.

    The row's values as one array, exploded with their places: Spark lays an array of doubles out flat,
    where stack builds a row of boxed fields for every value it gives."""
    values = ", ".join(f"CAST(`{_value_name(index)}` AS STRING)" if as_text else f"`{_value_name(index)}`"
                       for index in indices)
    return tagged.selectExpr(f"CAST(`{_SIDE}` AS BIGINT) AS side", f"posexplode(array({values})) AS (p, v)")


def _constants_sql(values: Iterable[Any]) -> str:
    """A constant array of numbers (SQL texts) as SQL text, read by a row's place: Spark folds it once."""
    return "array(" + ", ".join(str(value) for value in values) + ")"


def _column_number_sql(indices: Sequence[int]) -> str:
    """An exploded row's column number, from its place among ``indices`` ("p"), as SQL text."""
    return f"CAST({_constants_sql(indices)}[p] AS BIGINT)"


def _cell_column(value: Column) -> Tuple[Column, Column]:
    """A double's grid cell and its place within the cell, from 0 up to 1, both growing with the
    magnitude: the scaled logarithm of the magnitude, whole and fraction, over ``value``.

    One logarithm per value (the logarithm of a larger number is never smaller), and no branches, so
    that Spark computes each part once per row; no step can overflow or divide by zero. The steps are
    whole numbers far below 2**53, counted in doubles: exact, and free of the overflow check that ANSI
    mode puts on every integer operation, which until the JIT compiler inlines it costs more than the
    logarithm.

    Built of Column calls, a few dozen whatever the columns: as SQL text, its nesting kept Spark's parser
    busier than all the calls into the JVM, a few tenths of a second on a session's first scan."""
    magnitude = F.abs(value)
    finite = F.least(magnitude, F.lit(sys.float_info.max))
    scaled = F.ln(F.greatest(finite, F.lit(2.0 ** _LOWEST_OCTAVE))) * F.lit((1 << _GRID_BITS) / math.log(2.0))
    whole = F.floor(scaled)
    step = whole.cast("double") - F.lit(float(_LOWEST_OCTAVE << _GRID_BITS))
    step = step + (magnitude == F.lit(_INF)).cast("double") * (F.lit(float(_CELL_INFINITY)) - step)
    negative = (value < F.lit(0.0)).cast("double")
    cell = F.coalesce((F.lit(float(_CELL_ZERO)) + step - negative * (step * F.lit(2.0) + F.lit(1.0))).cast("bigint"),
                      F.lit(_CELL_MISSING))
    return cell, scaled - whole


@dataclass
class _GridCounts:
    """Per occupied cell of a grid, in the order of the cells: its number, the count of each side
    (one row per cell), its smallest and its largest value."""

    cells: np.ndarray
    counts: np.ndarray
    low: np.ndarray
    high: np.ndarray

    def rows(self, cells: Iterable[int]) -> int:
        at = np.searchsorted(self.cells, np.fromiter(cells, dtype=np.int64))
        return int(self.counts[at].sum())

    def counted(self) -> _Counted:
        """The cells as counted buckets, numbered in their order."""
        slots = range(len(self.cells))
        return _Counted(counts=dict(zip(slots, self.counts.tolist())), low=dict(zip(slots, self.low.tolist())),
                        high=dict(zip(slots, self.high.tolist())))


@dataclass
class _GridColumn:
    """What the first pass gives of one column: its cells, the count of each side's missing values, each
    side's smallest and largest value (None without any), the population standard deviation of its
    values, and the smallest and largest finite value with their standard deviation (NaN without any)
    and their count; a spread or finite extent the cells cannot give exactly enough is None."""

    grid: _GridCounts
    missing: Tuple[int, int]
    extremes: Tuple[Tuple[Optional[float], Optional[float]], Tuple[Optional[float], Optional[float]]]
    mean: float
    spread: Optional[float]
    finite: Optional[Tuple[float, float, float, int]]


# The largest magnitude, over the spread, up to which a column's spread is taken from its cells' sums of
# values and of squares; beyond, the sums lose too many digits (or overflow) and the squared distances
# from the mean are summed value by value in one more pass.
_SPREAD_FROM_CELLS = 2.0 ** 10


def _spread(counts: np.ndarray, means: np.ndarray, squares: np.ndarray, lows: np.ndarray,
            highs: np.ndarray) -> Optional[float]:
    """The population standard deviation of groups of values given by their count, mean, sum of squared
    distances from that mean and extremes; None where the sums cannot give it to the last digits."""
    total = counts.sum()
    if not total:
        return math.nan
    with np.errstate(invalid="ignore", over="ignore"):
        mean = float((counts * means).sum() / total)
        spread = math.sqrt(max(float((squares.sum() + (counts * (means - mean) ** 2).sum()) / total), 0.0))
        largest = float(np.maximum(np.abs(lows), np.abs(highs)).max())
    if spread == 0.0 and lows.min() == highs.max():
        return 0.0
    if not (math.isfinite(spread) and spread > 0.0 and largest <= spread * _SPREAD_FROM_CELLS):
        return None
    if extremes_scale_exponent(largest):
        return None  # squares near the ends of the doubles keep few digits, if any
    return spread


def _grid_cells(tagged: DataFrame, indices: Sequence[int]) -> Dict[int, _GridColumn]:
    """One pass: each column's counts on the grid, with the sums of the values of its cells and of their
    squares, over both sides."""
    if not indices:
        return {}
    rows = _exploded(tagged, indices)
    cell, _ = _cell_column(F.col("v"))
    # Cell, column and side in one number, the column's place and the side in the low bits: the partial
    # aggregation's fast hash map takes its bucket from a key's low bits, where cells in the low bits would send
    # every column's cell of one magnitude to one bucket, past the two probes it makes before the slower map.
    places = (len(indices) - 1).bit_length()
    key = F.shiftleft(cell, places + 1).bitwiseOR(F.shiftleft(F.col("p").cast("bigint"), 1)).bitwiseOR(F.col("side"))
    counted = rows.select(key.alias("t"), "v").groupBy("t").agg(
        F.count(F.lit(1)).alias("n"), F.min("v").alias("low"), F.max("v").alias("high"),
        F.sum("v").alias("s1"), F.sum(F.col("v") * F.col("v")).alias("s2"))
    table = counted.toArrow()
    key = table.column("t").to_numpy()
    index = np.asarray(indices, dtype=np.int64)[(key >> 1) & ((1 << places) - 1)]
    side, cells = key & 1, key >> (places + 1)
    n = table.column("n").to_numpy()
    low, high, s1, s2 = (pc.fill_null(table.column(name), 0.0).to_numpy() for name in ("low", "high", "s1", "s2"))
    found = {}
    for at in indices:
        mine = index == at
        gone = mine & (cells == _CELL_MISSING)
        missing = tuple(int(n[gone & (side == tag)].sum()) for tag in (0, 1))
        mine &= ~gone
        c, s, count, lows, highs = cells[mine], side[mine], n[mine], low[mine], high[mine]
        # Exact where a cell holds one value (a constant column has no spread at all).
        with np.errstate(invalid="ignore", over="ignore"):
            means = np.where(lows == highs, lows, s1[mine] / count)
            squares = np.where(lows == highs, 0.0, np.maximum(s2[mine] - s1[mine] * s1[mine] / count, 0.0))
        extremes = tuple(
            (float(lows[s == tag].min()), float(highs[s == tag].max())) if (s == tag).any() else (None, None)
            for tag in (0, 1))
        finite = np.isfinite(lows)
        # Infinities leave the mean and the spread of all values undefined, as summing them does.
        spread = _spread(count, means, squares, lows, highs) if len(count) and finite.all() else math.nan
        mean = float((count * means).sum() / count.sum()) if len(count) and finite.all() else math.nan
        finite_extent = None
        if finite.any():
            finite_spread = _spread(count[finite], means[finite], squares[finite], lows[finite], highs[finite])
            if finite_spread is not None:
                finite_extent = (float(lows[finite].min()), float(highs[finite].max()), finite_spread,
                                 int(count[finite].sum()))
        else:
            finite_extent = (math.nan, math.nan, math.nan, 0)
        distinct, inverse = np.unique(c, return_inverse=True)
        counts = np.zeros((len(distinct), 2), dtype=np.int64)
        np.add.at(counts, (inverse, s), count)
        merged_low, merged_high = np.full(len(distinct), _INF), np.full(len(distinct), -_INF)
        np.minimum.at(merged_low, inverse, lows)
        np.maximum.at(merged_high, inverse, highs)
        found[at] = _GridColumn(_GridCounts(distinct, counts, merged_low, merged_high), missing, extremes, mean,
                                spread, finite_extent)
    return found


@dataclass(frozen=True)
class _EvenBins:
    """Edges made as the scans make them, the i-th at (i / count) * span + low, up to ``last``: a
    value's bin is guessed by arithmetic and set right by the two edges around the guess, computed
    as NumPy computes them."""

    low: float
    span: float
    count: float
    bins: int
    last: float


# Bits of a value's bin, beside its cell and part, in what the second pass groups the values of chosen
# cells by.
_RANK_BITS = 21


@dataclass
class _Pieces:
    """Counted pieces of chosen cells, one row per piece and side: a piece is the values of one part of a
    cell (0 where the cell was not split) in one bin (-1 where no bin was asked)."""

    side: np.ndarray
    cell: np.ndarray
    part: np.ndarray
    bin: np.ndarray
    count: np.ndarray
    low: np.ndarray
    high: np.ndarray

    def of(self, cells: Set[int]) -> "_Pieces":
        mine = np.isin(self.cell, np.fromiter(cells, dtype=np.int64, count=len(cells)))
        return _Pieces(*(getattr(self, name)[mine] for name in _PIECE_FIELDS))


_PIECE_FIELDS = ("side", "cell", "part", "bin", "count", "low", "high")
_NO_PIECES = _Pieces(*(np.zeros(0, np.int64) for _ in range(5)), np.zeros(0), np.zeros(0))


def _chosen(column_cells: Iterable[Tuple[int, Iterable[int]]], key: str, bits: int) -> str:
    """Whether a row's (column, ``key``) is among the chosen ones, as one hashed set of numbers in SQL
    text: its numbers written as 64-bit literals, which Spark need not cast one by one."""
    numbered = ",".join(f"{(index << bits) + at}L" for index, wanted in column_cells for at in sorted(wanted))
    return f"((shiftleft(c, {bits}) | {key}) IN ({numbered}))" if numbered else "false"


def _chosen_cells_counted(tagged: DataFrame, numbers: Sequence[int], valued: Mapping[int, Set[int]],
                          ranked: Mapping[int, Tuple[Set[int], Optional[_EvenBins]]], split: Mapping[int, Set[int]],
                          valued_parts: Mapping[int, Set[int]]) -> DataFrame:
    """The counts of _grid_second_pass's numeric columns, before they are collected: per column and side
    ("t"), a piece ("b", null for a distinct value) or a distinct value ("value"), with its count and its
    smallest and largest value. Only the columns with even edges carry their bin rule."""
    fields = ["side", "v", f"{_column_number_sql(numbers)} AS c"]
    if ranked:
        none = ["CAST(NULL AS DOUBLE)"] * 6
        rules = [ranked[index][1] if index in ranked else None for index in numbers]
        parameters = [[_sql_double(x) for x in (rule.low, rule.count / rule.span, rule.count, rule.span, rule.last,
                                                float(rule.bins))] if rule else none for rule in rules]
        fields += [f"{_constants_sql(column)}[p] AS {name}" for name, column in
                   zip(("blow", "bscale", "bcount", "bspan", "blast", "bins"), zip(*parameters))]
    rows = _exploded(tagged, numbers).selectExpr(*fields)
    # The cell as Columns, whose nesting the SQL parser is slow over; the sets of chosen cells as SQL text,
    # thousands of numbers that as Columns would cost a call into the JVM each.
    cell, place = _cell_column(F.col("v"))
    parts = 1 << _SUB_BITS
    part = F.least(F.floor(place * F.lit(float(parts))), F.lit(parts - 1))
    # Parts follow the magnitudes: mirrored where the values are negative, so that they follow the values.
    rows = rows.select("*", cell.alias("cell"),
                       F.when(F.col("v") < F.lit(0), F.lit(parts - 1) - part).otherwise(part).alias("part"))
    in_valued = f"({_chosen(valued.items(), 'cell', _CELL_BITS)} OR " + _chosen(
        valued_parts.items(), f"shiftleft(cell, {_SUB_BITS}) + part", _PART_BITS) + ")"
    in_pieces = _chosen([*((index, cut) for index, (cut, _) in ranked.items()), *split.items()], "cell", _CELL_BITS)
    rows = rows.selectExpr("*", f"{in_valued} AS chosen_value", f"{in_pieces} AS chosen_piece",
                           f"{_chosen(split.items(), 'cell', _CELL_BITS)} AS chosen_split")
    kept = rows.where("v IS NOT NULL AND (chosen_value OR chosen_piece)")
    piece_bin = "0"
    if ranked:
        guess = f"CAST({_grid_place_sql('v', 'blow', 'bscale', '(bins - 1.0D)')} AS DOUBLE)"

        def edge(at: str) -> str:
            return f"({at} / bcount * bspan + blow)"

        bin_of = (f"CASE WHEN v < blow THEN -1.0D WHEN v > blast THEN bins WHEN v = blast THEN bins - 1.0D "
                  f"ELSE {guess} - (CASE WHEN v < {edge(guess)} THEN 1.0D ELSE 0.0D END) "
                  f"+ (CASE WHEN v >= {edge(f'({guess} + 1.0D)')} THEN 1.0D ELSE 0.0D END) END")
        piece_bin = f"CASE WHEN bins IS NULL THEN 0 ELSE CAST({bin_of} + 1.0D AS BIGINT) END"
    piece = (f"shiftleft(cell, {_SUB_BITS + _RANK_BITS}) + shiftleft(CASE WHEN chosen_split THEN part ELSE 0 END, "
             f"{_RANK_BITS}) + {piece_bin}")
    return kept.selectExpr("c * 4 + side * 2 AS t", f"CASE WHEN NOT chosen_value THEN {piece} END AS b",
                           "CASE WHEN chosen_value THEN v END AS value", "v").groupBy("t", "b", "value").agg(
        F.count(F.lit(1)).alias("n"), F.min("v").alias("low"), F.max("v").alias("high"))


# Bytes of the mask up to which the chosen cells of _chosen_values are read from it rather than looked up
# in a hashed set, which boxes each row's key and costs more than the rest of the pass.
_CELL_MASK_BYTES = 1 << 20


def _folded_cells(cells: np.ndarray) -> np.ndarray:
    """Grid cells numbered outward from zero's, each negative cell beside its positive mirror: zero's cell 0,
    the first negative cell 1, the next positive cell 2, and so on."""
    return np.where(cells >= _CELL_ZERO, 2 * (cells - _CELL_ZERO), 2 * (_CELL_ZERO - 1 - cells) + 1)


def _cell_mask(numbers: Sequence[int], valued: Mapping[int, Set[int]]
               ) -> Optional[Tuple[bytes, Dict[int, Tuple[float, float, float]]]]:
    """A byte per folded cell over each column's stretch from its lowest chosen one to its highest, 1 where
    chosen, a 0 before and after each stretch; with, per column, its lowest folded cell, the length of its
    stretch and the 1-based place of its first byte. None past _CELL_MASK_BYTES."""
    stretches, places, size = [], {}, 0
    for index in numbers:
        folded = _folded_cells(np.fromiter(valued[index], dtype=np.int64, count=len(valued[index])))
        low = int(folded.min()) if len(folded) else 0
        length = int(folded.max()) - low + 1 if len(folded) else 0
        if size + length + 2 > _CELL_MASK_BYTES:
            return None
        stretch = np.zeros(length + 2, dtype=np.uint8)
        stretch[folded - low + 1] = 1
        stretches.append(stretch)
        places[index] = (float(low), float(length), float(size + 2))
        size += length + 2
    return np.concatenate(stretches).tobytes(), places


def _chosen_values(tagged: DataFrame, numbers: Sequence[int], valued: Mapping[int, Set[int]]) -> DataFrame:
    """The values of _grid_second_pass's ``valued`` cells, one row each, ungrouped: per column and side
    ("t", as the grouped counts number them) the value itself."""
    cell, _ = _cell_column(F.col("v"))
    rows = _exploded(tagged, numbers).selectExpr("side", "p", "v", f"{_column_number_sql(numbers)} AS c")
    masked = _cell_mask(numbers, valued)
    if masked is None:
        rows = rows.select("*", cell.alias("cell"))
        chosen = F.expr(_chosen(valued.items(), "cell", _CELL_BITS))
    else:
        mask, places = masked
        low, length, place = (F.expr(_constants_sql(_sql_double(places[index][at]) for index in numbers))[F.col("p")]
                              for at in range(3))
        # The row's byte, its folded cell clipped to the zeros around its column's stretch: one reading of
        # the cell, and no place outside the column's own bytes.
        folded = F.abs((cell.cast("double") - F.lit(float(_CELL_ZERO))) * F.lit(2.0) + F.lit(0.5)) - F.lit(0.5)
        at = (F.least(F.greatest(folded - low, F.lit(-1.0)), length) + place).cast("int")
        chosen = F.substr(F.lit(mask), at, F.lit(1)) == F.lit(b"\x01")
    return rows.where(F.col("v").isNotNull() & chosen).selectExpr(
        "CAST(shiftleft(c, 2) | shiftleft(side, 1) AS INT) AS t", "v AS value")


def _categories_counted(tagged: DataFrame, categories: Sequence[int]) -> DataFrame:
    """The count ("n") of each category ("k", as text) per column and side ("t": column * 2 + side)."""
    rows = _exploded(tagged, categories, as_text=True).selectExpr(
        f"shiftleft({_column_number_sql(categories)}, 1) | side AS t", "v AS k")
    return rows.groupBy("t", "k").agg(F.count(F.lit(1)).alias("n"))


def _category_counts(categories: Sequence[int], table: Optional[pa.Table]) -> Dict[int, Dict[Any, List[int]]]:
    found: Dict[int, Dict[Any, List[int]]] = {at: {} for at in categories}
    if table is not None:
        for key, category, count in zip(table.column("t").to_pylist(), table.column("k").to_pylist(),
                                        table.column("n").to_pylist()):
            found[key >> 1].setdefault(category, [0, 0])[key & 1] = count
    return found


# How long the small job waits at most for the large one to start beside it.
_BESIDE_WAIT = 2.0


def _collected_beside(main: Optional[DataFrame], beside: Optional[DataFrame],
                      read: Callable[[pa.Table], Any]) -> Tuple[Any, Optional[pa.Table]]:
    """Both frames collected (None for None), ``main``'s table given to ``read``, the small ``beside`` in a
    job of its own that starts once ``main``'s holds the cores.

    A pass over both sides' files runs a task per row group, one more than the cores often enough, and
    the last one alone: the small job's tasks then run on the cores it leaves idle. Started first, or in
    a union with ``main`` (whose result stage waits for the small job's shuffle), they delay it instead.
    ``main``'s table is read while the small job finishes, as it often does after ``main``'s."""
    if main is None or beside is None:
        return (None if main is None else read(main.toArrow())), (None if beside is None else beside.toArrow())
    session = main.sparkSession
    tracker = session.sparkContext.statusTracker()
    before = set(tracker.getActiveJobsIds())
    # A large job over small data can end before the poll sees it start.
    main_done = threading.Event()

    def collect() -> pa.Table:
        deadline = time.monotonic() + _BESIDE_WAIT
        while (not main_done.is_set() and not set(tracker.getActiveJobsIds()) - before
               and time.monotonic() < deadline):
            time.sleep(0.01)
        return beside.toArrow()

    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        later = pool.submit(inheritable_thread_target(session)(collect))
        try:
            first = main.toArrow()
        finally:
            main_done.set()
        return read(first), later.result()


def _values_by_column(key: np.ndarray, value: np.ndarray, wanted: Sequence[int]
                      ) -> Dict[int, Tuple[np.ndarray, np.ndarray, np.ndarray]]:
    """Per column of ``wanted``, the distinct values and the count of each side, from values as they stand
    keyed as _grid_second_pass keys them (column * 4 + side * 2)."""
    if not len(wanted):
        return {}
    # Column and side as one group, 2 * column + side; millions of values are split, sorted and merged by
    # the native core on a few threads.
    groups = (key >> 1).astype(np.int32, copy=False)
    columns = max(max(wanted), int(groups.max(initial=-1)) >> 1) + 1
    starts, values, first, second = _native_histogram.value_counts_by_column(
        groups, np.ascontiguousarray(value, dtype=np.float64), columns)
    return {at: (values[starts[at]:starts[at + 1]], first[starts[at]:starts[at + 1]], second[starts[at]:starts[at + 1]])
            for at in wanted}


def _grid_second_pass(tagged: DataFrame, valued: Mapping[int, Set[int]],
                      ranked: Mapping[int, Tuple[Set[int], Optional[_EvenBins]]], split: Mapping[int, Set[int]],
                      categories: Sequence[int], valued_parts: Optional[Mapping[int, Set[int]]] = None
                      ) -> Dict[str, Any]:
    """One pass over chosen grid cells: the distinct values, with the count of each side, of the cells
    in ``valued`` (and of the parts, cell << _SUB_BITS | part, in ``valued_parts``); the pieces of the
    cells in ``ranked`` (the even edges given, or None) and in ``split``: their count per side and their
    smallest and largest value; and the count per side of every category of the columns in ``categories``
    (missing values under None).

    Returns {"values": index -> (values, counts of side 0, of side 1), "pieces": index -> _Pieces,
    "categories": index -> {category: [count, count]}}."""
    valued_parts = valued_parts or {}
    numbers = list(dict.fromkeys([*valued, *ranked, *split, *valued_parts]))
    parts = 1 << _SUB_BITS
    # Where only values are asked, they come as they stand.
    ungrouped = not (ranked or split or valued_parts)
    if ungrouped:
        numbers = [index for index in numbers if valued[index]]
    counted = None
    if numbers:
        counted = (_chosen_values(tagged, numbers, valued) if ungrouped else
                   _chosen_cells_counted(tagged, numbers, valued, ranked, split, valued_parts))

    def read(table: pa.Table) -> Dict[str, Any]:
        """The values and pieces of the collected counts."""
        if ungrouped:
            return {"values": _values_by_column(table.column("t").to_numpy(), table.column("value").to_numpy(),
                                                list(valued)), "pieces": {}}
        found: Dict[str, Any] = {"values": {}, "pieces": {}}
        key = table.column("t").to_numpy().astype(np.int64)
        index, side = key >> 2, (key >> 1) & 1
        n = table.column("n").to_numpy()
        has_piece = table.column("b").is_valid().to_numpy(zero_copy_only=False)
        value = table.column("value").to_numpy(zero_copy_only=False)
        for at in dict.fromkeys([*valued, *valued_parts]):
            mine = (index == at) & ~has_piece
            distinct, inverse = np.unique(value[mine], return_inverse=True)
            per_side = [np.bincount(inverse, weights=np.where(side[mine] == tag, n[mine], 0), minlength=len(distinct))
                        for tag in (0, 1)]
            found["values"][at] = (distinct, per_side[0].astype(np.int64), per_side[1].astype(np.int64))
        if has_piece.any():
            pieces = pc.fill_null(table.column("b"), 0).to_numpy()
            lows, highs = (pc.fill_null(table.column(name), 0.0).to_numpy() for name in ("low", "high"))
            for at in dict.fromkeys([*ranked, *split]):
                mine = (index == at) & has_piece
                mine_pieces = pieces[mine]
                found["pieces"][at] = _Pieces(
                    side[mine], mine_pieces >> (_SUB_BITS + _RANK_BITS), (mine_pieces >> _RANK_BITS) & (parts - 1),
                    (mine_pieces & ((1 << _RANK_BITS) - 1)) - 1, n[mine], lows[mine], highs[mine])
        return found

    # The categories apart, in a grouping and a job of their own over their own columns: a text key beside
    # the numbers' keys makes every row's grouping slower, and a text column beside every value brought
    # costs its bytes.
    found, labels = _collected_beside(counted, _categories_counted(tagged, categories) if categories else None, read)
    if found is None:
        # No chosen cell holds a value: nothing to count.
        found = {"values": {at: _NO_VALUES for at in valued}, "pieces": {}}
    found["categories"] = _category_counts(categories, labels)
    return found


def _refined(grid: _GridCounts, pieces: _Pieces, split: Set[int], valued: Set[int],
             values: Tuple[np.ndarray, np.ndarray, np.ndarray]) -> _GridCounts:
    """The grid with its ``split`` cells replaced by their pieces and its ``valued`` cells by their values,
    in the order of the values: each entry named by its cell and part (cell << _SUB_BITS | part)."""
    whole = ~np.isin(grid.cells, np.fromiter(split | valued, dtype=np.int64, count=len(split | valued)))
    mine = pieces.of(split)
    # The pieces of a part over both sides; a part's pieces (one per bin) follow each other.
    named = (mine.cell << (_SUB_BITS + _RANK_BITS)) + (mine.part << _RANK_BITS) + (mine.bin + 1)
    distinct, inverse = np.unique(named, return_inverse=True)
    counts = np.zeros((len(distinct), 2), dtype=np.int64)
    np.add.at(counts, (inverse, mine.side), mine.count)
    lows, highs = np.full(len(distinct), _INF), np.full(len(distinct), -_INF)
    np.minimum.at(lows, inverse, mine.low)
    np.maximum.at(highs, inverse, mine.high)
    point = values[0]
    points = np.stack([values[1], values[2]], axis=1) if len(point) else np.zeros((0, 2), np.int64)
    names = np.concatenate([grid.cells[whole] << _SUB_BITS, distinct >> _RANK_BITS,
                            np.full(len(point), -1, np.int64)])
    low = np.concatenate([grid.low[whole], lows, point])
    order = np.argsort(low, kind="stable")
    return _GridCounts(names[order], np.concatenate([grid.counts[whole], counts, points])[order].astype(np.int64),
                       low[order], np.concatenate([grid.high[whole], highs, point])[order])
