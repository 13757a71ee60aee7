"""Row rules: the native masks against the frame library's own query evaluator on 64-bit columns,
where the rules' semantics and the frame library's agree, and the refusals."""

from __future__ import annotations

import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

from ovix_vantrel.core.datasets import _condition_kernels as kernels
from ovix_vantrel.core.datasets.conditions import condition_mask, rule_mask

INT_COLUMNS = ("i1", "i2")
FLOAT_COLUMNS = ("f1", "f2")
TEXTS = ("a", "b", "x y", "é")


@st.composite
def frames(draw) -> pd.DataFrame:
    rows = draw(st.integers(0, 12))
    ints = st.integers(-(2**63), 2**63 - 1) | st.integers(-5, 5)
    floats = st.floats(allow_nan=True, allow_infinity=True) | st.sampled_from([0.0, -0.0, 0.5, 2.0, np.nan])
    return pd.DataFrame({
        "i1": np.array(draw(st.lists(ints, min_size=rows, max_size=rows)), dtype=np.int64),
        "i2": np.array(draw(st.lists(st.integers(-3, 3), min_size=rows, max_size=rows)), dtype=np.int64),
        "f1": np.array(draw(st.lists(floats, min_size=rows, max_size=rows)), dtype=np.float64),
        "f2": np.array(draw(st.lists(floats, min_size=rows, max_size=rows)), dtype=np.float64),
        "b": np.array(draw(st.lists(st.booleans(), min_size=rows, max_size=rows)), dtype=bool),
        "s": pd.Series(draw(st.lists(st.sampled_from(TEXTS + (None, np.nan)), min_size=rows, max_size=rows)),
                       dtype=object),
        "with space": np.arange(rows, dtype=np.int64),
    })


def number_literals():
    return (st.integers(0, 2**40).map(str) | st.sampled_from(["0", "1", "2", "3"])
            | st.floats(0, 1e6, allow_nan=False).map(repr) | st.sampled_from(["0.5", "1e3", "2.5e-1"]))


def numbers():
    leaves = st.sampled_from(INT_COLUMNS + FLOAT_COLUMNS + ("`with space`",)) | number_literals()
    return st.recursive(leaves, lambda inner: st.one_of(
        st.tuples(inner, st.sampled_from(["+", "-", "*", "/"]), inner).map(lambda t: f"({t[0]} {t[1]} {t[2]})"),
        st.tuples(inner, st.sampled_from(["+", "-", "*"]), inner).map(lambda t: f"{t[0]} {t[1]} {t[2]}"),
        inner.map(lambda e: f"-{e}"),
    ), max_leaves=5)


COMPARISONS = ["==", "!=", "<", "<=", ">", ">="]

BEYOND_128_BITS = "arithmetic on integer constants goes beyond 128 bits"
WIDE_WITH_INTEGER_COLUMNS = "cannot take part in arithmetic with integer or truth-value columns"
UNBOUNDED_INTEGER_REFUSALS = (BEYOND_128_BITS, WIDE_WITH_INTEGER_COLUMNS)


def column_numbers():
    # The evaluator turns a comparison of constants into one truth value, which its "not" then
    # inverts bitwise; comparisons here always involve a column.
    return numbers().filter(lambda expression: any(name in expression for name in INT_COLUMNS + FLOAT_COLUMNS
                                                   + ("with space",)))


def conditions():
    leaves = st.one_of(
        st.tuples(column_numbers(), st.sampled_from(COMPARISONS), numbers()).map(" ".join),
        st.tuples(numbers(), st.sampled_from(["<", "<="]), column_numbers(), st.sampled_from(["<", "<="]), numbers())
        .map(" ".join),
        st.tuples(st.sampled_from(["s == ", "s != ", "`s` == "]), st.sampled_from(TEXTS))
        .map(lambda t: f"{t[0]}{t[1]!r}"),
        st.sampled_from(TEXTS).map(lambda text: f"{text!r} != s"),
        st.just("b"), st.just("b == True"), st.just("(b + i2) > 0"),
    )
    return st.recursive(leaves, lambda inner: st.one_of(
        st.tuples(inner, st.sampled_from(["and", "or"]), inner).map(lambda t: f"({t[0]} {t[1]} {t[2]})"),
        st.tuples(inner, st.sampled_from(["and", "or"]), inner).map(" ".join),
        inner.map(lambda c: f"not {c}"),
        inner.map(lambda c: f"not ({c})"),
    ), max_leaves=6)


@settings(max_examples=600, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(frame=frames(), rule=conditions())
def test_rule_masks_select_exactly_the_rows_query_selects(frame, rule):
    # A rule without a column is one truth value, which the query evaluator does not select rows by.
    assume(any(name in rule for name in frame.columns))
    try:
        with np.errstate(all="ignore"):
            expected = frame.query(rule).index.tolist()
    except Exception:
        assume(False)
    try:
        selected = rule_mask(frame, rule)
    except ValueError as error:
        # Where integer constants outgrow what the evaluator holds, the frame library goes on with
        # unbounded integers; those rules are refused by design.
        assume(not any(reason in str(error) for reason in UNBOUNDED_INTEGER_REFUSALS))
        raise
    assert frame.index[selected].tolist() == expected


@pytest.mark.parametrize("rule, reason", [
    ("len(s) > 1", "calls are not allowed"),
    ("s.str.len() > 1", "attributes are not allowed"),
    ("i1[0] > 1", "subscripts are not allowed"),
    ("@limit < i1", "local variables"),
    ("__import__ == 1", "dunder names"),
    ("i1.__class__ == 1", "attributes are not allowed"),
    ("i1 ** 2 > 1", "only the operators"),
    ("i1 % 2 == 0", "only the operators"),
    ("i1 > 1 & b", "use and, or, not"),
    ("i1 in [1, 2]", "'in' is not allowed"),
    ("lambda: 1", "'lambda' is not allowed"),
    ("i1 = 1", "assignment"),
    ("r'a' == s", "string prefixes"),
    ("(i1 > 1", "missing closing parenthesis"),
    ("i1 + 1", "must be a condition"),
    ("i1 and b", "join conditions"),
    ("b + b > 0", "arithmetic needs a number"),
    ("s + 1 > 0", "column `s` holds no numbers"),
    ("'a' == 'a'", "text can only be compared with a column"),
    ("", "empty rule"),
])
def test_rules_outside_the_grammar_are_refused_quoting_the_rule(rule, reason):
    frame = pd.DataFrame({"i1": [1, 2], "b": [True, False], "s": ["a", "b"]})
    with pytest.raises(ValueError, match=reason) as caught:
        rule_mask(frame, rule)
    assert f'"{rule}"' in str(caught.value)


def test_unknown_columns_are_named():
    with pytest.raises(ValueError, match='Unknown column "missing"'):
        rule_mask(pd.DataFrame({"a": [1]}), "missing > 1")


def test_integer_arithmetic_wraps_like_the_frame_library():
    frame = pd.DataFrame({"a": np.array([2**62, -(2**63), 5], dtype=np.int64)})
    for rule in ("a * 4 == 0", "a - 1 > 0", "-a < 0", "a / 2 > 1e18"):
        assert rule_mask(frame, rule).tolist() == frame.eval(rule).tolist(), rule


def test_a_large_frame_splits_across_threads_with_the_same_answer():
    rng = np.random.default_rng(3)
    frame = pd.DataFrame({"x": rng.normal(size=700_001), "y": rng.integers(-9, 9, 700_001)})
    rule = "(x * 2 + y > 1 or y == -3) and not x < -1.5"
    assert np.array_equal(rule_mask(frame, rule), frame.eval(rule).to_numpy())


# ---- hostile rule texts: refused with ValueError, never a crash or an unreadable message ------


@pytest.mark.parametrize("rule", [
    "(" * 7_000 + "i1 > 1" + ")" * 7_000,
    "not " * 100_000 + "b",
    "-" * 100_000 + "i1 > 1",
    "+" * 100_000 + "i1 > 1",
    "(not -" * 3_000 + "i1" + ")" * 3_000,
])
def test_deeply_nested_rules_are_refused_without_crashing_the_process(rule):
    # A stack overflow ends the interpreter, so the rule is parsed in a process of its own.
    code = (
        "import sys\n"
        "import pandas as pd\n"
        "from ovix_vantrel.core.datasets.conditions import rule_mask\n"
        "try:\n"
        "    rule_mask(pd.DataFrame({'i1': [1, 2], 'b': [True, False]}), sys.stdin.read())\n"
        "except ValueError as error:\n"
        "    print(str(error)[-80:])\n"
    )
    done = subprocess.run([sys.executable, "-c", code], input=rule, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert "nested too deeply (more than 1000 levels)" in done.stdout


@pytest.mark.parametrize("rule, reason", [
    ("i1 > 0" + " or i1 > 0" * 2_500, "more than 10000 columns, constants and operators at position"),
    ("b" + " and b" * 10_000, "more than 10000 columns, constants and operators at position"),
    ("s == '" + "x" * (1 << 20) + "'", "longer than 1048576 bytes"),
])
def test_rules_beyond_the_size_bounds_are_refused(rule, reason):
    frame = pd.DataFrame({"i1": [1, 2], "b": [True, False], "s": ["a", "b"]})
    with pytest.raises(ValueError, match=reason) as caught:
        rule_mask(frame, rule)
    assert caught.value.args[0].startswith("Invalid rule ") and len(str(caught.value)) < 400


def test_a_rule_of_many_nodes_holds_little_memory_and_still_answers():
    # Buffers follow the rows evaluated: 2,400 comparisons on 50 rows once took about 170 MB.
    code = (
        "import resource\n"
        "import numpy as np, pandas as pd\n"
        "from ovix_vantrel.core.datasets.conditions import rule_mask\n"
        "rule = ' or '.join(f'i1 > {k}' for k in range(2_400))\n"
        "frames = [pd.DataFrame({'i1': np.arange(rows) * 100}) for rows in (50, 20_000)]\n"
        "rule_mask(frames[0], 'i1 > 0')\n"
        "before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
        "small = rule_mask(frames[0], rule)\n"
        "grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before\n"
        "large = rule_mask(frames[1], rule)\n"
        "assert small.tolist() == (frames[0]['i1'] > 0).tolist()\n"
        "assert large.tolist() == (frames[1]['i1'] > 0).tolist()\n"
        "print(grown // 1024)\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert int(done.stdout) < 48, f"{done.stdout.strip()} MB for one rule on 50 rows"


@pytest.mark.parametrize("nodes, reason", [
    ([(0, 0, -1, -1, "x", 0, 0.0), (10, 0, -5, -1, "", 0, 0.0)], "a child must be -1 \\(none\\) or an earlier node"),
    ([(0, 0, -1, -1, "x", 0, 0.0), (5, 4, 0, 7, "", 0, 0.0)], "a child must be -1 \\(none\\) or an earlier node"),
    ([(0, 0, -1, -1, "x", 0, 0.0), (5, 4, 0, -1, "", 0, 0.0)], "wrong number of children"),
    ([(0, 0, -1, -1, "x", 0, 0.0), (6, 0, -1, 0, "", 0, 0.0), (5, 4, 1, 0, "", 0, 0.0)], "wrong number of children"),
    ([(0, 0, -1, -1, "x", 0, 0.0), (9, 0, 0, 0, "", 0, 0.0)], "wrong number of children"),
    ([(0, 0, -1, -1, "x", 0, 0.0), (1, 0, -1, -1, "12x", 0, 0.0), (5, 4, 0, 1, "", 0, 0.0)],
     "an integer constant's digits"),
    ([(0, 0, -1, -1, "x", 0, 0.0)] * 10_001, "at most 10000 nodes"),
])
def test_the_native_evaluator_checks_the_nodes_it_is_given(nodes, reason):
    # No outside text reaches these nodes (the parser writes them), but the kernel checks what it indexes.
    with pytest.raises(ValueError, match=reason):
        kernels.evaluate_rule(nodes, 2, [(0, np.array([1, 2]))], [], [])


def test_nesting_within_the_bound_still_parses():
    frame = pd.DataFrame({"i1": [1, 2]})
    assert rule_mask(frame, "(" * 990 + "i1 > 1" + ")" * 990).tolist() == [False, True]
    assert rule_mask(frame, "not " * 999 + "i1 > 1").tolist() == [True, False]


@pytest.mark.parametrize("rule, shown", [
    ("i1 ==\x00 1", 'Invalid rule "i1 ==\\x00 1": unexpected \'\\x00\' at position 5'),
    ("`i\x00` > 1 and i1 > 1", 'Unknown column "i\\x00"'),
    ("`i1` > 1 and b == 'x\x00\ud800'", 'Invalid rule "`i1` > 1 and b == \'x\\x00\\ud800\'": text that is not valid '
                                        "Unicode (a lone surrogate) at position 21"),
    ("i1 + " * 200_000 + "?", 'Invalid rule "' + ("i1 + " * 40)[:200] + '..." (1000001 characters): '
                              "more than 10000 columns, constants and operators at position"),
    ("i1 " * 100 + "> 1", 'Invalid rule "' + ("i1 " * 67)[:200] + '..." (303 characters)'),
])
def test_rule_errors_show_the_rule_escaped_and_cut(rule, shown):
    frame = pd.DataFrame({"i1": [1, 2], "b": [True, False]})
    with pytest.raises(ValueError) as caught:
        rule_mask(frame, rule)
    message = str(caught.value)
    message.encode("utf-8")
    assert shown in message and "\x00" not in message and len(message) < 400


INT64_MAX, UINT64_MAX = 2**63 - 1, 2**64 - 1


@pytest.mark.parametrize("rule, expected", [
    ("a < u", [True, False, True, True]),
    ("u > a", [True, False, True, True]),
    ("a == u", [False, True, False, False]),
    ("a >= u", [False, True, False, False]),
    ("u > 9223372036854775807", [True, False, True, False]),
    ("a != -9223372036854775808", [True, True, True, False]),
    ("-9223372036854775808 == a", [False, False, False, True]),
    ("a > -9223372036854775808 and u >= 0", [True, True, True, False]),
    ("u == u", [True, True, True, True]),
    ("u < 1.0", [False, True, False, False]),          # against a float: as doubles
    ("u / 2 > 4e18", [True, False, True, False]),      # arithmetic: as doubles
])
def test_signed_and_unsigned_integers_compare_exactly(rule, expected):
    frame = pd.DataFrame({
        "a": np.array([INT64_MAX, 0, -1, -(2**63)], dtype=np.int64),
        "u": np.array([2**63, 0, UINT64_MAX, 5], dtype=np.uint64),
    })
    assert rule_mask(frame, rule).tolist() == expected
    nullable = frame.astype({"u": "UInt64"})
    assert rule_mask(nullable, rule).tolist() == expected


BIG_LITERALS = ("9223372036854775808", "18446744073709551615", "18446744073709551616", "10" + "0" * 30)


# A float column meets an integer constant by its exact value, as in the conditions (2**64 - 1 is
# not the double 2**64).
@pytest.mark.parametrize("literal, column", [(literal, column) for literal in BIG_LITERALS for column in "iuf"])
@pytest.mark.parametrize("op", COMPARISONS)
def test_integer_literals_beyond_64_bits_compare_as_in_conditions(literal, column, op):
    frame = pd.DataFrame({
        "i": np.array([-5, 0, -(2**63), 2**63 - 1], dtype=np.int64),
        "u": np.array([2**63, 2**64 - 1, 0, 5], dtype=np.uint64),
        "f": np.array([1e19, 2.0**64, np.nan, 1e30]),
    })
    expected = condition_mask(frame, f"`{column}` {op} {literal}")
    assert rule_mask(frame, f"{column} {op} {literal}").tolist() == expected.tolist()
    assert rule_mask(frame, f"{literal} {COMPARISONS[MIRRORED[COMPARISONS.index(op)]]} {column}").tolist() == (
        expected.tolist())


MIRRORED = (0, 1, 4, 5, 2, 3)


@pytest.mark.parametrize("rule, expected", [
    ("u == 9223372036854775808", [0]),
    ("u == 9223372036854775807 + 1", [0]),
    ("u > 9223372036854775808 * 1", [1]),
    ("i > --9223372036854775809", []),
    ("i > -92233720368547758080", [0, 1, 2, 3]),
    ("u / 18446744073709551615 < 0.5", [2, 3]),    # divided, as doubles
])
def test_integer_literals_beyond_64_bits_are_constants_like_any_other(rule, expected):
    frame = pd.DataFrame({
        "i": np.array([-5, 0, -(2**63), 2**63 - 1], dtype=np.int64),
        "u": np.array([2**63, 2**64 - 1, 0, 5], dtype=np.uint64),
    })
    assert np.flatnonzero(rule_mask(frame, rule)).tolist() == expected


def test_integer_literals_beyond_128_bits_are_refused():
    with pytest.raises(ValueError, match="integer out of the 128-bit range"):
        rule_mask(pd.DataFrame({"a": [1]}), "a == 170141183460469231731687303715884105728")
    assert rule_mask(pd.DataFrame({"a": [1]}), "a < 170141183460469231731687303715884105727").tolist() == [True]


@pytest.mark.parametrize("rule", ["1 / -{x} > 0", "-{x} == 0", "-{x} < 0", "1 / -{x} < -0.5", "-{x} * 2 >= -2"])
def test_a_negated_unsigned_column_computes_as_a_signed_one(rule):
    values = [0, 1, 5]
    frame = pd.DataFrame({"u": np.array(values, dtype=np.uint64), "i": np.array(values, dtype=np.int64)})
    assert rule_mask(frame, rule.format(x="u")).tolist() == rule_mask(frame, rule.format(x="i")).tolist()


# Products of in-range literals: 2**64 + 2**63 + ..., 2**63, 3 * 2**64 and -2**127.
ABOVE_INT64 = "3036988439 * 3037012561"
TWO_63 = "4611686018427387904 * 2"
THREE_TWO_64 = "4294967296 * 4294967296 * 3"
LEAST_128 = "-4611686018427387904 * 4611686018427387904 * 8"


@pytest.mark.parametrize("rule, expected", [
    (f"({ABOVE_INT64}) < i < 1.0", []),
    (f"i > {ABOVE_INT64}", []),
    (f"i * 1 > {ABOVE_INT64}", []),
    (f"i < {TWO_63}", [0, 1, 2, 3]),
    (f"i > -({THREE_TWO_64})", [0, 1, 2, 3]),
    (f"i == {THREE_TWO_64}", []),
    (f"i != {THREE_TWO_64}", [0, 1, 2, 3]),
    (f"i > {LEAST_128}", [0, 1, 2, 3]),
    (f"b < {THREE_TWO_64}", [0, 1, 2, 3]),
    (f"u > {TWO_63}", [2]),
    (f"u == {TWO_63}", [0]),
    (f"u >= {THREE_TWO_64}", []),
    # floats meet such constants by value; a missing value is never greater, less or equal
    (f"f < {THREE_TWO_64}", [0, 1, 3]),
    ("f == 4294967296 * 4294967296 * 2 - 1", []),
    ("f > 4294967296 * 4294967296 * 2 - 1", [3]),
    (f"f > -({THREE_TWO_64})", [0, 3]),
    # folded exactly before it is divided, where wrapping would give 0 / 4
    ("(4611686018427387904 * 4) / 4 > i", [0, 1, 2]),
    # with floats, any constant is a double
    (f"f + {THREE_TWO_64} > 0", [0, 3]),
    (f"f - {TWO_63} > 0", [0, 3]),
    (f"{THREE_TWO_64} == {THREE_TWO_64} + 0 and i > 0", [3]),
])
def test_integer_constants_are_computed_exactly(rule, expected):
    frame = pd.DataFrame({
        "i": np.array([-5, 0, -(2**63), 2**63 - 1], dtype=np.int64),
        "u": np.array([2**63, 0, UINT64_MAX, 5], dtype=np.uint64),
        "f": np.array([1e19, -np.inf, np.nan, 2.0**65]),
        "b": np.array([True, False, True, False]),
    })
    assert np.flatnonzero(rule_mask(frame, rule)).tolist() == expected


@pytest.mark.parametrize("rule, reason", [
    (f"i + {THREE_TWO_64} > 0", WIDE_WITH_INTEGER_COLUMNS),
    (f"b * ({THREE_TWO_64}) > 0", WIDE_WITH_INTEGER_COLUMNS),
    # integer arithmetic is signed 64-bit: constants of the unsigned range are refused, not rounded
    (f"i - {TWO_63} < 0", WIDE_WITH_INTEGER_COLUMNS),
    ("i * 18446744073709551615 > 0", WIDE_WITH_INTEGER_COLUMNS),
    ("i > 1099511627776 * 1099511627776 * 1099511627776 * 1099511627776", BEYOND_128_BITS),
    (f"i > -({LEAST_128})", BEYOND_128_BITS),
])
def test_integer_constants_beyond_what_the_evaluator_holds_are_refused(rule, reason):
    frame = pd.DataFrame({"i": np.array([1, 2], dtype=np.int64), "b": [True, False]})
    with pytest.raises(ValueError, match=reason) as caught:
        rule_mask(frame, rule)
    assert f'"{rule}"' in str(caught.value)
