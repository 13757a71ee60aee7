"""Two-sample Kolmogorov-Smirnov test: native statistic and exact p-values, SciPy's p-value rules."""

from __future__ import annotations

import math
import warnings
from typing import Any

import numpy as np
from scipy import stats
from scipy.stats import _ksstats

from ovix_vantrel._native import measures as _kernels
from ovix_vantrel.core.measures._arrays import as_float_array

# Sample sizes up to which ks_2samp's automatic method tries the exact distribution.
MAX_EXACT_SIZE = 10000
# Where SciPy's two-sided distribution takes its tail as twice the one-sided one (n above
# 140, n x^2 from 2.2 up to where that tail underflows); the native sum stops below the
# underflow bound and below the sizes SciPy approximates.
_ONE_SIDED_TAIL_MIN_N = 140
_ONE_SIDED_TAIL_MAX_N = 1_000_000
_ONE_SIDED_TAIL_NX2 = (2.2, 350.0)
# kstwo's Durbin-matrix branch for n above 140 (n up to 100,000 and n x^1.5 up to 1.4), and the
# matrix's rescaling step.
_DURBIN_MAX_N = 100_000
_DURBIN_MAX_NX15 = 1.4
_SCALE_BITS = 128
_SCALE_UP = np.ldexp(np.longdouble(1), _SCALE_BITS)


def ks_2samp_pvalue(first: Any, second: Any) -> float:
    """Two-sided p-value of ks_2samp(first, second) with SciPy's default (automatic) method.

    NaN for an empty sample or a sample holding NaN, as SciPy reports them.
    """
    a = as_float_array(first, "expected_dist")
    b = as_float_array(second, "new_dist")
    statistic = _kernels.ks_statistic(a, b)
    if math.isnan(statistic):
        return math.nan
    return _pvalue_from_statistic(statistic, len(a), len(b))


def ks_2samp_pvalue_from_statistic(statistic: float, n1: int, n2: int) -> float:
    """Two-sided p-value of a two-sample KS statistic of samples of sizes n1 and n2, by ks_2samp's rules."""
    return _pvalue_from_statistic(statistic, n1, n2)


def _pvalue_from_statistic(statistic: float, n1: int, n2: int) -> float:
    if max(n1, n2) <= MAX_EXACT_SIZE:
        probability = _kernels.ks_exact_pvalue(n1, n2, statistic)
        if not math.isnan(probability):
            return probability
        # The exact count snaps the statistic onto its lattice of k / lcm(n1, n2), also when it fails.
        lattice = (n1 // math.gcd(n1, n2)) * n2
        statistic = round(statistic * lattice) / lattice
        warnings.warn("ks_2samp: Exact calculation unsuccessful. Switching to method=asymp.", RuntimeWarning, stacklevel=3)
    m, n = sorted([float(n1), float(n2)], reverse=True)
    effective_size = np.round(m * n / (m + n))
    return float(np.clip(_two_sided_sf(statistic, effective_size), 0, 1))


def _two_sided_sf(statistic: float, n: float) -> float:
    """SciPy's kstwo.sf(statistic, n): its one-sided-tail branch summed natively, its Durbin-matrix and
    Pelz-Good branches for n above 140 taken directly (the same doubles without the distribution's
    per-call overhead), the rest through kstwo."""
    t = n * statistic
    nx_squared = t * statistic
    low, high = _ONE_SIDED_TAIL_NX2
    central = _ONE_SIDED_TAIL_MIN_N < n and 1.0 < t < n - 1 and statistic < 0.5
    if central and n <= _ONE_SIDED_TAIL_MAX_N and low <= nx_squared < high:
        return float(np.clip(2 * _kernels.smirnov_sf(int(n), statistic), 0, 1))
    try:
        with np.errstate(over="raise", invalid="raise"):
            if central and nx_squared < low:
                return _central_sf(statistic, int(n))
            return float(stats.kstwo.sf(statistic, n))
    except FloatingPointError:
        # Durbin's matrix, which kstwo takes for a small statistic up to n = 100,000, overflows from
        # about n = 50,000 and then reports 0: samples that hardly differ would read as drift. Above
        # that n kstwo itself takes Pelz and Good's expansion, which holds as well just below it.
        return _pelz_good_sf(statistic, n)


def _central_sf(statistic: float, n: int) -> float:
    """kstwo's survival function for n above 140 and n x^2 below 2.2, by kstwo's choice of method."""
    x = np.float64(statistic)
    if n <= _DURBIN_MAX_N and n * x**1.5 <= _DURBIN_MAX_NX15:
        return _durbin_matrix_sf(n, x)
    return _pelz_good_sf(x, n)


def _pelz_good_sf(statistic: float, n: float) -> float:
    return float(np.clip(1.0 - _ksstats._kolmogn_PelzGood(n, statistic, cdf=True), 0, 1))


def _durbin_matrix_sf(n: int, d: np.float64) -> float:
    """1 - Pr(D_n <= d) by Durbin's matrix method as kstwo evaluates it.

    The matrix and its power are built with the same numpy operations as kstwo's, so the power's entry
    is the same double; the factor n!/n^n, n multiplications and divisions that cost kstwo most of its
    time for large n, is applied natively with the same roundings.
    """
    nd = n * d
    k = int(np.ceil(nd))
    h = k - nd
    m = 2 * k - 1
    matrix = np.zeros([m, m])
    powers = np.arange(1, m + 1)
    first_column = 1.0 - h**powers
    inverse_factorials = np.empty(m)
    factorial = 1.0
    for j in powers:
        inverse_factorials[j - 1] = factorial
        factorial /= j
        first_column[j - 1] *= factorial
    corner_term = max(2 * h - 1.0, 0) ** m - 2 * h**m
    first_column[-1] = (1.0 + corner_term) * factorial
    for i in range(1, m):
        matrix[i - 1:, i] = inverse_factorials[: m - i + 1]
    matrix[:, 0] = first_column
    matrix[-1, :] = np.flip(first_column, axis=0)

    power = np.eye(m)
    remaining = n
    exponent = 0
    matrix_exponent = 0
    while remaining > 0:
        if remaining % 2:
            power = np.matmul(power, matrix)
            exponent += matrix_exponent
        matrix = np.matmul(matrix, matrix)
        matrix_exponent *= 2
        if np.abs(matrix[k - 1, k - 1]) > _SCALE_UP:
            matrix /= _SCALE_UP
            matrix_exponent += _SCALE_BITS
        remaining = remaining // 2
    sf = _kernels.durbin_matrix_sf(float(power[k - 1, k - 1]), exponent, n)
    if math.isnan(sf):
        raise FloatingPointError("overflow in Durbin's matrix method")
    return sf
