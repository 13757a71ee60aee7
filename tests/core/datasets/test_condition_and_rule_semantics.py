"""Conditions and rules answer by one set of rules, whatever the column's width, byte order or
missing values: integer arithmetic is signed 64-bit, floats are doubles, an integer constant meets a
float by its exact value, and a missing value compares false (so "not" of it is true)."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.datasets.conditions import condition_mask, rule_mask

BIG = (0, 2**63, 2**64 - 1, 5)
SMALL = (-3, 0, 7, 100)


@pytest.mark.parametrize("dtype, values", [
    (">u8", BIG), ("<u8", BIG), (">i8", (-(2**63), 0, 2**63 - 1, 5)), (">i4", SMALL), (">i2", SMALL),
    (">u4", (0, 1, 2**32 - 1, 5)), (">f8", (-3.5, 0.0, 1e300, 2.0)), (">f4", (-3.5, 0.0, 1e30, 2.0)),
])
@pytest.mark.parametrize("symbol", ["==", "!=", "<", "<=", ">", ">="])
def test_columns_of_either_byte_order_compare_by_their_values(dtype, values, symbol):
    frame = pd.DataFrame({"c": np.array(values, dtype=dtype)})
    for literal in (1, 2**63, 2**64 - 1):
        expected = [eval(f"value {symbol} literal", {"value": value, "literal": literal}) for value in values]
        assert condition_mask(frame, f"`c` {symbol} {literal}").tolist() == expected, literal
        assert rule_mask(frame, f"c {symbol} {literal}").tolist() == expected, literal
        assert rule_mask(frame, f"{literal} {symbol} c").tolist() == [
            eval(f"literal {symbol} value", {"value": value, "literal": literal}) for value in values], literal


def test_a_big_endian_unsigned_column_compares_with_another_column_by_value():
    frame = pd.DataFrame({"c": np.array(BIG, dtype=">u8"), "i": np.array([1, 1, -1, 5], dtype=">i8")})
    assert rule_mask(frame, "c > i").tolist() == [False, True, True, False]


def _nullable(values, dtype):
    return pd.array(values, dtype=dtype)


# (columns, rule, rows where it holds, the condition of the same meaning or None)
CASES = [
    # integer arithmetic is 64-bit whatever the column's width: no wrap-around at 8 bits
    ({"a": np.array([100, -100], dtype=np.int8)}, "a + a > 0", [True, False], None),
    ({"a": np.array([56, 0], dtype=np.uint8)}, "-a < 0", [True, False], None),
    ({"a": np.array([2**62, 3], dtype=np.int64)}, "a * 4 == 0", [True, False], None),  # wraps at 64 bits
    ({"u": np.array([5, 0], dtype=np.uint64)}, "-u < 0", [True, False], None),
    # floats are doubles: a float32 value is the double it stands for
    ({"f": np.array([0.1, 1.0], dtype=np.float32)}, "f * 10 == 1.0", [False, False], None),
    ({"f": np.array([0.1, 0.5], dtype=np.float32)}, "f == 0.1", [False, False], "`f` == 0.1"),
    ({"f": np.array([0.1, 0.5], dtype=np.float32)}, "f == 0.5", [False, True], "`f` == 0.5"),
    # an integer constant meets a float by its exact value; an integer column a float as a double
    ({"f": np.array([2.0**53, 1.0])}, "f == 9007199254740993", [False, False], "`f` == 9007199254740993"),
    ({"f": np.array([2.0**64, 1.0])}, "f > 18446744073709551615", [True, False], "`f` > 18446744073709551615"),
    ({"a": np.array([2**53 + 1, 1])}, "a == 9007199254740992.0", [True, False], "`a` == 9007199254740992.0"),
    # a missing value compares false, "!=" true, and "not" of false is true
    ({"a": _nullable([None, 5], "Int64")}, "not (a > 0)", [True, False], "not `a` > 0"),
    ({"a": _nullable([None, 5], "Int64")}, "a != 5", [True, False], "`a` != 5"),
    ({"a": _nullable([None, 5], "Int64")}, "a + 1 == a + 1", [False, True], None),
    ({"a": _nullable([None, 5], "Int64")}, "not (a * 1.5 < 100)", [True, False], None),
    ({"a": _nullable([2**62 + 1, None], "Int64")}, "a == 4611686018427387905", [True, False],
     "`a` == 4611686018427387905"),
    ({"a": _nullable([2**62 + 1, None], "Int64")}, "a + 1 == 4611686018427387906", [True, False], None),
    ({"u": _nullable([2**64 - 1, None], "UInt64")}, "u == 18446744073709551614", [False, False],
     "`u` == 18446744073709551614"),
    ({"u": _nullable([2**64 - 1, None], "UInt64")}, "u != 18446744073709551614", [True, True],
     "`u` != 18446744073709551614"),
    ({"b": _nullable([True, None, False], "boolean")}, "b == False", [False, False, True], "`b` == False"),
    ({"b": _nullable([True, None, False], "boolean")}, "not b == True", [False, True, True], "not `b` == True"),
    ({"b": _nullable([True, None, False], "boolean")}, "not b", [False, True, True], None),
    ({"b": _nullable([True, None, False], "boolean")}, "b + 1 > 1", [True, False, False], None),
]


@pytest.mark.parametrize("columns, rule, expected, condition", CASES)
def test_rules_and_conditions_follow_the_stated_semantics(columns, rule, expected, condition):
    frame = pd.DataFrame(columns)
    assert rule_mask(frame, rule).tolist() == expected
    if condition is not None:
        assert condition_mask(frame, condition).tolist() == expected


@pytest.mark.parametrize("columns, rule, reason", [
    # unsigned values beyond the signed range cannot take part in 64-bit integer arithmetic
    ({"u": np.array([2**64 - 1, 1], dtype=np.uint64)}, "-u > 0", "column `u` holds integers of 2\\*\\*63 and above"),
    ({"u": np.array([2**63, 1], dtype=">u8")}, "u + 1 > 0", "column `u` holds integers of 2\\*\\*63 and above"),
    ({"u": _nullable([2**63, None], "UInt64")}, "u * 2 > 0", "column `u` holds integers of 2\\*\\*63 and above"),
    ({"a": np.array([1, 2], dtype=np.int8)}, "a - 9223372036854775808 < 0", "beyond the signed 64-bit range"),
])
def test_integer_arithmetic_beyond_64_signed_bits_is_refused(columns, rule, reason):
    with pytest.raises(ValueError, match=reason) as caught:
        rule_mask(pd.DataFrame(columns), rule)
    assert f'Invalid rule "{rule}"' in str(caught.value)


@pytest.mark.parametrize("rule, expected", [
    ("u / 2 > 4e18", [True, False]),       # divided: as doubles
    ("u * 1.0 > 1e19", [True, False]),     # with a float: as doubles
    ("u > 9223372036854775807", [True, False]),
])
def test_large_unsigned_values_still_compare_and_compute_as_doubles(rule, expected):
    frame = pd.DataFrame({"u": np.array([2**64 - 1, 1], dtype=np.uint64)})
    assert rule_mask(frame, rule).tolist() == expected


# ---- clear errors ------------------------------------------------------------------------------

LONG_NAME = "x" * 5_000_000


@pytest.mark.parametrize("evaluate, text", [
    (condition_mask, f"`{LONG_NAME}` > 1"),
    (condition_mask, f"`a` > 1 and `{LONG_NAME}` == 'y'"),
    (rule_mask, f"`{LONG_NAME[:600_000]}` > 1"),
])
def test_an_unknown_long_column_name_is_shown_cut(evaluate, text):
    with pytest.raises(ValueError, match="Unknown column") as caught:
        evaluate(pd.DataFrame({"a": [1]}), text)
    message = str(caught.value)
    assert len(message) < 600
    name_length = len(LONG_NAME) if LONG_NAME in text else 600_000
    assert f'Unknown column "{"x" * 80}..." ({name_length} characters)' in message


def test_conditions_and_rules_share_one_bound_on_their_size():
    # 2,500 clauses are 9,999 columns, literals, comparisons and "and"s; one more clause is beyond.
    frame = pd.DataFrame({"a": [1, 2]})
    within = " and ".join(["`a` > 1"] * 2_500)
    assert condition_mask(frame, within).tolist() == [False, True]
    assert rule_mask(frame, within).tolist() == [False, True]
    beyond = [(condition_mask, " and ".join(["`a` > 1"] * 200_000))]
    for text in (" and ".join(["`a` > 1"] * 2_501), " and ".join(["not `a` > 1"] * 2_001)):
        beyond += [(condition_mask, text), (rule_mask, text)]
    for evaluate, text in beyond:
        with pytest.raises(ValueError, match="more than 10000 columns, constants and operators") as caught:
            evaluate(frame, text)
        assert len(str(caught.value)) < 400
