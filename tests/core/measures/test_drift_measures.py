"""Drift and concept-drift measures, their registries, binning and histograms."""

import math

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from scipy.spatial.distance import jensenshannon

import ovix_vantrel.core.measures as measures_package
from ovix_vantrel.core import calculation_handlers
from ovix_vantrel.core.measures import drift_measures as dm
from ovix_vantrel.core.measures.drift_measures import DriftMeasure


@pytest.fixture
def restore_registries():
    drift, concept = list(dm.DRIFT_MEASURES), list(dm.CONCEPT_DRIFT_MEASURES)
    yield
    dm.DRIFT_MEASURES[:] = drift
    dm.CONCEPT_DRIFT_MEASURES[:] = concept


@pytest.fixture
def handler_tables():
    histograms = dict(calculation_handlers.HISTOGRAM_CALCULATION_HANDLERS)
    generic = {k: dict(v) for k, v in calculation_handlers.GENERIC_CALCULATION_HANDLERS.items()}
    yield
    calculation_handlers.HISTOGRAM_CALCULATION_HANDLERS.clear()
    calculation_handlers.HISTOGRAM_CALCULATION_HANDLERS.update(histograms)
    calculation_handlers.GENERIC_CALCULATION_HANDLERS.clear()
    calculation_handlers.GENERIC_CALCULATION_HANDLERS.update(generic)


def raw(measure):
    """The measure function under its registry wrappers."""
    return measure.__wrapped__.__wrapped__ if hasattr(measure.__wrapped__, "__wrapped__") else measure.__wrapped__


def test_registries_hold_the_builtins_in_order():
    assert [m.__name__ for m in dm.DRIFT_MEASURES] == ["psi", "jensen_shannon", "kolmogorov_smirnov"]
    assert [m.__name__ for m in dm.CONCEPT_DRIFT_MEASURES] == [
        "earth_mover_distance", "jensen_shannon_distance", "kl_divergence"]
    assert dm.DRIFT_MEASURES[0] is dm.psi and dm.CONCEPT_DRIFT_MEASURES[2] is dm.kl_divergence


# ---- histograms -----------------------------------------------------------------------------

@pytest.mark.parametrize(
    "expected, new, options, shares",
    [
        ([1, 2, 3, 4], [3, 4, 5, 6], dict(number_of_bins=2), ([0.75, 0.25], [0.25, 0.75])),
        ([1, 1, 1, 10], [1, 2, 3, 4], dict(number_of_bins=2, bucket_type="quantiles"), ([0.75, 0.25], [0.25, 0.75])),
        ([1, 1, 1, 10], [1, 2, 3, 4], dict(number_of_bins=2), ([0.75, 0.25], [1.0, 0.0])),
        ([5, 5], [5], dict(number_of_bins=3), ([0, 0, 1], [0, 0, 1])),
        ([1, 2, 3], [4], dict(breakpoints=[0, 2, 3], number_of_bins=7), ([1 / 3, 2 / 3], [0, 0])),
        (["b", "a", "b"], ["c", "a"], dict(is_categorical=True), ([2 / 3, 1 / 3, 0], [0, 0.5, 0.5])),
        (["b", "a"], [], dict(is_categorical=True), ([0.5, 0.5], [])),
        (["b", 1, 1.0, True], [None, "b"], dict(is_categorical=True), ([0.25, 0.75], [1.0, 0.0])),
        ([1.0, 2.0], [], dict(number_of_bins=2, unknown_option=1), ([0.5, 0.5], [])),
    ],
    ids=["bins", "quantiles", "bins-skewed", "constant", "breakpoints", "categorical",
         "categorical-empty-new", "categorical-equal-values", "empty-new"],
)
def test_histogram_shares(expected, new, options, shares):
    result = dm.created_expected_new_histogram(expected, new, **options)
    assert [list(side) for side in result] == [pytest.approx(s) for s in shares]


@pytest.mark.parametrize("total, bins", [(723, 10), (724, 11), (1448, 12), (23166, 16)])
def test_default_bin_count_follows_the_sample_size(total, bins):
    expected, new = dm.created_expected_new_histogram(np.arange(total - 1, dtype=float), [0.0])
    assert len(expected) == len(new) == bins


def test_largest_value_is_counted_although_the_stretched_top_edge_rounds_below_it():
    # Stretching 0..100 onto 0.2..0.9 lands the top edge a rounding step below 0.9.
    edges = dm.scale_range(np.arange(3) / 2 * 100, 0.2, 0.9)
    assert edges[-1] < 0.9
    assert dm.created_expected_new_histogram([0.2, 0.9], [0.9], number_of_bins=2) == ([0.5, 0.5], [0.0, 1.0])


def test_missing_values_are_dropped_before_numeric_binning():
    expected = pd.Series([1.0, np.nan, 2.0, None])
    assert dm.created_expected_new_histogram(expected, [1.0, 2.0], number_of_bins=2) == ([0.5, 0.5], [0.5, 0.5])


def test_missing_values_are_no_category_and_the_shares_are_of_the_values_present():
    expected = pd.Series(["b", None, "a", np.nan], dtype=object)
    new = ["a", pd.NA, "c", "a"]
    assert dm.created_expected_new_histogram(expected, new, is_categorical=True) == (
        [0.5, 0.5, 0.0], [0.0, pytest.approx(2 / 3), pytest.approx(1 / 3)])
    # A side whose every value is missing has no shares: its measures are not computable.
    assert dm.created_expected_new_histogram(["a", "b"], [None, np.nan], is_categorical=True) == ([0.5, 0.5], [])


@pytest.mark.parametrize("is_categorical", [False, True])
def test_two_empty_samples_give_two_empty_share_lists(is_categorical):
    assert dm.created_expected_new_histogram([], [], is_categorical=is_categorical) == ([], [])


def test_bad_bin_count_and_decreasing_breakpoints_are_rejected():
    with pytest.raises(ValueError, match="number_of_bins"):
        dm.created_expected_new_histogram([1.0], [2.0], number_of_bins=0)
    with pytest.raises(ValueError):
        dm.created_expected_new_histogram([1.0], [2.0], breakpoints=[3.0, 1.0])


def test_scale_range_works_in_place():
    points = np.array([0.0, 50.0, 100.0])
    assert dm.scale_range(points, 2.0, 4.0) is points
    np.testing.assert_allclose(points, [2.0, 3.0, 4.0])


# ---- the measures' values ------------------------------------------------------------------

@pytest.mark.parametrize(
    "measure, expected_dist, new_dist, value",
    [
        ("psi", [0.5, 0.5], [0.25, 0.75], 0.2746530722),
        ("psi", [1.0, 0.0], [0.5, 0.5], 4.6043184667),
        ("psi", [0.3, 0.7], [0.3, 0.7], 0.0),
        ("psi", [0.0, 0.0], [0.0, 0.0], 0.0),
        ("kl_divergence", [0.5, 0.5], [0.25, 0.75], 0.1438410362),
        # An empty bin counts with psi's floor share 0.0001 (then both sides sum to 1).
        ("kl_divergence", [0.5, 0.5], [1.0, 0.0], 0.5 * math.log(0.5 / (1 / 1.0001)) + 0.5 * math.log(0.5 / (0.0001 / 1.0001))),
        ("kl_divergence", [1.0, 0.0], [1.0, 0.0], 0.0),
        ("kl_divergence", [1, 3], [1, 1], 0.1308120359),
        ("jensen_shannon_distance", [1, 0], [0, 1], 0.8325546111),
        ("jensen_shannon_distance", [0.2, 0.8], [0.2, 0.8], 0.0),
        ("earth_mover_distance", [0.2, 0.8], [0.8, 0.2], 0.6),
        ("earth_mover_distance", [1.0, 0.0, 0.0], [0.0, 0.0, 1.0], 2.0),
        ("earth_mover_distance", [0.2, 0.8], [0.2, 0.8], 0.0),
    ],
)
def test_worked_values(measure, expected_dist, new_dist, value):
    function = raw(getattr(dm, measure))
    assert function(expected_dist, new_dist) == pytest.approx(value, abs=1e-10)


@pytest.mark.parametrize("e_perc, a_perc, term", [(0, 0, 0.0), (0.2, 0, 1.5194204017), (0.5, 0.25, 0.1732867951)])
def test_sub_psi(e_perc, a_perc, term):
    assert dm.sub_psi(e_perc, a_perc) == pytest.approx(term, abs=1e-10)


def test_kl_divergence_of_near_identical_large_samples_is_small_and_finite():
    # Tail bins that only one of two large normal samples reaches used to make the value infinite.
    rng = np.random.default_rng(11)
    found_an_empty_bin = False
    for _ in range(20):
        expected, new = dm.created_expected_new_histogram(rng.normal(size=200_000), rng.normal(0.05, 1, size=200_000))
        found_an_empty_bin |= 0.0 in expected or 0.0 in new
        assert dm.kl_divergence(expected, new).value < 0.01
    assert found_an_empty_bin


def test_jensen_shannon_of_all_zero_shares_is_nan():
    assert math.isnan(raw(dm.jensen_shannon)([0.0, 0.0], [0.0, 0.0]))


@pytest.mark.parametrize("seed", range(3))
def test_concept_drift_measures_agree_with_scipy_on_random_distributions(seed):
    rng = np.random.default_rng(seed)
    p, q = rng.random(12), rng.random(12)
    positions = np.arange(12)
    assert dm.kl_divergence(p, q).value == pytest.approx(stats.entropy(p, q), rel=1e-12)
    assert dm.jensen_shannon_distance(p, q).value == pytest.approx(jensenshannon(p, q), rel=1e-12)
    assert dm.earth_mover_distance(p, q).value == pytest.approx(
        stats.wasserstein_distance(positions, positions, p, q), rel=1e-12)


def test_binned_measures_equal_the_measure_of_the_binned_pair():
    rng = np.random.default_rng(7)
    a, b = rng.normal(size=2000), rng.normal(0.5, 1, size=1500)
    shares = dm.created_expected_new_histogram(a, b, number_of_bins=5, bucket_type="quantiles")
    record = dm.psi(a, b, number_of_bins=5, bucket_type="quantiles")
    assert record == DriftMeasure("psi", raw(dm.psi)(*shares))
    assert dm.jensen_shannon(a, b).value == pytest.approx(jensenshannon(*dm.created_expected_new_histogram(a, b)),
                                                          rel=1e-12)
    assert dm.DRIFT_MEASURES[0](a, b, number_of_bins=5, bucket_type="quantiles") == record


@pytest.mark.parametrize("measure", [dm.psi, dm.jensen_shannon])
@pytest.mark.parametrize("expected, new", [([], [1.0, 2.0]), ([1.0], [])])
def test_binned_measures_of_an_empty_sample_are_none(measure, expected, new):
    assert measure(expected, new, is_categorical=False, breakpoints=None) == DriftMeasure(measure.__name__, None)


def test_binned_measures_tolerate_missing_values():
    a = [1.0, 2.0, np.nan, 3.0]
    assert dm.psi(a, [1.0, 2.0, 3.0]).value == pytest.approx(0.0)
    assert dm.jensen_shannon(a, [1.0, 2.0, 3.0]).value == pytest.approx(0.0)


@pytest.mark.parametrize(
    "call",
    [
        lambda a, b: dm.psi(a, new_dist=b, number_of_bins=5),
        lambda a, b: dm.psi(a, number_of_bins=5, new_dist=b),
        lambda a, b: dm.psi(new_dist=b, number_of_bins=5, expected_dist=a),
        lambda a, b: dm.psi(number_of_bins=5, expected_dist=a, new_dist=b),
    ],
    ids=["new-then-option", "option-then-new", "keywords-reversed", "keywords-last"],
)
def test_keyword_samples_are_found_by_name(call):
    a, b = [1.0, 2.0, 3.0, 4.0, 9.0], [3.0, 4.0, 5.0, 6.0]
    assert call(a, b) == dm.psi(a, b, number_of_bins=5)


def test_binned_measure_without_a_second_sample_fails_clearly():
    with pytest.raises(TypeError, match="new_dist"):
        dm.psi([1.0, 2.0])
    with pytest.raises(TypeError, match="new_dist"):
        dm.psi(expected_dist=[1.0, 2.0])


def test_registered_histogram_calculator_is_chosen_by_the_exact_class(handler_tables):
    class Frame(list):
        pass

    class SubFrame(Frame):
        pass

    calls = []

    def calculator(expected, new, **kwargs):
        calls.append(kwargs)
        return [0.5, 0.5], [0.25, 0.75]

    calculation_handlers.register_histogram_handler(Frame, calculator)
    assert dm.psi(Frame([1.0]), [2.0], is_categorical=False).value == pytest.approx(0.2746530722)
    assert calls == [{"is_categorical": False}]
    dm.psi(SubFrame([1.0, 2.0]), [2.0, 3.0])
    assert len(calls) == 1


def test_calculator_that_returns_no_pair_fails(handler_tables):
    class Frame(list):
        pass

    calculation_handlers.register_histogram_handler(Frame, lambda e, n, **kw: ([0.5, 0.5],))
    with pytest.raises(ValueError, match="not enough values to unpack"):
        dm.psi(Frame([1.0]), [2.0])


@pytest.mark.parametrize("n1, n2", [(30, 40), (20000, 15000)])
def test_kolmogorov_smirnov_gives_the_pvalue_of_scipy(n1, n2):
    rng = np.random.default_rng(n1)
    a, b = rng.normal(size=n1), rng.normal(0.05, 1, size=n2)
    record = dm.kolmogorov_smirnov(a, b, is_categorical=True, breakpoints=None)
    assert record.name == "kolmogorov_smirnov"
    assert record.value == pytest.approx(stats.ks_2samp(a, b).pvalue, rel=1e-12)
    assert dm.kolmogorov_smirnov(a, a).value == 1.0


def test_kolmogorov_smirnov_uses_a_registered_ks_handler(handler_tables):
    class Frame(list):
        pass

    calculation_handlers.proxy_calculation_for_type("ks_2samp", Frame)(lambda a, b: (0.9, 0.123))
    assert dm.kolmogorov_smirnov(Frame([1.0]), [2.0]).value == 0.123


# ---- registration ------------------------------------------------------------------------------

def test_drift_measure_decorator_forms(restore_registries):
    def spread(expected_dist, new_dist):
        return float(len(expected_dist) - len(new_dist))

    binning = dm.drift_measure(autobin="yes")(spread)
    plain = dm.drift_measure()(spread)
    direct = dm.drift_measure(spread)
    both = dm.drift_measure(spread, autobin=1)
    assert dm.DRIFT_MEASURES[-4:] == [binning, plain, direct, both]
    # binned: two samples become two share vectors of equal length
    assert binning([1.0, 2.0, 3.0], [4.0], number_of_bins=4).value == 0.0
    assert both([1.0, 2.0, 3.0], [4.0], number_of_bins=4).value == 0.0
    assert plain([1.0, 2.0, 3.0], [4.0]) == DriftMeasure("spread", 2.0)
    assert direct([1.0, 2.0, 3.0], [4.0], 99, number_of_bins=4) == DriftMeasure("spread", 2.0)


def test_argument_fitting(restore_registries):
    @dm.drift_measure
    def second(expected_dist, new_dist):
        return new_dist

    @dm.drift_measure
    def everything(*args, **kwargs):
        return args, kwargs

    assert second(1, 2, 3).value == 2
    assert second(1, 2, new_dist=5).value == 5
    assert everything(1, flag=True).value == ((1,), {"flag": True})
    with pytest.raises(TypeError):
        second(1)


def test_registering_the_same_wrapper_twice_adds_it_once(restore_registries):
    def measure(expected_dist, new_dist):
        return 0.0

    first = dm.drift_measure(measure)
    second = dm.drift_measure(measure)
    assert first is not second and [m.__name__ for m in dm.DRIFT_MEASURES[-2:]] == ["measure", "measure"]
    size = len(dm.DRIFT_MEASURES)
    dm.drift_measure(first)
    assert len(dm.DRIFT_MEASURES) == size + 1  # a new wrapper around the wrapper, not `first` again


def test_concept_drift_entries_pass_arguments_through(restore_registries):
    @dm.concept_drift_measure
    def total(expected_dist, new_dist):
        return sum(expected_dist) + sum(new_dist)

    assert dm.CONCEPT_DRIFT_MEASURES[-1] is total
    assert total([1], [2]) == DriftMeasure("total", 3)
    with pytest.raises(TypeError):
        total([1], [2], number_of_bins=3)


def test_package_surface_is_exact_and_shares_the_registries(restore_registries):
    assert measures_package.__all__ == [
        "CORRELATION_MEASURES", "DriftMeasure", "Measure", "MeasureCallback", "cramersv", "spearmans",
        "epsilonSquare", "pearsons", "pointbiserial", "rankbiserial", "DRIFT_MEASURES", "CONCEPT_DRIFT_MEASURES",
        "binarguments", "drift_measure", "concept_drift_measure", "scale_range", "created_expected_new_histogram",
        "sub_psi", "psi", "jensen_shannon", "kolmogorov_smirnov", "earth_mover_distance",
        "jensen_shannon_distance", "kl_divergence"]
    assert measures_package.DRIFT_MEASURES is dm.DRIFT_MEASURES

    @measures_package.drift_measure
    def late(expected_dist, new_dist):
        return 1.0

    assert dm.DRIFT_MEASURES[-1] is late


@pytest.mark.parametrize("options", [{}, dict(number_of_bins=7), dict(bucket_type="quantiles"),
                                     dict(breakpoints=[-1.0, 0.0, 0.5, 3.0]), dict(is_categorical=True)])
@pytest.mark.parametrize("missing", [None, np.nan], ids=["None", "NaN"])
def test_histogram_and_the_default_calculator_share_one_rule_for_missing_values(options, missing):
    rng = np.random.default_rng(3)
    a = pd.Series(np.round(rng.normal(size=900), 2), dtype=object)
    b = pd.Series(np.round(rng.normal(0.2, 1, size=700), 2), dtype=object)
    a[::7], b[::5] = missing, missing
    mine = dm.created_expected_new_histogram(a, b, **options)
    default = calculation_handlers.default_histogram_handler(a, b, **options)
    assert mine == default
    # The binned measures go through the default calculator and see the same shares.
    assert dm.psi(a, b, **options).value == dm.psi.__wrapped__(*default).value
    if options.get("is_categorical"):
        assert len(mine[0]) == len(set(a.dropna()) | set(b.dropna()))
