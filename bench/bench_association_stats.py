"""Association statistics of feature reduction over every column pair, against the plain NumPy/SciPy
computation of the same quantities, and one default rule-mining run on the census table.

Cases: the Spearman matrix (dense ranks, Pearson over all pairs) against ranking with
``scipy.stats.rankdata(method="dense")`` and ``np.corrcoef``; bias-corrected Cramér's V over all pairs
of categorical columns against the same correction over ``scipy.stats.chi2_contingency``; the
Kruskal-Wallis test against ``scipy.stats.kruskal``.
"""

from __future__ import annotations

import math
import time

import numpy as np
import pandas as pd
from scipy import stats

from bench import median_seconds, report, scaled
from ovix_vantrel.core.utils import load_sample
from ovix_vantrel.engine.anomaly_detection.core.wrapper_classes import RuleEngine
from ovix_vantrel.engine.anomaly_detection.core.wrapper_rules_helpers import (
    _cramers_v,
    _kruskal_wallis_test,
    _spearman_corr_matrix,
)

ROWS, COLUMNS, CATEGORICAL = 100_000, 30, 8


def _reference_spearman(data: np.ndarray) -> np.ndarray:
    ranks = np.column_stack([stats.rankdata(data[:, i], method="dense") for i in range(data.shape[1])])
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.nan_to_num(np.corrcoef(ranks, rowvar=False))


def _reference_cramers_v(table: np.ndarray) -> float:
    n = table.sum()
    chi2 = stats.chi2_contingency(table, correction=False)[0]
    r, k = table.shape
    phi2corr = max(0.0, chi2 / n - (k - 1) * (r - 1) / (n - 1))
    rcorr, kcorr = r - (r - 1) ** 2 / (n - 1), k - (k - 1) ** 2 / (n - 1)
    denominator = min(rcorr - 1, kcorr - 1)
    return 0.0 if denominator <= 0 else math.sqrt(phi2corr / denominator)


def main(size_scale: float = 1.0) -> None:
    rows = scaled(ROWS, size_scale)
    rng = np.random.default_rng(0)
    data = rng.normal(size=(rows, COLUMNS))
    data[:, 1] = data[:, 0] * 2 + rng.normal(size=rows)
    same = np.allclose(_spearman_corr_matrix(data), _reference_spearman(data), atol=1e-9)
    report(f"spearman matrix {COLUMNS} cols n={rows:>9,}", median_seconds(lambda: _spearman_corr_matrix(data), 3),
           median_seconds(lambda: _reference_spearman(data), 3),
           "reference: scipy rankdata(dense) and np.corrcoef; " + ("same values" if same else "VALUES DIFFER"))

    codes = rng.integers(0, 6, size=(rows, CATEGORICAL))
    tables = [pd.crosstab(codes[:, i], codes[:, j]).to_numpy()
              for i in range(CATEGORICAL) for j in range(i + 1, CATEGORICAL)]
    same = all(math.isclose(_cramers_v(t), _reference_cramers_v(t), abs_tol=1e-12) for t in tables)
    report(f"cramers v {len(tables)} pairs n={rows:>9,}",
           median_seconds(lambda: [_cramers_v(t) for t in tables], 3),
           median_seconds(lambda: [_reference_cramers_v(t) for t in tables], 3),
           "same values" if same else "VALUES DIFFER")

    groups = [data[codes[:, 0] == g, 2] for g in range(6)]
    same = np.allclose(_kruskal_wallis_test(groups), stats.kruskal(*groups))
    report(f"kruskal-wallis 6 groups n={rows:>9,}", median_seconds(lambda: _kruskal_wallis_test(groups), 3),
           median_seconds(lambda: stats.kruskal(*groups), 3), "same values" if same else "VALUES DIFFER")

    census = load_sample("adult")
    census = census.head(scaled(len(census), size_scale, minimum=200))
    start = time.perf_counter()
    tests = RuleEngine(dataframe=census).generate_expectations()
    print(f"generate_expectations defaults on census n={len(census):,}: "
          f"{time.perf_counter() - start:.2f} s for {len(tests)} tests (a time alone: nothing else derives these "
          f"tests to compare with; lower is better)", flush=True)
