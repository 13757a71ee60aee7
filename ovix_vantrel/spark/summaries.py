"""The summary histograms a snapshot records of a Spark dataset, for all columns in two or three
Spark jobs: each column's answer is the one ``histogram(name, bins)`` gives for it alone."""

from __future__ import annotations

import functools
from typing import Any, Dict, List, Optional, Sequence, Tuple

from pyspark.sql import Column
from pyspark.sql import functions as F

from ovix_vantrel.core.datasets.clauses import Dialect, quote_name
from ovix_vantrel.spark.datasets.conditions import column
from ovix_vantrel.spark.datasets.utils import column_type_name, signless_zero, spark_float_types, spark_numeric_types

__all__ = ["range_measures", "spark_summary_histograms", "summarise", "summarised_values"]

# A numeric column of at most this many whole values is summarised value by value.
_MOST_WHOLE_VALUES = 100


def _finite(frame: Any, name: str) -> str:
    """Spark SQL text of the column as doubles where it is present and finite, else null."""
    values = f"CAST({quote_name(name, Dialect.SPARK_SQL)} AS DOUBLE)"
    if column_type_name(frame, name) in spark_float_types:
        return f"CASE WHEN NOT isnan({values}) AND abs({values}) != CAST('Infinity' AS DOUBLE) THEN {values} END"
    return values


def range_measures(values: Sequence[str]) -> List[str]:
    """Per numeric column (Spark SQL text of its finite values, ``_finite``): the count, the least and
    largest value, and 1 where every value is whole (0 where one is not; None without values), as Spark
    SQL texts of aggregates."""
    aggregates: List[str] = []
    for v in values:
        # A remainder, not floor: floor answers in 64-bit integers, which overflow beyond 2^63.
        whole = f"CAST(({v}) % 1.0D = 0.0D AS INT)"
        aggregates += [f"count({v})", f"min({v})", f"max({v})", f"min(CASE WHEN ({v}) IS NOT NULL THEN {whole} END)"]
    return aggregates


def summarised_values(frame: Any, names: Sequence[str]) -> Tuple[List[str], List[str]]:
    """The numeric ones of ``names``, and Spark SQL texts of their finite values, which `range_measures`
    measures. Text, for one call into the JVM per expression where a Column costs several per operator."""
    numeric = [n for n in names if column_type_name(frame, n) in spark_numeric_types]
    return numeric, [_finite(frame, n) for n in numeric]


def spark_summary_histograms(dataset: Any, names: Sequence[str], bins: int = 15) -> Dict[str, Any]:
    """Per name, ``dataset.histogram(name, bins)``; those the dataset summarised when it was built are
    taken from there."""
    built = getattr(dataset, "_built_summary", None)
    if built is not None and built[0] == bins and all(n in built[1] for n in names):
        return {n: built[1][n] for n in names}
    return summarise(dataset, names, bins)


def summarise(dataset: Any, names: Sequence[str], bins: int = 15, measured: Optional[Sequence[Any]] = None
              ) -> Dict[str, Any]:
    """Per name, ``dataset.histogram(name, bins)``; ``measured``, where given, holds what `range_measures`
    gives of the numeric names' values (`summarised_values`), measured already."""
    frame = dataset._all_data
    numeric, values = summarised_values(frame, names)
    text = [n for n in names if column_type_name(frame, n) == "string"]
    summary: Dict[str, Any] = {}
    finite = {n: F.expr(value) for n, value in zip(numeric, values)}
    ranges: Dict[str, tuple] = {}
    if numeric:
        if measured is None:
            measured = frame.agg(*[F.expr(aggregate) for aggregate in range_measures(values)]).first()
        row = list(measured)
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

    counted = _counted(frame, names, finite, ranges, by_value, by_width, text, bins)
    for n in by_value:
        rows = sorted(counted[n].items())
        summary[n] = [[str(int(d)) for d, _ in rows], [int(found) for _, found in rows]]
    for n in by_width:
        count, low, high, _ = ranges[n]
        counts = [0] * (bins + 1)
        for b, found in counted[n].items():
            counts[int(b) - 1] = int(found)
        counts[bins - 1] += counts.pop()  # width_bucket puts the maximum in a bucket of its own
        step = (high - low) / bins
        summary[n] = [[str(round(float(low + i * step), 2)) for i in range(bins + 1)], counts]
    for n in text:
        rows = sorted(counted[n].items(), key=lambda row: (-row[1], row[0]))
        summary[n] = ([str(k) for k, _ in rows], [int(found) for _, found in rows])
    for n in names:
        if n not in summary:
            summary[n] = dataset.histogram(n, bins)
    return {n: summary[n] for n in names}


def _counted(
    frame: Any, names: Sequence[str], finite: Dict[str, Column], ranges: Dict[str, tuple],
    by_value: Sequence[str], by_width: Sequence[str], text: Sequence[str], bins: int,
) -> Dict[str, Dict[Any, int]]:
    """Per name, its count per bucket number (``by_width``), per whole value (``by_value``) or per
    text (``text``): one Spark job.

    Every numeric item of a row is one 64-bit key (the column's place times a span, plus its
    bucket or its whole value's distance from the minimum), so the grouping hashes fixed-width
    keys; only text, and whole values too far apart for a key, are grouped as text.
    """
    span = max(bins + 2, _MOST_WHOLE_VALUES)
    keyed: Dict[str, Column] = {}
    spelled: Dict[str, Column] = {}
    for n in by_width:
        low, high = float(ranges[n][1]), float(ranges[n][2])
        keyed[n] = F.width_bucket(finite[n], F.lit(low), F.lit(high), F.lit(bins))
    for n in by_value:
        low, high = float(ranges[n][1]), float(ranges[n][2])
        if high - low < _MOST_WHOLE_VALUES:
            # Whole values this close to the minimum are subtracted exactly.
            keyed[n] = (finite[n] - F.lit(low)).cast("long")
        else:
            # Zero loses its sign, as a grouping on the number itself would take -0.0 for 0.0.
            spelled[n] = signless_zero(finite[n]).cast("string")
    for n in text:
        spelled[n] = column(n)
    index = {n: i for i, n in enumerate(names)}
    parts = []
    if keyed:
        keys = F.array(*[F.lit(index[n] * span).cast("long") + value for n, value in keyed.items()])
        parts.append(
            frame.select(F.explode(keys).alias("key")).where(F.col("key").isNotNull()).groupBy("key").count()
            .select("key", F.lit(None).cast("string").alias("k"), "count")
        )
    if spelled:
        # A flat array of the texts, exploded with their places: an array of structs builds a row of
        # boxed fields per item, which costs the grouping more than its hashing. The place becomes the
        # key after the grouping, on its few rows.
        keys = F.array(*[F.lit(index[n] * span).cast("long") for n in spelled])
        parts.append(
            frame.select(F.posexplode(F.array(*spelled.values())).alias("p", "k")).where(F.col("k").isNotNull())
            .groupBy("p", "k").count()
            .select(keys[F.col("p")].alias("key"), "k", "count")
        )
    counted: Dict[str, Dict[Any, int]] = {n: {} for n in [*by_value, *by_width, *text]}
    if not parts:
        return counted
    table = functools.reduce(lambda one, other: one.unionAll(other), parts).toArrow()
    for key, k, found in zip(*(table.column(name).to_pylist() for name in ("key", "k", "count"))):
        n = names[key // span]
        if n in text:
            counted[n][k] = int(found)
        elif n in spelled:
            counted[n][float(k)] = int(found)
        elif n in by_width:
            counted[n][key % span] = int(found)
        else:
            counted[n][float(ranges[n][1]) + key % span] = int(found)
    return counted
