"""The summary histograms a snapshot records of a Spark dataset, for all columns in two or three
Spark jobs: each column's answer is the one ``histogram(name, bins)`` gives for it alone."""

from __future__ import annotations

import math
from typing import Any, Dict, List, Sequence

from pyspark.sql import Column
from pyspark.sql import functions as F

from ovix_vantrel.spark.datasets.conditions import column
from ovix_vantrel.spark.datasets.utils import column_type_name, spark_float_types, spark_numeric_types

__all__ = ["spark_summary_histograms"]

# A numeric column of at most this many whole values is summarised value by value.
_MOST_WHOLE_VALUES = 100


def _finite(frame: Any, name: str) -> Column:
    """The column as doubles where it is present and finite, else null."""
    values = column(name).cast("double")
    if column_type_name(frame, name) in spark_float_types:
        return F.when(~F.isnan(values) & (F.abs(values) != F.lit(math.inf)), values)
    return values


def spark_summary_histograms(dataset: Any, names: Sequence[str], bins: int = 15) -> Dict[str, Any]:
    """Per name, ``dataset.histogram(name, bins)``."""
    frame = dataset._all_data
    numeric = [n for n in names if column_type_name(frame, n) in spark_numeric_types]
    text = [n for n in names if column_type_name(frame, n) == "string"]
    summary: Dict[str, Any] = {}
    finite = {n: _finite(frame, n) for n in numeric}
    ranges: Dict[str, tuple] = {}
    if numeric:
        aggregates: List[Column] = []
        for n in numeric:
            v = finite[n]
            aggregates += [F.count(v), F.min(v), F.max(v), F.min(F.when(v.isNotNull(), (v == F.floor(v)).cast("int")))]
        row = list(frame.agg(*aggregates).first())
        ranges = {n: tuple(row[4 * i : 4 * i + 4]) for i, n in enumerate(numeric)}
    undecided = [n for n in numeric if ranges[n][0] and ranges[n][3] == 1 and ranges[n][2] - ranges[n][1] >= _MOST_WHOLE_VALUES]
    distinct: Dict[str, int] = {}
    if undecided:
        row = frame.agg(*[F.count_distinct(finite[n]) for n in undecided]).first()
        distinct = {n: int(row[i]) for i, n in enumerate(undecided)}

    by_value, by_width = [], []
    for n in numeric:
        count, low, high, whole = ranges[n]
        if not count:
            summary[n] = [[], []]
        elif whole == 1 and (high - low < _MOST_WHOLE_VALUES or distinct.get(n, _MOST_WHOLE_VALUES + 1) <= _MOST_WHOLE_VALUES):
            by_value.append(n)
        elif low == high:
            summary[n] = [[str(round(float(low), 2))] * (bins + 1), [count] + [0] * (bins - 1)]
        else:
            by_width.append(n)

    index = {n: i for i, n in enumerate(names)}
    items = [F.struct(F.lit(index[n]).alias("c"), F.lit(None).cast("long").alias("b"), finite[n].alias("d"),
                      F.lit(None).cast("string").alias("k")) for n in by_value]
    items += [
        F.struct(F.lit(index[n]).alias("c"),
                 F.width_bucket(finite[n], F.lit(float(ranges[n][1])), F.lit(float(ranges[n][2])), F.lit(bins)).alias("b"),
                 F.lit(None).cast("double").alias("d"), F.lit(None).cast("string").alias("k"))
        for n in by_width
    ]
    items += [F.struct(F.lit(index[n]).alias("c"), F.lit(None).cast("long").alias("b"),
                       F.lit(None).cast("double").alias("d"), column(n).alias("k")) for n in text]
    counted: Dict[str, List[tuple]] = {n: [] for n in [*by_value, *by_width, *text]}
    if items:
        exploded = frame.select(F.explode(F.array(*items)).alias("item")).select("item.*")
        kept = exploded.where(F.col("b").isNotNull() | F.col("d").isNotNull() | F.col("k").isNotNull())
        table = kept.groupBy("c", "b", "d", "k").count().toArrow()
        for c, b, d, k, found in zip(*(table.column(name).to_pylist() for name in ("c", "b", "d", "k", "count"))):
            counted[names[c]].append((b, d, k, found))

    for n in by_value:
        rows = sorted((d, found) for _, d, _, found in counted[n])
        summary[n] = [[str(int(d)) for d, _ in rows], [int(found) for _, found in rows]]
    for n in by_width:
        count, low, high, _ = ranges[n]
        counts = [0] * (bins + 1)
        for b, _, _, found in counted[n]:
            counts[int(b) - 1] = int(found)
        counts[bins - 1] += counts.pop()  # width_bucket puts the maximum in a bucket of its own
        step = (high - low) / bins
        summary[n] = [[str(round(float(low + i * step), 2)) for i in range(bins + 1)], counts]
    for n in text:
        rows = sorted(((k, found) for _, _, k, found in counted[n]), key=lambda row: (-row[1], row[0]))
        summary[n] = ([str(k) for k, _ in rows], [int(found) for _, found in rows])
    for n in names:
        if n not in summary:
            summary[n] = dataset.histogram(n, bins)
    return {n: summary[n] for n in names}
