"""How far a column's moments move when rows are merely drawn from it.

A child state of a lineage is made from its parent: a split, a filter or a sample keeps some of the
parent's rows. The question a moment test answers is whether the child's values could be such a draw
of the parent's own values, so no change is the spread of the moments of random subsets of the parent
(without replacement; with replacement for a child larger than its parent), not that of two
independent samples of a normal population. Two-sample tests with normal-theory standard errors get
both wrong: they ignore that the child is most of its parent (too wide for the mean of an 80% split)
and that real columns have heavy tails (far too narrow for the skewness and kurtosis).

The null is drawn where the smaller of the child and the rest of the parent holds few values, there
the moments of a subset are far from normal and a draw costs little; beyond that their linearisation
(the parent's own influence values, with the finite-population factor) is exact enough and costs one
pass over the parent."""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass

import numpy as np
from scipy import stats

from ovix_vantrel._native import measures as _kernels

STATISTICS = ("mean", "var", "skew", "kurt")
NULL_SEED = 0
MIN_DRAWS = 199
MAX_DRAWS = 9999
# Draws as long as the subset (or its complement) holds at most this many values.
DRAWN_UP_TO = 5000
# Draws over fewer rows than this in all are made at once.
VECTORISED_UP_TO = 4_000_000
# Differences within this share of a statistic's scale are rounding, not change.
ROUNDING = 1e-9


@dataclass(frozen=True)
class SubsetTest:
    """Per statistic (mean, variance, skewness, excess kurtosis): the two-sided p-value of the child's
    difference from its parent under random draws of the parent's values, and the noise level, the
    absolute difference such draws exceed with probability `alpha`."""

    p_values: np.ndarray
    noise_levels: np.ndarray


def moments_from_sums(sums: np.ndarray, n: int) -> np.ndarray:
    """Mean, variance (divisor n-1), bias-corrected skewness and excess kurtosis, as SciPy computes
    them, from the power sums (last axis: sums of x, x^2, x^3, x^4) of n values near 0."""
    with np.errstate(all="ignore"):
        a = sums[..., 0] / n
        r2, r3, r4 = sums[..., 1] / n, sums[..., 2] / n, sums[..., 3] / n
        m2 = r2 - a * a
        m3 = r3 - 3 * a * r2 + 2 * a ** 3
        m4 = r4 - 4 * a * r3 + 6 * a * a * r2 - 3 * a ** 4
        m2 = np.where(m2 > 0, m2, np.nan)
        g1, g2 = m3 / m2 ** 1.5, m4 / m2 ** 2 - 3
        skew = g1 * math.sqrt(n * (n - 1)) / (n - 2) if n > 2 else g1
        kurt = ((n + 1) * g2 + 6) * (n - 1) / ((n - 2) * (n - 3)) if n > 3 else g2
        variance = m2 * n / (n - 1)
    return np.stack([a, variance, skew, kurt], axis=-1)


@dataclass(frozen=True)
class ColumnSums:
    """One column's values as the moment tests read them, from one native call of a few passes: the
    mean, the power sums of the centred values (x, x^2, x^3, x^4) and, per statistic, the sum and the
    sum of squared deviations of the values' influence values."""

    rows: int
    mean: float
    power_sums: np.ndarray
    influence_sums: np.ndarray
    influence_squares: np.ndarray

    @classmethod
    def of(cls, values: np.ndarray) -> "ColumnSums":
        found = _kernels.subset_moment_sums(np.ascontiguousarray(values, dtype=np.float64))
        return cls(len(values), float(found[0]), found[1:5], found[5:9], found[9:13])

    def statistics(self) -> np.ndarray:
        """Mean, variance (divisor n-1), bias-corrected skewness and excess kurtosis, as SciPy gives them."""
        found = moments_from_sums(self.power_sums, self.rows)
        found[0] += self.mean
        return found


def _powers(centred: np.ndarray) -> np.ndarray:
    """The values and their squares, cubes and fourth powers, as columns (products: a power of a float
    exponent costs far more)."""
    square = centred * centred
    return np.column_stack([centred, square, square * centred, square * square])


def _draw_count(alpha: float) -> int:
    # Enough draws that the level's tail holds ten of them.
    return int(min(MAX_DRAWS, max(MIN_DRAWS, math.ceil(10 / alpha) - 1))) if alpha > 0 else MIN_DRAWS


def _drawn_differences(values: np.ndarray, mean: float, total: np.ndarray, n_child: int, draws: int) -> np.ndarray:
    """The four statistics' differences from the parent's of `draws` random subsets of n_child of
    the parent's values (whose centred power sums about `mean` are `total`), from their power sums:
    the smaller of a subset and its complement is drawn, and summed natively over the drawn values."""
    rng = np.random.default_rng(NULL_SEED)
    parent_rows = len(values)
    values = np.ascontiguousarray(values, dtype=np.float64)

    def power_sums(rows: list) -> np.ndarray:
        positions = np.ascontiguousarray(np.concatenate(rows), dtype=np.int64)
        return _kernels.drawn_power_sums(values, mean, positions, len(rows)).reshape(-1, 4)

    if n_child > parent_rows:
        sums = power_sums([rng.integers(0, parent_rows, n_child) for _ in range(draws)])
    else:
        drawn = min(n_child, parent_rows - n_child)
        if draws * parent_rows <= VECTORISED_UP_TO:
            # Few rows: every draw at once, as the first `drawn` of a random order of the rows.
            chosen = np.argpartition(rng.random((draws, parent_rows)), drawn - 1, axis=1)[:, :drawn]
            parts = _powers(values - mean)[chosen].sum(axis=1)
        else:
            parts = power_sums([rng.choice(parent_rows, drawn, replace=False, shuffle=False) for _ in range(draws)])
        sums = parts if drawn == n_child else total - parts
    return moments_from_sums(sums, n_child) - moments_from_sums(total, parent_rows)


def _scales(spread: float, parent_statistics: np.ndarray) -> np.ndarray:
    return np.array([abs(parent_statistics[0]) + spread, spread ** 2, 1 + abs(parent_statistics[2]),
                     1 + abs(parent_statistics[3])])


def subset_test(child_values: np.ndarray, parent_values: np.ndarray, differences: np.ndarray,
                alpha: float, parent_sums: "ColumnSums | None" = None) -> SubsetTest:
    """The test of the child's statistics' `differences` from its parent's (child minus parent, in
    the order of STATISTICS) against random draws of the parent's values of the child's size;
    `parent_sums` are the parent's `ColumnSums` where the caller has them."""
    n_child, parent_rows = len(child_values), len(parent_values)
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        parent = parent_sums if parent_sums is not None else ColumnSums.of(parent_values)
        parent_statistics = moments_from_sums(parent.power_sums, parent_rows)
        spread = math.sqrt(parent.power_sums[1] / parent_rows)
        rounding = ROUNDING * _scales(spread, parent_statistics)
        observed = np.abs(differences)
        with_replacement = n_child > parent_rows
        smaller_side = n_child if with_replacement else min(n_child, parent_rows - n_child)
        if smaller_side == 0:
            # The child holds as many values as its parent: only the parent's own values are no change.
            p_values, noise = np.where(observed > rounding, 0.0, 1.0), rounding
        elif smaller_side <= DRAWN_UP_TO:
            p_values, noise = _drawn_test(parent_values, parent.mean, parent.power_sums, n_child, observed,
                                          rounding, alpha)
        else:
            p_values, noise = _linearised_test(parent, n_child, with_replacement, observed, alpha)
        # Rounding is never a change, and a statistic that cannot be computed is never one either.
        p_values = np.where(observed <= rounding, 1.0, p_values)
        undefined = np.isnan(differences)
        return SubsetTest(np.where(undefined, np.nan, p_values), np.where(undefined, np.nan, noise))


def _drawn_test(values: np.ndarray, mean: float, total: np.ndarray, n_child: int, observed: np.ndarray,
                rounding: np.ndarray, alpha: float) -> tuple[np.ndarray, np.ndarray]:
    drawn = np.abs(_drawn_differences(values, mean, total, n_child, _draw_count(alpha)))
    valid = ~np.isnan(drawn)
    counted = valid.sum(axis=0)
    # A draw as far out as the child, to rounding, counts against it: ties are frequent in discrete data.
    as_far = (valid & (drawn >= observed - rounding)).sum(axis=0)
    p_values = (1 + as_far) / (1 + counted)
    noise = np.full(4, np.inf)
    for statistic in range(4):
        allowed = _draws_allowed_beyond(int(counted[statistic]), alpha)
        if allowed >= 0:
            # p < alpha exactly when no more than `allowed` draws lie as far out as the child.
            farthest = np.sort(drawn[valid[:, statistic], statistic])[::-1]
            noise[statistic] = farthest[allowed] + rounding[statistic]
    return p_values, noise


def _draws_allowed_beyond(counted: int, alpha: float) -> int:
    """The most draws that may lie as far out as the child for its p-value to stay below alpha
    (-1: none can), counted as the p-value is, so the two never disagree in the last bit."""
    allowed = max(int(alpha * (counted + 1)) - 1, -1)
    while allowed >= 0 and (1 + allowed) / (1 + counted) >= alpha:
        allowed -= 1
    while allowed + 1 < counted and (2 + allowed) / (1 + counted) < alpha:
        allowed += 1
    return allowed


def _linearised_test(parent: ColumnSums, n_child: int, with_replacement: bool, observed: np.ndarray,
                     alpha: float) -> tuple[np.ndarray, np.ndarray]:
    # The spread of the parent's influence values (each value's first-order effect on the statistics).
    parent_rows = parent.rows
    if with_replacement:
        variance = parent.influence_squares / parent_rows / n_child
    else:
        variance = (1 - n_child / parent_rows) * parent.influence_squares / (parent_rows - 1) / n_child
    standard_error = np.sqrt(variance)
    p_values = 2.0 * stats.norm.sf(observed / standard_error)
    return p_values, stats.norm.isf(alpha / 2) * standard_error
