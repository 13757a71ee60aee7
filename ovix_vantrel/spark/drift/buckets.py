"""What every count of the package is asked for and what it answers, whichever road counts it.

A count is asked for as a request: a plain tuple naming a column of the tagged frame (the two
sides as one, each row tagged with its side) and a lookup: the bins of histogram edges or the
stretches of a search (``_Buckets``), equal-width buckets (``_Grid``), or none for categories. Each
road reports its counts in one table (``_REPORT``), added up per request, bucket, category and
value (``_added_up``); the driver reads it into ``_Counted`` buckets.

Everything else in the package may use this module; it calls none of them.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np
from py4j.protocol import Py4JJavaError
from pyspark.errors import PySparkException
from pyspark.sql import DataFrame
from pyspark.sql import functions as F

from ovix_vantrel.core._histogram_bins import CountedShares


SPARK_ERRORS = (PySparkException, Py4JJavaError)

_SIDE = "__side"
_INF = math.inf


def _value_name(index: int) -> str:
    return f"__v{index}"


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


def _added_up(reports: DataFrame) -> DataFrame:
    side = F.col("s")
    return reports.groupBy("c", "b", "k", "v").agg(
        F.sum(F.when(side == 0, F.col("n"))).alias("n0"),
        F.sum(F.when(side == 1, F.col("n"))).alias("n1"),
        F.min("low").alias("low"),
        F.max("high").alias("high"),
    )


def _category_shares(counted: Mapping[Any, List[int]]) -> Tuple[List[float], List[float]]:
    # Shares of the values present, as the pandas road gives them: the missing values' count (under
    # None) is no category.
    counted = {key: counts for key, counts in counted.items() if key is not None}
    totals = [sum(counts[side] for counts in counted.values()) for side in (0, 1)]
    # In the order of their values (by their text where they do not compare), not in the order Spark's
    # grouping gave them, which depends on the partitions: a measure sums its terms in one order, the same
    # on every run and whichever road counted them.
    try:
        keys = sorted(counted)
    except TypeError:
        keys = sorted(counted, key=str)
    return CountedShares(
        *([counted[key][side] / totals[side] for key in keys] if totals[side] else [] for side in (0, 1)),
        sizes=(totals[0], totals[1]),
    )


@dataclass
class _Range:
    rows: Tuple[int, int]
    present: Tuple[int, int]
    low: Optional[float]
    high: Optional[float]
    extremes: Tuple[Tuple[Optional[float], Optional[float]], Tuple[Optional[float], Optional[float]]]
    spread: Optional[float]
