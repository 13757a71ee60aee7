"""Helpers over the tabular data a scanned script produces."""

from __future__ import annotations

from typing import Any, Hashable, Sequence

import numpy as np
import pandas as pd

_NUMERIC_DTYPE_NAMES = ("int16", "int32", "int64", "float16", "float32", "float64")
# A column is categorical only when its rows outnumber its distinct values more than this many times over.
_CATEGORICAL_RATIO = 0.001


def unique_cols_for_dataframe(df: pd.DataFrame) -> list[str]:
    """One distinct text per column of ``df``, in column order.

    A label that occurs once keeps its plain text; a repeated label becomes its text
    with the suffixes _0, _1, ... in column order. The data states replace a frame's
    labels with this list, so no two entries may ever be equal: a suffix already taken
    by another column is skipped, and of two labels with the same text (the integer 1
    and the text "1") only the first keeps it plain.
    """
    labels = list(df.columns)
    texts = [str(label) for label in labels]
    occurrences: dict[Hashable, int] = {}
    for label in labels:
        occurrences[label] = occurrences.get(label, 0) + 1

    names: list[str | None] = [None] * len(labels)
    taken: set[str] = set()
    # Plain texts are claimed first so that a generated suffix never steals a real label's name.
    for position, (label, text) in enumerate(zip(labels, texts)):
        if occurrences[label] == 1 and text not in taken:
            names[position] = text
            taken.add(text)

    next_suffix: dict[str, int] = {}
    for position, text in enumerate(texts):
        if names[position] is not None:
            continue
        suffix = next_suffix.get(text, 0)
        while f"{text}_{suffix}" in taken:
            suffix += 1
        names[position] = f"{text}_{suffix}"
        taken.add(names[position])
        next_suffix[text] = suffix + 1
    return names  # type: ignore[return-value]


def _is_numeric_dtype(dtype: Any) -> bool:
    return any(dtype == name for name in _NUMERIC_DTYPE_NAMES)


def _is_categorical(distinct_count: int, row_count: int) -> bool:
    # Without rows there is nothing to count; no column is categorical.
    return row_count > 0 and distinct_count / row_count < _CATEGORICAL_RATIO


def guess_num_cat_col(
    data: Any = None, names_col: Sequence[Any] | None = None
) -> tuple[list[Any], list[Any]]:
    """Split the columns of a frame or a 2-D array into (categorical names, numeric names).

    A name is in at most one list: a numeric column with few distinct values counts as
    categorical. Anything other than a frame or an array gives two empty lists.
    """
    categorical: list[Any] = []
    numeric: list[Any] = []
    if isinstance(data, pd.DataFrame):
        row_count = len(data)
        for label in data.columns:
            column = data[label]
            if _is_categorical(len(column.unique()), row_count):
                categorical.append(label)
            if _is_numeric_dtype(column.dtype):
                numeric.append(label)
    elif isinstance(data, np.ndarray):
        if names_col is None:
            raise ValueError("No name columns specified.")
        row_count = data.shape[0]
        for index in range(data.shape[1]):
            if _is_categorical(len(np.unique(data[:, index])), row_count):
                categorical.append(names_col[index])
        if _is_numeric_dtype(data.dtype):
            numeric = list(names_col)

    categorical = list(dict.fromkeys(categorical))
    categorical_set = set(categorical)
    numeric = [name for name in dict.fromkeys(numeric) if name not in categorical_set]
    return categorical, numeric


def rows_line_up(first: Any, second: Any) -> bool:
    """Whether two scanned data states hold the same rows in the same order.

    Pandas data is compared by its row labels, so two splits of one size do not pass for each
    other; data without row labels can only be compared by its number of rows.
    """
    first_index, second_index = getattr(first.value, "index", None), getattr(second.value, "index", None)
    if isinstance(first_index, pd.Index) and isinstance(second_index, pd.Index):
        return first_index.equals(second_index)
    try:
        return len(first) == len(second)
    except Exception:  # a lazy frame that cannot count its rows cheaply
        return False
