"""Two-sample Kolmogorov-Smirnov test: native statistic, SciPy's p-value rules."""

from __future__ import annotations

import math
import warnings
from typing import Any

import numpy as np
from scipy import stats

from ovix_vantrel._native import measures as _kernels
from ovix_vantrel.core.measures._arrays import as_float_array

try:  # the exact small-sample distribution SciPy's ks_2samp uses
    from scipy.stats._stats_py import _attempt_exact_2kssamp
except ImportError:  # pragma: no cover - a SciPy without the helper: let it run the whole test
    _attempt_exact_2kssamp = None

# Sample sizes up to which ks_2samp's automatic method tries the exact distribution.
_MAX_EXACT_SIZE = 10000


def ks_2samp_pvalue(first: Any, second: Any) -> float:
    """Two-sided p-value of ks_2samp(first, second) with SciPy's default (automatic) method.

    NaN for an empty sample or a sample holding NaN, as SciPy reports them.
    """
    a = as_float_array(first, "expected_dist")
    b = as_float_array(second, "new_dist")
    statistic = _kernels.ks_statistic(a, b)
    if math.isnan(statistic):
        return math.nan
    if _attempt_exact_2kssamp is None:  # pragma: no cover
        return float(stats.ks_2samp(a, b).pvalue)
    return _pvalue_from_statistic(statistic, len(a), len(b))


def _pvalue_from_statistic(statistic: float, n1: int, n2: int) -> float:
    if max(n1, n2) <= _MAX_EXACT_SIZE:
        exact, _, probability = _attempt_exact_2kssamp(n1, n2, math.gcd(n1, n2), statistic, "two-sided")
        if exact:
            return float(np.clip(probability, 0, 1))
        warnings.warn("ks_2samp: Exact calculation unsuccessful. Switching to method=asymp.", RuntimeWarning, stacklevel=3)
    m, n = sorted([float(n1), float(n2)], reverse=True)
    effective_size = m * n / (m + n)
    probability = stats.kstwo.sf(statistic, np.round(effective_size))
    return float(np.clip(probability, 0, 1))
