"""Shrinking a mined rule set: duplicates, rules another rule strictly covers, redundant longer rules.

Rules and features are read by field only (``antecedent``, ``consequent``, ``confidence``;
``min_val``, ``max_val``, equality and text form), so any objects with those fields will do.
"""

from __future__ import annotations

from typing import Any, List, Sequence


def _bounds(feature: Any):
    low, high = getattr(feature, "min_val", None), getattr(feature, "max_val", None)
    return None if low is None or high is None else (low, high)


def is_antecedent_broader(antecedent1: Sequence[Any], antecedent2: Sequence[Any]) -> bool:
    """Whether every interval of the first list contains the one at the same position of the second.

    Pairs where either side states no interval (categorical conditions) are skipped.
    """
    for feature1, feature2 in zip(antecedent1, antecedent2):
        first, second = _bounds(feature1), _bounds(feature2)
        if first is None or second is None:
            continue
        if first[0] > second[0] or first[1] < second[1]:
            return False
    return True


def is_consequent_broader(consequent1: Sequence[Any], consequent2: Sequence[Any]) -> bool:
    return is_antecedent_broader(consequent1, consequent2)


def is_rule_broader(rule1: Any, rule2: Any) -> bool:
    return (is_antecedent_broader(rule1.antecedent, rule2.antecedent)
            and is_consequent_broader(rule1.consequent, rule2.consequent))


def clean_rules(rules: Sequence[Any]) -> List[Any]:
    """The first of each group of rules with equal antecedent and consequent, in input order."""
    unique_rules: List[Any] = []
    for rule in rules:
        if not any(kept.antecedent == rule.antecedent and kept.consequent == rule.consequent for kept in unique_rules):
            unique_rules.append(rule)
    return unique_rules


def consolidate_broader_rules(rules: Sequence[Any]) -> List[Any]:
    """The rules that no other rule of the list (by position) strictly covers, in input order."""
    consolidated_rules: List[Any] = []
    for i, rule in enumerate(rules):
        is_broader = True
        for j, other_rule in enumerate(rules):
            if j == i or is_rule_broader(rule, other_rule):
                continue
            if is_rule_broader(other_rule, rule):
                is_broader = False
                break
        if is_broader:
            consolidated_rules.append(rule)
    return consolidated_rules


def prune_redundant_rules(rules: Sequence[Any]) -> List[Any]:
    """Drops a rule whose conditions include a kept rule's, for the same consequent, unless more confident."""
    pruned: List[Any] = []
    for rule in sorted(rules, key=lambda r: len(r.antecedent)):
        r_set = {str(feature) for feature in rule.antecedent}
        keep = True
        for kept in pruned:
            if kept.consequent != rule.consequent:
                continue
            if {str(feature) for feature in kept.antecedent} <= r_set and rule.confidence <= kept.confidence:
                keep = False
                break
        if keep:
            pruned.append(rule)
    return pruned
