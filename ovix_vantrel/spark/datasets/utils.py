"""Checksums, equal-width histograms and the categorical/continuous guess over Spark frames.

Every computation here gives the same answer whatever the session's ANSI setting: the checksum is
summed exactly and wrapped to 64 bits on the driver, and no division can meet a zero.
"""

from __future__ import annotations

import functools
import math
import reprlib
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np

from pyspark.sql import Column
from pyspark.sql import DataFrame as SparkDataFrame
from pyspark.sql import functions as F
from pyspark.sql.types import (
    ByteType,
    DecimalType,
    DoubleType,
    FloatType,
    IntegerType,
    LongType,
    ShortType,
)

from ovix_vantrel.core._histogram_bins import MAX_NUMBER_OF_BINS
from ovix_vantrel.core.datasets.clauses import Dialect, quote_name
from ovix_vantrel.core.measures._arrays import unit_scale_exponent
from ovix_vantrel.spark.datasets.conditions import column

_UINT64 = (1 << 64) - 1
_SIGN_BIT = 1 << 63
# The row hashes are summed exactly in three 64-bit sums of 21-bit slices of each hash (the top slice
# keeps the sign), which no frame of fewer than 2^42 rows can overflow in either ANSI mode: a sum of
# 64-bit integers costs a row less than one of wide decimals, which Spark keeps as objects.
_HASH_SLICE_BITS = 21
_HASH_SLICE_MASK = (1 << _HASH_SLICE_BITS) - 1
_HASH_SLICES = (
    (2 * _HASH_SLICE_BITS, f"shiftright(`hash`, {2 * _HASH_SLICE_BITS})"),
    (_HASH_SLICE_BITS, f"shiftright(`hash`, {_HASH_SLICE_BITS}) & {_HASH_SLICE_MASK}"),
    (0, f"`hash` & {_HASH_SLICE_MASK}"),
)
_CATEGORICAL_RATIO = 0.001

spark_numeric_types = [
    ByteType().typeName(),
    ShortType().typeName(),
    IntegerType().typeName(),
    LongType().typeName(),
    FloatType().typeName(),
    DoubleType().typeName(),
    DecimalType().typeName(),
]
spark_float_types = [FloatType().typeName(), DoubleType().typeName()]


def wrap_int64(value: int) -> int:
    """``value`` modulo 2^64, read as a signed 64-bit integer."""
    value &= _UINT64
    return value - (1 << 64) if value & _SIGN_BIT else value


def checksum_text(value: int) -> str:
    """The 16 lower-case hexadecimal digits of ``value``'s low 64 bits (two's complement)."""
    return format(value & _UINT64, "016x")


def hash_df(df: SparkDataFrame) -> int:
    """Content checksum of a frame: the sum of the rows' xxhash64 values modulo 2^64, signed.

    It does not depend on row order or partitioning; a duplicate row adds its hash again. A frame
    without rows, or without columns, has checksum 0.
    """
    return hash_parts(df, [df])[0]


def hash_parts(whole: SparkDataFrame, parts: Sequence[SparkDataFrame]) -> List[int]:
    """``hash_df`` of every part, where ``whole`` holds exactly the rows of all parts (their union):
    one job, which reads ``whole`` and every part but the first.

    The first part is the one not read: its checksum is the whole's less the others', which is exact
    because the checksum is a sum. A persisted ``whole`` is filled by the same pass.
    """
    return hash_parts_measured(whole, parts)[0]


def hash_parts_measured(
    whole: SparkDataFrame, parts: Sequence[SparkDataFrame], values: Sequence[str] = (),
    measures: Callable[[List[str]], List[str]] = lambda values: [],
) -> Tuple[List[int], Optional[int], List[Any]]:
    """``hash_parts``, the number of rows of ``whole`` that the same pass counts (None for a frame without
    columns, which is not read), and the aggregates ``measures`` makes of ``values`` (Spark SQL texts of
    double columns of ``whole``) over the rows of ``whole``, from the same pass: the aggregates, a list of
    Spark SQL texts, are made of the names of the columns that hold ``values`` in the pass, and come back
    in their order (all None for a frame without columns).

    The pass is written as Spark SQL text, one call into the JVM per frame and per aggregate: a Column
    built call by call costs several calls per operator, seconds over a frame of a few dozen columns."""
    if not whole.columns:
        return [0] * len(parts), None, [None] * len(measures(["NULL"] * len(values)))
    read = [whole, *parts[1:]]
    held = [f"_measured_{i}" for i in range(len(values))]
    # The other parts' rows take no part in the measures: their values are missing.
    tagged = [
        frame.selectExpr(
            f"{i} AS `part`",
            "xxhash64(" + ", ".join(quote_name(name, Dialect.SPARK_SQL) for name in frame.columns) + ") AS `hash`",
            *[f"CAST({value if i == 0 else 'NULL'} AS DOUBLE) AS {name}" for value, name in zip(values, held)])
        for i, frame in enumerate(read)
    ]
    union = functools.reduce(SparkDataFrame.unionAll, tagged)
    aggregates = [f"sum(CASE WHEN `part` = {i} THEN {slice_} END)"
                  for i in range(len(read)) for _, slice_ in _HASH_SLICES]
    aggregates += ["count(CASE WHEN `part` = 0 THEN 1 END)", *measures(held)]
    row = union.agg(*[F.expr(aggregate) for aggregate in aggregates]).first()
    slices = len(_HASH_SLICES)
    sums = [sum(int(value or 0) << shift for value, (shift, _) in zip(row[slices * i: slices * (i + 1)], _HASH_SLICES))
            for i in range(len(read))]
    counted = slices * len(read)
    checksums = [wrap_int64(sums[0] - sum(sums[1:])), *(wrap_int64(value) for value in sums[1:])]
    return checksums, int(row[counted]), list(row[counted + 1:])


_SPLIT_KEYS = ("training_data", "validation_data", "testing_data")


def split_checksums(
    frames: Sequence[Optional[SparkDataFrame]], is_algorithmic: bool, union: Optional[SparkDataFrame] = None,
    values: Sequence[str] = (), measures: Callable[[List[str]], List[str]] = lambda values: [],
) -> Tuple[Dict[str, str], str, Optional[int], Optional[List[Any]]]:
    """The checksum text of every split and of all three together (their sum modulo 2^64), the
    number of rows of ``union`` where the same pass counted them (else None), and the aggregates
    ``measures`` makes of ``values`` over ``union`` where the same pass measured them (else None).

    A generated (algorithmic) dataset hashes nothing: its checksums are all zeros. Given ``union``,
    the splits' union (persisted), all checksums come from one pass that also fills its cache, counts
    its rows and measures its values.
    """
    rows = measured = None
    if is_algorithmic:
        hashes = [0] * len(frames)
    elif union is not None and all(frame is not None for frame in frames):
        hashes, rows, measured = hash_parts_measured(union, frames, values, measures)
    else:
        hashes = [0 if frame is None else hash_df(frame) for frame in frames]
    checksums = {key: checksum_text(value) for key, value in zip(_SPLIT_KEYS, hashes)}
    return checksums, checksum_text(sum(hashes)), rows, measured


def guess_cont_cat_col(data: SparkDataFrame) -> Tuple[List[str], List[str]]:
    """(categorical names, continuous names), each sorted by code point.

    Non-numeric columns are categorical, float and double columns continuous; an integral or decimal
    column is categorical when it has fewer than one distinct value (a missing value counts as one)
    per thousand rows, and a byte column without a missing value whatever its count, as pandas guesses
    the int8 column it becomes. A frame without rows has no such ratio: its other integral columns stay
    continuous.
    """
    names_col = data.columns
    cat_col: List[str] = []
    counted: List[str] = []
    for field in data.schema.fields:
        type_name = field.dataType.typeName()
        if type_name not in spark_numeric_types:
            cat_col.append(field.name)
        elif type_name not in spark_float_types:
            counted.append(field.name)
    if counted:
        # One job counts the rows and every column's distinct values and missing values together.
        aggregates = [F.count(F.lit(1))]
        for name in counted:
            values = column(name)
            aggregates += [F.count_distinct(values), F.max(values.isNull().cast("int"))]
        row = data.agg(*aggregates).first()
        types = {field.name: field.dataType.typeName() for field in data.schema.fields}
        cat_col += [name for position, name in enumerate(counted)
                    if integral_categorical(types[name], row[1 + 2 * position], row[2 + 2 * position], row[0])]
    categorical = set(cat_col)
    return sorted(categorical), sorted(set(names_col) - categorical)


def integral_categorical(type_name: str, distinct: int, any_missing: Optional[int], rows: int) -> bool:
    """The guess for one integral or decimal column of ``rows`` rows holding ``distinct`` values besides
    missing ones (``any_missing`` 1 where there is one). A byte column without a missing value reaches
    pandas as int8, which the pandas guess takes for categories whatever their count; with one it
    reaches pandas as floats, counted like any other number."""
    if type_name == ByteType().typeName() and not any_missing:
        return True
    return categorical_by_count(distinct + (any_missing or 0), rows)


def categorical_by_count(distinct: Optional[int], rows: int) -> bool:
    """The guess of `guess_cont_cat_col` for one integral or decimal column of ``rows`` rows holding
    ``distinct`` values (a missing value counts as one): fewer than one distinct value per thousand rows.
    A frame without rows has no such ratio."""
    return rows > 0 and distinct / rows < _CATEGORICAL_RATIO


def computeNumericHistogram(df: SparkDataFrame, value_col: str, bins: int) -> Tuple[List[float], List[int]]:
    """Counts of ``value_col`` in ``bins`` equal-width buckets between its own minimum and maximum.

    Returns (``bins`` + 1 edges, ``bins`` counts); the last bucket includes the maximum. Missing,
    NaN and infinite values take no part. A column holding one value puts every row in the first
    bucket; a column without values gives NaN edges and zero counts.
    """
    _check_bins(bins)
    values = finite_values(df, value_col)
    bounds = values.agg(F.min(column(value_col)), F.max(column(value_col))).first()
    minimum, maximum = bounds[0], bounds[1]
    if minimum is None:
        return [math.nan] * (bins + 1), [0] * bins
    minimum, maximum = float(minimum), float(maximum)
    if minimum == maximum:
        counts = [values.count()] + [0] * (bins - 1)
        return [minimum] * (bins + 1), counts
    counts = _bucket_counts(values, value_col, minimum, maximum, bins)
    counts[bins - 1] += counts.pop()  # width_bucket puts the maximum in a bucket of its own
    step = (maximum - minimum) / bins
    return [minimum + i * step for i in range(bins + 1)], counts


def computeNumericHistogram2(
    df: SparkDataFrame, value_col: str, max_val: float, min_val: float, bins: int
) -> Tuple[List[float], List[int]]:
    """Counts of ``value_col`` in ``bins`` equal-width buckets between given bounds.

    Returns (``bins`` + 1 edges, ``bins`` counts). Values below ``min_val``, at or above
    ``max_val``, missing or NaN are counted in no bucket.
    """
    _check_bins(bins)
    min_val, max_val = float(min_val), float(max_val)
    if not (math.isfinite(min_val) and math.isfinite(max_val) and min_val < max_val):
        raise ValueError(f"Histogram bounds must be finite with min_val < max_val, got {min_val} and {max_val}")
    counts = _bucket_counts(df, value_col, min_val, max_val, bins)[:bins]
    step = (max_val - min_val) / bins
    return [min_val + i * step for i in range(bins + 1)], counts


def _check_bins(bins: int) -> None:
    if isinstance(bins, bool) or not isinstance(bins, int) or not 1 <= bins <= MAX_NUMBER_OF_BINS:
        raise ValueError(f"The number of histogram buckets must be a whole number from 1 to {MAX_NUMBER_OF_BINS}, "
                         f"got {reprlib.repr(bins)}")


def finite_values(df: SparkDataFrame, value_col: str) -> SparkDataFrame:
    """The rows whose value is present and, for floating columns, neither NaN nor infinite."""
    values = column(value_col)
    kept = values.isNotNull()
    if column_type_name(df, value_col) in spark_float_types:
        kept = kept & ~F.isnan(values) & (F.abs(values) != F.lit(math.inf))
    return df.filter(kept)


def extremes_scale_exponent(*extremes: Optional[float]) -> int:
    """The power of two that brings the largest finite magnitude among a column's extremes (None for a
    side without values) near 1 where the squares of such values overflow or vanish, else 0."""
    return unit_scale_exponent(np.array([value for value in extremes if value is not None], dtype=np.float64))


def times_power_of_two(values: Column, exponent: int) -> Column:
    """``values`` times 2 ** ``exponent``, exactly; ``values`` themselves for 0. In two factors, as the
    power that lifts a subnormal value near 1 is past the largest double."""
    if exponent == 0:
        return values
    half = exponent // 2
    return values * F.lit(math.ldexp(1.0, half)) * F.lit(math.ldexp(1.0, exponent - half))


def scaled_deviation(values: Column, mean: float, exponent: int) -> Column:
    """(``values`` - ``mean``) times 2 ** ``exponent``, the difference taken between the scaled values: near
    the largest double the difference of the values themselves overflows. The same doubles as scaling the
    difference, for the power is exact; ``values`` - ``mean`` for 0."""
    if exponent == 0:
        return values - F.lit(mean)
    return times_power_of_two(values, exponent) - F.lit(math.ldexp(mean, exponent))


def overflowed_means(frame: SparkDataFrame, columns: Mapping[Any, Tuple[Column, float, int, int]]) -> Dict[Any, float]:
    """Per key of ``columns`` (values, their plain mean, their count, the exponent that brings them near 1),
    the mean where the plain one overflowed (not finite, though the values and the exponent are): that of
    the values times 2 ** exponent, scaled back, in one more pass for those columns alone. The other means
    stay as they are, bit for bit."""
    overflowed = {key: column for key, column in columns.items()
                  if not math.isfinite(column[1]) and column[2] and column[3]}
    found = {key: column[1] for key, column in columns.items()}
    if overflowed:
        sums = frame.agg(*[F.sum(times_power_of_two(values, exponent))
                           for values, _, _, exponent in overflowed.values()]).first()
        for (key, (_, _, count, exponent)), total in zip(overflowed.items(), sums):
            found[key] = math.ldexp(total / count, -exponent)
    return found


def population_extent(frame: SparkDataFrame, values: Column
                      ) -> Tuple[Optional[float], Optional[float], Optional[float]]:
    """The smallest and largest of ``values`` and their population standard deviation (None without
    any). Where their squares overflow (near 1e300) or vanish (near 1e-300), the spread is that of the
    values brought near 1 by a power of two, in one more pass; ordinary values take one."""
    low, high, spread = frame.agg(F.min(values), F.max(values), F.stddev_pop(values)).first()
    exponent = extremes_scale_exponent(low, high)
    if exponent and spread is not None:
        scaled = frame.agg(F.stddev_pop(times_power_of_two(values, exponent))).first()[0]
        spread = math.ldexp(scaled, -exponent)
    return low, high, spread


def signless_zero(values: Column) -> Column:
    """``values`` with -0.0 as 0.0: to NumPy they are one value, to pandas one category."""
    return F.when(values == F.lit(0.0), F.lit(0.0)).otherwise(values)


def signless_zero_sql(values: str) -> str:
    """``signless_zero`` as Spark SQL text over the SQL text ``values``."""
    return f"CASE WHEN {values} = 0.0D THEN 0.0D ELSE {values} END"


def _bucket_counts(df: SparkDataFrame, value_col: str, low: float, high: float, bins: int) -> List[int]:
    """Rows per ``width_bucket`` number 1 .. ``bins`` + 1, zero where no row falls."""
    bucket = F.width_bucket(column(value_col), F.lit(low), F.lit(high), F.lit(bins)).alias("bucket")
    found = {row[0]: row[1] for row in df.select(bucket).groupBy("bucket").count().collect()}
    return [int(found.get(number, 0)) for number in range(1, bins + 2)]


def column_type_name(frame: SparkDataFrame, name: str) -> Optional[str]:
    """Spark's type name of the first column called ``name``, or None when the frame has none."""
    for field in frame.schema.fields:
        if field.name == name:
            return field.dataType.typeName()
    return None
