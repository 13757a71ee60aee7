"""The one-pass column counts against NumPy's own missing, zero, spread and z-score computations."""

import numpy as np
import pytest

from ovix_vantrel._native import column_counts


def _columns():
    rng = np.random.default_rng(11)
    wide = rng.normal(50, 20, 100_003)
    wide[rng.integers(0, wide.size, 5000)] = np.nan
    wide[rng.integers(0, wide.size, 3000)] = 0.0
    return {
        "small": np.array([1.0, 2, 3, 4, 100]),
        "signed zeros and gaps": np.array([0.0, -0.0, np.nan, 7.5, np.nan, 0.0]),
        "all missing": np.full(4, np.nan),
        "empty": np.array([], dtype=np.float64),
        "constant": np.full(129, 0.1),
        "wide": wide,
    }


@pytest.mark.parametrize("name", list(_columns()))
def test_profile_matches_numpy(name):
    values = _columns()[name]
    present = values[~np.isnan(values)]
    missing, zeros, spread = column_counts.profile(values)
    assert (missing, zeros) == (int(np.isnan(values).sum()), int((present == 0).sum()))
    if present.size:
        assert spread == np.std(present)
    else:
        assert np.isnan(spread)


@pytest.mark.parametrize("scale", [1e300, 1e-300, 2.0**-600])
def test_the_spread_of_extreme_magnitudes_lets_their_outliers_stand_out(scale):
    """NumPy's std of such values is inf or 0; that of the same values scaled by a power of two is not."""
    values = np.random.default_rng(3).normal(0, 1, 300) * scale
    values[[5, 50]] = [9 * scale, np.nan]
    unit = 2.0 ** np.floor(np.log2(scale))
    present = values[~np.isnan(values)] / unit
    _, _, spread = column_counts.profile(values)
    assert spread == pytest.approx(np.std(present) * unit, rel=1e-12)
    mean = float(np.mean(present) * unit)
    assert column_counts.zscore_outliers(values, mean, spread, 3.0) == int((np.abs(present - present.mean()) / present.std() > 3).sum()) == 1


@pytest.mark.parametrize("threshold", [0.0, 1.9, 1.9993, 3.0])
def test_zscore_outliers_match_numpy(threshold):
    for values in _columns().values():
        present = values[~np.isnan(values)]
        if present.size == 0 or np.std(present) == 0:
            continue
        mean, spread = float(np.nanmean(values)), float(np.std(present))
        expected = int(np.count_nonzero(np.abs((values - mean) / spread) > threshold))
        assert column_counts.zscore_outliers(values, mean, spread, threshold) == expected
