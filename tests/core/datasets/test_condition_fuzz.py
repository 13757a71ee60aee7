"""Fuzzing of the condition parser and evaluator.

Any text is either parsed or refused with ValueError quoting it; anything else is refused with
TypeError; generated conditions select exactly the rows a cell-by-cell Python reference selects,
read as conditions and as rules alike.
The suite runs a few hundred examples per property; ``tools/fuzz_conditions.py`` runs the
same properties with many more (OVIX_FUZZ_EXAMPLES).
"""

from __future__ import annotations

import operator
import os

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from ovix_vantrel.core.datasets.conditions import condition_mask, parse_condition, rule_mask

EXAMPLES = int(os.environ.get("OVIX_FUZZ_EXAMPLES", "200"))
FUZZ = settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=[HealthCheck.too_slow])

OPERATORS = {"==": operator.eq, "!=": operator.ne, "<": operator.lt, "<=": operator.le, ">": operator.gt, ">=": operator.ge}

# Pieces of conditions, well-formed and not, for texts that come near the grammar.
FRAGMENTS = [
    "`a`", "`b b`", "`x\\`y`", "``", "`", "a", " ", "\t", " and ", "and", " or ", "not ", "not", "==", "!=", "<", "<=",
    ">", ">=", "=", "===", "1", "-2", "1.5", "1e5", "1e", ".", "nan", "-inf", "True", "False", "'t'", "\"t\"", "'",
    "\"", "\\", "'it\\'s'", "(", ")", "@x", "__import__('os')", "abs(1)", "`a`.__class__", "[0]", "9" * 400, "\ud800",
    "é", "\x00", "\n",
]


def escaped(text: str) -> str:
    """How a refusal shows the text: lone surrogates and NUL escaped, everything else as it is."""
    return text.encode("utf-8", "backslashreplace").decode("utf-8").replace("\x00", "\\x00")


any_text = st.one_of(
    st.text(),
    st.text(alphabet=st.characters(exclude_categories=())),  # surrogates included
    st.lists(st.sampled_from(FRAGMENTS), max_size=12).map("".join),
)


@FUZZ
@given(any_text)
def test_any_text_is_parsed_or_refused_with_value_error_quoting_it(text):
    try:
        clauses = parse_condition(text)
    except ValueError as error:
        message = str(error)
        message.encode("utf-8")
        if len(text.encode("utf-8", "surrogatepass")) <= 200:
            assert f'"{escaped(text)}"' in message
        else:  # a long text is quoted cut, at least its first 50 characters, with its length
            assert f'"{escaped(text[:50])}' in message and f'..." ({len(text)} characters)' in message
    else:
        assert clauses and all(clause.column for clause in clauses)


@FUZZ
@given(st.one_of(st.none(), st.integers(), st.floats(), st.binary(), st.lists(st.text(), max_size=3),
                 st.tuples(st.text()), st.dictionaries(st.text(), st.text(), max_size=2)))
def test_anything_but_text_is_refused_with_type_error(value):
    with pytest.raises(TypeError, match="condition: expected a condition string"):
        parse_condition(value)


# ---- generated conditions against a cell-by-cell reference ------------------------------------

SMALL_INTS = st.integers(-(2**53), 2**53)
text_cells = st.one_of(st.none(), st.text(alphabet=st.characters(exclude_categories=("Cs",)), max_size=4))


@st.composite
def frames(draw):
    rows = draw(st.integers(0, 6))
    column = lambda cells: draw(st.lists(cells, min_size=rows, max_size=rows))  # noqa: E731
    return pd.DataFrame(
        {
            "i": pd.Series(column(SMALL_INTS), dtype=np.int64),
            "I": pd.Series(column(st.integers(-(2**63), 2**63 - 1)), dtype=np.int64),
            "u": pd.Series(np.array(column(st.integers(0, 2**64 - 1)), dtype=np.uint64)),
            "f": pd.Series(column(st.floats()), dtype=np.float64),
            "t": pd.Series(column(text_cells), dtype=object),
            "b b": pd.Series(column(st.booleans()), dtype=bool),
        }
    )


def number_literal(values):
    return values.map(lambda v: (repr(v), v))


def text_literal(quote):
    def write(text):
        body = text.replace("\\", "\\\\").replace(quote, "\\" + quote)
        return f"{quote}{body}{quote}", text

    return st.text(alphabet=st.characters(exclude_categories=("Cs",)), max_size=4).map(write)


LITERALS = {
    "i": st.one_of(number_literal(st.integers()), number_literal(st.floats())),
    "I": number_literal(st.integers()),
    "u": number_literal(st.integers()),
    "f": st.one_of(number_literal(st.integers()), number_literal(st.floats())),
    "t": st.one_of(text_literal("'"), text_literal('"')),
    "b b": st.sampled_from([("True", True), ("False", False)]),
}


@st.composite
def clauses(draw):
    column = draw(st.sampled_from(sorted(LITERALS)))
    written, value = draw(LITERALS[column])
    return draw(st.booleans()), column, draw(st.sampled_from(sorted(OPERATORS))), written, value


def reference(frame, negated, column, symbol, value):
    compare = OPERATORS[symbol]
    cells = frame[column].astype(object).tolist()
    result = np.array([symbol == "!=" if cell is None else compare(cell, value) for cell in cells], dtype=bool)
    return ~result if negated else result


@FUZZ
@given(frames(), st.lists(clauses(), min_size=1, max_size=4))
def test_generated_conditions_select_the_reference_rows(frame, parts):
    condition = " and ".join(f"{'not ' if negated else ''}`{column}` {symbol} {written}"
                             for negated, column, symbol, written, _ in parts)
    expected = np.ones(len(frame), dtype=bool)
    for negated, column, symbol, _, value in parts:
        expected &= reference(frame, negated, column, symbol, value)
    np.testing.assert_array_equal(condition_mask(frame, condition), expected, err_msg=escaped(condition))
    # A condition is a rule as well, and the rules answer it alike, but for integer literals
    # beyond 128 bits, which only the conditions hold, and inf and nan, which are names in a rule.
    if any(written.lstrip("+-") in ("inf", "nan") for _, _, _, written, _ in parts):
        return
    try:
        selected = rule_mask(frame, condition)
    except ValueError as error:
        assert "integer out of the 128-bit range" in str(error), str(error)[:300]
    else:
        np.testing.assert_array_equal(selected, expected, err_msg=escaped(condition))
