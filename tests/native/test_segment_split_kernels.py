"""The column sweeps of the frame segment trees against numpy: thresholds, sides and per-side counts."""

import numpy as np
import pytest

from ovix_vantrel._native import segment_splits as kernels

EMPTY = np.zeros(0)
GRID = np.array([k * 0.01 for k in range(1, 100)])


def samples():
    rng = np.random.default_rng(4)
    heavy = rng.standard_cauchy(20_000)
    ties = rng.integers(0, 7, 10_000).astype(float)
    with_missing = rng.normal(0, 1, 9_000)
    with_missing[rng.random(9_000) < 0.1] = np.nan
    return {"heavy tails": heavy, "ties": ties, "missing": with_missing, "small": rng.normal(0, 1, 50)}


@pytest.mark.parametrize("name", list(samples()))
def test_thresholds_and_sides_match_numpy(name):
    values = samples()[name]
    classes = (np.nan_to_num(values) > 0).astype(np.int64)
    thresholds, rows, counts = kernels.class_sweep(values, classes, 2, 0, GRID, EMPTY)
    present = values[~np.isnan(values)]
    np.testing.assert_array_equal(thresholds, np.unique(np.quantile(present, GRID)))
    left = np.array([(values <= t).sum() for t in thresholds])
    right = np.array([(values > t).sum() for t in thresholds])
    np.testing.assert_array_equal(rows.reshape(-1, 2), np.stack([left, right], axis=1))
    positive_left = np.array([((values <= t) & (classes == 1)).sum() for t in thresholds])
    np.testing.assert_array_equal(counts.reshape(-1, 2, 2)[:, 0, 1], positive_left)


def test_categories_split_one_against_the_rest():
    codes = np.array([0, 1, 2, 1, -1, np.nan, 1])
    classes = np.array([0, 1, 1, 0, 1, 1, 1], dtype=np.int64)
    thresholds, rows, counts = kernels.class_sweep(codes, classes, 2, 3, EMPTY, EMPTY)
    assert len(thresholds) == 0
    np.testing.assert_array_equal(rows.reshape(-1, 2), [[1, 6], [3, 4], [1, 6]])
    np.testing.assert_array_equal(counts.reshape(-1, 2, 2)[1], [[1, 2], [1, 3]])


def test_refusals():
    with pytest.raises(ValueError):
        kernels.class_sweep(np.arange(3.0), np.zeros(2, dtype=np.int64), 1, 0, GRID, EMPTY)
    with pytest.raises(ValueError):
        kernels.class_sweep(np.arange(3.0), np.zeros(3, dtype=np.int64), 1, 0, np.array([1.5]), EMPTY)
    with pytest.raises(ValueError):
        kernels.class_sweep(np.arange(3.0), np.zeros(3, dtype=np.int64), 1, 0, EMPTY, np.array([2.0, 1.0]))
