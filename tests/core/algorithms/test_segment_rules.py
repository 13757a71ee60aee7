"""Segment names are split into clauses and tokens outside their quoted values and backquoted names only,
on every interpreter the package runs on (the Makefile runs this file on the system's Python too)."""

from __future__ import annotations

import pytest

from ovix_vantrel.core.algorithms._segment_rules import compile_splitters, last_clause

AND_SPLITTER, WHITESPACE_SPLITTER = compile_splitters()


@pytest.mark.parametrize(("name", "clauses"), [
    ('`city` == "New York and Co" and `age` <= 3', ['`city` == "New York and Co"', "`age` <= 3"]),
    ('`city` == "say \\"hi\\" and `x`" and `age` > 1', ['`city` == "say \\"hi\\" and `x`"', "`age` > 1"]),
    ("`sand and dunes` > 3 and `b` <= 1", ["`sand and dunes` > 3", "`b` <= 1"]),
    ("`a\\` and b` != 2 and `c` == 1", ["`a\\` and b` != 2", "`c` == 1"]),
    ('`v` == "ends in a backslash \\\\" and `w` == 0', ['`v` == "ends in a backslash \\\\"', "`w` == 0"]),
    ("`age` <= 3", ["`age` <= 3"]),
    ("", [""]),
])
def test_names_split_into_clauses_outside_quotes(name, clauses):
    assert AND_SPLITTER.split(name) == clauses
    assert last_clause(name) == clauses[-1]


@pytest.mark.parametrize(("clause", "tokens"), [
    ('`city`  == "New York and Co"', ["`city`", "==", '"New York and Co"']),
    ('`home town` != "St. Ives"', ["`home town`", "!=", '"St. Ives"']),
    ("`age` > 30.5", ["`age`", ">", "30.5"]),
])
def test_clauses_split_into_tokens_outside_quotes(clause, tokens):
    assert WHITESPACE_SPLITTER.split(clause) == tokens


def test_a_long_name_splits_into_every_clause():
    clauses = [f'`c{i}` == "v and {i}"' for i in range(500)]
    assert AND_SPLITTER.split(" and ".join(clauses)) == clauses
