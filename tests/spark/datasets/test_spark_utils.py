"""Checksums, bucket histograms and the column-type guess over Spark frames."""

import math
from contextlib import contextmanager
from decimal import Decimal

import pytest

pytest.importorskip("pyspark")

from pyspark.sql import functions as F  # noqa: E402

from ovix_vantrel.core.datasets.clauses import Dialect, quote_name  # noqa: E402
from ovix_vantrel.spark.datasets.base_spark_dataset import present, present_sql  # noqa: E402
from ovix_vantrel.spark.datasets.utils import (  # noqa: E402
    checksum_text,
    computeNumericHistogram,
    computeNumericHistogram2,
    guess_cont_cat_col,
    hash_df,
    signless_zero,
    signless_zero_sql,
    wrap_int64,
)


@contextmanager
def ansi(spark, enabled):
    before = spark.conf.get("spark.sql.ansi.enabled")
    spark.conf.set("spark.sql.ansi.enabled", str(enabled).lower())
    try:
        yield
    finally:
        spark.conf.set("spark.sql.ansi.enabled", before)


@pytest.fixture
def hashed_rows(spark):
    """Rows of (id, text) with the xxhash64 Spark gives each row."""
    frame = spark.range(64).select(F.col("id"), F.concat(F.lit("r"), F.col("id")).alias("text"))
    rows = frame.select("id", "text", F.xxhash64("id", "text").alias("h")).collect()
    return frame, {(row["id"], row["text"]): row["h"] for row in rows}


@pytest.mark.parametrize(
    ("value", "text"),
    [
        (0, "0000000000000000"),
        (-1, "ffffffffffffffff"),
        (255, "00000000000000ff"),
        (2**64 + 2, "0000000000000002"),
        (-(2**63), "8000000000000000"),
    ],
)
def test_checksum_text_is_sixteen_hex_digits_of_the_low_64_bits(value, text):
    assert checksum_text(value) == text


def test_hash_of_a_frame_is_the_wrapped_sum_of_its_row_hashes(spark, hashed_rows):
    frame, hashes = hashed_rows
    expected = wrap_int64(sum(hashes.values()))
    assert hash_df(frame) == expected
    # Row order and partitioning do not count; a duplicate row adds its hash again; names do not count.
    assert hash_df(frame.orderBy(F.col("id").desc()).repartition(3)) == expected
    duplicate = frame.union(frame.limit(1))
    assert hash_df(duplicate) == wrap_int64(expected + hashes[(0, "r0")])
    assert hash_df(frame.toDF("x", "y")) == expected
    assert hash_df(frame.limit(0)) == 0
    assert hash_df(frame.limit(1)) == hashes[(0, "r0")]


@pytest.mark.parametrize("sign", [1, -1])
def test_hash_wraps_the_same_with_ansi_arithmetic_on_and_off(spark, hashed_rows, sign):
    frame, hashes = hashed_rows
    # Rows whose hashes all lie far on one side: their plain 64-bit sum leaves the signed range.
    chosen = [key for key, value in hashes.items() if sign * value > 2**62][:4]
    assert len(chosen) == 4 and abs(sum(hashes[key] for key in chosen)) >= 2**63
    rows = frame.filter(F.col("id").isin([key[0] for key in chosen]))
    expected = wrap_int64(sum(hashes[key] for key in chosen))
    with ansi(spark, True):
        assert hash_df(rows) == expected
    with ansi(spark, False):
        assert hash_df(rows) == expected


def test_guess_splits_columns_by_type_and_distinct_ratio(spark):
    base = spark.range(1001).select(
        F.lit(7).alias("one_value"),  # 1/1001 < 0.001: categorical
        F.col("id").alias("counter"),
        (F.col("id") % 2).cast("double").alias("b"),  # doubles are continuous whatever their values
        F.lit("x").alias("a"),
        F.lit(True).alias("C"),
        F.when(F.col("id") > 0, F.lit(None)).otherwise(F.lit(1)).alias("nulls"),  # 1 and null: 2 values
    )
    assert guess_cont_cat_col(base) == (["C", "a", "one_value"], ["b", "counter", "nulls"])
    thousand = base.limit(1000).select("one_value")
    assert guess_cont_cat_col(thousand) == ([], ["one_value"])  # exactly 0.001 is not below it


@pytest.mark.parametrize(("modulus", "categorical"), [(9, True), (10, False)])
def test_guess_treats_decimals_like_integers(spark, modulus, categorical):
    frame = spark.range(10000).select((F.col("id") % modulus).cast("decimal(10,2)").alias("d"))
    assert guess_cont_cat_col(frame) == ((["d"], []) if categorical else ([], ["d"]))


@pytest.mark.parametrize("rows", [1, 300])
@pytest.mark.parametrize("missing", [False, True], ids=["complete", "with a missing value"])
def test_guess_of_a_byte_column_is_the_pandas_guess_of_its_rows(spark, rows, missing):
    from ovix_vantrel.core.utils import guess_cont_cat_col as pandas_guess

    frame = spark.createDataFrame([(None if missing and i == 0 else i % 60, i) for i in range(rows)], "b byte, n long")
    expected = pandas_guess(frame.toPandas(), ["b", "n"])
    assert guess_cont_cat_col(frame) == (sorted(expected[0].tolist()), sorted(expected[1].tolist()))


def test_guess_on_frames_without_rows_or_columns(spark):
    empty = spark.createDataFrame([], "i long, s string, x double")
    # No rows means no ratio: the integer column stays continuous instead of dividing by zero.
    assert guess_cont_cat_col(empty) == (["s"], ["i", "x"])
    assert guess_cont_cat_col(spark.range(3).select()) == ([], [])


@pytest.fixture
def zero_to_ten(spark):
    return spark.range(11).select(F.col("id").alias("v"))


def test_bucket_counts_between_the_data_bounds_fold_the_maximum_into_the_last_bucket(zero_to_ten):
    edges, counts = computeNumericHistogram(zero_to_ten, "v", 5)
    assert edges == [0.0, 2.0, 4.0, 6.0, 8.0, 10.0]
    assert counts == [2, 2, 2, 2, 3]


def test_bucket_counts_between_given_bounds_leave_out_the_upper_bound(zero_to_ten):
    edges, counts = computeNumericHistogram2(zero_to_ten, "v", max_val=10, min_val=0, bins=5)
    assert edges == [0.0, 2.0, 4.0, 6.0, 8.0, 10.0]
    assert counts == [2, 2, 2, 2, 2]
    assert computeNumericHistogram2(zero_to_ten, "v", 100, 90, 2)[1] == [0, 0]


def test_bucket_counts_of_degenerate_columns(spark):
    frame = spark.createDataFrame(
        [(2.5, None), (2.5, None), (float("nan"), None), (float("inf"), None)], "c double, n double"
    )
    # A constant column keeps its rows; NaN and infinite values take no part.
    assert computeNumericHistogram(frame, "c", 3) == ([2.5] * 4, [2, 0, 0])
    edges, counts = computeNumericHistogram(frame, "n", 2)
    assert all(math.isnan(edge) for edge in edges) and counts == [0, 0]


@pytest.mark.parametrize(
    "call",
    [
        lambda frame: computeNumericHistogram(frame, "v", 0),
        lambda frame: computeNumericHistogram2(frame, "v", 1, 1, 2),
        lambda frame: computeNumericHistogram2(frame, "v", float("inf"), 0, 2),
    ],
)
def test_bucket_counts_refuse_impossible_buckets(zero_to_ten, call):
    with pytest.raises(ValueError):
        call(zero_to_ten)


def test_decimal_values_are_bucketed_as_numbers(spark):
    frame = spark.createDataFrame([(Decimal("0.5"),), (Decimal("1.5"),)], "d decimal(4,1)")
    assert computeNumericHistogram(frame, "d", 2) == ([0.5, 1.0, 1.5], [1, 1])


# Each rule as a Column and as SQL text over the same column, and what it makes of each value.
_RULES = {
    "present": (present, present_sql,
                lambda value, floating: None if floating and value is not None and math.isnan(value) else value),
    "signless_zero": (lambda frame, name: signless_zero(F.col(f"`{name}`")),
                      lambda frame, name: signless_zero_sql(quote_name(name, Dialect.SPARK_SQL)),
                      lambda value, floating: 0.0 if value == 0 else value),
}
_RULE_VALUES = [math.nan, -0.0, 0.0, None, 1.5, -2.25, math.inf, -math.inf]


def _spelled(value):
    """A value with NaN and the sign of zero told apart, so that they compare."""
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return repr(value)
    return (float(value), math.copysign(1.0, value))


@pytest.mark.parametrize("enabled", [False, True], ids=["ansi-off", "ansi-on"])
@pytest.mark.parametrize("kind", ["double", "float", "bigint"])
@pytest.mark.parametrize("rule", sorted(_RULES))
def test_each_rule_as_a_column_and_as_sql_text_gives_the_same_values(spark, rule, kind, enabled):
    values = [value if kind != "bigint" or value is None else int(value) for value in _RULE_VALUES
              if kind != "bigint" or value is None or math.isfinite(value)]
    name = "a value"
    frame = spark.createDataFrame([(None if v is None else float(v),) for v in values], f"`{name}` double")
    frame = frame.select(F.col(f"`{name}`").cast(kind).alias(name))
    as_column, as_sql, expected = _RULES[rule]
    with ansi(spark, enabled):
        by_column = [row[0] for row in frame.select(as_column(frame, name)).collect()]
        by_sql = [row[0] for row in frame.selectExpr(as_sql(frame, name)).collect()]
    wanted = [expected(value, kind != "bigint") for value in values]
    assert [_spelled(v) for v in by_column] == [_spelled(v) for v in by_sql] == [_spelled(v) for v in wanted]
