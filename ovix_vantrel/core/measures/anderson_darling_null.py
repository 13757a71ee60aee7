"""The k-sample Anderson-Darling statistic (midrank variant, two samples) over random splits of the pooled
values: the p-value a scan's family verdict reads for the test.

SciPy's p-value for the test comes from a table for continuous samples. On values with many ties (counts of
past offences, mostly 0) the midrank statistic spreads wider than that table says: random 80/20 splits of
such a column give p-values below 0.05 on an eighth of them and below 0.004 on one in thirty, so a family
verdict that takes them as they are fails random splits far beyond its level. The statistic depends only on
each distinct value's count on either side, so random splits of the pooled counts give its exact law under
"no change" at any number of ties.
"""

from __future__ import annotations

import math
from typing import Any, Optional

import numpy as np

from ovix_vantrel.core._histogram_bins import numeric_sample
from ovix_vantrel.core.measures.split_noise import CountNull, exceedance

# Up to this many distinct values the splits are drawn (a fraction of a second for the draws a large
# family needs); beyond it the values are nearly all distinct unless one value holds a large share of rows.
_DRAWN_VALUES = 20_000
_HEAVY_TIE = 0.1


def midrank_statistic(drawn: np.ndarray, pooled: np.ndarray) -> np.ndarray:
    """SciPy's `anderson_ksamp` midrank statistic (before standardizing) of each row of ``drawn``, the first
    sample's count of each distinct value in ascending order, the second's being ``pooled`` less it."""
    drawn = np.atleast_2d(np.asarray(drawn, dtype=np.float64))
    counts = np.asarray(pooled, dtype=np.float64)
    rows = counts.sum()
    first = drawn[0].sum()
    below = np.cumsum(counts) - counts / 2.0
    spread = below * (rows - below) - rows * counts / 4.0
    # Each sample's term is the same square: the second sample's deviation is the first's with its sign turned.
    deviation = rows * (np.cumsum(drawn, axis=1) - drawn / 2.0) - below * first
    terms = counts / rows * deviation ** 2 / spread
    return terms.sum(axis=1) * (1.0 / first + 1.0 / (rows - first)) * (rows - 1.0) / rows


class AndersonDarlingNull:
    """The law of the test's statistic over random splits of two samples' pooled present values."""

    def __init__(self, first: Any, second: Any) -> None:
        first, second = numeric_sample(first, "dataset"), numeric_sample(second, "comparison_dataset")
        values, codes = np.unique(np.concatenate([first, second]), return_inverse=True)
        first_counts = np.bincount(codes[:len(first)], minlength=len(values))
        second_counts = np.bincount(codes[len(first):], minlength=len(values))
        self._pooled = first_counts + second_counts
        self._null: Optional[CountNull] = None
        self.observed = math.nan
        if len(values) >= 2 and len(first) and len(second):
            self._null = CountNull(first_counts, second_counts, midrank_statistic)
            self.observed = float(midrank_statistic(first_counts, self._pooled)[0])

    @property
    def drawn(self) -> bool:
        """Whether the law is drawn: the values hold ties enough to matter and few enough cells to draw."""
        if self._null is None:
            return False
        return len(self._pooled) <= _DRAWN_VALUES or self._pooled.max() >= _HEAVY_TIE * self._pooled.sum()

    def p_value(self, draws: int) -> float:
        """The share of random splits (the data's own counted among them) whose statistic reaches the data's."""
        if self._null is None:
            return math.nan
        # The same sums in another order: a split equal to the data's must count as reaching it.
        return exceedance(self._null.values(draws), self.observed * (1.0 - 1e-9))


class SplitTestedPValue(float):
    """A test's own p-value, with the p-value of its statistic over random splits of the pooled values, which
    its scan's family verdict reads in its place where the law is drawn (see `AndersonDarlingNull`). The law
    is made when first read: a scan reads it only for a value past its bound."""

    def __new__(cls, value: float, law: Any) -> "SplitTestedPValue":
        tested = super().__new__(cls, value)
        tested._law = law
        return tested

    def split_p_value(self, draws: int) -> float:
        """The p-value over ``draws`` times `_MORE_DRAWS` splits: the statistic of a table's counts is cheap to
        draw, and the few more splits tell a p-value close to its step from one beyond it."""
        if callable(self._law):
            self._law = self._law()
        if not self._law.drawn:
            return float(self)
        return self._law.p_value(draws * _MORE_DRAWS)


_MORE_DRAWS = 4
