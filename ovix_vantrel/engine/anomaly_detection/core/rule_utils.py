"""Mined association rules as executable row rules.

A rule's text is run by the native rule grammar (``conditions.rule_mask``), so it is written with
the clause builder's primitives: backquoted names, escaped literals. The grammar has no membership
operator; a category list is written as equalities joined by "or".
"""

from __future__ import annotations

from typing import Any, Iterable

from ovix_vantrel.core.datasets.clauses import clause, format_value, quote_name


def _feature_term(feature: Any) -> str:
    if feature.dtype == "cat":
        categories = list(feature.categories)
        if not categories:
            raise IndexError(f"The categorical feature {feature.name!r} has no categories")
        return " or ".join(clause(feature.name, "==", category) for category in categories)
    return f"{format_value(feature.min_val)} <= {quote_name(feature.name)} <= {format_value(feature.max_val)}"


def _part(features: Iterable[Any]) -> str:
    return " and ".join(f"({_feature_term(feature)})" for feature in features)


def rule_to_logical_expression(arule: Any) -> str:
    """The rule as one row rule: true where the antecedent fails or the consequent holds."""
    return f"not ({_part(arule.antecedent)}) or ({_part(arule.consequent)})"
