"""Shrinking rule sets: duplicates, covered rules and redundant refinements, features told apart by column."""

from types import SimpleNamespace

import pytest
from niaarm import Feature

from ovix_vantrel.engine.anomaly_detection.detectors import (
    clean_rules,
    consolidate_broader_rules,
    is_antecedent_broader,
    prune_redundant_rules,
)


def num(name, low, high):
    return Feature(name, "float", float(low), float(high))


def cat(name, *categories):
    return Feature(name, "cat", categories=list(categories))


def rule(antecedent, consequent, confidence=0.8, name=""):
    return SimpleNamespace(antecedent=antecedent, consequent=consequent, confidence=confidence, name=name)


@pytest.mark.parametrize("first, second, covers", [
    ([num("x", 0, 10)], [num("x", 0, 10)], True),
    ([num("x", 1, 10)], [num("x", 0, 10)], False),
    ([num("x", 0, 9)], [num("x", 0, 10)], False),
    ([num("x", 0, 10)], [num("x", 2, 3), num("y", 5, 6)], True),
    ([num("x", 2, 3), num("y", 5, 6)], [num("x", 0, 10)], False),
    ([num("x", 0, 10)], [num("y", 2, 3)], False),  # another column says nothing
    ([num("x", 0, 10)], [num("y", 2, 3), num("x", 4, 5)], True),  # matched by name, not position
    ([cat("c", "a", "b")], [cat("c", "a")], True),
    ([cat("c", "a")], [cat("c", "a", "b")], False),
    ([cat("c", "a")], [cat("d", "a")], False),
    ([cat("c", "a")], [num("c", 0, 1)], False),
    ([], [num("x", 0, 1)], True),
])
def test_covering_compares_conditions_on_the_same_column(first, second, covers):
    assert is_antecedent_broader(first, second) is covers


X = rule([num("age", 20, 60)], [num("income", 0, 100)], name="X")
Y = rule([num("age", 30, 40)], [num("income", 10, 50)], name="Y")
X2 = rule([num("age", 20, 60)], [num("income", 10, 50)], name="X2")
Z = rule([num("age", 30, 40)], [num("income", 0, 100)], name="Z")
UNRELATED = rule([num("hours", 30, 40)], [num("income", 10, 50)], name="U")


@pytest.mark.parametrize("rules, kept", [
    ([X, Y], ["X"]),
    ([Y, X], ["X"]),
    ([X2, Z], ["X2", "Z"]),
    ([X, X], ["X", "X"]),
    ([X, UNRELATED], ["X", "U"]),
    ([], []),
])
def test_consolidation_drops_strictly_covered_rules(rules, kept):
    assert [r.name for r in consolidate_broader_rules(rules)] == kept


def test_cleaning_keeps_the_first_of_exact_duplicates():
    a = rule([num("x", 0, 1)], [cat("c", "p")], 0.5, "A")
    a2 = rule([num("x", 0, 1)], [cat("c", "p")], 0.9, "A2")
    b = rule([num("x", 0, 2)], [cat("c", "p")], 0.5, "B")
    swapped = [rule([num("x", 0, 1), cat("d", "q")], [cat("c", "p")], name="S1"),
               rule([cat("d", "q"), num("x", 0, 1)], [cat("c", "p")], name="S2")]
    assert [r.name for r in clean_rules([a, b, a2])] == ["A", "B"]
    assert [r.name for r in clean_rules(swapped)] == ["S1", "S2"]
    assert clean_rules([]) == []


@pytest.mark.parametrize("r2_confidence, r2_consequent, kept", [
    (0.8, "c", ["R1"]),
    (0.7, "c", ["R1"]),
    (0.9, "c", ["R1", "R2"]),
    (0.8, "d", ["R1", "R2"]),
])
def test_pruning_drops_refinements_that_are_not_more_confident(r2_confidence, r2_consequent, kept):
    r1 = rule([cat("a", 1)], [cat("c", 1)], 0.8, "R1")
    r2 = rule([cat("a", 1), cat("b", 1)], [cat(r2_consequent, 1)], r2_confidence, "R2")
    assert [r.name for r in prune_redundant_rules([r2, r1])] == kept


def test_the_rule_set_functions_change_neither_list_nor_rules():
    rules = [Y, X]
    consolidate_broader_rules(rules), prune_redundant_rules(rules), clean_rules(rules)
    assert rules == [Y, X] and Y.antecedent[0].min_val == 30.0
