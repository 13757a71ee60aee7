"""Shrinking a mined rule set: duplicates, rules another rule covers, and redundant refinements.

The functions return new lists holding the same rule objects; no list, rule or feature is changed.
"""

from __future__ import annotations

from typing import Any, List, Sequence


def _has_bounds(feature: Any) -> bool:
    return getattr(feature, "min_val", None) is not None and getattr(feature, "max_val", None) is not None


def _feature_covers(feature1: Any, feature2: Any) -> bool:
    """True when every value ``feature2`` admits is admitted by ``feature1`` (same column)."""
    if _has_bounds(feature1) and _has_bounds(feature2):
        return feature1.min_val <= feature2.min_val and feature1.max_val >= feature2.max_val
    categories1 = getattr(feature1, "categories", None)
    categories2 = getattr(feature2, "categories", None)
    if _has_bounds(feature1) or _has_bounds(feature2) or categories1 is None or categories2 is None:
        return False
    return set(categories2).issubset(categories1)


def _covers(features1: Sequence[Any], features2: Sequence[Any]) -> bool:
    # A list of conditions is broader when each of its conditions is implied by a condition on the
    # same column in the other list; conditions on other columns say nothing about each other.
    by_name: dict = {}
    for feature in features2:
        by_name.setdefault(feature.name, []).append(feature)
    return all(any(_feature_covers(feature, other) for other in by_name.get(feature.name, ()))
               for feature in features1)


def is_antecedent_broader(antecedent1: Sequence[Any], antecedent2: Sequence[Any]) -> bool:
    """True when ``antecedent1`` covers ``antecedent2``."""
    return _covers(antecedent1, antecedent2)


def is_consequent_broader(consequent1: Sequence[Any], consequent2: Sequence[Any]) -> bool:
    """True when ``consequent1`` covers ``consequent2``."""
    return _covers(consequent1, consequent2)


def is_rule_broader(rule1: Any, rule2: Any) -> bool:
    """True when both sides of ``rule1`` cover those of ``rule2``."""
    return (is_antecedent_broader(rule1.antecedent, rule2.antecedent)
            and is_consequent_broader(rule1.consequent, rule2.consequent))


def clean_rules(rules: List[Any]) -> List[Any]:
    """The rules without exact duplicates; the first of a group survives."""
    unique_rules: List[Any] = []
    for rule in rules:
        if not any(kept.antecedent == rule.antecedent and kept.consequent == rule.consequent
                   for kept in unique_rules):
            unique_rules.append(rule)
    return unique_rules


def consolidate_broader_rules(rules: List[Any]) -> List[Any]:
    """The rules that no other rule of the input strictly covers, in input order."""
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


def prune_redundant_rules(rules: List[Any]) -> List[Any]:
    """Drops a rule whose conditions include those of a kept rule with the same consequent, unless it
    is strictly more confident. The result is ordered by antecedent length."""
    pruned: List[Any] = []
    for rule in sorted(rules, key=lambda r: len(r.antecedent)):
        r_set = {str(feature) for feature in rule.antecedent}
        keep = True
        for kept in pruned:
            if kept.consequent != rule.consequent:
                continue
            if r_set.issuperset(str(feature) for feature in kept.antecedent) and rule.confidence <= kept.confidence:
                keep = False
                break
        if keep:
            pruned.append(rule)
    return pruned
