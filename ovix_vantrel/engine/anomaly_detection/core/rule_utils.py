"""Mined association rules as executable row rules.

A rule's text is run by the native rule grammar (``conditions.rule_mask``), so it is written with
the clause builder's primitives: backquoted names, escaped literals. The grammar has no membership
operator; a category list is written as equalities joined by "or".
"""

from __future__ import annotations

from typing import Any, Iterable

from ovix_vantrel.core.datasets.clauses import clause, format_value, quote_name


def feature_to_logical_str(afeature: Any) -> str:
    """The text of one mined item.

    ``afeature`` is a mining-library feature: ``name``, ``dtype`` ("cat" for a categorical item),
    ``categories`` (read for "cat") and inclusive ``min_val``/``max_val`` (read for any other dtype).
    A categorical item is its categories as equalities joined by "or", in the feature's order; any
    other item is the range ``min <= `name` <= max``, both bounds written even when equal. A
    categorical item without categories raises ``IndexError``.
    """
    if afeature.dtype == "cat":
        categories = list(afeature.categories)
        if not categories:
            raise IndexError(f"The categorical feature {afeature.name!r} has no categories")
        return " or ".join(clause(afeature.name, "==", category) for category in categories)
    return f"{format_value(afeature.min_val)} <= {quote_name(afeature.name)} <= {format_value(afeature.max_val)}"


def _part(features: Iterable[Any]) -> str:
    return " and ".join(f"({feature_to_logical_str(feature)})" for feature in features)


def antecedent_to_logical_expression(arule: Any) -> str:
    """The rule's antecedent as one row rule: true on the rows the rule speaks of."""
    return _part(arule.antecedent)


def rule_to_logical_expression(arule: Any) -> str:
    """The rule as one row rule: true where the antecedent fails or the consequent holds."""
    return f"not ({_part(arule.antecedent)}) or ({_part(arule.consequent)})"
