"""The first present value of a column, found block by block, against pandas' own answer over every row."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.datasets.builders._role_names import pandas_holds_lists
from ovix_vantrel.core.datasets.present_values import first_present_position, holds_no_values

# Long enough that a value in the middle or at the end lies beyond the first two blocks.
ROWS = 10_000


def _column(kind: str, present_at: list) -> pd.Series:
    present = np.zeros(ROWS, dtype=bool)
    present[present_at] = True
    if kind == "object None":
        values = pd.Series(np.where(present, "a", None), dtype=object)
    elif kind == "object mixed missing":
        missing = np.array([None, np.nan, pd.NaT, pd.NA], dtype=object)
        values = pd.Series(np.where(present, "b", missing[np.arange(ROWS) % 4]), dtype=object)
    elif kind == "float":
        values = pd.Series(np.where(present, 1.5, np.nan))
    elif kind == "nullable Int64":
        values = pd.Series(np.where(present, 3, 0)).astype("Int64").mask(~present)
    elif kind == "nullable boolean":
        values = pd.Series(present).astype("boolean").mask(~present)
    elif kind == "bool":
        # A bool column has no missing value: the first row is always present.
        values = pd.Series(present)
    elif kind == "category":
        values = pd.Series(pd.Categorical(np.where(present, "x", None), categories=["x", "y"]))
    elif kind == "datetime":
        values = pd.Series(pd.to_datetime(np.where(present, "2024-01-02", None)))
    elif kind == "datetime zoned":
        values = pd.Series(pd.to_datetime(np.where(present, "2024-01-02", None))).dt.tz_localize("UTC")
    elif kind == "string":
        values = pd.Series(np.where(present, "s", None), dtype="string")
    elif kind == "string[pyarrow]":
        pytest.importorskip("pyarrow")
        values = pd.Series(np.where(present, "s", None), dtype="string[pyarrow]")
    else:
        raise AssertionError(kind)
    # Labels that are not positions, so that a label read as a position would show.
    values.index = np.arange(ROWS)[::-1] * 3
    return values


KINDS = ["object None", "object mixed missing", "float", "nullable Int64", "nullable boolean", "bool", "category",
         "datetime", "datetime zoned", "string", "string[pyarrow]"]
PLACES = {"first": [0], "middle": [ROWS // 2, ROWS - 3], "inside the second block": [100], "last": [ROWS - 1],
          "none": []}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("place", list(PLACES))
def test_first_present_value_is_pandas_first_valid_one(kind, place):
    values = _column(kind, PLACES[place])
    label = values.first_valid_index()
    position = first_present_position(values)
    assert position == (None if label is None else values.index.get_loc(label))
    assert holds_no_values(values) is bool(values.isna().all())
    assert first_present_position(values.to_numpy()) == position


@pytest.mark.parametrize("values", [
    pd.Series([], dtype=object), pd.Series([], dtype=float), pd.Series([], dtype="category"), np.array([]),
])
def test_an_empty_column_holds_no_value(values):
    assert first_present_position(values) is None
    assert holds_no_values(values)


@pytest.mark.parametrize("entries, lists", [
    ([None] * 5000 + [[1, 2]], True),
    ([np.nan, (1,), "a"], True),
    ([None, "a", [1]], False),
    ([None] * 5000, False),
    ([{"a": 1}], True),
])
def test_lists_are_told_by_the_first_present_entry_whatever_the_labels(entries, lists):
    values = pd.Series(entries, dtype=object, index=["k"] * len(entries))
    assert pandas_holds_lists(values) is lists
