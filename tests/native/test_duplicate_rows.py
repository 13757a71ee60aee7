"""Row grouping against pandas' own grouping of the same columns, missing values grouped together."""

import numpy as np
import pandas as pd
import pytest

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
