"""Association measures that judge which columns are worth mining together.

Every sum runs in index order (tables row by row), so results are reproducible to the last bit;
``np.cumsum`` accumulates strictly left to right, which keeps the arithmetic vectorised yet exact.
"""

from __future__ import annotations

import math
from typing import List, Tuple

import numpy as np
from scipy import stats

from ovix_vantrel._native import measures as _measures


def _ordered_sum(values: np.ndarray) -> float:
    return float(np.cumsum(values, dtype=np.float64)[-1]) if values.size else 0.0


def _rankdata(a) -> np.ndarray:
    """Dense ranks from 1: ties share a rank and the next value takes the next whole number."""
    a = np.asarray(a)
    ranks = np.empty(len(a), dtype=np.float64)
    sorted_indices = np.argsort(a)
    sorted_a = a[sorted_indices]
    ranks[sorted_indices[0]] = 1.0
    # A missing value differs from every value, itself included.
    steps = sorted_a[1:] != sorted_a[:-1]
    ranks[sorted_indices[1:]] = 1.0 + np.cumsum(steps, dtype=np.float64)
    return ranks


def _pearson_corr(x, y) -> float:
    x = np.asarray(x, dtype=np.float64)
    n = len(x)
    y = np.asarray(y, dtype=np.float64)
    if len(y) < n:
        raise IndexError("index out of range: y is shorter than x")
    y = y[:n]
    if n == 0:
        raise ZeroDivisionError("float division by zero")
    x_mean = _ordered_sum(x) / n
    y_mean = _ordered_sum(y) / n
    x_diff = x - x_mean
    y_diff = y - y_mean
    numerator = _ordered_sum(x_diff * y_diff)
    denominator = math.sqrt(_ordered_sum(x_diff * x_diff) * _ordered_sum(y_diff * y_diff))
    if denominator == 0.0:
        return 0.0
    return numerator / denominator


def _spearman_corr(x, y) -> float:
    return _pearson_corr(_rankdata(x), _rankdata(y))


def _spearman_corr_matrix(data) -> np.ndarray:
    data = np.asarray(data)
    n_rows, n_vars = data.shape
    corr_matrix = np.empty((n_vars, n_vars), dtype=np.float64)
    if n_vars == 0:
        return corr_matrix
    # Each column is ranked and centred once, and every pair's sums run natively in index order,
    # so every entry is the one the pairwise formula gives, to the last bit.
    ranks = np.column_stack([_rankdata(data[:, i]) for i in range(n_vars)])
    centred = np.ascontiguousarray(ranks - np.cumsum(ranks, axis=0, dtype=np.float64)[-1] / n_rows)
    sums = _measures.ordered_column_products(centred.ravel(), n_vars).reshape(n_vars, n_vars)
    squares = np.diag(sums)
    with np.errstate(invalid="ignore"):
        denominators = np.sqrt(np.outer(squares, squares))
    zero = denominators == 0.0
    corr_matrix[:] = np.where(zero, 0.0, sums / np.where(zero, 1.0, denominators))
    return corr_matrix


def _chi2_contingency(observed) -> float:
    observed = np.asarray(observed, dtype=np.float64)
    n_rows, n_cols = observed.shape
    if n_rows == 0 or n_cols == 0:
        return 0.0
    n = _ordered_sum(observed.ravel())
    row_sums = np.cumsum(observed, axis=1)[:, -1]
    col_sums = np.cumsum(observed, axis=0)[-1, :]
    with np.errstate(divide="ignore", invalid="ignore"):
        expected = np.outer(row_sums, col_sums) / n
        terms = np.where(expected > 0, (observed - expected) ** 2 / expected, 0.0)
    return _ordered_sum(terms.ravel())


def _cramers_v(confusion_matrix) -> float:
    """Cramér's V with Bergsma's bias correction, from 0 to 1."""
    chi2 = _chi2_contingency(confusion_matrix)
    table = np.asarray(confusion_matrix, dtype=np.float64)
    n_rows, n_cols = table.shape
    n = _ordered_sum(table.ravel())
    if n <= 1:
        return 0.0
    phi2 = chi2 / n
    phi2corr = max(0.0, phi2 - (n_cols - 1) * (n_rows - 1) / (n - 1))
    rcorr = n_rows - (n_rows - 1) ** 2 / (n - 1)
    kcorr = n_cols - (n_cols - 1) ** 2 / (n - 1)
    denominator = min(rcorr - 1, kcorr - 1)
    if denominator <= 0:
        return 0.0
    return math.sqrt(phi2corr / denominator)


def _kruskal_wallis_test(groups: List) -> Tuple[float, float]:
    """Kruskal-Wallis H without tie correction and its chi-square p-value; NaN for fewer than 2 groups."""
    if len(groups) < 2:
        return float("nan"), float("nan")
    arrays = [np.asarray(group, dtype=np.float64).ravel() for group in groups]
    all_data = np.concatenate(arrays)
    n_total = len(all_data)
    ranks = stats.rankdata(all_data)
    sum_of_squares = 0.0
    start = 0
    with np.errstate(invalid="ignore", divide="ignore"):
        for group in arrays:
            n = len(group)
            rank_sum = float(np.sum(ranks[start:start + n]))
            sum_of_squares += np.float64(rank_sum) ** 2 / np.float64(n)
            start += n
    if n_total == 0:
        raise ZeroDivisionError("division by zero")
    h_stat = float(12 / (n_total * (n_total + 1)) * sum_of_squares - 3 * (n_total + 1))
    p_value = float(1 - stats.chi2.cdf(h_stat, len(groups) - 1))
    return h_stat, p_value
