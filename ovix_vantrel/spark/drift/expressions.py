"""The counts of a set of requests made by Spark's own expressions, on the JVM: what the executors'
Python reports (see ``workers``), for executors whose Python lacks NumPy or PyArrow, and the SQL text
of doubles and of equal-width places that the grid passes share.

It may call ``buckets``; ``workers`` and ``grid`` call it.
"""

from __future__ import annotations

import functools
import math
from typing import Any, Dict, List, Sequence, Tuple

from pyspark.sql import Column, DataFrame
from pyspark.sql import functions as F

from ovix_vantrel.core.datasets.clauses import Dialect, quote_name
from ovix_vantrel.spark.datasets.utils import signless_zero
from ovix_vantrel.spark.drift.buckets import _SIDE, _added_up


# Bits of a bucket's number in the 64-bit key that Spark's expressions group a bucket by.
_BUCKET_BITS = 40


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


def _sql_double(value: float) -> str:
    """A double as Spark SQL text that reads back as the same double."""
    if math.isnan(value):
        return "CAST('NaN' AS DOUBLE)"
    if math.isinf(value):
        return "CAST('Infinity' AS DOUBLE)" if value > 0 else "CAST('-Infinity' AS DOUBLE)"
    return f"{value!r}D"


def _grid_place_sql(value: str, low: str, scale: str, last: str) -> str:
    """The equal-width bucket of ``value`` on a grid from ``low`` (SQL texts), ``scale`` buckets a unit,
    numbered up to ``last``, as SQL text: a value whose position is not a number in the first bucket, the
    others clipped to the grid."""
    place = f"(({value} - {low}) * {scale})"
    return f"floor(CASE WHEN isnan({place}) THEN 0.0D ELSE least(greatest({place}, 0.0D), {last}) END)"
