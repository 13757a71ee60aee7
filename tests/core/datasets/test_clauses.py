"""The clause builder: what it writes, and that the native grammar reads back exactly the rows meant."""

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.datasets.clauses import Dialect, clause, conjunction, extend, format_value, quote_name
from ovix_vantrel.core.datasets.conditions import condition_mask, parse_condition

AWKWARD_TEXTS = [
    "O'Hara",
    "a and b",
    "back`tick",
    "ends with backslash\\",
    "\\'",
    "' and `x` == 'y",
    "it''s",
    'double "quoted"',
    "not x",
    "",
]
AWKWARD_NAMES = ["plain", "city and state", "back`tick", "slash\\", "`", "\\`", "x` == 1 and `y"]


@pytest.mark.parametrize(
    ("value", "text"),
    [
        (30, "30"),
        (np.int64(-7), "-7"),
        (2**64 - 1, "18446744073709551615"),
        (30.0, "30.0"),
        (0.1, "0.1"),
        (1e-05, "1e-05"),
        (np.float32(0.5), "0.5"),
        (True, "True"),
        (np.bool_(False), "False"),
        ("Paris", "'Paris'"),
        ("O'Hara", "'O\\'Hara'"),
        ("a\\b", "'a\\\\b'"),
        (pd.Timestamp("2020-01-02"), "'2020-01-02 00:00:00'"),
    ],
)
def test_values_are_written_bare_or_as_escaped_literals(value, text):
    assert format_value(value) == text


@pytest.mark.parametrize(
    ("name", "dialect", "text"),
    [
        ("age", Dialect.NATIVE, "`age`"),
        ("back`tick", Dialect.NATIVE, "`back\\`tick`"),
        ("slash\\", Dialect.NATIVE, "`slash\\\\`"),
        ("back`tick", Dialect.SPARK_SQL, "`back``tick`"),
        ("slash\\", Dialect.SPARK_SQL, "`slash\\`"),
    ],
)
def test_names_escape_their_backquotes_per_dialect(name, dialect, text):
    assert quote_name(name, dialect) == text


def test_clause_shape_and_conjunctions():
    assert clause("city", "==", "Paris") == "`city` == 'Paris'"
    assert clause("age", ">", 30.5, negated=True) == "not `age` > 30.5"
    assert extend("", "`a` <= 1") == "`a` <= 1"
    assert extend(None, "`a` <= 1") == "`a` <= 1"
    assert extend("`a` <= 1", "`b` != 'x'") == "`a` <= 1 and `b` != 'x'"
    assert conjunction([]) == ""


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: clause("a", "=", 1), "Unknown comparison operator"),
        (lambda: clause("", "==", 1), "empty name"),
        (lambda: format_value(float("nan"), Dialect.SPARK_SQL), "no literal"),
    ],
)
def test_refusals(call, message):
    with pytest.raises(ValueError, match=message):
        call()


@pytest.fixture(scope="module")
def awkward_frame():
    columns = {name: AWKWARD_TEXTS for name in AWKWARD_NAMES}
    columns["number"] = np.arange(len(AWKWARD_TEXTS), dtype=np.float64)
    return pd.DataFrame(columns)


@pytest.mark.parametrize("name", AWKWARD_NAMES)
@pytest.mark.parametrize("value", AWKWARD_TEXTS)
@pytest.mark.parametrize(("op", "negated"), [("==", False), ("!=", False), ("==", True), ("<=", False)])
def test_every_written_clause_selects_exactly_the_rows_meant(awkward_frame, name, value, op, negated):
    condition = clause(name, op, value, negated=negated)
    (parsed,) = parse_condition(condition)
    assert (parsed.column, parsed.value, parsed.negated) == (name, value, negated)
    column = awkward_frame[name]
    expected = {"==": column == value, "!=": column != value, "<=": column <= value}[op].to_numpy()
    np.testing.assert_array_equal(condition_mask(awkward_frame, condition), ~expected if negated else expected)


def test_conjunctions_of_awkward_clauses_select_the_intersection(awkward_frame):
    condition = extend(clause("back`tick", "!=", "' and `x` == 'y"), clause("number", "<=", 4.0))
    condition = extend(condition, clause("x` == 1 and `y", "!=", "a and b", negated=True))
    assert len(parse_condition(condition)) == 3
    expected = (
        (awkward_frame["back`tick"] != "' and `x` == 'y")
        & (awkward_frame["number"] <= 4.0)
        & (awkward_frame["x` == 1 and `y"] == "a and b")
    )
    np.testing.assert_array_equal(condition_mask(awkward_frame, condition), expected.to_numpy())


@pytest.mark.parametrize("value", [0.1, 1e-05, 1e300, -0.0, 2.0**-1074, 123456789.123, float("inf"), True, 9007199254740993])
def test_numbers_read_back_to_the_same_value(value):
    (parsed,) = parse_condition(clause("n", "==", value))
    assert parsed.value == value and type(parsed.value) is type(value)


def test_spark_sql_clauses_select_exactly_the_rows_meant(spark):
    names = ["plain", "back`tick", "x` = 1 or `y"]
    rows = [(text, text, text) for text in AWKWARD_TEXTS]
    frame = spark.createDataFrame(rows, names)
    for name in names:
        for value in AWKWARD_TEXTS:
            condition = clause(name, "==", value, dialect=Dialect.SPARK_SQL)
            selected = frame.filter(condition).collect()
            assert [row[name] for row in selected] == [value], condition
