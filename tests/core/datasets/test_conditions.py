"""Condition strings: parsed by the native grammar, evaluated against plain numpy references."""

import itertools
import operator

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.datasets.clauses import clause
from ovix_vantrel.core.datasets.conditions import condition_mask, parse_condition
from ovix_vantrel.core.datasets.pandas.base_pandas_dataset import query_eval


@pytest.fixture(scope="module")
def frame():
    return pd.DataFrame(
        {
            "x": [1.5, np.nan, 3.0, -2.0, 3.0],
            "n": [1, 2, 3, 4, 5],
            "big": np.array([2**62, 2**62 + 1, 0, -1, 7], dtype=np.int64),
            "city and state": ["Nice", "O'Hara", "back`tick", None, "a and b"],
            "flag": [True, False, True, False, True],
            "grade": pd.Categorical(["b", "a", "b", None, "c"]),
            "when": pd.to_datetime(["2020-01-01", "2021-06-01", None, "2019-12-31", "2020-01-01"]),
            "score": pd.array([1, None, 3, 4, 5], dtype="Int64"),
            "mixed": ["b", 1, np.nan, "\ud800", "é"],
            "label": pd.array(["x", None, "y", "x", "z"], dtype="string"),
            "ok": pd.array([True, None, False, True, False], dtype="boolean"),
        }
    )


@pytest.mark.parametrize(
    ("condition", "expected"),
    [
        ("`x` > 2.5", lambda f: f["x"].to_numpy() > 2.5),
        ("`x` != 3", lambda f: f["x"].to_numpy() != 3),  # a missing number differs from every value
        ("not `x` > 2.5", lambda f: ~(f["x"].to_numpy() > 2.5)),
        ("`x` >= -2.0 and `n` < 5 and not `flag` == True", lambda f: (f["x"] >= -2).to_numpy() & (f["n"] < 5).to_numpy() & ~f["flag"].to_numpy()),
        ("`big` == 4611686018427387905", lambda f: f["big"].to_numpy() == 2**62 + 1),
        ("`n` <= 2.5", lambda f: f["n"].to_numpy() <= 2.5),
        ("`n` == 1e0", lambda f: f["n"].to_numpy() == 1),
        ("`city and state` == 'O\\'Hara'", lambda f: (f["city and state"] == "O'Hara").to_numpy()),
        ("`city and state` == \"O'Hara\"", lambda f: (f["city and state"] == "O'Hara").to_numpy()),
        ("`city and state` == 'back`tick'", lambda f: (f["city and state"] == "back`tick").to_numpy()),
        ("`city and state` == 'a and b'", lambda f: (f["city and state"] == "a and b").to_numpy()),
        ("`city and state` != 'Nice'", lambda f: (f["city and state"] != "Nice").to_numpy()),
        ("`city and state` > 'N'", lambda f: np.array([True, True, True, False, True])),  # missing is never in range
        ("`grade` == 'b'", lambda f: (f["grade"] == "b").to_numpy()),
        ("not `grade` == 'b'", lambda f: ~(f["grade"] == "b").to_numpy()),
        ("`when` > '2020-01-01'", lambda f: (f["when"] > pd.Timestamp("2020-01-01")).to_numpy()),
        ("`score` >= 3", lambda f: np.array([False, False, True, True, True])),
        ("`flag` == 'True'", lambda f: np.zeros(5, dtype=bool)),  # a text never equals a boolean
        ("`x` == nan", lambda f: np.zeros(5, dtype=bool)),
        ("`grade` == 'z'", lambda f: np.zeros(5, dtype=bool)),
        ("`grade` != 'z'", lambda f: np.ones(5, dtype=bool)),
        ("`grade` >= 'b'", lambda f: np.array([True, False, True, False, True])),
        ("`mixed` > 'a'", lambda f: np.array([True, False, False, True, True])),  # a number is never in range
        ("`mixed` != 'b'", lambda f: np.array([False, True, True, True, True])),
        ("`mixed` == 1", lambda f: np.array([False, True, False, False, False])),
        ("`label` == 'x'", lambda f: np.array([True, False, False, True, False])),
        ("`label` != 'x'", lambda f: np.array([False, True, True, False, True])),
        ("`ok` == True", lambda f: np.array([True, False, False, True, False])),
        ("`x`<3 and `n`>1", lambda f: (f["x"] < 3).to_numpy() & (f["n"] > 1).to_numpy()),
        # Segment names: a range stands for its bounds, a membership for one of its equalities.
        ("0.0 < `x` <= 3.0", lambda f: ((f["x"] > 0) & (f["x"] <= 3)).to_numpy()),
        ("-2.0 <= `x`", lambda f: (f["x"] >= -2).to_numpy()),
        ("`flag` == True and 1 < `n` <= 4", lambda f: np.array([False, False, True, False, False])),
        ("`grade` in [\"a\", \"c\"]", lambda f: np.array([False, True, False, False, True])),
        ("not `grade` in [\"a\", \"c\"]", lambda f: np.array([True, False, True, True, False])),
        ("`score` in [1, 4]", lambda f: np.array([True, False, False, True, False])),
        ("not `ok` in [False]", lambda f: np.array([True, True, False, True, False])),
        ("`ok` in [True, False]", lambda f: np.array([True, False, True, True, True])),
        ("`city and state` in [\"O'Hara\", 'a and b', \"it's, [odd]\"]",
         lambda f: np.array([False, True, False, False, True])),
        ("`n` in []", lambda f: np.zeros(5, dtype=bool)),
        ("not `n` in []", lambda f: np.ones(5, dtype=bool)),
        ("all", lambda f: np.ones(5, dtype=bool)),  # the segment of every row
    ],
)
def test_mask_matches_reference(frame, condition, expected):
    mask = condition_mask(frame, condition)
    assert mask.dtype == bool
    np.testing.assert_array_equal(mask, expected(frame))


@pytest.mark.parametrize(
    "condition",
    [
        "",
        "   ",
        "`x` > 1 and",
        "`x` > 1 or `n` == 2",
        "`x`.__class__ == 1",
        "`x` == __import__('os').system('true')",
        "`x` == abs(-1)",
        "`x` == `n`",
        "x > 1",
        "(`x` > 1)",
        "`x` === 1",
        "`x` == 'unterminated",
        "`` == 1",
        "`x` == 1 `n` == 2",
        "`x` == 1.2.3",
        "`x` == Nice",
        "not not `x` == 1",
        "1 < 2",
        "not 1 < `x` <= 2",
        "`x` in [1 2]",
        "`x` in 1",
        "`x` in [1,",
        "`x` in [1, `n`]",
        "all and `x` > 1",
        "`x` > 1 and all",
    ],
)
def test_outside_the_grammar_is_refused_showing_the_condition(frame, condition):
    with pytest.raises(ValueError, match="Invalid condition") as raised:
        condition_mask(frame, condition)
    assert f'"{condition}"' in str(raised.value)


def test_parse_reads_escapes_and_value_kinds():
    clauses = parse_condition("not `a\\`b` <= -1.5e-05 and `c` == 'it\\'s \\\\ ok' and `d` != False and `e` > 7")
    assert [(c.negated, c.column, c.value) for c in clauses] == [
        (True, "a`b", -1.5e-05),
        (False, "c", "it's \\ ok"),
        (False, "d", False),
        (False, "e", 7),
    ]
    assert type(clauses[3].value) is int


@pytest.mark.parametrize(
    ("condition", "message"),
    [
        ("`missing` == 1", 'Unknown column "missing"'),
        ("`n` < 'a'", 'Column "n" holds numbers'),
    ],
)
def test_evaluation_errors_name_the_column(frame, condition, message):
    with pytest.raises(ValueError, match=message):
        condition_mask(frame, condition)


def test_random_conditions_agree_with_the_frame_query_evaluator():
    rng = np.random.default_rng(7)
    frame = pd.DataFrame(
        {
            "a": rng.normal(size=500),
            "b b": rng.integers(-5, 5, size=500),
            "c": rng.choice(["p", "q", "r"], size=500),
        }
    )
    frame.loc[rng.choice(500, 40), "a"] = np.nan
    operators = ["==", "!=", "<", "<=", ">", ">="]
    for _ in range(200):
        clauses = []
        for column, literal in (("a", f"{rng.normal():.3f}"), ("b b", str(rng.integers(-5, 5))), ("c", "'q'")):
            if rng.random() < 0.7:
                negation = "not " if rng.random() < 0.3 else ""
                clauses.append(f"{negation}`{column}` {rng.choice(operators)} {literal}")
        condition = " and ".join(clauses) or "`a` > 0"
        expected = frame.eval(condition).to_numpy(dtype=bool)
        np.testing.assert_array_equal(condition_mask(frame, condition), expected, err_msg=condition)


def test_large_frames_split_among_threads_give_the_same_mask():
    rng = np.random.default_rng(11)
    rows = 600_001  # several threads, with a ragged last slice
    frame = pd.DataFrame({"a": rng.normal(size=rows), "b": rng.integers(0, 10, rows)})
    expected = (frame["a"].to_numpy() > 0.1) & ~(frame["b"].to_numpy() == 3)
    np.testing.assert_array_equal(condition_mask(frame, "`a` > 0.1 and not `b` == 3"), expected)


# ---- integer literals: exact comparison with every kind of number ---------------------------

NUMBER_COLUMNS = {
    "u64": pd.Series(np.array([2**64 - 1, 2**64 - 2, 0, 5], dtype=np.uint64)),
    "i64": pd.Series(np.array([-(2**63), 2**63 - 1, 0, 2**53 + 1], dtype=np.int64)),
    "u8": pd.Series(np.array([255, 0, 7, 1], dtype=np.uint8)),
    "f64": pd.Series([2.0**64, 1e308, -np.inf, np.nan]),
    "f32": pd.Series(np.array([2.0**53, 0.5, -1.0, np.nan], dtype=np.float32)),
    "flag": pd.Series([True, False, True, False]),
    "Int64": pd.Series(pd.array([2**53 + 1, None, -(2**63), 2**63 - 1], dtype="Int64")),
    "UInt64": pd.Series(pd.array([2**64 - 1, 2**64 - 2, None, 0], dtype="UInt64")),
}
LITERALS = [2**64 - 1, 2**64 - 2, 2**64, 2**63, 2**53, 2**53 + 1, 1, 0, -1, -(2**63), -(2**63) - 1, 10**400, -(10**400)]
OPERATORS = {"==": operator.eq, "!=": operator.ne, "<": operator.lt, "<=": operator.le, ">": operator.gt, ">=": operator.ge}


def exact_reference(column: pd.Series, symbol: str, literal: int, negated: bool) -> np.ndarray:
    """Python's own comparison of each value with the literal (exact for ints and floats alike);
    a missing value satisfies only "!="."""
    compare = OPERATORS[symbol]
    cells = [None if value is pd.NA else value for value in column.astype(object).tolist()]
    result = np.array([compare(cell, literal) if cell is not None else symbol == "!=" for cell in cells], dtype=bool)
    return ~result if negated else result


@pytest.mark.parametrize("name", NUMBER_COLUMNS)
def test_integer_literals_compare_exactly_with_every_kind_of_number(name):
    frame = pd.DataFrame({name: NUMBER_COLUMNS[name]})
    for literal, symbol, negated in itertools.product(LITERALS, OPERATORS, (False, True)):
        condition = f"{'not ' if negated else ''}`{name}` {symbol} {literal}"
        expected = exact_reference(frame[name], symbol, literal, negated)
        np.testing.assert_array_equal(condition_mask(frame, condition), expected, err_msg=condition[:80])


def test_uint64_equality_tells_neighbours_apart_as_pandas_does():
    frame = pd.DataFrame({"u": np.array([2**64 - 1, 2**64 - 2], dtype=np.uint64)})
    condition = "`u` == 18446744073709551614"
    np.testing.assert_array_equal(condition_mask(frame, condition), [False, True])
    np.testing.assert_array_equal(condition_mask(frame, condition), frame.eval(condition).to_numpy())


# ---- what the parser refuses: ValueError quoting the condition, TypeError for non-text ------


@pytest.mark.parametrize(
    ("condition", "shown"),
    [
        ("`x` == '\ud800'", "`x` == '\\ud800'"),
        ("`\udc80` > 1", "`\\udc80` > 1"),
        ("`x` == 1\x00 and", "`x` == 1\\x00 and"),
        ("`x` == 'a\x00b' or", "`x` == 'a\\x00b' or"),
        ("`x` == 1 and " * 100_000 + "?", "`x` == 1 and " * 15 + "`x` =..." + '" (1300001 characters)'),
        # Cut after 200 bytes of UTF-8, never inside a character.
        ("`y` == '" + "é" * 300 + "' and", "`y` == '" + "é" * 96 + "..." + '" (313 characters)'),
    ],
    ids=["surrogate-in-a-value", "surrogate-in-a-name", "nul", "nul-in-a-value", "huge", "huge-non-ascii"],
)
def test_text_that_cannot_be_shown_as_it_is_is_refused_showing_the_condition_escaped(frame, condition, shown):
    with pytest.raises(ValueError, match="Invalid condition") as raised:
        condition_mask(frame, condition)
    message = str(raised.value)
    message.encode("utf-8")  # the message itself prints anywhere
    assert f'"{shown}' in message and "\x00" not in message and len(message) < 400


def test_long_integer_literals_are_compared_or_refused_with_value_error(frame):
    huge = "9" * 400
    np.testing.assert_array_equal(condition_mask(frame, f"`x` < {huge}"), ~np.isnan(frame["x"].to_numpy()))
    np.testing.assert_array_equal(condition_mask(frame, f"`n` == {huge}"), np.zeros(5, dtype=bool))
    beyond_conversion = "`n` == 1" + "0" * 5000
    with pytest.raises(ValueError, match="Invalid condition") as raised:
        condition_mask(frame, beyond_conversion)
    assert f'"{beyond_conversion[:200]}..." (5008 characters)' in str(raised.value)


@pytest.mark.parametrize("condition", [["`x` > 1"], ("`x` > 1",), b"`x` > 1", None, 3])
def test_a_condition_that_is_not_text_raises_type_error_naming_the_argument(frame, condition):
    with pytest.raises(TypeError, match="condition: expected a condition string"):
        parse_condition(condition)
    with pytest.raises(TypeError, match="condition: expected a condition string"):
        condition_mask(frame, condition)
    with pytest.raises(TypeError, match="aquery: expected a condition string"):
        query_eval(frame, condition)


@pytest.mark.parametrize("periods", [
    pd.PeriodIndex(["2013Q1", "2013Q3", None, "2014Q1", "2013Q1"], freq="Q"),
    pd.PeriodIndex(["2013-01", "2013-03", None, "2014-01", "2013-01"], freq="M"),
], ids=["quarters", "months"])
@pytest.mark.parametrize("op", ["==", "!=", "<", "<=", ">", ">="])
def test_a_clause_on_a_period_column_selects_the_rows_of_its_period(periods, op):
    # The clause a segment writes for a category of periods (a quarter a date was cut to) names it by its text.
    frame = pd.DataFrame({"when": periods})
    for value in periods.dropna().unique():
        expected = getattr(operator, {"==": "eq", "!=": "ne", "<": "lt", "<=": "le", ">": "gt", ">=": "ge"}[op])(
            frame["when"], value).to_numpy()
        assert condition_mask(frame, clause("when", op, value)).tolist() == expected.tolist(), value


@pytest.mark.parametrize("bins", [[0, 25, 45, 100], [0.0, 24.5, 45.25, 99.9]])
@pytest.mark.parametrize("op, compare", [("==", operator.eq), ("!=", operator.ne)])
def test_a_clause_on_a_binned_column_selects_the_rows_of_its_bin(bins, op, compare):
    # Ages binned by pd.cut: categories of intervals, which a segment's clause names by their text.
    frame = pd.DataFrame({"age band": pd.cut(pd.Series([19, 30, np.nan, 60, 25, 45, 44]), bins)})
    for interval in frame["age band"].cat.categories:
        expected = compare(frame["age band"], interval).to_numpy()
        assert condition_mask(frame, clause("age band", op, interval)).tolist() == expected.tolist(), interval
