"""Condition strings over Spark frames select exactly the rows that the pandas filter selects."""

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("pyspark")

from pyspark.sql import functions as F  # noqa: E402

from ovix_vantrel.core.datasets.clauses import clause  # noqa: E402
from ovix_vantrel.core.datasets.conditions import condition_mask  # noqa: E402
from ovix_vantrel.spark.datasets.conditions import filter_rows  # noqa: E402

ROWS = pd.DataFrame(
    {
        "n": [1, 2, 3, 4, 5],
        "x": [0.5, np.nan, 2.5, None, -1.0],
        "s": ["a", "b", None, "O'Hara", "b"],
        "flag": [True, False, True, False, True],
        "when": pd.to_datetime(["2020-01-01", "2020-06-01", "2021-01-01", "2019-01-01", "2020-01-02"]),
        "odd`name.x": [1, 0, 1, 0, 1],
        "key": [0, 1, 2, 3, 4],
    }
)


@pytest.fixture
def frames(spark):
    spark_frame = spark.createDataFrame(ROWS)
    # pandas' NaN arrives as null; the row with key 1 holds a real NaN instead.
    nan_x = F.when(F.col("key") == 1, F.lit(float("nan"))).otherwise(F.col("x"))
    return ROWS, spark_frame.withColumn("x", nan_x)


@pytest.mark.parametrize(
    "condition",
    [
        "`n` > 2",
        "`n` >= 2 and `n` != 4",
        "not `n` == 3",
        "`x` < 1",
        "`x` != 0.5",  # missing values (null and NaN) satisfy "!="
        "not `x` >= 0",  # ... and the negation of any other comparison
        "`s` == 'b'",
        "`s` != 'b'",
        "`s` > 'a'",
        "not `s` == 'a'",
        "`s` == 'O\\'Hara'",
        "`n` == 'a'",  # a number never equals a text
        "`n` != 'a'",
        "`s` == 1",
        "`s` < 1",
        "`flag` == True",
        "`flag` != 1",
        "`when` >= '2020-01-02'",
        "not `when` < '2020-06-01'",
        "`n` < 99999999999999999999",
        "`n` > 1.5 and `flag` == True and not `s` == 'b'",
        clause("odd`name.x", "==", 1),
        # Segment names: ranges and memberships, missing values outside a membership and inside its negation.
        "0.0 < `x` <= 2.5",
        "1 < `n`",
        '`s` in ["b", "O\'Hara"]',
        'not `s` in ["b", "O\'Hara"]',
        "not `x` in [0.5, -1.0]",
        "`flag` in [True] and 1 < `n` <= 4",
        "`n` in []",
        "all",
    ],
)
def test_spark_filter_keeps_the_rows_of_the_pandas_mask(frames, condition):
    pandas_frame, spark_frame = frames
    expected = pandas_frame["key"][condition_mask(pandas_frame, condition)].tolist()
    kept = sorted(row["key"] for row in filter_rows(spark_frame, condition).select("key").collect())
    assert kept == expected


@pytest.mark.parametrize(
    ("condition", "message"),
    [
        ("`missing` == 1", 'Unknown column "missing"'),
        ("`n` < 'a'", "cannot be ordered against the text"),
        ("`when` > 3", 'Cannot compare column "when"'),
        ("n > 1", "Invalid condition"),
        ("`n` > 1; drop table x", "Invalid condition"),
        ("", "Invalid condition"),
        # a long name is shown cut, and the condition with it
        pytest.param("`" + "m" * 1_000_000 + "` == 1", 'Unknown column "' + "m" * 80 + '..." \\(1000000 characters\\)',
                     id="long name"),
        pytest.param("`n` < '" + "t" * 1_000_000 + "'", 'text "' + "t" * 80 + '..." \\(1000000 characters\\)',
                     id="long text"),
    ],
)
def test_conditions_outside_the_grammar_or_the_frame_are_refused(frames, condition, message):
    _, spark_frame = frames
    with pytest.raises(ValueError, match=message) as caught:
        filter_rows(spark_frame, condition)
    assert len(str(caught.value)) < 600
