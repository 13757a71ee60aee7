"""The builders' checks of what a caller names for the feature roles: names of columns that do not
exist, and continuous features that hold text. Shared by the pandas and the Spark builders, which
call them where they read the roles and where they build."""

from __future__ import annotations

from typing import Any, Callable, Iterable, List, Optional

import pandas as pd

CATEGORICAL_ABSENT = "Categorical features specified that are not present in dataframe."
CONTINUOUS_ABSENT = "Continuous features specified that are not present in dataframe."


def _absent(names: Optional[Iterable[Any]], present: Iterable[Any]) -> List[Any]:
    known = set(present)
    return [] if names is None else [name for name in dict.fromkeys(names) if name not in known]


def refuse_absent_role_names(
    categorical: Optional[Iterable[Any]],
    continuous: Optional[Iterable[Any]],
    features: Iterable[Any],
    columns: Iterable[Any],
    error: type,
) -> None:
    """Refuse categorical names that are not among ``features`` and continuous names that are not among
    ``columns`` (a frame's columns), naming each one; a misspelt name is never left out quietly."""
    for message, absent in ((CATEGORICAL_ABSENT, _absent(categorical, features)),
                            (CONTINUOUS_ABSENT, _absent(continuous, columns))):
        if absent:
            raise error(f"{message} Not among the {'features' if message is CATEGORICAL_ABSENT else 'columns'}: "
                        f"{', '.join(repr(name) for name in absent)}.")


def refuse_text_continuous(continuous: Iterable[Any], holds_text: Callable[[Any], bool], error: type) -> None:
    """Refuse continuous features that hold text, naming them: a drift or distribution measure of such
    a column has no numbers to bin."""
    text = [name for name in continuous if holds_text(name)]
    if text:
        raise error(f"Continuous features must hold numbers; {', '.join(repr(name) for name in text)} "
                    "hold(s) text. List them among the categorical features.")


def pandas_holds_text(values: pd.Series) -> bool:
    """Whether a pandas column holds text among its values (its categories, for a category column)."""
    if isinstance(values.dtype, pd.CategoricalDtype):
        values = pd.Series(values.cat.categories)
    if not (pd.api.types.is_object_dtype(values.dtype) or pd.api.types.is_string_dtype(values.dtype)):
        return False
    return pd.api.types.infer_dtype(values, skipna=True) in ("string", "mixed", "mixed-integer")
