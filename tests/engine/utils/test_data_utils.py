from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.engine.utils.data_utils import guess_num_cat_col, unique_cols_for_dataframe


def _frame_with_labels(labels: list) -> pd.DataFrame:
    frame = pd.DataFrame([list(range(len(labels)))])
    frame.columns = labels
    return frame


@pytest.mark.parametrize(
    ("labels", "expected"),
    [
        (["a", "b", "a", "a", "c", "b"], ["a_0", "b_0", "a_1", "a_2", "c", "b_1"]),
        (["x", 3, ("t", 1)], ["x", "3", "('t', 1)"]),
        ([], []),
        ([0, 0], ["0_0", "0_1"]),
        # A generated suffix never takes the name of a real label.
        (["a", "a", "a_1"], ["a_0", "a_2", "a_1"]),
        (["a_0", "a", "a"], ["a_0", "a_1", "a_2"]),
        # Different labels with the same text.
        ([1, "1"], ["1", "1_0"]),
        ([1, "1", "1_0"], ["1", "1_1", "1_0"]),
        ([1, 1, "1", "1"], ["1_0", "1_1", "1_2", "1_3"]),
    ],
)
def test_unique_cols_for_dataframe(labels, expected):
    frame = _frame_with_labels(labels)
    before = list(frame.columns)

    names = unique_cols_for_dataframe(frame)

    assert names == expected
    assert len(set(names)) == len(names) == frame.shape[1]
    assert list(frame.columns) == before


def test_unique_cols_can_replace_the_labels_of_a_copy():
    frame = _frame_with_labels(["a", "a", "a_1", 1, "1"])
    copy = frame.copy()
    copy.columns = unique_cols_for_dataframe(frame)
    assert copy.columns.is_unique
    assert copy["a_1"].tolist() == [2]


ROWS = 5_000


@pytest.mark.parametrize(
    ("frame", "categorical", "numeric"),
    [
        # With 1,000 rows even a constant column is not categorical.
        (pd.DataFrame({"c": np.zeros(1_000)}), [], ["c"]),
        (pd.DataFrame({"c": np.arange(ROWS) % 3}), ["c"], []),
        (pd.DataFrame({"f": (np.arange(ROWS) % 2).astype("float64")}), ["f"], []),
        (pd.DataFrame({"i8": np.arange(1_000, dtype="int8")}), [], []),
        (pd.DataFrame({"u": np.arange(1_000, dtype="uint32")}), [], []),
        (pd.DataFrame({"t": [f"v{i}" for i in range(ROWS)]}), [], []),
        (pd.DataFrame({"n": np.arange(ROWS, dtype="float32"), "k": ["x"] * ROWS}), ["k"], ["n"]),
        # A frame without rows has no categorical column, only its numeric dtypes.
        (pd.DataFrame({"n": pd.Series([], dtype="int64"), "t": pd.Series([], dtype=object)}), [], ["n"]),
        (pd.DataFrame(), [], []),
    ],
)
def test_guess_num_cat_col_on_frames(frame, categorical, numeric):
    got_categorical, got_numeric = guess_num_cat_col(frame)
    assert sorted(got_categorical) == categorical
    assert sorted(got_numeric) == numeric


@pytest.mark.parametrize("data", [None, pd.Series([1, 2, 3]), [1, 2, 3]])
def test_guess_num_cat_col_ignores_other_values(data):
    assert guess_num_cat_col(data) == ([], [])


@pytest.mark.parametrize(
    ("array", "categorical", "numeric"),
    [
        (np.arange(20, dtype="float64").reshape(10, 2), [], ["x", "y"]),
        (np.column_stack([np.zeros(ROWS), np.arange(ROWS)]).astype("int64"), ["x"], ["y"]),
        (np.zeros((0, 2)), [], ["x", "y"]),
        (np.arange(20, dtype="uint8").reshape(10, 2), [], []),
    ],
)
def test_guess_num_cat_col_on_arrays(array, categorical, numeric):
    got_categorical, got_numeric = guess_num_cat_col(array, ["x", "y"])
    assert sorted(got_categorical) == categorical
    assert sorted(got_numeric) == numeric


def test_guess_num_cat_col_array_needs_names():
    with pytest.raises(ValueError, match="No name columns specified."):
        guess_num_cat_col(np.zeros((10, 2)))
