"""Mixed-datatype metric family: checks that find values of mixed or inconsistent kinds in one
column, their record, registry, handler table and registering decorators.

The per-entry work of the text checks runs natively over each str's own UTF-8 buffer. Every
check treats a missing or non-text entry as not matching (but the encoding check, to which a
missing entry has no encoding to get wrong) and gives its neutral value for a column without
text (or no column); none raises on ordinary data.
"""

from __future__ import annotations

import functools
import math
import warnings
from typing import Any, Callable, List, Optional

import numpy as np
import pandas as pd

from ovix_vantrel._native import text_checks as _kernels
from ovix_vantrel.core.metrics._family import MetricFamily, MetricRecord


class MixedDatatypesMetric(MetricRecord[float]):
    __slots__ = ()


_family = MetricFamily("MIXED_DATATYPES_METRICS", MixedDatatypesMetric)
(MIXED_DATATYPES_METRICS_REGISTRY, __MIXED_DATATYPES_METRIC_HANDLER_REGISTRY, proxy_mixed_datatypes_metric,
 get_proxy_metric_handler, register_mixed_datatypes_metric, mixed_datatypes_metric,
 reset_metric_registry) = _family.names()

DATE_FORMATS = [
    "%Y-%m-%d",
    "%d/%m/%Y",
    "%m/%d/%Y",
    "%d-%m-%Y",
    "%Y.%m.%d",
    "%B %d, %Y",
    "%d %b %Y",
    "%Y%m%d",
    "%d/%m/%y",
]

# A separator counts when more than this share of the entries holds it.
SEPARATOR_SHARE = 0.05


def with_handler(metric_name: str) -> Callable[[Callable[..., float]], Callable[..., float]]:
    """Route a call whose keyword `dataset` has a registered handler for its exact class to that
    handler (with the keyword arguments only), else to the check itself."""

    def decorator(metric_func: Callable[..., float]) -> Callable[..., float]:
        @functools.wraps(metric_func)
        def wrapper(*args: Any, **kwargs: Any) -> float:
            handler = get_proxy_metric_handler(metric_name, type(kwargs.get("dataset")))
            if handler is not None:
                return handler(**kwargs)
            return metric_func(*args, **kwargs)

        return wrapper

    return decorator


# ------------------------------------------------------------------ column access


def _column(dataset: Any) -> Optional[pd.Series]:
    if dataset is None:
        return None
    return dataset if isinstance(dataset, pd.Series) else pd.Series(dataset, dtype=object if len(dataset) == 0 else None)


def _entries(column: pd.Series) -> List[Any]:
    """The column's entries as the objects it holds (str entries stay the same str objects)."""
    return column.tolist()


def _without_text(column: Optional[pd.Series]) -> bool:
    """No column, or one that holds no text: numbers, booleans and missing values only."""
    if column is None:
        return True
    if pd.api.types.is_numeric_dtype(column.dtype) or pd.api.types.is_bool_dtype(column.dtype):
        return True
    if not (pd.api.types.is_object_dtype(column.dtype) or isinstance(column.dtype, pd.CategoricalDtype)):
        return False
    return all(
        isinstance(entry, (bool, int, float, np.bool_, np.number)) or _is_missing(entry) for entry in _entries(column)
    )


def _share(count: int, total: int) -> float:
    return count / total if total else math.nan


def _on_text(dataset: Any, measure: Callable[[pd.Series], float], neutral: float, *,
             empty_is_neutral: bool = True) -> float:
    """`measure` of the dataset's column; `neutral` for a column without text and, unless
    `empty_is_neutral` is off, for one without entries."""
    column = _column(dataset)
    if _without_text(column) or (empty_is_neutral and len(column) == 0):
        return neutral
    return measure(column)


def _every_entry(dataset: Any, holds: Callable[[List[Any]], bool]) -> float:
    """1 when `holds` is true of the column's entries, else 0. A column of numbers, booleans or
    missing values has entries that are not text, so it gives 0; no column or an empty one has no
    entry to fail and gives 1."""
    column = _column(dataset)
    if column is None or len(column) == 0:
        return 1
    if _without_text(column):
        return 0
    return 1 if holds(_entries(column)) else 0


# ------------------------------------------------------------------ the nine checks


@mixed_datatypes_metric
@with_handler("proportion_of_invalid_dates")
def proportion_of_invalid_dates(dataset: Any = None) -> float:
    """Share of entries that do not read as dates or times, each entry read on its own."""
    return _on_text(dataset, _invalid_date_share, math.nan)


def _invalid_date_share(column: pd.Series) -> float:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        try:
            converted = pd.to_datetime(column, errors="coerce", format="mixed")
        except (TypeError, ValueError, OverflowError):
            # Entries that cannot share one result (mixed time zones and the like) are read one by one.
            converted = pd.Series([_one_date(entry) for entry in _entries(column)], dtype=object)
    return _share(int(pd.isna(converted).sum()), len(column))


def _one_date(entry: Any) -> Any:
    try:
        return pd.to_datetime(entry, errors="coerce", format="mixed")
    except (TypeError, ValueError, OverflowError):
        return pd.NaT


@mixed_datatypes_metric
@with_handler("count_date_formats")
def count_date_string_formats(dataset: Any = None) -> float:
    """Number of distinct date-format labels: the first fitting format of each text entry, "NaT"
    for an entry that fits none or is not text. A missing entry has no format and adds no label."""
    return _on_text(dataset, _date_format_count, 0, empty_is_neutral=False)


def _date_format_count(column: pd.Series) -> float:
    entries = _entries(column)
    indices = np.asarray(_kernels.date_format_indices(entries))
    labels = {DATE_FORMATS[index] if index >= 0 else "NaT" for index in np.unique(indices[indices != -2]).tolist()}
    if "NaT" not in labels and any(not _is_missing(entries[position]) for position in np.flatnonzero(indices == -2)):
        labels.add("NaT")
    return len(labels)


def _is_missing(entry: Any) -> bool:
    try:
        return bool(pd.isna(entry))
    except (TypeError, ValueError):
        return False


@mixed_datatypes_metric
@with_handler("check_mixed_numbers_characters")
def check_mixed_numbers_characters(dataset: Any = None) -> float:
    """Share of entries that do not read as numbers."""
    return _on_text(dataset, _non_number_share, 0)


def _non_number_share(column: pd.Series) -> float:
    try:
        numbers = pd.to_numeric(column, errors="coerce")
    except (TypeError, ValueError):
        numbers = pd.Series([pd.to_numeric(entry, errors="coerce") if np.ndim(entry) == 0 else math.nan
                             for entry in _entries(column)], dtype=float)
    return _share(int(pd.isna(numbers).sum()), len(column))


@mixed_datatypes_metric
@with_handler("check_mixed_capitalisation")
def check_mixed_capitalisation(dataset: Any = None) -> float:
    """1 when the text entries are neither all upper case nor all lower case, else 0."""
    return _on_text(dataset, _mixed_case, 0, empty_is_neutral=False)


def _mixed_case(column: pd.Series) -> float:
    all_upper, all_lower = _kernels.case_summary(_entries(column))
    return 0 if all_upper or all_lower else 1


@mixed_datatypes_metric
@with_handler("different_separators_count")
def different_separators_count(dataset: Any = None) -> float:
    """Number of separator characters that more than 5% of the entries hold."""
    return _on_text(dataset, _common_separator_count, 0)


def _common_separator_count(column: pd.Series) -> float:
    entries, counts = _kernels.separator_counts(_entries(column))
    return sum(1 for _, holding in counts if holding / entries > SEPARATOR_SHARE)


@mixed_datatypes_metric
@with_handler("check_utf_8_encoding")
def check_utf_8_encoding(dataset: Any = None) -> float:
    """1 when every entry that is not missing is text with a UTF-8 form, else 0. A missing entry
    has no encoding to be wrong: a text column with gaps is no encoding fault."""
    column = _column(dataset)
    if column is not None and (pd.api.types.is_object_dtype(column.dtype)
                               or isinstance(column.dtype, pd.CategoricalDtype)):
        present = [entry for entry in _entries(column) if not _is_missing(entry)]
        return 1 if _kernels.all_text(present) else 0
    return _every_entry(dataset, _kernels.all_text)


@mixed_datatypes_metric
@with_handler("check_valid_uuid")
def check_valid_uuid(dataset: Any = None) -> float:
    """1 when every entry is a UUID text, else 0."""
    return _every_entry(dataset, _kernels.all_uuid_texts)


@mixed_datatypes_metric
@with_handler("check_unique_integers")
def check_unique_integers(dataset: Any = None) -> float:
    """1 when every entry is a whole number (or its text) and no value repeats, else 0."""
    column = _column(dataset)
    if column is None:
        return 1
    if pd.api.types.is_numeric_dtype(column.dtype) and not pd.api.types.is_bool_dtype(column.dtype):
        values = column.to_numpy(dtype=np.float64, na_value=np.nan)
        whole = bool(np.all(np.isfinite(values) & (np.trunc(values) == values)))
        return 1 if whole and len(np.unique(values)) == len(values) else 0
    return 1 if _kernels.distinct_whole_numbers(_entries(column)) else 0


@mixed_datatypes_metric
@with_handler("check_unique_emails")
def check_unique_emails(dataset: Any = None) -> float:
    """1 when every entry is an e-mail address and no address repeats, else 0."""
    return _every_entry(dataset, _kernels.distinct_emails)


_family.take_baseline()
__final_metric_counts = _family.final_counts
