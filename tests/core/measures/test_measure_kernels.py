"""The native measure kernels against the SciPy/NumPy definitions they follow."""

import math
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import special, stats
from scipy.spatial.distance import jensenshannon

from ovix_vantrel._native import measures as kernels
from ovix_vantrel.core.measures._ks import ks_2samp_pvalue

RTOL = 1e-12


def _random_samples(seed, n1, n2, discrete=False):
    rng = np.random.default_rng(seed)
    a = rng.normal(size=n1)
    b = rng.normal(0.2, 1.3, size=n2)
    if discrete:
        a, b = np.round(a * 2), np.round(b * 2)
    return a, b


@pytest.mark.parametrize(
    "n1, n2, discrete",
    [(1, 1, False), (3, 5, True), (50, 50, False), (200, 333, True), (4000, 6000, False), (12000, 9000, True),
     (30000, 30000, False)],
)
def test_ks_matches_scipy_statistic_and_pvalue(n1, n2, discrete):
    a, b = _random_samples(n1 + n2, n1, n2, discrete)
    expected = stats.ks_2samp(a, b)
    d = kernels.ks_statistic(a, b)
    # SciPy rounds the statistic onto the lattice h / lcm(n1, n2) in its exact mode only.
    assert d == pytest.approx(expected.statistic, rel=1e-12, abs=1e-15)
    assert ks_2samp_pvalue(a, b) == pytest.approx(expected.pvalue, rel=RTOL, abs=1e-300)


@pytest.mark.parametrize(
    "a, b",
    [([], [1.0, 2.0]), ([1.0, np.nan], [1.0, 2.0])],
    ids=["empty", "nan"],
)
def test_ks_is_nan_where_scipy_reports_nan(a, b):
    assert math.isnan(kernels.ks_statistic(np.array(a), np.array(b)))
    assert math.isnan(ks_2samp_pvalue(a, b))


def _exact_cases():
    """Sizes and lattice steps of the exact method: equal sizes, coprime and shared factors, lopsided."""
    rng = np.random.default_rng(12)
    cases = [(1, 1, 1), (5, 5, 3), (7, 3, 2), (40, 60, 17), (100, 100, 100), (999, 1000, 500), (10000, 37, 9000),
             (6000, 9000, 1), (10000, 10000, 150)]
    for _ in range(40):
        n1, n2 = (int(n) for n in rng.integers(1, 3000, 2))
        lattice = (n1 // math.gcd(n1, n2)) * n2
        cases.append((n1, n2, int(rng.integers(0, lattice + 1))))
    return cases


@pytest.mark.parametrize("n1, n2, h", _exact_cases())
def test_exact_pvalue_matches_scipys_exact_method(n1, n2, h):
    from scipy.stats._stats_py import _attempt_exact_2kssamp

    lattice = (n1 // math.gcd(n1, n2)) * n2
    statistic = h / lattice
    exact, _, expected = _attempt_exact_2kssamp(n1, n2, math.gcd(n1, n2), statistic, "two-sided")
    found = kernels.ks_exact_pvalue(n1, n2, statistic)
    if exact:
        assert found == pytest.approx(expected, rel=RTOL, abs=1e-300)
    else:
        assert math.isnan(found)
    batch = kernels.ks_exact_pvalues(np.array([statistic, statistic, math.nan]), np.array([n1, n1, 0]),
                                     np.array([n2, n2, 5]), max(n1, n2))
    np.testing.assert_array_equal(batch[:2], [found, found])
    assert math.isnan(batch[2])


@pytest.mark.parametrize(
    "n1, n2, h",
    # Fewer rows than one wavefront block, a block and a row, ragged bands beside the rows' steady run,
    # a band narrower than the block, a wide band over many rows; the blocks of sixteen rows in vectors:
    # one block and a row, a block, an eight-row block and a row, a narrow band over many blocks,
    # and a count whose cells run far below the smallest normal double.
    [(3, 7, 12), (9, 4, 20), (17, 30, 200), (40, 9, 150), (1000, 7, 3000), (250, 400, 400), (3001, 4000, 200_000),
     (10_000, 9973, 1_500_000), (16, 17, 82), (25, 20, 30), (5000, 4999, 249_950), (8846, 6000, 5_961_588)],
)
def test_exact_count_is_scipys_to_the_bit(n1, n2, h):
    from scipy.stats._stats_py import _attempt_exact_2kssamp

    lattice = (n1 // math.gcd(n1, n2)) * n2
    exact, _, expected = _attempt_exact_2kssamp(n1, n2, math.gcd(n1, n2), h / lattice, "two-sided")
    assert exact and 1e-300 < expected < 1
    assert kernels.ks_exact_pvalue(n1, n2, h / lattice) == expected


def test_exact_pvalues_leave_sizes_above_the_limit_to_the_caller():
    found = kernels.ks_exact_pvalues(np.array([0.1, 0.1]), np.array([10, 10001]), np.array([10, 5]), 10000)
    assert found[0] == pytest.approx(stats.ks_2samp(np.arange(10.0), np.arange(10.0) + 1).pvalue, rel=RTOL)
    assert math.isnan(found[1])


@pytest.mark.parametrize(
    "sizes, repeats",
    # Many counts long enough to be shared over the cores; many sides alike sharing a few counts, beside
    # sides above the limit, without a statistic or with a size of zero.
    [((2000, 3001), 1), ((1, 400), 25)],
    ids=["long counts", "sides alike"],
)
def test_exact_pvalues_of_many_sides_are_each_sides_own(sizes, repeats):
    rng = np.random.default_rng(sizes[1])
    n1 = np.repeat(rng.integers(*sizes, 40), repeats)
    n2 = np.repeat(rng.integers(*sizes, 40), repeats)
    statistics = np.repeat(rng.uniform(0.0, 0.3, 40), repeats)
    n1[::9], statistics[::13], n2[::17] = 10_001, np.nan, 0
    found = kernels.ks_exact_pvalues(statistics, n1, n2, 10_000)
    one_by_one = [kernels.ks_exact_pvalue(a, b, d) if max(a, b) <= 10_000 else math.nan
                  for a, b, d in zip(n1.tolist(), n2.tolist(), statistics.tolist())]
    np.testing.assert_array_equal(found, one_by_one)
    assert np.isnan(found[::9]).all() and not np.isnan(found).all()


def test_ks_counts_negative_and_positive_zero_as_one_value():
    assert kernels.ks_statistic(np.array([-0.0, 1.0]), np.array([0.0, 1.0])) == 0.0


@pytest.mark.parametrize("size", [2, 7, 20, 300])
def test_divergences_match_scipy_on_random_share_vectors(size):
    rng = np.random.default_rng(size)
    p, q = rng.random(size), rng.random(size)
    p[0] = 0.0  # zero shares exercise the 0 * log 0 convention
    assert kernels.jensen_shannon(p, q) == pytest.approx(jensenshannon(p, q), rel=RTOL)
    assert kernels.kl_divergence(p, q) == pytest.approx(stats.entropy(p, q), rel=RTOL)
    positions = np.arange(size, dtype=float)
    assert kernels.wasserstein(positions, positions, p, q) == pytest.approx(
        stats.wasserstein_distance(positions, positions, p, q), rel=RTOL
    )


@pytest.mark.parametrize(
    "p, q",
    [([0.5, 0.5], [1.0, 0.0]), ([0.0, 0.0], [0.0, 0.0]), ([1.0, 3.0], [1.0, 1.0])],
    ids=["infinite", "all-zero", "unnormalised"],
)
def test_kl_and_js_edge_values_follow_scipy(p, q):
    p, q = np.array(p), np.array(q)
    with np.errstate(all="ignore"):
        np.testing.assert_allclose(kernels.kl_divergence(p, q), stats.entropy(p, q), rtol=RTOL)
        np.testing.assert_allclose(kernels.jensen_shannon(p, q), jensenshannon(p, q), rtol=RTOL)


def test_wasserstein_of_unequal_samples_without_weights_matches_scipy():
    u, v = _random_samples(3, 37, 91)
    assert kernels.wasserstein(u, v) == pytest.approx(stats.wasserstein_distance(u, v), rel=RTOL)


@pytest.mark.parametrize(
    "weights, message",
    [([-1.0, 2.0], "non-negative"), ([0.0, 0.0], "positive finite"), ([1.0], "same size")],
)
def test_wasserstein_rejects_bad_weights(weights, message):
    with pytest.raises(ValueError, match=message):
        kernels.wasserstein(np.array([0.0, 1.0]), np.array([0.0, 1.0]), np.array(weights), np.array([1.0, 1.0]))


@pytest.mark.parametrize("kernel", [kernels.jensen_shannon, kernels.kl_divergence])
def test_divergences_reject_vectors_of_different_lengths(kernel):
    with pytest.raises(ValueError, match="same length"):
        kernel(np.array([0.5, 0.5]), np.array([1.0]))


@pytest.mark.parametrize("seed", range(4))
def test_ranks_spearman_and_pearson_match_scipy_with_ties(seed):
    rng = np.random.default_rng(seed)
    x = np.round(rng.normal(size=500), 1)
    y = x + rng.normal(size=500)
    np.testing.assert_array_equal(kernels.average_ranks(x), stats.rankdata(x))
    assert kernels.spearman(x, y) == pytest.approx(stats.spearmanr(x, y)[0], rel=RTOL)
    assert kernels.pearson(x, y) == pytest.approx(np.corrcoef(x, y)[0, 1], rel=RTOL)


@pytest.mark.parametrize("x_scale, y_scale", [(1e300, 1e300), (1e-300, 1e-300), (1e-160, 1.0), (1.0, 1e300), (1e307, 1e-310)])
def test_pearson_of_extreme_magnitudes_is_that_of_the_same_values_at_an_ordinary_scale(x_scale, y_scale):
    """NumPy's corrcoef of such values is NaN (the squares overflow or vanish); SciPy's pearsonr, which
    normalises first, and the kernel give the correlation of the values as they are."""
    rng = np.random.default_rng(8)
    x = rng.normal(size=200)
    y = np.where(rng.random(200) < 0.5, 1.0, 0.0) + x
    expected = stats.pearsonr(x, y)[0]
    assert kernels.pearson(x * x_scale, y * y_scale) == pytest.approx(expected, rel=1e-12)
    assert stats.pearsonr(x * x_scale, y * y_scale)[0] == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize(
    "x, y",
    [([1.0], [2.0]), ([0.1, 0.1, 0.1], [1.0, 2.0, 3.0]), ([1.0, np.nan, 3.0], [1.0, 2.0, 3.0])],
    ids=["one-pair", "constant", "missing"],
)
@pytest.mark.parametrize("kernel", [kernels.pearson, kernels.spearman])
def test_correlations_are_nan_where_undefined(kernel, x, y):
    assert math.isnan(kernel(np.array(x), np.array(y)))


@pytest.mark.parametrize("groups", [2, 3, 5])
def test_rank_statistics_of_groups_match_scipy(groups):
    rng = np.random.default_rng(groups)
    codes = rng.integers(0, groups, size=400)
    values = np.round(rng.normal(codes * 0.3, 1.0), 1)
    samples = [values[codes == g] for g in range(groups)]
    assert kernels.kruskal_h(values, codes, groups) == pytest.approx(stats.kruskal(*samples).statistic, rel=RTOL)
    coefficients = []
    for i in range(groups):
        for j in range(i + 1, groups):
            u = stats.mannwhitneyu(samples[i], samples[j]).statistic
            coefficients.append(2 * u / (len(samples[i]) * len(samples[j])) - 1)
    best = coefficients[0]
    for c in coefficients[1:]:
        if abs(c) > abs(best):
            best = c
    assert kernels.rank_biserial(values, codes, groups) == pytest.approx(best, rel=RTOL)


def test_rank_statistics_skip_negative_codes_and_propagate_nan():
    values = np.array([1.0, 2.0, 3.0, 4.0, 100.0])
    codes = np.array([0, 0, 1, 1, -1])
    assert kernels.rank_biserial(values, codes, 2) == -1.0
    assert kernels.kruskal_h(values, codes, 2) == pytest.approx(stats.kruskal([1, 2], [3, 4]).statistic, rel=RTOL)
    assert math.isnan(kernels.rank_biserial(np.array([1.0, np.nan, 3.0, 4.0]), np.array([0, 0, 1, 1]), 2))
    assert math.isnan(kernels.kruskal_h(np.array([1.0, np.nan, 3.0, 4.0]), np.array([0, 0, 1, 1]), 2))


@pytest.mark.parametrize("shape", [(2, 2), (3, 4), (5, 2)])
def test_cramers_v_matches_chi_square_of_scipy(shape):
    rng = np.random.default_rng(sum(shape))
    x = rng.integers(0, shape[0], size=600)
    y = (x + rng.integers(0, 2, size=600)) % shape[1]
    table = pd.crosstab(x, y).to_numpy()
    chi2 = stats.chi2_contingency(table, correction=False)[0]
    expected = math.sqrt(chi2 / table.sum() / (min(table.shape) - 1))
    assert kernels.cramers_v(table.astype(float).ravel(), *table.shape) == pytest.approx(expected, rel=RTOL)
    assert kernels.cramers_v_codes(x, y, shape[0], shape[1]) == pytest.approx(expected, rel=RTOL)
    np.testing.assert_array_equal(kernels.contingency_table(x, y, shape[0], shape[1]).reshape(shape), table)


def test_cramers_v_codes_drops_missing_pairs_and_their_empty_categories():
    # category 2 of x only ever meets a missing y: it has no cell and must not count
    x = np.array([0, 0, 1, 1, 2])
    y = np.array([0, 0, 1, 1, -1])
    assert kernels.cramers_v_codes(x, y, 3, 2) == 1.0
    assert math.isnan(kernels.cramers_v_codes(np.array([0, 1]), np.array([0, 0]), 2, 1))


def test_code_outside_the_declared_range_is_rejected():
    with pytest.raises(ValueError, match="outside"):
        kernels.contingency_table(np.array([0, 3]), np.array([0, 0]), 2, 1)


@pytest.mark.parametrize("seed", range(3))
def test_outlier_scores_match_pandas_formulas_on_random_data(seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=301)
    x[[5, 17]] = np.nan
    s = pd.Series(x)
    zscore = ((s - s.mean()) / s.std()).abs().fillna(0)
    median = s.median()
    mad = ((s - median) / (s - median).abs().median()).abs().fillna(0)
    q1, q3 = np.nanpercentile(x, 25), np.nanpercentile(x, 75)
    iqr = np.maximum(0, (q1 - x) / (q3 - q1)) + np.maximum(0, (x - q3) / (q3 - q1))
    np.testing.assert_allclose(kernels.zscore(x), zscore, rtol=RTOL)
    np.testing.assert_allclose(kernels.mad(x), mad, rtol=RTOL)
    np.testing.assert_allclose(kernels.iqr(x), iqr, rtol=RTOL)


@pytest.mark.parametrize("scale", [1e300, 1e-300, 1e-310], ids=["huge", "tiny", "subnormal"])
def test_zscores_of_extreme_magnitudes_are_those_of_the_same_values_near_1(scale):
    """Squared deviations overflow near 1e300 and vanish near 1e-300; z-scores do not depend on the scale."""
    x = np.random.default_rng(5).normal(size=301)
    x[[5, 17]] = np.nan
    x[40] = 9.0
    s = pd.Series(np.ldexp(x * scale, -math.frexp(scale)[1]))  # exactly the values a power of two brings near 1
    expected = ((s - s.mean()) / s.std()).abs().fillna(0)
    np.testing.assert_allclose(kernels.zscore(x * scale), expected, rtol=RTOL)


@pytest.mark.parametrize(
    "n, x",
    [(141, 0.13), (200, 0.2), (300, 0.3), (1000, 0.06), (5000, 0.0211), (100_000, 0.0049), (500_000, 0.02),
     (500_000, 0.026)],
)
def test_one_sided_tail_matches_scipy(n, x):
    assert kernels.smirnov_sf(n, x) == pytest.approx(special.smirnov(n, x), rel=1e-13)


@pytest.mark.parametrize(
    "n, x, expected",
    # The sums of the one-core walk out from the peak: a walk long enough for the other cores to
    # evaluate its terms ahead adds the same terms in the same order.
    [(5048, 0.022550887864220548, 0.005801517118756305),
     (11094, 0.014286056110303147, 0.010694569349773522), (50_000, 0.009, 0.00030169018435703915),
     (500_000, 0.0026, 0.001157213305065692), (999_983, 0.0015, 0.011098728235979563)],
)
def test_one_sided_tail_is_the_one_core_walks_to_the_bit(n, x, expected):
    assert kernels.smirnov_sf(n, x) == expected
    assert expected == pytest.approx(special.smirnov(n, x), rel=1e-12)



def test_one_sided_tails_taken_at_once_are_the_one_core_walks_to_the_bit():
    """A scan takes a feature's p-value beside the others': walks long enough to be evaluated ahead, many at
    once on more threads than cores, so that a walk often overtakes the helper evaluating its next run."""
    from concurrent.futures import ThreadPoolExecutor

    cases = [(500_000, 0.0026, 0.001157213305065692), (999_983, 0.0015, 0.011098728235979563),
             (50_000, 0.009, 0.00030169018435703915)] * 16
    with ThreadPoolExecutor(8) as pool:
        found = list(pool.map(lambda case: kernels.smirnov_sf(case[0], case[1]), cases))
    assert found == [expected for _, _, expected in cases]

def test_one_sided_tail_matches_scipy_on_random_arguments():
    rng = np.random.default_rng(11)
    for _ in range(60):
        n = int(rng.integers(141, 50_000))
        x = float(rng.uniform(math.sqrt(2.2 / n), min(math.sqrt(350 / n), 0.49)))
        assert kernels.smirnov_sf(n, x) == pytest.approx(special.smirnov(n, x), rel=1e-12), (n, x)


@pytest.mark.parametrize(
    "d, n",
    [(0.3, 100.0), (0.01, 5000.0), (0.03, 5000.0), (0.2, 5000.0), (0.0021, 1000.0), (0.5, 1000.0),
     (0.001, 2_000_000.0), (0.0031, 2_000_000.0)],
    ids=["small-n", "central", "tail", "underflow", "tiny-d", "half", "huge-n-central", "huge-n-tail"],
)
def test_two_sided_tail_follows_kstwo_on_every_branch(d, n):
    from ovix_vantrel.core.measures._ks import _two_sided_sf

    assert _two_sided_sf(d, n) == pytest.approx(stats.kstwo.sf(d, n), rel=1e-12, abs=1e-300)


@pytest.mark.parametrize(
    "d, n",
    [(0.02, 140), (0.02, 141), (0.03, 150), (0.027, 300), (0.0125, 1000), (0.0126, 1000), (0.0017, 20_000),
     (0.00057, 100_000), (0.00057, 100_001), (0.0002, 5000), (0.00021, 5000), (0.01, 5000), (0.02097, 5000),
     (0.001, 2_000_000), (0.0015, 2_000_000), (0.0099, 2_000_000), (0.2683, 5000), (0.28, 5000), (0.0137, 2_000_000)],
    ids=["n 140", "n 141, Durbin", "Durbin", "Durbin, n 300", "Durbin, n x^1.5 under 1.4", "expansion, n x^1.5 over 1.4",
         "Durbin, tiny cdf", "Durbin, largest n", "expansion above it", "n x = 1", "Durbin, n x just over 1",
         "expansion", "expansion, n x^2 under 2.2", "expansion, huge n", "one-sided tail, huge n",
         "one-sided tail, huge n, far", "one-sided tail past the native sum", "underflow", "underflow, huge n"],
)
def test_two_sided_tail_is_kstwos_to_the_bit_where_it_takes_a_method_directly(d, n):
    from ovix_vantrel.core.measures._ks import _two_sided_sf

    assert _two_sided_sf(d, float(n)) == stats.kstwo.sf(d, n)


def test_a_columns_expansion_pvalues_are_kstwos_to_the_bit():
    from ovix_vantrel.core.measures._ks import large_sample_pvalues

    rng = np.random.default_rng(3)
    n1, n2 = rng.integers(10_001, 2_000_000, 1500), rng.integers(1, 2_000_000, 1500)
    n = np.round(np.maximum(n1, n2) * 1.0 * np.minimum(n1, n2) / (n1 + n2 * 1.0))
    # From below n d = 1 to above n d^2 = 2.2, where the expansion gives way on either side.
    d = np.exp(rng.uniform(np.log(0.5 / n), np.log(np.sqrt(3.0 / n))))
    d[:3] = [0.0, math.nan, 0.7]
    found = large_sample_pvalues(d, n1, n2)
    taken = ~np.isnan(found)
    assert 0.3 < taken.mean() < 0.9 and not taken[:3].any()
    expected = [stats.kstwo.sf(x, size) for x, size in zip(d[taken], n[taken])]
    np.testing.assert_array_equal(found[taken], expected)
    # Sides the exact method takes are left to it.
    assert np.isnan(large_sample_pvalues(np.array([0.01]), np.array([10_000]), np.array([10_000])))[0]


def test_durbin_factor_reports_overflow_and_rejects_an_empty_sample():
    assert math.isnan(kernels.durbin_matrix_sf(math.inf, 0, 1000))
    with pytest.raises(ValueError, match="durbin_matrix_sf"):
        kernels.durbin_matrix_sf(0.5, 0, 0)


@pytest.mark.parametrize(
    "d, n1, n2",
    # Where Durbin's matrix overflows in kstwo, which then reports 0.
    [(7.69e-05, 80_046, 353_690), (0.000324, 80_046, 353_690), (1.9043567285132373e-05, 198_000, 198_000)],
    ids=["tiny statistic", "small statistic", "just under the expansion's sizes"],
)
def test_a_tiny_statistic_of_large_samples_is_no_drift(d, n1, n2):
    from ovix_vantrel.core.measures._ks import ks_2samp_pvalue_from_statistic

    n = round(max(n1, n2) * min(n1, n2) / (n1 + n2))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        p = ks_2samp_pvalue_from_statistic(d, n1, n2)
    # The limiting distribution, a bound the finite-sample value lies close to at these sizes.
    assert p == pytest.approx(special.kolmogorov(math.sqrt(n) * d), abs=1e-3)
    assert p > 0.99


def test_one_sided_tail_rejects_arguments_outside_its_domain():
    with pytest.raises(ValueError, match="smirnov_sf"):
        kernels.smirnov_sf(1, 0.5)
    with pytest.raises(ValueError, match="smirnov_sf"):
        kernels.smirnov_sf(100, 1.0)


@pytest.mark.parametrize("size", [1, 5, 40])
def test_psi_matches_its_formula_on_random_shares(size):
    rng = np.random.default_rng(size)
    e, a = rng.random(size), rng.random(size)
    e[0] = 0.0
    e_floor, a_floor = np.where(e == 0, 0.0001, e), np.where(a == 0, 0.0001, a)
    expected = np.sum((e_floor - a_floor) * np.log(e_floor / a_floor))
    assert kernels.psi(e, a) == pytest.approx(expected, rel=RTOL)
    with pytest.raises(ValueError, match="fewer bins"):
        kernels.psi(e, a[:-1])


def _ks_stress_samples(kind, rng):
    n1, n2 = int(rng.integers(3000, 20000)), int(rng.integers(3000, 20000))
    if kind == "ties":
        return np.round(rng.normal(size=n1) * 3), np.round(rng.normal(0.1, 1, size=n2) * 3)
    if kind == "few-values":
        return rng.integers(0, 3, size=n1).astype(float), rng.integers(0, 3, size=n2).astype(float)
    if kind == "outlier":
        return np.r_[rng.normal(size=n1 - 1), 1e12], rng.normal(size=n2)
    if kind == "signed-zeros":
        return np.r_[np.round(rng.normal(size=n1 - 2), 1), -0.0, 0.0], np.r_[np.round(rng.normal(size=n2 - 1), 1), 0.0]
    if kind == "infinity":
        return rng.exponential(size=n1), np.r_[rng.exponential(1.02, size=n2 - 1), np.inf]
    return rng.normal(size=n1), rng.normal(0.05, 1, size=n2)


@pytest.mark.parametrize("kind", ["continuous", "ties", "few-values", "outlier", "signed-zeros", "infinity"])
def test_ks_statistic_of_large_samples_is_exactly_scipys(kind):
    rng = np.random.default_rng(len(kind))
    for _ in range(5):
        a, b = _ks_stress_samples(kind, rng)
        assert kernels.ks_statistic(a, b) == stats.ks_2samp(a, b, method="asymp").statistic


@pytest.mark.parametrize("kind", [
    "identical", "same-distribution", "two-values", "whole-numbers", "whole-numbers-and-a-shift-inside-one-bucket",
    "whole-numbers-and-signed-zeros", "fewer-whole-numbers-and-a-shift-inside-one-bucket",
])
def test_ks_statistic_when_alike_samples_leave_every_bucket_to_sort(kind):
    # Over a million values to sort, gathered and walked in more than one group of buckets; with two
    # values, one bucket holds more than a group. Whole numbers give each bucket one value, however many
    # copies; beside fractions, one bucket holds several. Fewer of them fill less than one group.
    rng = np.random.default_rng(3)
    n = 100_000 if kind.startswith("fewer") else 600_000
    if kind == "two-values":
        a, b = rng.integers(0, 2, size=n).astype(float), rng.integers(0, 2, size=n + 7).astype(float)
    elif kind == "whole-numbers":
        a, b = rng.integers(0, 1000, size=n).astype(float), rng.integers(3, 1003, size=n + 7).astype(float)
    elif kind.endswith("whole-numbers-and-a-shift-inside-one-bucket"):
        # The same whole numbers on both sides leave the difference 0 at every bucket's end: it lies
        # between the fractions just above 500, in 500's bucket.
        whole = rng.integers(0, 1000, size=n)
        a = np.r_[whole, rng.uniform(500.001, 500.010, size=3_000)]
        b = np.r_[rng.permutation(whole), rng.uniform(500.011, 500.020, size=3_000)]
    elif kind == "whole-numbers-and-signed-zeros":
        a = rng.integers(-5, 6, size=n) * 1.0
        a[rng.random(n) < 0.1] = -0.0
        b = rng.integers(-4, 6, size=n + 7) * 1.0
    else:
        a = rng.normal(size=n)
        b = a[::-1].copy() if kind == "identical" else rng.normal(size=n + 7)
    assert kernels.ks_statistic(a, b) == stats.ks_2samp(a, b, method="asymp").statistic


@pytest.mark.parametrize("change", ["none", "last-value", "signed-zero", "missing-value", "one-value-short"])
def test_ks_statistic_of_a_column_against_its_own_copy(change):
    # A column that did not change between two datasets: equal value for value, or nearly so (the
    # difference at the very end, past the first blocks a comparison reads).
    rng = np.random.default_rng(11)
    a = np.round(rng.normal(size=50_000), 3)
    b = a.copy()
    if change == "last-value":
        b[-1] += 5.0
    elif change == "signed-zero":
        a[-1], b[-1] = 0.0, -0.0
    elif change == "missing-value":
        a[-1] = b[-1] = np.nan
    elif change == "one-value-short":
        b = b[:-1]
    statistic = kernels.ks_statistic(a, b)
    if change == "missing-value":
        assert math.isnan(statistic)
    else:
        assert statistic == stats.ks_2samp(a, b, method="asymp").statistic
        assert (statistic == 0.0) == (change in ("none", "signed-zero"))


@pytest.mark.parametrize("dtype", [np.int64, np.int32, np.float32])
@pytest.mark.parametrize("kind", ["sorted", "bucketed", "bucketed-every-bucket-open", "strided", "identical"])
def test_ks_statistic_reads_plain_kinds_as_their_float64_conversion(kind, dtype):
    # Small samples are sorted whole, large ones counted in buckets; whole numbers from a narrow range
    # give every bucket one value, which the kernel finds by reading both samples again.
    rng = np.random.default_rng(len(kind))
    sizes = (300, 451) if kind == "sorted" else (300_000, 200_003)
    low, high = (0, 1000) if kind == "bucketed-every-bucket-open" else (-10**6, 10**6)
    a, b = rng.integers(low, high, sizes[0]).astype(dtype), rng.integers(low + 3, high + 3, sizes[1]).astype(dtype)
    if kind == "strided":
        a = np.stack([a, a]).T[:, 1]
    if kind == "identical":
        b = a.copy()
    floats = a.astype(np.float64), b.astype(np.float64)
    statistic = kernels.ks_statistic(a, b)
    assert statistic == kernels.ks_statistic(*floats) == stats.ks_2samp(*floats, method="asymp").statistic
    assert ks_2samp_pvalue(a, b) == ks_2samp_pvalue(*floats)
