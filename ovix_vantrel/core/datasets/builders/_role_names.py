"""The builders' checks of what a caller names for the feature roles: names of columns that do not
exist, names given both roles, and continuous features that hold no numbers. Shared by the pandas and the
Spark builders, which call them where they read the roles and where they build."""

from __future__ import annotations

from typing import Any, Callable, Dict, Iterable, List, Mapping, Optional

import numpy as np
import pandas as pd

from ovix_vantrel.core._nearest_names import nearest_name, with_nearest
from ovix_vantrel.core.datasets.present_values import first_present_position

CATEGORICAL_ABSENT = "Categorical features specified that are not present in dataframe."
CONTINUOUS_ABSENT = "Continuous features specified that are not present in dataframe."


# Either back end refuses the label named as the predictions too: no scan could tell them apart.
SAME_PREDICTION_AND_LABEL = "The prediction column cannot be the same as the target/label column"


def repeated_columns(columns: Iterable[Any]) -> str:
    """The sentence naming a frame's repeated column labels, for its refusal."""
    seen: set = set()
    repeated = [name for name in columns if name in seen or seen.add(name)]
    return f"Repeated: {', '.join(repr(name) for name in dict.fromkeys(repeated))}."


def mismatched_columns_text(part_name: str, columns: Iterable[Any], earlier_columns: Iterable[Any]) -> Optional[str]:
    """What a part's columns add to the training frame's, or else lack of them; None where they are the same."""
    columns, earlier_columns = list(columns), list(earlier_columns)
    present, earlier = set(columns), set(earlier_columns)
    if present == earlier:
        return None
    extra = [column for column in columns if column not in earlier]
    if extra:
        return f"{part_name.capitalize()} dataframe contains columns not in training dataframe: {extra}"
    missing = [column for column in earlier_columns if column not in present]
    return f"{part_name.capitalize()} dataframe lacks columns of the training dataframe: {missing}"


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
    features, columns = list(features), list(columns)
    for message, absent in ((CATEGORICAL_ABSENT, _absent(categorical, features)),
                            (CONTINUOUS_ABSENT, _absent(continuous, columns))):
        if absent:
            among = features if message is CATEGORICAL_ABSENT else columns
            raise error(f"{message} Not among the {'features' if message is CATEGORICAL_ABSENT else 'columns'}: "
                        f"{_quoted(absent, among)}.")


def refuse_doubled_role_names(categorical: Optional[Iterable[Any]], continuous: Optional[Iterable[Any]],
                              error: type) -> None:
    """Refuse names listed both as categorical and as continuous, naming them: which role was meant is
    the caller's to say."""
    if categorical is None or continuous is None:
        return
    continuous_names = set(continuous)
    both = [name for name in dict.fromkeys(categorical) if name in continuous_names]
    if both:
        raise error(f"Features listed both as categorical and as continuous: {_quoted(both)}. "
                    "Name each in one of the two lists.")


def refuse_text_continuous(continuous: Iterable[Any], held: Callable[[Any], Optional[str]], error: type,
                           listed: Optional[Iterable[Any]] = None) -> None:
    """Refuse continuous features that hold no numbers, naming them and what they hold ("text", "lists",
    as ``held`` says; None for numbers): a drift or distribution measure of such a column has no numbers
    to bin. ``listed`` holds the continuous names the caller gave (None: no list); such a feature outside
    it was in neither list and took the continuous role, as it is told."""
    kinds = {name: held(name) for name in continuous}
    text = [name for name, kind in kinds.items() if kind is not None]
    if not text:
        return
    named = set(listed) if listed is not None else set()
    holding = "; ".join(f"{_quoted(names)} hold(s) {kind}" for kind, names in _by_kind(kinds).items())
    message = f"Continuous features must hold numbers; {holding}."
    if any(name in named for name in text):
        message += " List them among the categorical features."
    unlisted = [name for name in text if name not in named]
    if unlisted:
        one = len(unlisted) == 1
        message += (f" {_quoted(unlisted)} {'is' if one else 'are'} in neither the categorical nor the continuous "
                    f"list, and so {'was' if one else 'were'} taken as continuous: add {'it' if one else 'them'} to "
                    "the categorical list (cat_col or cat_features).")
    raise error(message)


def _by_kind(kinds: Mapping[Any, Optional[str]]) -> Dict[str, List[Any]]:
    # Kinds in the order of their names, so that a message reads the same whatever order the roles came in.
    grouped: Dict[str, List[Any]] = {}
    for kind in sorted({kind for kind in kinds.values() if kind is not None}, reverse=True):
        grouped[kind] = [name for name, held in kinds.items() if held == kind]
    return grouped


def _quoted(names: Iterable[Any], columns: Iterable[Any] = ()) -> str:
    """The names quoted, each with the column of ``columns`` it most likely misspells."""
    known = [str(column) for column in columns]
    return ", ".join(with_nearest(name, known) if known else repr(name) for name in names)


def absent_column_text(role: str, name: Any, columns: Iterable[Any], where: str = "dataframe") -> str:
    """The refusal of a column named for a role (the target, the predictions, the protected attribute)
    that ``columns`` lacks, with the column most likely meant when one is close."""
    known = [str(column) for column in columns]
    nearest = nearest_name(str(name), known) if known else None
    hint = f" Did you mean {nearest!r}?" if nearest is not None else ""
    return f"{role} {name} not present in {where}.{hint}"


def pandas_holds_lists(values: pd.Series) -> bool:
    """Whether a pandas column's entries are lists (or other containers): its first entry that is
    not missing is one."""
    if values.dtype != object:
        return False
    first = first_present_position(values)
    return first is not None and isinstance(values.iloc[first], (list, tuple, set, dict, np.ndarray))


def pandas_held_kind(values: pd.Series) -> Optional[str]:
    """What a pandas column holds that is no number, as a message says it: "lists", "text", or None."""
    if pandas_holds_lists(values):
        return "lists"
    return "text" if pandas_holds_text(values) else None


def pandas_holds_text(values: pd.Series) -> bool:
    """Whether a pandas column holds text among its values (its categories, for a category column)."""
    if isinstance(values.dtype, pd.CategoricalDtype):
        values = pd.Series(values.cat.categories)
    if not (pd.api.types.is_object_dtype(values.dtype) or pd.api.types.is_string_dtype(values.dtype)):
        return False
    return pd.api.types.infer_dtype(values, skipna=True) in ("string", "mixed", "mixed-integer")
