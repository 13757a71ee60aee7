"""Two-sample Kolmogorov-Smirnov test: native statistic and exact p-values, SciPy's p-value rules."""

from __future__ import annotations

import math
import warnings
from typing import Any

import numpy as np

from ovix_vantrel._native import measures as _kernels
from ovix_vantrel.core._histogram_bins import read_in_place
from ovix_vantrel.core.measures._arrays import as_float_array

# Sample sizes up to which ks_2samp's automatic method tries the exact distribution.
MAX_EXACT_SIZE = 10000
# Where SciPy's two-sided distribution takes its tail as twice the one-sided one (n above
# 140, n x^2 from 2.2 up to where that tail underflows); the native sum stops below the
# underflow bound and below the sizes SciPy approximates.
_ONE_SIDED_TAIL_MIN_N = 140
_ONE_SIDED_TAIL_MAX_N = 1_000_000
_ONE_SIDED_TAIL_NX2 = (2.2, 350.0)
# From this n x^2 up kstwo reports a central statistic's tail as 0.
_UNDERFLOW_NX2 = 370.0
# kstwo's Durbin-matrix branch for n above 140 (n up to 100,000 and n x^1.5 up to 1.4), and the
# matrix's rescaling step.
_DURBIN_MAX_N = 100_000
_DURBIN_MAX_NX15 = 1.4
_SCALE_BITS = 128
_SCALE_UP = np.ldexp(np.longdouble(1), _SCALE_BITS)
_PI_SQUARED, _PI_FOUR, _PI_SIX = np.pi**2, np.pi**4, np.pi**6
_SQRT2PI = np.sqrt(2 * np.pi)
_SQRT3 = np.sqrt(3)
_MIN_LOG = -708


def ks_2samp_pvalue(first: Any, second: Any) -> float:
    """Two-sided p-value of ks_2samp(first, second) with SciPy's default (automatic) method.

    NaN for an empty sample or a sample holding NaN, as SciPy reports them. Two arrays of one kind the
    kernel reads in place (whole numbers, single-precision floats) are not converted.
    """
    if read_in_place(first, second):
        a, b = first, second
    else:
        a, b = as_float_array(first, "expected_dist"), as_float_array(second, "new_dist")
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
    per-call overhead, and without loading SciPy's statistics, which a scan's threads would wait on),
    the rest through kstwo."""
    t = n * statistic
    nx_squared = t * statistic
    low, high = _ONE_SIDED_TAIL_NX2
    central = _ONE_SIDED_TAIL_MIN_N < n and 1.0 < t < n - 1 and statistic < 0.5
    if central and n <= _ONE_SIDED_TAIL_MAX_N and low <= nx_squared < high:
        return float(np.clip(2 * _kernels.smirnov_sf(int(n), statistic), 0, 1))
    if central and nx_squared >= _UNDERFLOW_NX2:
        return 0.0
    try:
        with np.errstate(over="raise", invalid="raise"):
            if central and nx_squared < low:
                return _central_sf(statistic, int(n))
            if central:
                from scipy import special

                return float(np.clip(2 * special.smirnov(n, statistic), 0, 1))
            from scipy import stats

            return float(stats.kstwo.sf(statistic, n))
    except FloatingPointError:
        # Durbin's matrix, which kstwo takes for a small statistic up to n = 100,000, overflows from
        # about n = 50,000 and then reports 0: samples that hardly differ would read as drift. Above
        # that n kstwo itself takes Pelz and Good's expansion, which holds as well just below it.
        return _pelz_good_sf(statistic, n)


def _central_sf(statistic: float, n: int) -> float:
    """kstwo's survival function for n above 140 and n x^2 below 2.2, by kstwo's choice of method."""
    x = np.float64(statistic)
    # A ufunc power, as kstwo's (numpy's scalar power takes the C library's, which can differ in the last bit).
    if n <= _DURBIN_MAX_N and n * np.power(x, 1.5) <= _DURBIN_MAX_NX15:
        return _durbin_matrix_sf(n, x)
    return _pelz_good_sf(x, n)


def _pelz_good_sf(statistic: float, n: float) -> float:
    return float(np.clip(_pelz_good_sfs(np.array([int(n)]), np.array([float(statistic)]))[0], 0, 1))


def large_sample_pvalues(statistics: np.ndarray, n1: np.ndarray, n2: np.ndarray) -> np.ndarray:
    """ks_2samp_pvalue_from_statistic of each statistic and sizes where that takes Pelz and Good's
    expansion (sizes above the exact method's, a small statistic), all at once; NaN for the others."""
    statistics = np.asarray(statistics, dtype=np.float64)
    larger = np.maximum(n1, n2).astype(np.float64)
    smaller = np.minimum(n1, n2).astype(np.float64)
    n = np.round(larger * smaller / (larger + smaller))
    t = n * statistics
    with np.errstate(invalid="ignore"):
        durbin = (n <= _DURBIN_MAX_N) & (n * statistics**1.5 <= _DURBIN_MAX_NX15)
        expansion = (
            (larger > MAX_EXACT_SIZE) & (n > _ONE_SIDED_TAIL_MIN_N) & (1.0 < t) & (t < n - 1) & (statistics < 0.5)
            & (t * statistics < _ONE_SIDED_TAIL_NX2[0]) & ~durbin
        )
    found = np.full(len(statistics), math.nan)
    if expansion.any():
        found[expansion] = _pelz_good_sfs(n[expansion].astype(np.int64), statistics[expansion])
    return found


def _pelz_good_sfs(n: np.ndarray, x: np.ndarray) -> np.ndarray:
    """1 - Pr(D_n <= x) by Pelz and Good's expansion for each n and 0 < x < 1, the same doubles as
    SciPy's evaluation of one at a time.

    Every step is the same operation on the same operands: the exponentials and powers that numpy
    evaluates as ufuncs are taken as ufuncs on whole arrays (numpy's own routines, which give the
    same doubles for one value or many), the integer powers of z that numpy's scalars hand to the C
    library go to the C library one by one, and the sums over k run per group of equal k range with
    numpy's summation, as one sum per value would.
    """
    sf = np.ones(len(x))
    z = np.sqrt(n) * x
    zsquared = _libm_power(z, 2)
    qlog = -_PI_SQUARED / 8 / zsquared
    # Where q underflows the expansion gives cdf 0.
    kept = np.flatnonzero(~(qlog < _MIN_LOG))
    if len(kept):
        # Longest k range first: the values still in Horner's scheme at each k are a leading run.
        terms_of = np.ceil(16 * z[kept] / np.pi).astype(np.int64)
        order = np.argsort(-terms_of, kind="stable")
        rows = kept[order]
        sf[rows] = _pelz_good_sorted(n[rows], z[rows], zsquared[rows], terms_of[order])
    return sf


def _libm_power(values: np.ndarray, exponent: int) -> np.ndarray:
    return np.array([math.pow(v, exponent) for v in values.tolist()])


def _pelz_good_sorted(n: np.ndarray, z: np.ndarray, zsquared: np.ndarray, terms_of: np.ndarray) -> np.ndarray:
    """The expansion's 1 - cdf of values whose numbers of terms ``terms_of`` do not increase."""
    zthree, zfour, zsix = _libm_power(z, 3), _libm_power(z, 4), _libm_power(z, 6)
    q = np.exp(-_PI_SQUARED / 8 / zsquared)
    k1a = -zsquared
    k1b = _PI_SQUARED / 4
    k2a = 6 * zsix + 2 * zfour
    k2b = (2 * zfour - 5 * zsquared) * _PI_SQUARED / 4
    k2c = _PI_FOUR * (1 - 2 * zsquared) / 16
    k3d = _PI_SIX * (5 - 30 * zsquared) / 64
    k3c = _PI_FOUR * (-60 * zsquared + 212 * zfour) / 16
    k3b = _PI_SQUARED * (135 * zfour - 96 * zsix) / 4
    k3a = -30 * zsix - 90 * _libm_power(z, 8)

    # Horner's scheme over the odd m = 2k - 1, the four K terms as four columns; a value joins at its
    # own largest k, its terms zero until then as they start. Each column's coefficient at k is
    # ((a + b m^2) + c m^4) + d m^6, a column without the higher powers taking zero for their factors
    # (adding a zero product leaves a sum as it is), so all k are evaluated at once.
    ks = np.arange(int(terms_of[0]), 0, -1)
    m = 2 * ks - 1
    zeros = np.zeros(len(z))

    def factors(*columns) -> np.ndarray:
        table = np.empty((len(z), 4, 1))
        for column, values in enumerate(columns):
            table[:, column, 0] = values
        return table

    coefficients = factors(1.0, k1a, k2a, k3a) + factors(0.0, k1b, k2b, k3b) * (m**2)
    coefficients += factors(0.0, zeros, k2c, k3c) * (m**4)
    coefficients += factors(0.0, zeros, zeros, k3d) * (m**6)
    qpowers = np.power(q[:, None], 8 * ks)
    terms = np.zeros((len(z), 4))
    for step in range(len(ks)):
        active = int(np.searchsorted(-terms_of, -ks[step], side="right"))
        terms[:active] = terms[:active] * qpowers[:active, step, None] + coefficients[:active, :, step]
    terms *= q[:, None]
    terms *= _SQRT2PI
    terms /= np.stack([z, 6 * zfour, 72 * _libm_power(z, 7), 6480 * _libm_power(z, 10)], axis=1)

    q = np.exp(-_PI_SQUARED / 2 / zsquared)
    sqrt3z = _SQRT3 * z
    k2extra = np.empty(len(z))
    k3extra = np.empty(len(z))
    group_ends = np.flatnonzero(np.diff(terms_of)) + 1
    for first, end in zip(np.r_[0, group_ends], np.r_[group_ends, len(z)]):
        ks = np.arange(terms_of[first], 0, -1)
        ksquared = ks**2
        kspi = np.pi * ks
        qpowers = np.power(q[first:end, None], ksquared[None, :])
        k2extra[first:end] = np.sum(ksquared * qpowers, axis=1)
        group_sqrt3z = sqrt3z[first:end, None]
        k3extra[first:end] = np.sum((group_sqrt3z + kspi) * (group_sqrt3z - kspi) * ksquared * qpowers, axis=1)
    k2extra *= _PI_SQUARED * _SQRT2PI / (-36 * zthree)
    terms[:, 2] += k2extra
    k3extra *= _PI_SQUARED * _SQRT2PI / (216 * zsix)
    terms[:, 3] += k3extra
    terms /= np.power((n * 1.0)[:, None], np.arange(4) / 2.0)
    cdf = ((terms[:, 0] + terms[:, 1]) + terms[:, 2]) + terms[:, 3]
    return np.clip(1.0 - cdf, 0, 1)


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
