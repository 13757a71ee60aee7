"""The columns a comparison of two datasets leaves out, and how a user hears of them: a column one side
lacks (dropped, or renamed) is not compared, and the result tables, which count what was compared,
would read as no change."""

from __future__ import annotations

import warnings
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence

from ovix_vantrel.core.datasets.builders._core import _caller_level

NOT_IN_COMPARISON = "not in the comparison dataset"
NOT_IN_DATASET = "not in the dataset"

LeftOut = List[Dict[str, str]]


def holds_column(dataset: Any, name: Any) -> bool:
    """Whether a comparison can read the column of the dataset: a feature or the target."""
    return name in dataset.feature_names or name == dataset.target_name


def left_out_of_comparison(base_names: Iterable[Any], comparison_names: Iterable[Any]) -> LeftOut:
    """The columns either side would compare that the other side lacks, each with why, the dataset's
    first: those are the ones a user asked about, the comparison's show what they may have become."""
    base_names, comparison_names = list(base_names), list(comparison_names)
    in_base, in_comparison = set(base_names), set(comparison_names)
    return [
        *({"feature": name, "reason": NOT_IN_COMPARISON} for name in base_names if name not in in_comparison),
        *({"feature": name, "reason": NOT_IN_DATASET} for name in comparison_names if name not in in_base),
    ]


def refuse_columns_the_comparison_lacks(operation: str, dataset: Any, comparison: Any) -> None:
    """ValueError naming the dataset's columns that the comparison dataset lacks, for a scan that cannot
    pass over one: it measures every feature of both, or selects rows of both by conditions on any."""
    if dataset is None or comparison is None:
        return
    lacking = [name for name in [*dataset.feature_names, dataset.target_name] if not holds_column(comparison, name)]
    if lacking:
        raise ValueError(f"{operation} reads every feature of the dataset in the comparison dataset too, which lacks "
                         f"{', '.join(repr(name) for name in lacking)}: build the comparison dataset with these "
                         "columns, or both datasets without them.")


def refuse_numbers_turned_text(operation: str, dataset: Any, comparison: Any,
                               names: Optional[Iterable[Any]] = None) -> None:
    """ValueError naming a feature of numbers in the dataset (of ``names``, by default every continuous
    one) that the comparison dataset holds as text categories (a later export that wrote a unit beside
    each number): binning the two together would fail on the first text, after the scan was recorded."""
    if dataset is None or comparison is None:
        return
    continuous, categorical = set(dataset.continuous_features), set(comparison.categorical_features)
    for name in dataset.continuous_features if names is None else names:
        if name in continuous and name in categorical and comparison.is_numerical(name) is False:
            raise ValueError(f"{operation}: {name!r} holds numbers in the dataset and text categories in the "
                             "comparison dataset; a column is compared as one kind: convert the comparison's "
                             "values to numbers (pandas.to_numeric) or declare the column categorical in both.")


def columns_left_out(base: Any, comparison: Any, columns_of: Callable[[Any], Iterable[Any]]) -> LeftOut:
    """The columns ``columns_of`` names of either dataset that the other cannot read, listed as
    ``left_out_of_comparison`` lists them."""
    return left_out_of_comparison(
        [name for name in columns_of(base) if not holds_column(comparison, name)],
        [name for name in columns_of(comparison) if not holds_column(base, name)],
    )


def warn_left_out(operation: str, left_out: Sequence[Dict[str, str]]) -> None:
    """Name each left-out column at the caller's line, where a user running a scan looks."""
    if not left_out:
        return
    named = "; ".join(f"{entry['feature']!r} ({entry['reason']})" for entry in left_out)
    warnings.warn(f"{operation} did not compare {len(left_out)} column(s): {named}.", UserWarning,
                  stacklevel=_caller_level())
