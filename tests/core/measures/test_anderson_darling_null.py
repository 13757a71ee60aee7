"""The Anderson-Darling test ranked among random splits of the pooled values: SciPy's table for the test holds
for continuous samples, and on a column of counts (mostly 0) random parts of a table fall below its 5% far more
often than one in twenty; ranked among random splits of the same counts they do not."""

import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from ovix_vantrel.core.measures.anderson_darling_null import AndersonDarlingNull

DATA = Path(__file__).resolve().parents[1] / "data"


def _parts(values, seed, share=0.8):
    order = np.random.default_rng(seed).permutation(len(values))
    cut = int(len(values) * share)
    return values[order[:cut]], values[order[cut:]]


@pytest.mark.parametrize("kind", ["ties", "continuous"])
def test_the_statistic_is_scipys(kind):
    rng = np.random.default_rng(5)
    pooled = rng.poisson(0.5, 400).astype(float) if kind == "ties" else rng.normal(size=400)
    ours, scipys = [], []
    for seed in range(30):
        first, second = _parts(pooled, seed, share=0.6)
        ours.append(AndersonDarlingNull(first, second).observed)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            scipys.append(stats.anderson_ksamp([first, second], variant="midrank").statistic)
    # SciPy standardizes the statistic by the samples' sizes alone: at the same sizes it is ours moved and scaled.
    slope, intercept = np.polyfit(ours, scipys, 1)
    assert slope > 0
    np.testing.assert_allclose(np.polyval([slope, intercept], ours), scipys, rtol=1e-9, atol=1e-9)


def test_random_parts_of_a_column_of_counts_hold_the_level_where_scipys_table_does_not():
    counts = pd.read_csv(DATA / "compas.csv")["juv_fel_count"].to_numpy(dtype=float)
    assert (counts == 0).mean() > 0.9
    scipy_p, split_p = [], []
    for seed in range(150):
        first, second = _parts(counts, seed)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            scipy_p.append(stats.anderson_ksamp([first, second], variant="midrank").pvalue)
        split_p.append(AndersonDarlingNull(first, second).p_value(400))
    # SciPy's table: far more than 5% of random parts below 0.05.
    assert np.mean(np.array(scipy_p) <= 0.05) > 0.09
    assert np.mean(np.array(split_p) <= 0.05) <= 0.08


def test_a_real_change_of_counts_is_beyond_every_split():
    counts = pd.read_csv(DATA / "compas.csv")["juv_fel_count"].to_numpy(dtype=float)
    first, second = _parts(counts, 1)
    second = second + (np.random.default_rng(2).random(len(second)) < 0.1)
    law = AndersonDarlingNull(first, second)
    assert law.drawn and law.p_value(2_000) == pytest.approx(1 / 2_001)


def test_a_single_value_has_no_law():
    law = AndersonDarlingNull(np.zeros(10), np.zeros(5))
    assert not law.drawn
