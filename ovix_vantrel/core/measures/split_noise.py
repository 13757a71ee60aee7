"""How far a divergence between two binned samples goes when nothing changed: its value over random
splits of the same pooled rows at the same two sizes.

A divergence of two samples is never zero: a few hundred rows split at random give Jensen-Shannon
distances well past 0.1. A drift verdict therefore needs the value to pass both its bound (the least
effect that counts) and the noise level: the value that random splits of the pooled rows reach with
probability ``NOISE_LEVEL``. The splits are drawn from the pooled bin counts alone, with a fixed seed,
so both back-ends, which count the same bins, get the same noise level and the same verdict, and the
cost does not grow with the rows.
"""

from __future__ import annotations

import math
from typing import Any, Callable, Dict, Optional, Sequence, Union

import numpy as np

from ovix_vantrel._native import measures as _kernels

# The share of random splits allowed past the noise level: the false verdicts a scan gives on data
# that did not change, per measure.
NOISE_LEVEL = 0.05
# Random splits drawn per value: enough for the 95th percentile to move by little between seeds.
NULL_DRAWS = 400
NULL_SEED = 114_2027

# The divergences the native kernel draws itself, by the measure of shares that computes them.
_NATIVE_DIVERGENCES: Dict[Callable[..., Any], int] = {}
PSI, JENSEN_SHANNON, KL_DIVERGENCE, EARTH_MOVER = range(4)


def native_divergence(code: int) -> Callable[[Callable[..., Any]], Callable[..., Any]]:
    """Mark a measure of two share vectors as the native divergence ``code``, whose splits the kernel
    measures without calling back."""

    def mark(measure: Callable[..., Any]) -> Callable[..., Any]:
        _NATIVE_DIVERGENCES[measure] = code
        return measure

    return mark


class JudgedValue(float):
    """A measured value with the noise level it is judged against (NaN: judged by its bound alone).

    The level may be given as a function that computes it: it is then computed when first read, which
    a scan does only for a value past its bound (any other value is no change whatever the noise)."""

    def __new__(cls, value: float, noise: Union[float, Callable[[], float]] = math.nan) -> "JudgedValue":
        judged = super().__new__(cls, value)
        judged._noise = noise
        return judged

    @property
    def noise(self) -> float:
        if callable(self._noise):
            self._noise = float(self._noise())
        return float(self._noise)

    def __repr__(self) -> str:
        return float.__repr__(self)

    def __reduce__(self) -> Any:
        return JudgedValue, (float(self), self.noise)


def noise_of(value: Any) -> float:
    """The noise level a value was judged against; NaN for a value judged by its bound alone."""
    return getattr(value, "noise", math.nan)


def judged(value: Any, noise: Union[float, Callable[[], float]]) -> Any:
    """``value`` carrying ``noise`` (or the function that computes it); a value that cannot be computed
    is left as it is."""
    if value is None or isinstance(value, bool) or not isinstance(value, (float, int, np.floating, np.integer)):
        return value
    if math.isnan(value):
        return value
    return JudgedValue(float(value), noise)


def counts_of(shares: Sequence[float], size: int) -> np.ndarray:
    """The counts behind shares of ``size`` values (shares are counts divided by the size)."""
    return np.rint(np.asarray(shares, dtype=np.float64) * size).astype(np.int64)


def split_noise(
    first: np.ndarray, second: np.ndarray, measure: Callable[..., Any], groups: Optional[np.ndarray] = None,
) -> float:
    """The value of ``measure`` (of two share vectors) that random splits of the pooled counts of
    ``first`` and ``second`` (one count per cell, or a matrix of cells by group, a group per column)
    pass with probability ``NOISE_LEVEL``; its largest over the groups where the measure is taken per
    group. NaN where no split gives a value."""
    first, second = np.asarray(first, dtype=np.int64), np.asarray(second, dtype=np.int64)
    if groups is None and first.ndim == 2:
        # A group per column: its cells (the rows) contiguous.
        groups = np.repeat(np.arange(first.shape[1], dtype=np.int64), first.shape[0])
        first, second = first.T.ravel(), second.T.ravel()
    pooled = np.ascontiguousarray(first + second, dtype=np.int64)
    n_first = int(first.sum())
    if n_first == 0 or n_first == int(pooled.sum()):
        return math.nan
    group_codes = np.zeros(0, dtype=np.int64) if groups is None else np.ascontiguousarray(groups, dtype=np.int64)
    code = _NATIVE_DIVERGENCES.get(measure)
    if code is not None:
        values = _kernels.null_divergences(pooled, group_codes, n_first, code, NULL_DRAWS, NULL_SEED)
    else:
        values = _called_back(measure, pooled, group_codes, n_first)
    values = values[~np.isnan(values)]
    if len(values) == 0:
        return math.nan
    return float(np.quantile(values, 1.0 - NOISE_LEVEL, method="higher"))


def _called_back(measure: Callable[..., Any], pooled: np.ndarray, groups: np.ndarray, n_first: int) -> np.ndarray:
    """The values of a measure the kernel does not know, called on each split's shares."""
    draws = _kernels.split_counts(pooled, n_first, NULL_DRAWS, NULL_SEED).reshape(NULL_DRAWS, len(pooled))
    cuts = [int(cut) for cut in np.flatnonzero(np.diff(groups)) + 1] if len(groups) else []
    bounds = list(zip([0, *cuts], [*cuts, len(pooled)]))
    values = np.full(NULL_DRAWS, math.nan)
    for draw, first in enumerate(draws):
        second = pooled - first
        for begin, end in bounds:
            t1, t2 = int(first[begin:end].sum()), int(second[begin:end].sum())
            if t1 == 0 or t2 == 0:
                continue
            value = measure(list(first[begin:end] / t1), list(second[begin:end] / t2))
            value = getattr(value, "value", value)
            if value is None or not math.isfinite(float(value)):
                continue
            if math.isnan(values[draw]) or value > values[draw]:
                values[draw] = float(value)
    return values


# The most memory the drawn splits of one call of `count_noise` take at once.
_DRAWN_BYTES = 64 << 20


def count_noise(first: np.ndarray, second: np.ndarray, statistic: Callable[[np.ndarray, np.ndarray], np.ndarray]) -> float:
    """The value that random splits of the pooled counts of ``first`` and ``second`` (one count per cell)
    pass with probability ``NOISE_LEVEL``, of ``statistic(drawn, pooled)``: one value per row of
    ``drawn``, a matrix of the first side's counts of one split per row. NaN where a side is empty.
    The splits are drawn a block at a time, so that many cells (a column of distinct values) stay
    within a bounded memory."""
    first, second = np.asarray(first, dtype=np.int64), np.asarray(second, dtype=np.int64)
    pooled = np.ascontiguousarray(first + second, dtype=np.int64)
    n_first = int(first.sum())
    if n_first == 0 or n_first == int(pooled.sum()) or len(pooled) == 0:
        return math.nan
    block = max(1, min(NULL_DRAWS, _DRAWN_BYTES // (8 * len(pooled))))
    values = []
    for start in range(0, NULL_DRAWS, block):
        draws = min(block, NULL_DRAWS - start)
        drawn = _kernels.split_counts(pooled, n_first, draws, NULL_SEED + start).reshape(draws, len(pooled))
        values.append(np.asarray(statistic(drawn, pooled), dtype=np.float64))
    return float(np.quantile(np.concatenate(values), 1.0 - NOISE_LEVEL, method="higher"))
