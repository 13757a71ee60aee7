"""Association measures against their definitions and SciPy."""

import math

import numpy as np
import pytest
from scipy import stats

from ovix_vantrel.engine.anomaly_detection.core.wrapper_rules_helpers import (
    _chi2_contingency,
    _cramers_v,
    _kruskal_wallis_test,
    _pearson_corr,
    _rankdata,
    _spearman_corr,
    _spearman_corr_matrix,
)


@pytest.mark.parametrize("values, ranks", [
    ([5, 3, 5, 9], [2.0, 1.0, 2.0, 3.0]),
    ([4], [1.0]),
    ([7, 7, 7], [1.0, 1.0, 1.0]),
    ([1.0, np.nan, 0.5, np.nan], [2.0, 3.0, 1.0, 4.0]),
])
def test_dense_ranks(values, ranks):
    assert _rankdata(np.array(values)).tolist() == ranks


@pytest.mark.parametrize("x, y, expected", [
    ([1, 2, 3], [4, 4, 4], 0.0),
    ([1, 5, 2], [1, 5, 2], 1.0),
    ([1, 5, 2], [-1, -5, -2], -1.0),
])
def test_pearson_edges(x, y, expected):
    assert _pearson_corr(np.array(x, float), np.array(y, float)) == expected


def test_spearman_uses_dense_ranks_and_follows_monotone_relations():
    assert _spearman_corr(np.array([1, 2, 3.]), np.array([10, 20, 1000.])) == 1.0
    assert _spearman_corr(np.array([1, 1, 2, 3.]), np.array([1, 2, 3, 4.])) == pytest.approx(3.5 / math.sqrt(13.75))


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_spearman_matrix_matches_scipy_without_ties(seed):
    data = np.random.default_rng(seed).normal(size=(200, 5))
    data[:, 1] = data[:, 0] ** 3 + 0.1 * data[:, 1]
    matrix = _spearman_corr_matrix(data)
    assert np.array_equal(matrix, matrix.T)
    assert matrix == pytest.approx(stats.spearmanr(data).statistic, abs=1e-12)


@pytest.mark.parametrize("rows", [1, 9, 5_000])
def test_spearman_matrix_is_the_pairwise_formula_to_the_last_bit(rows):
    rng = np.random.default_rng(rows)
    data = np.column_stack([rng.normal(size=rows), rng.integers(0, 4, rows), rng.normal(size=rows) * 1e6, np.ones(rows)])
    data[::3, 0] = np.nan
    expected = [[_spearman_corr(data[:, i], data[:, j]) for j in range(4)] for i in range(4)]
    assert _spearman_corr_matrix(data).tolist() == expected


def test_spearman_matrix_of_a_constant_column_is_zero_along_it():
    data = np.column_stack([np.arange(5.0), np.full(5, 3.0), np.arange(5.0)[::-1]])
    matrix = _spearman_corr_matrix(data)
    assert matrix[1].tolist() == [0.0] * 3 and matrix[:, 1].tolist() == [0.0] * 3
    assert matrix[0, 0] == 1.0 and matrix[0, 2] == -1.0
    assert _spearman_corr_matrix(np.empty((3, 0))).shape == (0, 0)
    with pytest.raises(IndexError):
        _spearman_corr_matrix(np.empty((0, 2)))


@pytest.mark.parametrize("table, chi2", [
    ([[10, 0], [0, 10]], 20.0),
    ([[5, 5], [0, 0]], 0.0),
    ([[0, 0], [0, 0]], 0.0),
])
def test_chi_square(table, chi2):
    assert _chi2_contingency(np.array(table)) == chi2


@pytest.mark.parametrize("seed", [0, 1])
def test_chi_square_matches_scipy(seed):
    table = np.random.default_rng(seed).integers(1, 40, size=(4, 6))
    assert _chi2_contingency(table) == pytest.approx(stats.chi2_contingency(table, correction=False)[0])


@pytest.mark.parametrize("table, v", [
    ([[10, 0], [0, 10]], 1.0),
    ([[3, 1], [1, 3]], math.sqrt(0.125)),
    ([[1, 0], [0, 1]], 0.0),
    ([[1]], 0.0),
    ([[0, 0], [0, 0]], 0.0),
    ([[10, 0, 0], [0, 10, 10]], 0.98198),
])
def test_bias_corrected_cramers_v(table, v):
    assert _cramers_v(np.array(table)) == pytest.approx(v, abs=1e-5)


@pytest.mark.parametrize("table, message", [
    (np.array([1, 2]), r"expected 2, got 1"),
    (np.zeros((2, 2, 2)), r"too many values to unpack"),
])
def test_a_table_must_be_two_dimensional(table, message):
    with pytest.raises(ValueError, match=message):
        _cramers_v(table)


@pytest.mark.parametrize("groups, h, p", [
    ([[1, 2, 3], [4, 5, 6]], 27 / 7, 0.04953),
    ([[1, 1], [1, 2]], 0.6, 0.4386),
])
def test_kruskal_wallis_without_tie_correction(groups, h, p):
    h_stat, p_value = _kruskal_wallis_test([np.array(g, float) for g in groups])
    assert h_stat == pytest.approx(h) and p_value == pytest.approx(p, abs=1e-4)


def test_kruskal_wallis_matches_scipy_on_untied_groups():
    rng = np.random.default_rng(3)
    groups = [rng.normal(size=30), rng.normal(0.5, size=40), rng.normal(1, size=20)]
    assert _kruskal_wallis_test(groups) == pytest.approx(tuple(stats.kruskal(*groups)))


@pytest.mark.parametrize("groups", [[], [[1.0, 2.0]], [[1.0, 2.0], []]])
def test_kruskal_wallis_is_undefined_without_two_filled_groups(groups):
    assert all(math.isnan(v) for v in _kruskal_wallis_test([np.array(g) for g in groups]))
