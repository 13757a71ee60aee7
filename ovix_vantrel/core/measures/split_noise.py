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
from typing import Any, Callable, Dict, Optional, Sequence, Tuple, Union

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


def in_order_of_counts(base: np.ndarray, comparison: np.ndarray, target_by_class: bool
                       ) -> Tuple[np.ndarray, np.ndarray]:
    """The count matrices with the feature's classes (columns), and the target's where it is counted by
    class (rows), in an order of their counts alone. Classes have no order and each back-end numbers them
    its own way; the random splits, drawn cell by cell, then get the same noise under any numbering."""
    if base.size == 0:
        return base, comparison
    if target_by_class:
        # Each row's key is kept whatever order the columns come in: its totals, then its sorted cells.
        keys = np.hstack((base.sum(axis=1, keepdims=True), comparison.sum(axis=1, keepdims=True),
                          np.sort(base, axis=1), np.sort(comparison, axis=1)))
        rows = np.lexsort(keys.T[::-1])
        base, comparison = base[rows], comparison[rows]
    columns = np.lexsort(np.vstack((base, comparison))[::-1])
    return base[:, columns], comparison[:, columns]


class SplitNull:
    """The values a measure of two share vectors takes over random splits of the pooled counts of ``first``
    and ``second`` (one count per cell, or a matrix of cells by group, a group per column, the measure taken
    per group and its largest kept): the law a measured value is judged against.

    The splits are drawn with a fixed seed, so a longer run of them begins with a shorter one's: the noise
    level of the first `NULL_DRAWS` splits stays what it is however many more a family verdict draws."""

    def __init__(self, first: np.ndarray, second: np.ndarray, measure: Callable[..., Any],
                 groups: Optional[np.ndarray] = None) -> None:
        first, second = np.asarray(first, dtype=np.int64), np.asarray(second, dtype=np.int64)
        if groups is None and first.ndim == 2:
            # A group per column: its cells (the rows) contiguous.
            groups = np.repeat(np.arange(first.shape[1], dtype=np.int64), first.shape[0])
            first, second = first.T.ravel(), second.T.ravel()
        self._pooled = np.ascontiguousarray(first + second, dtype=np.int64)
        self._n_first = int(first.sum())
        self._groups = np.zeros(0, dtype=np.int64) if groups is None else np.ascontiguousarray(groups, dtype=np.int64)
        self._measure = measure
        self._drawn = np.zeros(0)

    @property
    def empty(self) -> bool:
        return self._n_first == 0 or self._n_first == int(self._pooled.sum())

    def _draw(self, draws: int, seed: int = NULL_SEED) -> np.ndarray:
        code = _NATIVE_DIVERGENCES.get(self._measure)
        if code is not None:
            return _kernels.null_divergences(self._pooled, self._groups, self._n_first, code, draws, seed)
        return _called_back(self._measure, self._pooled, self._groups, self._n_first, draws, seed)

    def values(self, draws: int = NULL_DRAWS) -> np.ndarray:
        """The measure over the first ``draws`` splits (NaN where a split gives none)."""
        if self.empty:
            return np.full(draws, math.nan)
        if len(self._drawn) < draws:
            self._drawn = self._drawn_to(draws)
        return self._drawn[:draws]

    def _drawn_to(self, draws: int) -> np.ndarray:
        # The first NULL_DRAWS splits are the noise level's; the further ones a family verdict needs come in
        # blocks of as many, each seeded by its start, drawn on threads: the splits do not depend on how many
        # threads draw them, and a clear change of a large scan waits on its draws no longer than on its level.
        if draws <= NULL_DRAWS:
            return np.asarray(self._draw(draws), dtype=np.float64)
        from ovix_vantrel.core.measures.columns import available_cores, on_threads

        first = self._drawn if len(self._drawn) >= NULL_DRAWS else np.asarray(self._draw(NULL_DRAWS), dtype=np.float64)
        starts = range(NULL_DRAWS, draws, NULL_DRAWS)
        blocks = on_threads(lambda start: np.asarray(self._draw(min(NULL_DRAWS, draws - start), NULL_SEED + start),
                                                     dtype=np.float64), starts, available_cores())
        return np.concatenate([first[:NULL_DRAWS], *blocks])

    def level(self, share: float = NOISE_LEVEL, draws: int = NULL_DRAWS) -> float:
        """The value the splits pass with probability ``share``; NaN where no split gives a value."""
        return upper_quantile(self.values(draws), share)

    def p_value(self, value: float, draws: int = NULL_DRAWS) -> float:
        """The share of splits (one more counted, the data's own) that reach ``value``: a p-value that
        holds its level at any number of splits."""
        return exceedance(self.values(draws), value)


class CountNull(SplitNull):
    """The values of ``statistic(drawn, pooled)`` over random splits of the pooled counts of ``first`` and
    ``second`` (one count per cell): one value per row of ``drawn``, a matrix of the first side's counts of
    one split per row. The splits are drawn a block at a time, so that many cells (a column of distinct
    values) stay within a bounded memory."""

    def __init__(self, first: np.ndarray, second: np.ndarray,
                 statistic: Callable[[np.ndarray, np.ndarray], np.ndarray]) -> None:
        super().__init__(first, second, statistic)
        self._block = max(1, min(NULL_DRAWS, _DRAWN_BYTES // (8 * max(1, len(self._pooled)))))

    @property
    def empty(self) -> bool:
        return super().empty or len(self._pooled) == 0

    def _draw(self, draws: int, seed: int = NULL_SEED) -> np.ndarray:
        # Blocks of the same size and seeds as any shorter run, so that it begins the same.
        values = []
        for start in range(0, draws, self._block):
            count = min(self._block, draws - start)
            drawn = _kernels.split_counts(self._pooled, self._n_first, count, seed + start)
            values.append(np.asarray(self._measure(drawn.reshape(count, len(self._pooled)), self._pooled),
                                     dtype=np.float64))
        return np.concatenate(values)


def upper_quantile(values: np.ndarray, share: float) -> float:
    """The value that ``values`` (NaN left out) pass with probability ``share``; NaN for none."""
    values = values[~np.isnan(values)]
    if len(values) == 0:
        return math.nan
    return float(np.quantile(values, 1.0 - share, method="higher"))


def exceedance(values: np.ndarray, value: float) -> float:
    """The permutation p-value of ``value`` among ``values`` (NaN left out): the share reaching it, the
    observed one counted among them; 1 where no value was drawn."""
    values = values[~np.isnan(values)]
    return float((1 + np.count_nonzero(values >= value)) / (1 + len(values)))


class JudgedValue(float):
    """A measured value with the noise level it is judged against (NaN: judged by its bound alone).

    The level may be given as a function that computes it, or as the law of random splits it is taken
    from (a `SplitNull`, which also answers the value's p-value for a family verdict): it is then computed
    when first read, which a scan does only for a value past its bound (any other value is no change
    whatever the noise)."""

    def __new__(cls, value: float, noise: Union[float, Callable[[], float], SplitNull] = math.nan) -> "JudgedValue":
        judged = super().__new__(cls, value)
        judged._noise = noise
        judged._law = noise if isinstance(noise, SplitNull) else None
        return judged

    @property
    def null(self) -> Optional[SplitNull]:
        """The law of random splits the value is judged against; None where only its level is known."""
        return self._law

    @property
    def noise(self) -> float:
        if isinstance(self._noise, SplitNull):
            self._noise = self._noise.level()
        elif callable(self._noise):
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
    return SplitNull(first, second, measure, groups).level()


def _called_back(measure: Callable[..., Any], pooled: np.ndarray, groups: np.ndarray, n_first: int, draws: int,
                 seed: int) -> np.ndarray:
    """The values of a measure the kernel does not know, called on each split's shares."""
    splits = _kernels.split_counts(pooled, n_first, draws, seed).reshape(draws, len(pooled))
    cuts = [int(cut) for cut in np.flatnonzero(np.diff(groups)) + 1] if len(groups) else []
    bounds = list(zip([0, *cuts], [*cuts, len(pooled)]))
    values = np.full(draws, math.nan)
    for draw, first in enumerate(splits):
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


# The most memory the splits a `CountNull` draws take at once.
_DRAWN_BYTES = 64 << 20
