"""What the columns of scanned data hold, as far as it decides which tests can serve them: measured numbers,
classes, 0/1 indicators, dates, identifiers, or the row positions of other data."""

from __future__ import annotations

import re
import warnings
from typing import Hashable

import numpy as np
import pandas as pd
from pandas.api.types import is_bool_dtype, is_datetime64_any_dtype, is_float_dtype, is_integer_dtype, \
    is_numeric_dtype

from ovix_vantrel.engine.entities.scanner import AbstractDataState

# Dates are told on a bounded look at the first values that are present.
_VALUES_LOOKED_AT = 200
_DATE_SHARE = 0.9


def _present(column: pd.Series) -> pd.Series:
    return column.dropna()


def is_indicator(column: pd.Series) -> bool:
    """A numeric column whose values are 0 and 1 only (a one-hot column, a flag): classes, not measures."""
    if not is_numeric_dtype(column.dtype) or is_bool_dtype(column.dtype):
        return is_bool_dtype(column.dtype)
    values = _present(column)
    try:
        return len(values) > 0 and bool(values.isin((0, 1)).all())
    except TypeError:
        return False


def holds_whole_numbers(column: pd.Series) -> bool:
    """Integers, or floats whose present values are all whole (integers a gap turned into floats)."""
    if is_bool_dtype(column.dtype):
        return False
    if is_integer_dtype(column.dtype):
        return True
    if not is_float_dtype(column.dtype):
        return False
    values = _present(column).to_numpy(dtype=np.float64)
    return bool(np.all(np.isfinite(values) & (values == np.floor(values))))


def holds_classes(column: pd.Series) -> bool:
    """Whether the column's values can be classes: anything but floats with fractions."""
    return not isinstance(column, pd.Series) or not is_float_dtype(column.dtype) or holds_whole_numbers(column)


def holds_dates(column: pd.Series) -> bool:
    """Dates or times, as such or as text that reads as dates."""
    if is_datetime64_any_dtype(column.dtype) or isinstance(column.dtype, pd.PeriodDtype):
        return True
    if not (column.dtype == object or pd.api.types.is_string_dtype(column.dtype)):
        return False
    values = _present(column).iloc[:_VALUES_LOOKED_AT]
    if values.empty or not all(isinstance(value, str) for value in values):
        return False
    if pd.to_numeric(values, errors="coerce").notna().mean() >= _DATE_SHARE:
        return False  # numbers held as text
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        parsed = pd.to_datetime(values, errors="coerce", format="mixed")
    return bool(parsed.notna().mean() >= _DATE_SHARE)


def name_words(label: Hashable) -> list[str]:
    """The words of a column's name, split at punctuation and at a change to upper case ("customerId")."""
    return re.split(r"[^0-9a-zA-Z]+|(?<=[a-z])(?=[A-Z])", str(label))


def name_says_identifier(label: Hashable) -> bool:
    # "id", "house_id", "ID", "customerId", "user-id", "uuid": a word of the name says so.
    return any(word.lower() in ("id", "uuid", "guid") for word in name_words(label)) or "_id" in str(label).lower()


def is_identifier(label: Hashable, column: pd.Series) -> bool:
    """Whether the column keys its rows: a name that says so, or whole numbers or text that are no dates and
    that no two rows share. A weight, a count or a date repeats by nature, and a test of repeated keys would
    only list its repeats."""
    if name_says_identifier(label):
        return True
    if holds_dates(column) or not (holds_whole_numbers(column) or column.dtype == object):
        return False
    try:
        return bool(_present(column).is_unique)
    except TypeError:  # unhashable entries cannot be told apart
        return False


def identifier_columns(state: AbstractDataState, candidates: list) -> list:
    frame = state.dataframe
    return [label for label in candidates if label in frame.columns and isinstance(frame[label], pd.Series)
            and is_identifier(label, frame[label])]


def _single_array(state: AbstractDataState) -> np.ndarray | None:
    """The values of a state that is one plain 1-D array (no frame's or series' labels of its own)."""
    value = state.value
    if isinstance(value, np.ndarray) and value.ndim == 1:
        return value
    return None


def is_position_array(state: AbstractDataState) -> bool:
    """An array of row positions (`np.flatnonzero(mask)`, `np.where(...)[0]`, an `argsort`): distinct whole
    numbers from 0 up, which point at rows of other data rather than hold values of their own."""
    values = _single_array(state)
    if values is None or values.dtype.kind not in "iu" or len(values) == 0:
        return False
    return bool(values.min() >= 0 and len(np.unique(values)) == len(values))


def is_category_array(state: AbstractDataState) -> bool:
    """A 1-D array of classes: text, or few distinct values that repeat by nature."""
    values = _single_array(state)
    if values is None or len(values) == 0:
        return False
    if values.dtype.kind in "OUSb":
        return True
    try:
        return values.dtype.kind in "iu" and len(np.unique(values)) * 20 <= len(values)
    except TypeError:
        return False


def continuous_columns(state: AbstractDataState, features: list) -> list:
    """The features that hold measured numbers: continuous in the library's reading of the data, and neither
    0/1 indicators nor codes (whole numbers of few distinct values, as the scanned data reads them)."""
    from ovix_vantrel.core.utils import guess_cont_cat_col

    frame = state.dataframe
    present = [feature for feature in features if feature in frame.columns]
    if not present:
        return []
    categorical, _ = guess_cont_cat_col(frame[present], np.array([str(feature) for feature in present]))
    classes = set(np.asarray(categorical).tolist())
    codes = set(state.categorical_features)
    return [feature for feature in present if str(feature) not in classes and not is_indicator(frame[feature])
            and not (feature in codes and holds_whole_numbers(frame[feature]))]
