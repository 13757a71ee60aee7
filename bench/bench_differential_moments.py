"""The data differential's moment tests of a child against its parent at 10^6 rows, five columns with
long tails: a random 80% split (judged by the closed form) and a 4,000-row sample (judged by drawn
subsets), against the two-sample tests that treat the child as an independent normal sample
(Welch, Bartlett and normal-theory skewness and kurtosis), over the same columns."""

from __future__ import annotations

import numpy as np
import pandas as pd
from scipy import stats

from bench import median_seconds, report, scaled
from ovix_vantrel.engine.rca.data_diff.detailed_comparison_logic import DetailedComparisonLogic

ROWS = 1_000_000
COLUMNS = 5
SAMPLE = 4_000
# The differential's tests within twice the two-sample tests of the same moments.
GOAL = 2.0


def two_sample_tests(child: pd.DataFrame, parent: pd.DataFrame) -> list:
    results = []
    for name in parent.columns:
        c, p = child[name].dropna().to_numpy(), parent[name].dropna().to_numpy()
        n_c, n_p = len(c), len(p)
        skew = (stats.skew(c, bias=False) - stats.skew(p, bias=False)) / np.sqrt(6 / n_c + 6 / n_p)
        kurt = (stats.kurtosis(c, bias=False) - stats.kurtosis(p, bias=False)) / np.sqrt(24 / n_c + 24 / n_p)
        results.append((stats.ttest_ind(c, p, equal_var=False)[1], stats.bartlett(c, p)[1],
                        2 * stats.norm.sf(abs(skew)), 2 * stats.norm.sf(abs(kurt))))
    return results


def main(size_scale: float = 1.0) -> None:
    rows = scaled(ROWS, size_scale, minimum=20_000)
    rng = np.random.default_rng(3)
    parent = pd.DataFrame({f"c{i}": rng.lognormal(0.0, 0.5 + 0.25 * i, rows) for i in range(COLUMNS)})
    logic = DetailedComparisonLogic({})
    for label, child in (("80% split", parent.sample(frac=0.8, random_state=1)),
                         (f"{SAMPLE:,}-row sample", parent.sample(n=min(SAMPLE, rows // 4), random_state=1))):
        kernel = median_seconds(lambda: logic.diff_moments_significance(child, parent, exclude_col=None), 3)
        reference = median_seconds(lambda: two_sample_tests(child, parent), 3)
        flagged = logic.diff_moments_significance(child, parent, exclude_col=None).filter(like="_significant")
        times = kernel / reference if reference > 0 else float("inf")
        report(f"differential moments {rows:>9,}x{COLUMNS} {label}", kernel, reference,
               f"{times:.2f}x the two-sample tests ({'within' if times <= GOAL else 'OVER'} the goal of at most "
               f"{GOAL:.0f}x); {int(flagged.to_numpy().sum())} of {flagged.size} moments flagged (a random child)")
