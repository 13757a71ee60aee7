"""Row grouping against pandas' own grouping of the same columns, missing values grouped together."""

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core._histogram_bins import category_shares, text_codes
from ovix_vantrel.core.datasets import _kernels
from ovix_vantrel.core.datasets.utils import duplicate_row_groups, duplicated_rows_mask


def pandas_groups(frame: pd.DataFrame) -> np.ndarray:
    return frame.groupby(list(frame.columns), dropna=False, sort=False, observed=True).ngroup().to_numpy()


def _mixed_frame(rows: int, seed: int) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(
        {
            "f": rng.choice([0.5, -0.0, 0.0, np.nan, 2.25], rows),
            "i": rng.integers(0, 3, rows),
            "s": rng.choice(np.array(["a", "bb", "a long text beyond eight bytes"], dtype=object), rows),
            "o": rng.choice(np.array(["x", None, 3, np.nan], dtype=object), rows),
            "b": rng.choice([True, False], rows),
            "d": pd.to_datetime(rng.choice(["2020-01-01", None, "2021-05-05"], rows)),
            "c": pd.Categorical(rng.choice(np.array(["u", "v", None], dtype=object), rows)),
        }
    )
    return frame


@pytest.mark.parametrize("columns", [["f"], ["s"], ["o"], ["f", "i", "s", "o", "b", "d", "c"], ["d", "c"]])
@pytest.mark.parametrize("rows", [1, 7, 5000, 200_000])
def test_groups_match_pandas_grouping_with_missing_values(columns, rows):
    frame = _mixed_frame(rows, seed=rows)[columns]
    group, sizes = duplicate_row_groups(frame)
    np.testing.assert_array_equal(group, pandas_groups(frame))
    np.testing.assert_array_equal(sizes, np.bincount(group))
    # Unlike `duplicated`, which tells None from NaN, every missing value equals every other.
    reference = pandas_groups(frame)
    np.testing.assert_array_equal(duplicated_rows_mask(frame), np.bincount(reference)[reference] > 1)


def test_colliding_hashes_never_merge_different_rows():
    # Many distinct rows in few columns force probing; every row stays its own group.
    values = np.arange(300_000, dtype=np.float64)
    group, sizes = _kernels.group_equal_rows([values, values[::-1].copy()], len(values))
    assert sizes.max() == 1 and group[-1] == len(values) - 1


@pytest.mark.parametrize(
    ("columns", "n_rows", "error"),
    [([], 0, ValueError), ([np.zeros(3)], 4, ValueError), ([["a", 1]], 2, TypeError), ([np.zeros(2, np.float32)], 2, TypeError)],
)
def test_malformed_columns_are_refused(columns, n_rows, error):
    with pytest.raises(error):
        _kernels.group_equal_rows(columns, n_rows)


def test_empty_frame_has_no_duplicates():
    assert duplicated_rows_mask(pd.DataFrame({"a": []})).tolist() == []
    with pytest.raises(ValueError, match="at least one column"):
        duplicate_row_groups(pd.DataFrame(index=range(3)))


def _texts(rows: int, distinct: int, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    return np.char.add("w", rng.integers(0, distinct, rows).astype(str)).astype(object)


@pytest.mark.parametrize(
    "values",
    [
        pytest.param(_texts(100_000, 70_000, 1), id="many texts across chunks"),
        pytest.param(np.array(["é", "e", None, "日本", np.nan, "", "é", np.float64("nan"), ""] * 5000, dtype=object),
                     id="unicode, empty text and missing values"),
        pytest.param(np.array(["a", pd.NA, "b", pd.NaT, "a"], dtype=object), id="the library's own missing values"),
        pytest.param(_texts(40_000, 50, 2)[::-3], id="reversed strided view"),
        pytest.param(np.array([None, np.nan], dtype=object), id="only missing values"),
        pytest.param(np.array(["a", 1.5, "b"], dtype=object), id="text beside a number"),
        pytest.param(np.array(["a", "\ud800"], dtype=object), id="text no encoding writes"),
    ],
)
def test_text_codes_number_texts_as_factorize_does(values):
    counted = text_codes(values)
    present = values[~pd.isna(values)]
    texts = len(present) > 0 and all(isinstance(value, str) for value in present)
    if not texts or any(isinstance(value, str) and "\ud800" in value for value in present):
        assert counted is None
        return
    codes, sizes = counted
    expected = pd.factorize(values, use_na_sentinel=True)[0]
    np.testing.assert_array_equal(codes, expected)
    np.testing.assert_array_equal(sizes, np.bincount(expected[expected >= 0]))


@pytest.mark.parametrize(
    ("expected", "new"),
    [
        (_texts(30_000, 40, 3), _texts(20_000, 60, 4)),
        (np.array(["a", None, "b"], dtype=object), np.array(["c", "a", np.nan], dtype=object)),
        (np.array(["a", pd.NA], dtype=object), np.array([None, "b"], dtype=object)),
        (np.array(["1", "2"], dtype=object), np.array([1, 2], dtype=object)),
    ],
)
def test_category_shares_of_text_samples_follow_first_appearance_over_both(expected, new):
    # The shares of the values present: a missing value is no category.
    joined = np.concatenate([expected, new])
    codes, categories = pd.factorize(joined, use_na_sentinel=True)
    present = [part[part >= 0] for part in (codes[: len(expected)], codes[len(expected):])]
    want = [np.bincount(part, minlength=len(categories)) / len(part) for part in present]
    got = category_shares(pd.Series(expected), pd.Series(new))
    np.testing.assert_allclose(got[0], want[0])
    np.testing.assert_allclose(got[1], want[1])


def _counted_columns(rows: int, distinct: int, layout: str) -> list:
    positions = np.arange(rows)
    # Spread, every range of rows meets every value; in runs, each range meets a few of its own.
    codes = positions % distinct if layout == "spread" else positions * distinct // rows
    floats = codes.astype(np.float64) - 3.0
    floats[codes == 1] = np.nan
    floats[codes == 5] = -0.0  # the same value as the code-3 rows' 0.0
    return [codes.astype(np.int64), floats]


@pytest.mark.parametrize("layout", ["spread", "in runs"])
@pytest.mark.parametrize("limit", [1, 2, 298, 299, 300, 10**9])
def test_distinct_counts_up_to_a_limit_are_the_counts_stopped_there(layout, limit):
    from ovix_vantrel._native import duplicates

    columns = _counted_columns(300_000, 300, layout)
    exact = [pd.Series(column).nunique(dropna=False) for column in columns]
    assert exact == [300, 299] and duplicates.distinct_counts(columns).tolist() == exact
    assert duplicates.distinct_counts_up_to(columns, limit).tolist() == [min(count, limit) for count in exact]


def test_a_limit_below_one_is_refused():
    from ovix_vantrel._native import duplicates

    with pytest.raises(ValueError, match="at least 1"):
        duplicates.distinct_counts_up_to([np.zeros(3)], 0)
