"""Counting in the executors' Python workers: a function each partition runs over its rows in Arrow's
columnar form with NumPy (shipped by value: the executors need NumPy and PyArrow, not this package),
whose reports Spark adds up; one job per set of requests (``_count``). Whether an application's
executors can run it is found out on its first count, once: where they cannot, every count of that
application is made by Spark's expressions instead (``expressions``), and the log says so.

It may call ``buckets`` and ``expressions``; the column set, the Kolmogorov-Smirnov search and the
histograms of plain frames count through it.
"""

from __future__ import annotations

import contextlib
import logging
import re
from typing import Any, Dict, Iterator, List, Mapping, Optional, Sequence, Tuple

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
from pyspark.sql import DataFrame
from pyspark.sql import functions as F

from ovix_vantrel.core import _histogram_bins as _bins
from ovix_vantrel.spark.drift.buckets import (
    _NO_VALUES,
    _REPORT,
    _SIDE,
    SPARK_ERRORS,
    _Counted,
    _added_up,
    _request,
    _value_name,
    histogram_buckets,
)
from ovix_vantrel.spark.drift.expressions import _expression_added_up

# The package's one log, under the name its users set its level by.
log = logging.getLogger(__package__)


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
