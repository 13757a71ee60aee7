"""Candidate splits of a node: the native kernels against pandas/numpy, and the pandas dataset's native
path against the generic one that evaluates one condition per candidate."""

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel._native import splits
from ovix_vantrel.core.datasets.abstract_dataset import AbstractDataset, DatasetSegment
from ovix_vantrel.core.datasets.pandas import SimplePandasDataset
from ovix_vantrel.core.datasets.split_candidates import percentile_grid


def random_column(seed, n=5000, ties=False):
    rng = np.random.default_rng(seed)
    values = rng.normal(size=n)
    if ties:
        values = np.round(values * 2) / 2
    values[rng.random(n) < 0.1] = np.nan
    mask = (rng.random(n) < 0.7).astype(np.uint8)
    return values, mask


@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("ties", [False, True])
@pytest.mark.parametrize("fractions", [percentile_grid(2, 1000), percentile_grid(3, 100), [0.5], [0.0, 1.0]])
def test_quantile_thresholds_and_counts_match_pandas(seed, ties, fractions):
    values, mask = random_column(seed, ties=ties)
    thresholds, at_most, valid, missing, identical, _ = splits.continuous_candidates(values, mask, np.array(fractions), False)
    node = pd.Series(values)[mask.astype(bool)]
    expected = sorted(set(node.quantile(fractions).tolist()))
    np.testing.assert_array_equal(thresholds, expected)  # bit for bit
    np.testing.assert_array_equal(at_most, [(node <= t).sum() for t in expected])
    assert (valid, missing, identical) == (node.notna().sum(), node.isna().sum(), False)


@pytest.mark.parametrize(
    ("values", "median", "median_is_max"),
    [([1.0, 2.0, 3.0, 10.0], 2.5, False), ([1.0, 5.0, 5.0], 5.0, True), ([4.0, np.nan, 1.0, 9.0, 2.0], 3.0, False)],
)
def test_median_mode(values, median, median_is_max):
    values = np.array(values)
    thresholds, at_most, *_, flag = splits.continuous_candidates(values, np.ones(len(values), np.uint8), np.array([]), True)
    assert thresholds.tolist() == [median] and flag is median_is_max
    assert at_most.tolist() == [int(np.sum(values <= median))]


@pytest.mark.parametrize(
    ("values", "identical"),
    [([3.0, 3.0, 3.0], True), ([np.nan, np.nan], True), ([3.0, np.nan], False), ([], False)],
)
def test_columns_without_thresholds(values, identical):
    values = np.array(values, dtype=np.float64)
    thresholds, _, _, _, found_identical, _ = splits.continuous_candidates(values, np.ones(len(values), np.uint8), np.array([0.5]), False)
    assert found_identical is identical
    assert len(thresholds) == (1 if values.size and not identical else 0)


def test_band_histograms_match_numpy():
    values, mask = random_column(3, ties=True)
    rng = np.random.default_rng(4)
    by = rng.uniform(-1, 11, len(values))
    by[::13] = np.nan
    edges = np.linspace(0, 10, 8)
    thresholds = np.array([-1.0, 0.0, 0.5, 2.0])
    counts = splits.band_histograms(values, mask, thresholds, by, edges).reshape(len(thresholds) + 1, len(edges) - 1)
    selected = mask.astype(bool) & ~np.isnan(values)
    bounds = np.concatenate([[-np.inf], thresholds, [np.inf]])
    for k in range(len(thresholds) + 1):
        rows = selected & (values > bounds[k]) & (values <= bounds[k + 1])
        np.testing.assert_array_equal(counts[k], np.histogram(by[rows & ~np.isnan(by)], bins=edges)[0])


@pytest.mark.parametrize(
    "call",
    [
        lambda: splits.continuous_candidates(np.zeros(3), np.ones(2, np.uint8), np.array([0.5]), False),
        lambda: splits.continuous_candidates(np.zeros(3), np.ones(3, np.uint8), np.array([1.5]), False),
        lambda: splits.band_histograms(np.zeros(3), np.ones(3, np.uint8), np.array([1.0, 0.0]), np.zeros(3), np.array([0.0, 1.0])),
        lambda: splits.band_histograms(np.zeros(3), np.ones(3, np.uint8), np.array([0.0]), np.zeros(3), np.array([1.0])),
    ],
)
def test_bad_input_raises_value_error(call):
    with pytest.raises(ValueError):
        call()


@pytest.fixture(scope="module")
def dataset():
    rng = np.random.default_rng(11)
    n = 3000
    income = rng.lognormal(3, 1, n).round(1)
    income[rng.random(n) < 0.05] = np.nan
    frame = pd.DataFrame(
        {
            "income": income,
            "visits": rng.integers(0, 6, n),
            "city": rng.choice(np.array(["O'Hara", "a and b", "back`tick"], dtype=object), n),
            "flag": np.r_[np.ones(n - 2), [0.0, 0.0]],
            "label": rng.integers(0, 2, n),
        }
    )
    features = ["income", "visits", "city", "flag"]
    return SimplePandasDataset(
        x_train=frame[features],
        y_train=frame["label"],
        feature_names=features,
        categorical_features=["city"],
        continuous_features=["income", "visits", "flag"],
        target_name="label",
    )


CONDITIONS = ["", "`visits` > 1", "`city` != 'a and b' and `income` <= 30.0"]


def same(found, expected):
    assert found.values == expected.values
    np.testing.assert_array_equal(found.left, expected.left)
    np.testing.assert_array_equal(found.right, expected.right)


@pytest.mark.parametrize("condition", CONDITIONS)
@pytest.mark.parametrize("name", ["income", "visits", "flag"])
@pytest.mark.parametrize("fractions", [percentile_grid(2, 1000), percentile_grid(50, 100), None])
def test_native_continuous_candidates_equal_the_generic_ones(dataset, condition, name, fractions):
    found = dataset.continuous_split_candidates(name, fractions, DatasetSegment.ALL, condition)
    same(found, AbstractDataset.continuous_split_candidates(dataset, name, fractions, DatasetSegment.ALL, condition))
    assert all(found.left + found.right <= dataset.filter_count(condition))
    assert found.values or (name == "flag" and condition)


@pytest.mark.parametrize("condition", CONDITIONS)
def test_native_categorical_candidates_equal_the_generic_ones(dataset, condition):
    found = dataset.categorical_split_candidates("city", DatasetSegment.ALL, condition)
    same(found, AbstractDataset.categorical_split_candidates(dataset, "city", DatasetSegment.ALL, condition))
    assert found.values == ("O'Hara", "a and b", "back`tick") or condition


def test_missing_categories_are_no_candidates_and_differ_from_every_category():
    frame = pd.DataFrame({"city": ["b", None, "a", "b", np.nan], "label": [0, 1, 0, 1, 0]})
    data = SimplePandasDataset(
        x_train=frame[["city"]], y_train=frame["label"], feature_names=["city"], categorical_features=["city"], target_name="label"
    )
    found = data.categorical_split_candidates("city")
    assert found.values == ("a", "b") and found.left.tolist() == [1, 2] and found.right.tolist() == [4, 3]
    assert [data.filter_count(f"`city` != '{value}'") for value in found.values] == found.right.tolist()


@pytest.mark.parametrize("condition", CONDITIONS)
def test_native_band_histograms_equal_the_generic_ones(dataset, condition):
    thresholds = [2.0, 3.0]
    edges = [0.0, 10.0, 20.0, 50.0, 1000.0]
    native = dataset.split_band_histograms("visits", thresholds, "income", edges, DatasetSegment.ALL, condition)
    generic = AbstractDataset.split_band_histograms(dataset, "visits", thresholds, "income", edges, DatasetSegment.ALL, condition)
    np.testing.assert_array_equal(native, generic)
