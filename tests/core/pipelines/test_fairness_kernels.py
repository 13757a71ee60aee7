"""The Hellinger distance, its permutation null and the masked Pearson kernel against plain
Python/NumPy references and the closed-form cases."""

from __future__ import annotations

import math
from itertools import combinations

import numpy as np
import pytest

from ovix_vantrel._native import fairness
from ovix_vantrel.core.pipelines.eda_pipeline import (
    calculate_hellinger_distance,
    calculate_subset_distance_dist,
    hellinger_distance,
    hellinger_null,
)


@pytest.mark.parametrize("first, second, expected", [
    (list("aabb"), list("aabb"), 0.0),
    (list("aabb"), list("ab"), 0.0),
    (list("aabb"), list("aa"), math.sqrt(1 - math.sqrt(0.5))),
    (list("aab"), list("cd"), 1.0),
    ([], [], 0.0),
    ([1, 2, 2, 3], [3.0, 1.0], math.sqrt(sum((math.sqrt(p) - math.sqrt(q)) ** 2
                                              for p, q in [(0.25, 0.5), (0.5, 0), (0.25, 0.5)]) / 2)),
])
def test_hellinger_distance_cases(first, second, expected):
    assert calculate_hellinger_distance(first, second) == pytest.approx(expected)
    assert calculate_hellinger_distance(second, first) == pytest.approx(expected)


def test_empty_sample_against_non_empty_is_a_division_by_zero():
    with pytest.raises(ZeroDivisionError, match="division by zero"):
        calculate_hellinger_distance([], ["a"])


@pytest.mark.parametrize("reference, sample, distance, p_value", [
    (list("aabb"), list("aabb"), 0.0, 1.0),
    (list("aabb"), list("ab"), 0.0, 1.0),
    ([], [], 0.0, 1.0),
])
def test_hellinger_significance_closed_forms(reference, sample, distance, p_value):
    assert hellinger_distance(reference, sample) == (pytest.approx(distance), p_value)


def test_p_value_of_two_equal_values_out_of_two_pairs_is_about_one_third():
    np.random.seed(3)
    distance, p_value = hellinger_distance(list("aabb"), list("aa"))
    assert distance == pytest.approx(0.5412, abs=1e-4)
    # 2 of the 6 two-element subsets lie at that distance: binomial(1000, 1/3) stays within this.
    assert 0.28 < p_value < 0.39


def test_the_seed_of_the_process_wide_generator_makes_p_values_repeatable():
    rng = np.random.default_rng(1)
    reference = rng.integers(0, 5, 3000)
    sample = reference[:200]
    np.random.seed(7)
    first = hellinger_distance(reference, sample)
    np.random.seed(7)
    assert hellinger_distance(reference, sample) == first
    codes = reference.astype(np.int32)
    sizes = np.array([50, 2000, 2999], dtype=np.int64)
    one = fairness.hellinger_null(codes, 5, sizes, 300, 11)
    assert np.array_equal(one, fairness.hellinger_null(codes, 5, sizes, 300, 11))
    assert not np.array_equal(one, fairness.hellinger_null(codes, 5, sizes, 300, 12))


def test_native_null_draws_every_subset_uniformly():
    """Exact null of a tiny population: the frequency of each distance among many draws matches
    the share of subsets that give it."""
    population = np.array([0, 0, 1, 1, 2], dtype=np.int32)
    for size in (2, 4):
        subsets = [population[list(c)] for c in combinations(range(5), size)]
        exact = [calculate_hellinger_distance(population.tolist(), s.tolist()) for s in subsets]
        draws = fairness.hellinger_null(population, 3, np.array([size], dtype=np.int64), 60000, 5)
        for value in set(np.round(exact, 9)):
            share = np.mean(np.isclose(exact, value))
            assert np.mean(np.isclose(draws, value)) == pytest.approx(share, abs=0.01)


def test_native_null_matches_the_numpy_shuffle_loop_in_distribution():
    rng = np.random.default_rng(2)
    population = rng.choice(["x", "y", "z"], p=[0.6, 0.3, 0.1], size=400)
    np.random.seed(0)
    reference = calculate_subset_distance_dist(population, population[:40], calculate_hellinger_distance, 2000)
    native = hellinger_null(population, [40], 2000, seed=9)[0]
    assert native.mean() == pytest.approx(reference.mean(), rel=0.05)
    assert np.quantile(native, 0.9) == pytest.approx(np.quantile(reference, 0.9), rel=0.08)


def test_subset_distribution_takes_the_longer_sample_as_population():
    seen = []
    values = calculate_subset_distance_dist([1, 2], [1, 2, 3, 4, 5], lambda pop, sub: seen.append((len(pop), len(sub))) or 0.0, 7)
    assert len(values) == 7 and set(seen) == {(5, 2)}
    assert len(calculate_subset_distance_dist([1], [1], calculate_hellinger_distance, 0)) == 0


@pytest.mark.parametrize("codes, n_categories, sizes", [
    ([0, 3], 3, [1]),
    ([0, 1], 2, [0]),
    ([0, 1], 2, [3]),
])
def test_native_null_rejects_bad_input(codes, n_categories, sizes):
    with pytest.raises(ValueError):
        fairness.hellinger_null(np.array(codes, dtype=np.int32), n_categories, np.array(sizes, dtype=np.int64), 3, 1)


def numpy_masked_pearson(x, y, masks):
    out = np.full((len(masks), x.shape[1]), np.nan)
    with np.errstate(all="ignore"):
        for s, mask in enumerate(masks):
            for f in range(x.shape[1]):
                if mask.sum() >= 2:
                    out[s, f] = np.corrcoef(x[mask, f], y[mask])[0, 1]
    return out


def test_masked_pearson_matches_numpy_corrcoef():
    rng = np.random.default_rng(4)
    x = rng.normal(size=(500, 4))
    x[:, 2] = 7.0  # constant column: NaN
    y = x[:, 0] * 2 + rng.normal(size=500)
    x[3, 3] = np.nan  # NaN propagates in every segment holding row 3
    masks = rng.random((6, 500)) < 0.4
    masks[4] = False
    masks[4, 10] = True  # one row: NaN
    masks[5] = True
    native = fairness.masked_pearson(x.reshape(-1), 4, y, masks.astype(np.uint8).reshape(-1), 6).reshape(6, 4)
    np.testing.assert_allclose(native, numpy_masked_pearson(x, y, masks), rtol=1e-12, atol=1e-12, equal_nan=True)
    assert np.isnan(native[:, 2]).all() and np.isnan(native[4]).all()


def test_masked_pearson_of_extreme_magnitudes_is_that_of_the_same_values_at_an_ordinary_scale():
    """corrcoef of columns near 1e300 or 1e-300 is NaN; scaled by a power of two their r is measured."""
    rng = np.random.default_rng(6)
    x = rng.normal(size=(300, 3))
    y = x[:, 0] + rng.normal(size=300)
    masks = rng.random((4, 300)) < 0.5
    expected = numpy_masked_pearson(x, y, masks)
    for scales, y_scale in [((1e300, 1e-300, 1.0), 1.0), ((1.0, 1.0, 1.0), 1e-300), ((1e-160, 1e160, 1e300), 1e300)]:
        scaled = x * np.array(scales)
        native = fairness.masked_pearson(np.ascontiguousarray(scaled).reshape(-1), 3, y * y_scale,
                                         masks.astype(np.uint8).reshape(-1), 4).reshape(4, 3)
        np.testing.assert_allclose(native, expected, rtol=1e-12)


def test_masked_pearson_rejects_mismatched_shapes():
    with pytest.raises(ValueError):
        fairness.masked_pearson(np.zeros(6), 2, np.zeros(3), np.ones(4, dtype=np.uint8), 1)
