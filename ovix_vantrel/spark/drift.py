"""The drift scans' measures over Spark datasets, a measure family at a time over every column.

A scan asks for the histograms and the Kolmogorov-Smirnov test of each column in turn; here the
first such request of a family computes it for all scanned columns together, in a few Spark jobs
whose number does not depend on the number of columns or bins. Only aggregates reach the driver,
and every number is the one the pandas path computes on the same data:

- ranges and spreads are plain Spark aggregates;
- every other count is made by the partitions themselves, over their rows in Arrow's columnar
  form with NumPy (a function shipped by value: the executors need NumPy and PyArrow, not this
  package), and each partition reports only its counts, which Spark adds up; where the executors'
  Python lacks NumPy or PyArrow (a plain local session runs `python3` from the path), Spark's own
  expressions make the same counts over one grid of cells that follow the values' magnitudes (the
  ranges and spreads too), in two or three passes in all, more slowly, and the log says so once per
  application;
- histograms count values against the exact bin edges with NumPy's rule (the last bin closed);
- the Kolmogorov-Smirnov statistic is exact: bucket counts narrow down, level by level, the few
  stretches of values where the largest distance between the two distribution functions can lie,
  and only the distinct values of those stretches are counted one by one; its first level is
  counted in the same pass as the histograms; infinities are point masses at the ends, counted
  apart, and the search narrows over the finite values between;
- its p-value comes from the statistic and the two sizes by the pandas path's own method.

A Spark failure inside one column's computation makes that column's measure not computable; it
does not end the scan.
"""

from __future__ import annotations

import concurrent.futures
import contextlib
import functools
import logging
import math
import re
import sys
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterable, Iterator, List, Mapping, Optional, Sequence, Set, Tuple

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
from py4j.protocol import Py4JJavaError
from pyspark import inheritable_thread_target
from pyspark.errors import PySparkException
from pyspark.sql import Column, DataFrame
from pyspark.sql import functions as F

from ovix_vantrel._native import histogram as _native_histogram
from ovix_vantrel.core import _histogram_bins as _bins
from ovix_vantrel.core.calculation_handlers import proxy_calculation_for_type, register_histogram_handler
from ovix_vantrel.core.datasets.clauses import Dialect, quote_name
from ovix_vantrel.core.datasets.utils import histogram_bin_breakpoints, histogram_bin_count
from ovix_vantrel.core.measures._ks import ks_2samp_pvalue_from_statistic
from ovix_vantrel.spark.datasets.base_spark_dataset import present_sql
from ovix_vantrel.spark.datasets.utils import (
    column_type_name,
    signless_zero,
    signless_zero_sql,
    spark_numeric_types,
)

__all__ = [
    "SPARK_ERRORS",
    "SparkDriftColumns",
    "SparkDriftSample",
    "bucket_counts",
    "drift_samples",
    "histogram_buckets",
    "ks_statistics",
]

log = logging.getLogger(__name__)

SPARK_ERRORS = (PySparkException, Py4JJavaError)

_SIDE = "__side"
_INF = math.inf
# Buckets per column in the first and in each further narrowing level of the Kolmogorov-Smirnov
# search, and the number of rows, over all columns, from which on the remaining stretches are
# narrowed again rather than counted value by value: a narrowing level costs a pass over all rows,
# the distinct values pass through the driver's memory.
_KS_FIRST_BUCKETS = 8192
_KS_BUCKETS = 2048
_KS_FINAL_ROWS = 2_500_000
_KS_MAX_LEVELS = 8


def _value_name(index: int) -> str:
    return f"__v{index}"


def _is_number_kind(frame: DataFrame, name: str) -> bool:
    type_name = column_type_name(frame, name)
    return type_name in spark_numeric_types or type_name == "boolean"


def _numeric_sql(frame: DataFrame, name: str) -> str:
    """The column as doubles, NaN as missing and -0.0 as 0.0, as SQL text."""
    return signless_zero_sql(f"CAST({present_sql(frame, name)} AS DOUBLE)")


def _text_sql(frame: DataFrame, name: str) -> str:
    """The column as text, as SQL text."""
    if _is_number_kind(frame, name):
        # Numbers of either side compare as numbers, whatever their storage type.
        return f"CAST({_numeric_sql(frame, name)} AS STRING)"
    return f"CAST({present_sql(frame, name)} AS STRING)"


# ------------------------------------------------------------------------------------ buckets


@dataclass(frozen=True)
class _Buckets:
    """A bucket lookup over one column: the interval [splits[j], splits[j+1]) of each value (the
    last one closed) stands for the counted bucket ``slots[j]`` (-1: not counted), and values
    above ``top`` are not counted."""

    splits: Tuple[float, ...]
    slots: Tuple[int, ...]
    top: float = _INF


@dataclass(frozen=True)
class _Grid:
    """``parts`` buckets of equal width from ``low`` to ``high`` (every value lies within), found by
    arithmetic alone: a value's bucket never decreases as the value grows, so each bucket holds
    one unbroken stretch of values, whose ends the counting reports."""

    low: float
    high: float
    parts: int


def histogram_buckets(edges: Sequence[float]) -> _Buckets:
    """The lookup that counts values into the bins of ``edges`` (non-decreasing) by NumPy's rule:
    a value's bin is the number of inner edges at or below it, for values from the first edge to
    the last; repeated edges leave empty bins."""
    edges = np.asarray(edges, dtype=np.float64) + 0.0
    inner = edges[1:-1]
    splits = _padded(np.unique(edges))
    slots = [
        int(np.searchsorted(inner, start, side="right")) if edges[0] <= start <= edges[-1] else -1
        for start in splits[:-1]
    ]
    return _Buckets(tuple(splits), tuple(slots), float(edges[-1]))


def _padded(points: np.ndarray) -> List[float]:
    """Strictly increasing split points that cover every number, at least three of them."""
    splits = [float(point) for point in points]
    if splits[0] > -_INF:
        splits.insert(0, -_INF)
    if splits[-1] < _INF:
        splits.append(_INF)
    if len(splits) < 3:
        splits.insert(1, 0.0)
    return splits


# Columns of what each partition reports: per request ``c`` and side ``s``, a bucket ``b``, a
# category ``k`` or a distinct value ``v``, with its count ``n`` and, for a bucket, its smallest
# and largest value.
_NO_VALUES = (np.zeros(0), np.zeros(0, np.int64), np.zeros(0, np.int64))
_REPORT = "c int, s int, b long, k string, v double, n long, low double, high double"
# Bits of a bucket's number in the 64-bit key that Spark's expressions group a bucket by.
_BUCKET_BITS = 40


def _partition_counter(requests: Sequence[Tuple[Any, ...]]) -> Any:
    """The function each partition of a tagged frame runs over its Arrow batches: the counts its
    rows give for each request, a few rows per request whatever the number of rows.

    Requests are plain tuples, (kind, column, parameters...):
    ("buckets", column, splits, slots, top): the interval [splits[j], splits[j+1]) of each value
    (the last one closed) stands for bucket slots[j] (-1: not counted), values above top are not
    counted; ("grid", column, low, high, parts): equal-width buckets by arithmetic;
    ("values", column, splits, slots, top): the distinct values of the counted buckets;
    ("categories", column): the count of each value, missing values included.

    It is built here and shipped by value: the executors need NumPy and PyArrow, not this package.
    Its answers do not depend on how Spark splits the rows, nor on its ANSI mode (no Spark
    expression is evaluated).
    """

    def locate(splits: Any, data: Any) -> Any:
        # The interval of each value among the splits: a binary search per value costs as much
        # as all the rest, so the interval is first guessed as if the inner splits were evenly
        # spaced (as histogram edges are), and only values whose guess is wrong are searched.
        import numpy as np

        last = len(splits) - 2
        low, high = splits[1], splits[-2]
        if last > 1 and high > low:
            with np.errstate(invalid="ignore", over="ignore"):
                guess = np.floor((data - low) * ((last - 1) / (high - low))) + 1
            guess = np.clip(np.nan_to_num(guess, nan=0.0), 0, last).astype(np.int64)
            right = (splits[guess] <= data) & ((guess == last) | (data < splits[np.minimum(guess + 1, last + 1)]))
        else:
            guess, right = np.zeros(len(data), np.int64), np.zeros(len(data), bool)
        wrong = ~right
        if wrong.any():
            guess[wrong] = np.minimum(np.searchsorted(splits, data[wrong], side="right") - 1, last)
        return guess

    def count(batches: Any) -> Any:
        import numpy as np
        import pyarrow as pa
        import pyarrow.compute as pc

        buckets: dict = {}
        values: dict = {}
        categories: dict = {}
        for batch in batches:
            side = batch.column(0).to_numpy(zero_copy_only=False).astype(np.int64)
            for position, request in enumerate(requests):
                kind, column = request[0], batch.column(request[1])
                if kind == "categories":
                    for tag in (0, 1):
                        found = pc.value_counts(column.filter(pc.equal(batch.column(0), tag)))
                        if len(found):
                            categories.setdefault((position, tag), []).append(found)
                    continue
                # Missing values arrive as null (NaN was read as missing): NaN here, never counted.
                # Adding zero turns -0.0 into 0.0, which NumPy's comparisons take for the same.
                data = column.to_numpy(zero_copy_only=False).astype(np.float64) + 0.0
                if kind == "grid":
                    _, _, low, high, parts = request
                    with np.errstate(invalid="ignore", over="ignore"):
                        place = np.floor((data - low) * (parts / (high - low)))
                    place = np.clip(np.nan_to_num(place, nan=0.0), 0, parts - 1).astype(np.int64)
                    kept = ~np.isnan(data)
                    size = parts
                else:
                    _, _, splits, slots, top = request
                    place = slots[locate(splits, data)]
                    kept = (place >= 0) & (data <= top)
                    size = max(int(slots.max()), 0) + 1
                data, place, tags = data[kept], place[kept], side[kept]
                if kind == "values":
                    for tag in (0, 1):
                        mine = data[tags == tag]
                        if len(mine):
                            values.setdefault((position, tag), []).append(np.unique(mine, return_counts=True))
                    continue
                keys = place * 2 + tags
                if position not in buckets:
                    buckets[position] = (
                        np.zeros(2 * size, np.int64), np.full(2 * size, np.inf), np.full(2 * size, -np.inf))
                counts, lows, highs = buckets[position]
                counts += np.bincount(keys, minlength=2 * size)
                np.minimum.at(lows, keys, data)
                np.maximum.at(highs, keys, data)

        def report(c, s, b=None, k=None, v=None, n=None, low=None, high=None):
            size = len(n)
            none = pa.nulls(size)
            return pa.RecordBatch.from_arrays(
                [pa.array(np.broadcast_to(c, size), pa.int32()), pa.array(np.broadcast_to(s, size), pa.int32()),
                 none.cast(pa.int64()) if b is None else pa.array(b, pa.int64()),
                 none.cast(pa.string()) if k is None else k.cast(pa.string()),
                 none.cast(pa.float64()) if v is None else pa.array(v, pa.float64()),
                 pa.array(n, pa.int64()),
                 none.cast(pa.float64()) if low is None else pa.array(low, pa.float64()),
                 none.cast(pa.float64()) if high is None else pa.array(high, pa.float64())],
                ["c", "s", "b", "k", "v", "n", "low", "high"])

        for position, (counts, lows, highs) in buckets.items():
            occupied = np.flatnonzero(counts)
            yield report(position, occupied % 2, b=occupied // 2, n=counts[occupied], low=lows[occupied],
                         high=highs[occupied])
        for (position, tag), parts in values.items():
            distinct, inverse = np.unique(np.concatenate([part[0] for part in parts]), return_inverse=True)
            totals = np.bincount(inverse, weights=np.concatenate([part[1] for part in parts]))
            yield report(position, tag, v=distinct, n=totals.astype(np.int64))
        for (position, tag), parts in categories.items():
            table = pa.Table.from_batches(
                [pa.RecordBatch.from_struct_array(part) for part in parts]).group_by("values").aggregate(
                [("counts", "sum")])
            yield report(position, tag, k=table.column("values").combine_chunks(),
                         n=table.column("counts_sum").to_numpy())

    return count


@dataclass
class _Counted:
    """Per counted bucket: the values of each side in it, and the smallest and largest value."""

    counts: Dict[int, List[int]] = field(default_factory=dict)
    low: Dict[int, float] = field(default_factory=dict)
    high: Dict[int, float] = field(default_factory=dict)


def _request(index: int, lookup: Any, kind: str = "buckets") -> Tuple[Any, ...]:
    if lookup is None:
        return ("categories", _value_name(index))
    if isinstance(lookup, _Grid):
        return ("grid", _value_name(index), float(lookup.low), float(lookup.high), int(lookup.parts))
    return (kind, _value_name(index), np.asarray(lookup.splits, np.float64), np.asarray(lookup.slots, np.int64),
            float(lookup.top))


def _count(tagged: DataFrame, requests: Mapping[Any, Tuple[Any, ...]]) -> Dict[Any, Any]:
    """One Spark job: the partitions count their rows for every request (see _partition_counter),
    Spark adds up their reports. Per request key: a _Counted (buckets), the count per side of
    each value (categories, missing values under None) or the distinct values with their count
    of side 0 and of side 1, as three arrays (values)."""
    keys = list(requests)
    found: Dict[Any, Any] = {}
    for key in keys:
        kind = requests[key][0]
        found[key] = _NO_VALUES if kind == "values" else {} if kind == "categories" else _Counted()
    if not keys:
        return found
    table = _added_up_reports(tagged, [requests[key] for key in keys])
    position = table.column("c").to_numpy()
    sizes = [pc.fill_null(table.column(name), 0).to_numpy() for name in ("n0", "n1")]
    # Distinct values can come by the million: they stay in arrays.
    valued = [at for at, key in enumerate(keys) if requests[key][0] == "values"]
    if valued:
        value = table.column("v").to_numpy(zero_copy_only=False)
        for at in valued:
            mine = position == at
            found[keys[at]] = (value[mine], sizes[0][mine], sizes[1][mine])
        table = table.filter(pa.array(~np.isin(position, valued)))
    merged = {name: table.column(name).to_pylist() for name in ("c", "b", "k", "n0", "n1", "low", "high")}
    for at, bucket, category, n0, n1, low, high in zip(*merged.values()):
        key, n0, n1 = keys[at], n0 or 0, n1 or 0
        if requests[key][0] == "categories":
            found[key][category] = [n0, n1]
        else:
            counted = found[key]
            counted.counts[bucket] = [n0, n1]
            counted.low[bucket], counted.high[bucket] = low, high
    return found


_MISSING_MODULE = re.compile(r"ModuleNotFoundError: No module named '([\w.]+)'")
# What the partition counter needs on the executors besides the interpreter (PySpark's Arrow
# batches bring pandas along).
_EXECUTOR_MODULES = ("numpy", "pyarrow", "pandas")
# Per Spark application: False once its executors' Python was found unable to run the partition
# counter. Every count of that application is then made by Spark expressions.
_PYTHON_COUNTING: Dict[str, bool] = {}


def _application(frame: DataFrame) -> str:
    return frame.sparkSession.sparkContext.applicationId


def counts_in_python(frame: DataFrame) -> bool:
    """Whether the counts over ``frame`` are made by its executors' Python (until found unable)."""
    return _PYTHON_COUNTING.get(_application(frame), True)


def _missing_executor_module(error: BaseException) -> Optional[str]:
    """The module the partition counter needs and an executor's Python lacks, if that failed the job:
    the setup, not the data."""
    missing = _MISSING_MODULE.search(str(error))
    if missing and missing.group(1).split(".")[0] in _EXECUTOR_MODULES:
        return missing.group(1)
    return None


def _added_up_reports(tagged: DataFrame, requests: Sequence[Tuple[Any, ...]]) -> pa.Table:
    """The reports of every partition for ``requests`` (see _partition_counter), added up per request,
    bucket, category and value, with the count of each side: n0, n1, and the smallest and largest value.

    The executors' Python counts where it can; where it lacks NumPy or PyArrow, Spark expressions
    make the same reports."""
    if counts_in_python(tagged):
        columns = list(dict.fromkeys(request[1] for request in requests))
        reports = tagged.select(F.col(_SIDE).cast("int"), *columns).mapInArrow(_partition_counter(requests), _REPORT)
        application = _application(tagged)
        try:
            # The first count of an application finds out whether its executors can count: Spark's own log
            # would print the failed tasks' tracebacks ahead of the one line below that says what to do.
            with _spark_log_off(tagged) if application not in _PYTHON_COUNTING else contextlib.nullcontext():
                counted = _added_up(reports).toArrow()
            _PYTHON_COUNTING[application] = True
            return counted
        except SPARK_ERRORS as error:
            missing = _missing_executor_module(error)
            if missing is None:
                raise
            _PYTHON_COUNTING[_application(tagged)] = False
            log.warning(
                "Spark's executors have no module '%s' in their Python: the drift measures are counted with "
                "Spark's own expressions instead, which is slower. For the faster count, point PYSPARK_PYTHON "
                "at an interpreter with NumPy and PyArrow (for a local session, the one running this program) "
                "before the session starts.", missing)
    return _expression_added_up(tagged, requests).toArrow()


def _executors_count(frame: DataFrame) -> bool:
    """Whether the executors' Python counts, found out, the first time an application asks, on one row
    made up for it: what counts a frame's first pass depends on it."""
    if _application(frame) not in _PYTHON_COUNTING:
        probe = frame.sparkSession.range(1).select(F.lit(0).alias(_SIDE), F.lit(0.0).alias(_value_name(0)))
        _count(probe, {0: _request(0, _Grid(0.0, 1.0, 1))})
    return counts_in_python(frame)


@contextlib.contextmanager
def _spark_log_off(frame: DataFrame) -> Iterator[None]:
    """Spark's own log silent while the block runs, then back at its level; unchanged where the level
    cannot be read (no JVM at hand)."""
    context = frame.sparkSession.sparkContext
    try:
        level = str(context._jvm.org.apache.logging.log4j.LogManager.getRootLogger().getLevel().toString())
    except Exception:  # noqa: BLE001 - a session without a JVM of its own keeps its log as it is
        level = None
    if level is None:
        yield
        return
    context.setLogLevel("OFF")
    try:
        yield
    finally:
        context.setLogLevel(level)


def _added_up(reports: DataFrame) -> DataFrame:
    side = F.col("s")
    return reports.groupBy("c", "b", "k", "v").agg(
        F.sum(F.when(side == 0, F.col("n"))).alias("n0"),
        F.sum(F.when(side == 1, F.col("n"))).alias("n1"),
        F.min("low").alias("low"),
        F.max("high").alias("high"),
    )


def _expression_added_up(tagged: DataFrame, requests: Sequence[Tuple[Any, ...]]) -> DataFrame:
    """What ``_added_up`` makes of the partition counter's reports, made by Spark alone, on the JVM.

    A row gives one item per request that the counter would count. Items are grouped three ways, each
    grouping as narrow as its kind allows: a bucket item is one 64-bit key (request, side and bucket)
    with its value for the bucket's extremes, a distinct value is grouped with its request and side, a
    category with its text. The hashing of wide keys of mostly empty fields is what makes a single
    grouping of all kinds several times slower.

    A value's interval among a request's splits is found by Spark's bucketizer (a binary search, as
    the counter's fallback is): a search written out as nested conditions over hundreds of edges
    outgrows the code Spark can compile and runs many times slower. No step can overflow or divide by
    zero, whatever the ANSI setting."""
    numeric = {request[1] for request in requests if request[0] != "categories"}
    # As the counter reads them: doubles, -0.0 taken for 0.0 (the bucketizer's search tells them apart).
    tagged = tagged.select(F.col(_SIDE).cast("long").alias(_SIDE), *[
        signless_zero(F.col(name).cast("double")).alias(name) if name in numeric else F.col(name)
        for name in dict.fromkeys(request[1] for request in requests)])
    searched = [position for position, request in enumerate(requests) if request[0] in ("buckets", "values")]
    if searched:
        from pyspark.ml.feature import Bucketizer

        tagged = Bucketizer(
            splitsArray=[[float(split) for split in requests[position][2]] for position in searched],
            inputCols=[requests[position][1] for position in searched],
            outputCols=[_interval_name(position) for position in searched],
        ).transform(tagged)
    items: Dict[str, List[Column]] = {"buckets": [], "values": [], "categories": []}
    slot_lists: Dict[int, List[int]] = {}
    for position, request in enumerate(requests):
        kind, value = request[0], F.col(request[1])
        # Request and side in one number, twice the request's place plus the side.
        tag = F.lit(2 * position).cast("long") + F.col(_SIDE)
        if kind == "categories":
            items[kind].append(F.struct(tag.alias("t"), value.cast("string").alias("k")))
            continue
        if kind == "grid":
            bucket, kept = _grid_bucket(request[1], *request[2:]), value.isNotNull()
        else:
            _, _, _, slots, top = request
            interval = F.col(_interval_name(position)).cast("int")
            kept = value.isNotNull() & (value <= F.lit(float(top)))
            if kind == "buckets":
                # Grouped by interval; the intervals become buckets once counted, on a few rows, where a
                # lookup in a constant array for every value would take longer than all the rest.
                slot_lists[position] = [int(slot) for slot in slots]
                bucket = interval
            else:
                # A distinct value is kept by its interval alone: a set of counted intervals, hashed.
                counted = ",".join(str(at) for at, slot in enumerate(slots) if slot >= 0) or "-1"
                kept = kept & F.expr(f"CAST(`{_interval_name(position)}` AS INT) IN ({counted})")
        if kind == "values":
            items[kind].append(F.when(kept, F.struct(tag.alias("t"), value.alias("v"))))
        else:
            key = F.shiftleft(tag, _BUCKET_BITS) + bucket.cast("long")
            items["buckets"].append(F.when(kept, F.struct(key.alias("t"), value.alias("x"))))
    nothing = {"b": F.lit(None).cast("long"), "k": F.lit(None).cast("string"), "v": F.lit(None).cast("double"),
               "low": F.lit(None).cast("double"), "high": F.lit(None).cast("double")}

    def items_of(kind: str) -> DataFrame:
        found = tagged.select(F.explode(F.array(*items[kind])).alias("r"))
        return found.where(F.col("r").isNotNull()).select("r.*")

    def reported(counted: DataFrame, tag: Column, **fields: Column) -> DataFrame:
        fields = {**nothing, **fields}
        return counted.select(
            F.shiftright(tag, 1).cast("int").alias("c"), tag.bitwiseAND(F.lit(1)).cast("int").alias("s"),
            *[fields[name].alias(name) for name in ("b", "k", "v")], F.col("n"),
            fields["low"].alias("low"), fields["high"].alias("high"))

    parts = []
    if items["buckets"]:
        counted = items_of("buckets").groupBy("t").agg(
            F.count(F.lit(1)).alias("n"), F.min("x").alias("low"), F.max("x").alias("high"))
        key = F.col("t")
        bucket = key.bitwiseAND(F.lit((1 << _BUCKET_BITS) - 1))
        if slot_lists:
            position = F.shiftright(key, _BUCKET_BITS + 1).cast("int")
            table = _int_arrays([slot_lists.get(at, [-1]) for at in range(len(requests))])
            slot = F.try_element_at(F.try_element_at(table, position + 1), bucket.cast("int") + 1)
            bucket = F.when(position.isin(list(slot_lists)), slot).otherwise(bucket)
            counted = counted.where(F.coalesce(bucket, F.lit(-1)) >= 0)
        parts.append(reported(counted, F.shiftright(key, _BUCKET_BITS), b=bucket, low=F.col("low"),
                              high=F.col("high")))
    if items["values"]:
        counted = items_of("values").groupBy("t", "v").agg(F.count(F.lit(1)).alias("n"))
        parts.append(reported(counted, F.col("t"), v=F.col("v")))
    if items["categories"]:
        counted = items_of("categories").groupBy("t", "k").agg(F.count(F.lit(1)).alias("n"))
        parts.append(reported(counted, F.col("t"), k=F.col("k")))
    return _added_up(functools.reduce(DataFrame.unionByName, parts))


def _int_arrays(lists: Sequence[Sequence[int]]) -> Column:
    """A constant array of integer arrays, handed to Spark as one text: a literal built element by element
    costs a call into the JVM for each, which for thousands of bucket numbers outlasts the counting."""
    return F.expr("array(" + ",".join("array(" + ",".join(str(int(x)) for x in row) + ")" for row in lists) + ")")


def _interval_name(position: int) -> str:
    return f"__interval{position}"


def _grid_bucket(name: str, low: float, high: float, parts: int) -> Column:
    """The counter's equal-width bucket of a present value of the column ``name``: the same double
    arithmetic, a value whose position is not a number in the first bucket, the others clipped to the grid."""
    return F.expr(_grid_place_sql(quote_name(name, Dialect.SPARK_SQL), _sql_double(low),
                                  _sql_double(parts / (high - low)), _sql_double(float(parts - 1))))


# ------------------------------------------------------------------- a plain session's grid counts
#
# Where Spark's expressions count, every column is first counted on one grid of cells that follow the
# data: the magnitudes of an octave [2**e, 2**(e+1)) split into 2**_GRID_BITS equal cells, a few of them
# for the values below 2**_LOWEST_OCTAVE, a cell apart for zero, each infinity and the missing values,
# and the cells of negative values mirrored below zero's. A value's cell needs arithmetic alone and no
# range, its cell never decreases as the value grows (each cell holds one unbroken stretch of values,
# whose ends the counting reports), and the cells number only as many as the data occupies: that first
# pass gives the ranges, the spreads and the first cut of the Kolmogorov-Smirnov search at once. A cell
# whose smallest and largest value lie in one histogram bin counts wholly into it; only the cells an edge
# cuts, and the cells the search leaves open, are counted apart in one more pass (the categories in a job
# beside it): their values as they stand, which bins them and settles the search, where the driver takes them;
# else the cut cells bin by bin and the open cells split again into 2**_SUB_BITS equal parts, and the
# values of the parts the search still leaves open are counted in a last pass.
#
# Each row's columns are exploded into rows of (column's place, value), so that one small expression
# places every column, its parameters read from constant arrays at that place: an expression per column
# runs several times slower.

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
# Rows of the cells the search leaves open after the first pass up to which their values are counted
# in the second pass, rather than their parts: each distinct value is a group of that pass.
_KS_DIRECT_ROWS = 20_000
# Rows, over all columns, of the cells edges cut and the search leaves open up to which the second pass
# brings each of their values to the driver as it stands, ungrouped (12 bytes a value, about 100 MB at
# most): no grouping, no parts and no bin rule per row, and the search settles in that pass. Past it,
# the cells are counted in pieces and the parts still open take one more pass.
_GRID_VALUES_ROWS = 8_000_000


def _sql_double(value: float) -> str:
    """A double as Spark SQL text that reads back as the same double."""
    if math.isnan(value):
        return "CAST('NaN' AS DOUBLE)"
    if math.isinf(value):
        return "CAST('Infinity' AS DOUBLE)" if value > 0 else "CAST('-Infinity' AS DOUBLE)"
    return f"{value!r}D"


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


def _grid_place_sql(value: str, low: str, scale: str, last: str) -> str:
    """The equal-width bucket of ``value`` on a grid from ``low`` (SQL texts), ``scale`` buckets a unit,
    numbered up to ``last``, as SQL text: a value whose position is not a number in the first bucket, the
    others clipped to the grid."""
    place = f"(({value} - {low}) * {scale})"
    return f"floor(CASE WHEN isnan({place}) THEN 0.0D ELSE least(greatest({place}, 0.0D), {last}) END)"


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
    values, and the smallest and largest finite value with their standard deviation (NaN without any);
    a spread or finite extent the cells cannot give exactly enough is None."""

    grid: _GridCounts
    missing: Tuple[int, int]
    extremes: Tuple[Tuple[Optional[float], Optional[float]], Tuple[Optional[float], Optional[float]]]
    mean: float
    spread: Optional[float]
    finite: Optional[Tuple[float, float, float]]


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
                finite_extent = (float(lows[finite].min()), float(highs[finite].max()), finite_spread)
        else:
            finite_extent = (math.nan,) * 3
        distinct, inverse = np.unique(c, return_inverse=True)
        counts = np.zeros((len(distinct), 2), dtype=np.int64)
        np.add.at(counts, (inverse, s), count)
        merged_low, merged_high = np.full(len(distinct), _INF), np.full(len(distinct), -_INF)
        np.minimum.at(merged_low, inverse, lows)
        np.maximum.at(merged_high, inverse, highs)
        found[at] = _GridColumn(_GridCounts(distinct, counts, merged_low, merged_high), missing, extremes, mean,
                                spread, finite_extent)
    return found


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


def bucket_counts(frame: DataFrame, name: str, edges: Sequence[float]) -> List[int]:
    """How many values of the double column ``name`` fall in each bin of ``edges`` by NumPy's
    rule (the last bin closed; values outside the edges and missing values in none)."""
    edges = _bins.as_breakpoints(edges)
    tagged = frame.select(F.lit(0).alias(_SIDE), F.col(name).alias(_value_name(0)))
    counted = _count(tagged, {0: _request(0, histogram_buckets(edges))})[0]
    counts = [0] * (len(edges) - 1)
    for slot, (count, _other) in counted.counts.items():
        counts[slot] = count
    return counts


# ------------------------------------------------------------------------- Kolmogorov-Smirnov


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


@dataclass
class _Range:
    rows: Tuple[int, int]
    present: Tuple[int, int]
    low: Optional[float]
    high: Optional[float]
    extremes: Tuple[Tuple[Optional[float], Optional[float]], Tuple[Optional[float], Optional[float]]]
    spread: Optional[float]


class SparkDriftColumns:
    """The scanned columns of a base and a comparison Spark frame, each measure family computed
    once for all of them on first use."""

    def __init__(self, base: DataFrame, comparison: DataFrame, names: Sequence[str], categorical: Set[str]) -> None:
        self.names = list(dict.fromkeys(names))
        self.categorical = {name for name in self.names if name in categorical}
        self.numeric = {
            name for name in self.names if _is_number_kind(base, name) and _is_number_kind(comparison, name)
        }
        self._index = {name: index for index, name in enumerate(self.names)}
        self._base, self._comparison = base, comparison
        self._all_tagged: Optional[DataFrame] = None
        self._ranges: Optional[Dict[str, _Range]] = None
        self._histograms: Dict[str, Any] = {}
        self._histogram_edges: Dict[str, np.ndarray] = {}
        self._statistics: Optional[Dict[str, Any]] = None
        self._first_cut: Dict[int, _Counted] = {}
        # Where Spark's expressions count: each numeric column's counts on the grid, the statistics settled
        # in the histogram pass, and the searches it narrowed further: their grid with the open cells split,
        # and the parts whose values a last pass counts.
        self._grids: Dict[int, _GridColumn] = {}
        self._settled: Dict[int, float] = {}
        self._refined: Dict[int, _GridCounts] = {}
        self._pending: Dict[int, Tuple[_Search, Set[int]]] = {}
        self._bin_rules: Dict[str, Tuple[Tuple[Any, ...], np.ndarray]] = {}

    # The two frames as one, each row tagged with its side, a column per scanned name.
    def _tagged(self, names: Iterable[str]) -> DataFrame:
        if self._all_tagged is None:
            # Built once, as one SQL text per side: an expression built of Column calls costs a call into the
            # JVM per operator, which over a few dozen columns outlasts a pass's own planning.
            def side(frame: DataFrame, tag: int) -> DataFrame:
                values = [
                    f"{_numeric_sql(frame, n) if n in self.numeric else _text_sql(frame, n)} AS "
                    f"`{_value_name(self._index[n])}`"
                    for n in self.names
                ]
                return frame.selectExpr(f"{tag} AS `{_SIDE}`", *values)

            self._all_tagged = side(self._base, 0).unionByName(side(self._comparison, 1))
        return self._all_tagged.select(_SIDE, *[_value_name(self._index[n]) for n in names])

    # ---------------------------------------------------------------- ranges and bin edges

    def ranges(self) -> Dict[str, _Range]:
        if self._ranges is None:
            self._ranges = _guarded_per_column(self._compute_ranges, sorted(self.numeric, key=self._index.get))
        return self._ranges

    def _compute_ranges(self, names: Sequence[str]) -> Dict[str, _Range]:
        # Plain aggregates per side, then the squared distances from the common mean, as pandas
        # takes a spread: each job's aggregation buffer stays narrow enough for Spark to compile
        # it, where one job with the moments of every column runs interpreted, several times slower.
        tagged = self._tagged(names)
        if not _executors_count(tagged):
            return self._ranges_on_grid(tagged, names)
        aggregates = [F.count(F.lit(1))]
        for name in names:
            v = F.col(_value_name(self._index[name]))
            aggregates += [F.count(v), F.min(v), F.max(v), F.sum(v)]
        sides = {row[0]: list(row[1:]) for row in tagged.groupBy(_SIDE).agg(*aggregates).collect()}
        empty = [0] + [0, None, None, None] * len(names)
        first, second = sides.get(0, empty), sides.get(1, empty)
        measured = {}
        for position, name in enumerate(names):
            c0, min0, max0, sum0 = first[1 + 4 * position : 5 + 4 * position]
            c1, min1, max1, sum1 = second[1 + 4 * position : 5 + 4 * position]
            count = c0 + c1
            mean = ((sum0 or 0.0) + (sum1 or 0.0)) / count if count else None
            measured[name] = ((c0, min0, max0), (c1, min1, max1), mean)
        centred = [name for name in names if measured[name][2] is not None]
        squares = {}
        if centred:
            deviations = [
                F.sum((F.col(_value_name(self._index[name])) - F.lit(measured[name][2])) ** 2) for name in centred
            ]
            squares = dict(zip(centred, tagged.agg(*deviations).first()))
        rows = (int(first[0]), int(second[0]))
        found = {}
        for name in names:
            (c0, min0, max0), (c1, min1, max1), mean = measured[name]
            lows = [value for value in (min0, min1) if value is not None]
            highs = [value for value in (max0, max1) if value is not None]
            spread = None if mean is None else math.sqrt(squares[name] / (c0 + c1))
            found[name] = _Range(
                rows=rows,
                present=(int(c0), int(c1)),
                low=min(lows) if lows else None,
                high=max(highs) if highs else None,
                extremes=((min0, max0), (min1, max1)),
                spread=spread,
            )
        return found

    def _ranges_on_grid(self, tagged: DataFrame, names: Sequence[str]) -> Dict[str, _Range]:
        """The ranges and spreads from each column's counts on the grid, the first cut of its
        Kolmogorov-Smirnov search, all in one pass."""
        counted = _grid_cells(tagged, [self._index[name] for name in names])
        inexact = [name for name in names if counted[self._index[name]].spread is None]
        if inexact:
            deviations = [F.sum((F.col(_value_name(self._index[name])) - F.lit(counted[self._index[name]].mean)) ** 2)
                          for name in inexact]
            for name, square in zip(inexact, tagged.agg(*deviations).first()):
                column = counted[self._index[name]]
                column.spread = math.sqrt(square / int(column.grid.counts.sum()))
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

    def _measured(self, name: str) -> _Range:
        found = self.ranges()[name]
        if isinstance(found, BaseException):
            raise found
        return found

    def breakpoints(self, name: str) -> np.ndarray:
        """The common bin edges of a continuous column, as the pandas datasets derive them."""
        found = self._measured(name)
        (min0, max0), (min1, max1) = found.extremes
        nan = math.nan
        as_number = lambda value: nan if value is None else float(value)  # noqa: E731
        low, high = min(as_number(min0), as_number(min1)), max(as_number(max0), as_number(max1))
        spread = as_number(found.spread)
        if math.isinf(low) or math.isinf(high):
            # As on pandas: infinities span no width that bins could divide, so the edges span the
            # finite values and the infinities lie beyond the outermost edges.
            low, high, spread = self._finite_extent(name)
        arguments = (sum(found.rows), low, high, spread)
        edges = histogram_bin_breakpoints(*arguments)
        self._bin_rules[name] = (arguments, edges)
        return edges

    def _finite_extent(self, name: str) -> Tuple[float, float, float]:
        """Minimum, maximum and population standard deviation of the finite values of a column over
        both frames (all NaN when it has none)."""
        index = self._index[name]
        if index in self._grids and self._grids[index].finite is not None:
            return self._grids[index].finite
        v = F.col(_value_name(index))
        row = self._tagged([name]).where(_finite(v)).agg(F.min(v), F.max(v), F.stddev_pop(v)).first()
        if row is None or row[0] is None:
            return math.nan, math.nan, math.nan
        return float(row[0]), float(row[1]), float(row[2])

    # ---------------------------------------------------------------- histograms

    def histogram(self, name: str, breakpoints: Optional[np.ndarray]) -> Tuple[List[float], List[float]]:
        """Shares of both sides over the bins of ``breakpoints`` (a numeric column) or over the
        categories (a categorical column, when ``breakpoints`` is None)."""
        if breakpoints is None and name not in self.categorical:
            raise ValueError(f"{name}: a numeric histogram needs bin edges")
        if breakpoints is not None:
            measured = self._measured(name)
            if measured.present == (0, 0):
                # Nothing to bin, and no edges can be derived from no values.
                return [], []
        if name not in self._histograms or (
            breakpoints is not None and not np.array_equal(self._histogram_edges.get(name), breakpoints)
        ):
            self._compute_histograms(name, breakpoints)
        found = self._histograms[name]
        if isinstance(found, BaseException):
            raise found
        return found

    def _compute_histograms(self, name: str, breakpoints: Optional[np.ndarray]) -> None:
        """Histograms of every column not yet counted, in one job: continuous columns on their
        common edges (``breakpoints`` for ``name``), categorical ones over their values."""
        wanted: Dict[str, Optional[np.ndarray]] = {}
        for other in self.names:
            if other in self._histograms and other != name:
                continue
            if other in self.categorical:
                wanted[other] = None
            elif other in self.numeric:
                # A column without usable edges (no values) must not keep the others from counting.
                edges = _quietly(lambda column: _bins.as_breakpoints(
                    breakpoints if column == name else self.breakpoints(column)), other)
                if edges is None:
                    continue
                wanted[other] = edges
        if name not in wanted and name not in self.categorical:
            wanted[name] = _bins.as_breakpoints(breakpoints)
        found = _guarded_per_column(self._count_histograms, list(wanted), wanted)
        for other, shares in found.items():
            self._histograms[other] = shares
            if wanted[other] is not None:
                self._histogram_edges[other] = wanted[other]

    def _count_histograms(self, names: Sequence[str], edges: Mapping[str, Optional[np.ndarray]]) -> Dict[str, Any]:
        if not counts_in_python(self._base):
            return self._count_histograms_on_grids(names, edges)
        requests: Dict[Any, Tuple[Any, ...]] = {
            self._index[n]: _request(self._index[n], None if edges[n] is None else histogram_buckets(edges[n]))
            for n in names
        }
        # The Kolmogorov-Smirnov search starts from its first cut of every testable column: the
        # same pass over the rows counts it.
        first = {}
        if self._statistics is None:
            for n in self._testable(names):
                index, measured = self._index[n], self.ranges()[n]
                # An infinite range has no width to cut: its search starts from its finite values.
                if measured.low != measured.high and math.isfinite(measured.low) and math.isfinite(measured.high):
                    first[index] = ("ks", index)
                    requests[first[index]] = _request(index, ks_first_level(measured.low, measured.high))
        counted = _count(self._tagged(names), requests)
        for index, key in first.items():
            self._first_cut[index] = counted[key]
        result: Dict[str, Any] = {}
        for n in names:
            index = self._index[n]
            if edges[n] is None:
                result[n] = _category_shares(counted[index])
                continue
            result[n] = self._shares(n, _bin_counts(counted[index], edges[n]))
        return result

    def _count_histograms_on_grids(self, names: Sequence[str], edges: Mapping[str, Optional[np.ndarray]]
                                   ) -> Dict[str, Any]:
        """The histograms from the grid counts, where Spark's expressions count: one pass counts the
        categories and brings the values of the cells an edge cuts and of the cells the Kolmogorov-Smirnov
        search leaves open after its first cut, which settles the search; where those values are too many
        for the driver, it counts the cut cells bin by bin (or value by value) and the open cells' parts,
        which narrow the search further."""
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
        budget = _KS_FINAL_ROWS
        if sum(self._grids[index].grid.rows(cells) for index, cells in chosen.items() if cells) <= _GRID_VALUES_ROWS:
            # Every chosen cell's values as they stand: the histograms and the searches settle in this pass.
            valued, ranked, split = chosen, {}, {}
            settling = {index: search for index, (search, _) in searches.items()}
        else:
            valued, ranked, split, settling, budget = self._chosen_in_pieces(binned, edges, searches, elsewhere)
        categories = [self._index[n] for n in names if edges[n] is None and not self._categories_on_grid(n)]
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
                on_grid = self._categories_on_grid(n)
                result[n] = _category_shares(on_grid if on_grid else found["categories"][index])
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
        budget = _KS_FINAL_ROWS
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

    def _count_on_edges(self, names: Sequence[str], edges: Mapping[str, np.ndarray]) -> Dict[str, Any]:
        requests = {self._index[n]: _request(self._index[n], histogram_buckets(edges[n])) for n in names}
        counted = _count(self._tagged(names), requests)
        return {n: self._shares(n, _bin_counts(counted[self._index[n]], edges[n])) for n in names}

    def _shares(self, name: str, counts: np.ndarray) -> Tuple[List[float], List[float]]:
        totals = self.ranges()[name].present
        return tuple((counts[side] / totals[side]).tolist() if totals[side] else [] for side in (0, 1))

    # ---------------------------------------------------------------- Kolmogorov-Smirnov

    def ks_2samp(self, name: str) -> Tuple[Optional[float], float]:
        """(statistic, p-value) of the two-sample test on the present values, as the pandas path gives
        it: text cannot be tested, and a side without present values gives NaN."""
        if name not in self.numeric:
            raise ValueError(f"{name}: text values have no order for a Kolmogorov-Smirnov test")
        if self._statistics is None:
            self._statistics = self._compute_statistics()
        found = self._statistics.get(name)
        if isinstance(found, BaseException):
            raise found
        if found is None:
            return None, math.nan
        sizes = self._measured(name).present
        return found, ks_2samp_pvalue_from_statistic(found, sizes[0], sizes[1])

    def _testable(self, names: Iterable[str]) -> List[str]:
        """The numeric columns among ``names`` whose test has a value: measured, and a present value
        on both sides (the counts leave missing values out)."""
        ranges = self.ranges()
        return [
            name for name in sorted(set(names) & self.numeric, key=self._index.get)
            if not isinstance(ranges[name], BaseException) and min(ranges[name].present) > 0
        ]

    def _compute_statistics(self) -> Dict[str, Any]:
        ranges = self.ranges()
        found: Dict[str, Any] = {
            name: ranges[name] for name in self.numeric if isinstance(ranges[name], BaseException)
        }
        found.update(_guarded_per_column(self._count_statistics, self._testable(self.numeric)))
        return found

    def _count_statistics(self, names: Sequence[str]) -> Dict[str, float]:
        ranges = self.ranges()
        columns = {
            self._index[n]: (ranges[n].present, float(ranges[n].low), float(ranges[n].high)) for n in names
        }
        statistics = {index: self._settled[index] for index in columns if index in self._settled}
        columns = {index: column for index, column in columns.items() if index not in statistics}
        pending = {index: self._pending[index] for index in columns if index in self._pending}
        if pending:
            # The parts the histogram pass left open: their values settle the searches, in one more pass.
            found = _grid_second_pass(self._tagged(self.names[index] for index in pending), {}, {}, {}, [],
                                      {index: parts for index, (_, parts) in pending.items()})
            for index, (search, _) in pending.items():
                _settle(search, found["values"][index])
                statistics[index] = search.statistic()
            columns = {index: column for index, column in columns.items() if index not in statistics}
        first = {index: self._first_cut[index] for index in columns if index in self._first_cut}
        first.update({index: (self._refined[index] if index in self._refined else self._grids[index].grid).counted()
                      for index in columns if index in self._grids and index not in first})
        if columns:
            statistics.update(ks_statistics(self._tagged(self.names[index] for index in columns), columns, first))
        return {n: statistics[self._index[n]] for n in names}


def _bin_counts(counted: _Counted, edges: np.ndarray) -> np.ndarray:
    """The counts of each side (a row per side) in the bins of ``edges``, from the counted buckets."""
    counts = np.zeros((2, len(edges) - 1), dtype=np.int64)
    for slot, (c0, c1) in counted.counts.items():
        counts[:, slot] = (c0, c1)
    return counts


def _quietly(compute: Any, name: str) -> Any:
    try:
        return compute(name)
    except (ValueError, *SPARK_ERRORS):
        return None


def _category_shares(counted: Mapping[Any, List[int]]) -> Tuple[List[float], List[float]]:
    totals = [sum(counts[side] for counts in counted.values()) for side in (0, 1)]
    keys = list(counted)
    return tuple(
        [counted[key][side] / totals[side] for key in keys] if totals[side] else [] for side in (0, 1)
    )


def _guarded_per_column(compute: Any, names: Sequence[str], *arguments: Any) -> Dict[str, Any]:
    """``compute(names, ...)`` for all names in one go; when Spark fails, again name by name, so
    that the failure stays with the columns that cause it (their entry is the error)."""
    if not names:
        return {}
    try:
        return compute(names, *arguments)
    except SPARK_ERRORS as error:
        if len(names) == 1:
            return {names[0]: error}
    found: Dict[str, Any] = {}
    for name in names:
        try:
            found.update(compute([name], *arguments))
        except SPARK_ERRORS as error:
            found[name] = error
    return found


# --------------------------------------------------------------------------- the scan's samples


class SparkDriftSample:
    """One side of one scanned column, as a drift measure receives it: its histograms and its
    Kolmogorov-Smirnov test come from the column set it belongs to."""

    def __init__(self, columns: SparkDriftColumns, name: str, side: int) -> None:
        self.columns, self.name, self.side = columns, name, side
        # What the scans read to tell numbers from text, as they read a pandas column's type.
        self.dtype = np.dtype(np.float64) if name in columns.numeric else np.dtype(object)

    def __repr__(self) -> str:
        return f"SparkDriftSample({self.name!r}, side={self.side})"


def _not_computable(name: str, what: str, error: BaseException) -> None:
    log.info(f"Drift measure '{what}' for {name} - not computable: {type(error).__name__}: {error}")


def sample_histogram(
    expected_dist: SparkDriftSample,
    new_dist: SparkDriftSample,
    number_of_bins: Optional[int] = None,
    bucket_type: str = "bins",
    is_categorical: bool = False,
    breakpoints: Optional[Sequence[float]] = None,
    **_: Any,
) -> Tuple[List[float], List[float]]:
    columns, name = expected_dist.columns, expected_dist.name
    if not is_categorical and breakpoints is None and isinstance(columns.ranges().get(name), BaseException):
        _not_computable(name, "histogram", columns.ranges()[name])
        return [], []
    if not is_categorical and breakpoints is None:
        # Edges of another rule than the scan's: the column alone, as any Spark frame.
        from ovix_vantrel.spark.calculation_handlers import spark_histogram_handler

        tagged = columns._tagged([name])
        value = _value_name(columns._index[name])
        return spark_histogram_handler(
            tagged.where(F.col(_SIDE) == 0).select(F.col(value).alias(name)),
            tagged.where(F.col(_SIDE) == 1).select(F.col(value).alias(name)),
            number_of_bins=number_of_bins,
            bucket_type=bucket_type,
        )
    try:
        return columns.histogram(name, None if is_categorical else np.asarray(breakpoints, dtype=np.float64))
    except SPARK_ERRORS as error:
        _not_computable(name, "histogram", error)
        return [], []


def sample_ks_2samp(df1: SparkDriftSample, df2: SparkDriftSample) -> Tuple[Optional[float], float]:
    try:
        return df1.columns.ks_2samp(df1.name)
    except SPARK_ERRORS as error:
        _not_computable(df1.name, "kolmogorov_smirnov", error)
        return None, math.nan


register_histogram_handler(SparkDriftSample, sample_histogram)
proxy_calculation_for_type("ks_2samp", SparkDriftSample)(sample_ks_2samp)


def drift_samples(
    dataset: Any, comparison: Any, names: Sequence[str], categorical: Set[str]
) -> Dict[str, Tuple[SparkDriftSample, SparkDriftSample, Optional[np.ndarray]]]:
    """Per name: the base and the comparison sample of a drift scan over two Spark datasets, and
    the common bin edges of a continuous column (None for a categorical one)."""
    columns = SparkDriftColumns(dataset._all_data, comparison._all_data, names, categorical)
    found = {}
    for name in columns.names:
        edges = None
        if name not in columns.categorical:
            if name not in columns.numeric:
                raise ValueError(f"could not convert the text of column {name!r} to numbers")
            try:
                edges = columns.breakpoints(name)
            except SPARK_ERRORS as error:
                _not_computable(name, "bin edges", error)
        found[name] = (SparkDriftSample(columns, name, 0), SparkDriftSample(columns, name, 1), edges)
    return found
