"""Association measures and their registry."""

import math

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from ovix_vantrel.core.measures import measures as am
from ovix_vantrel.core.measures.measures import Measure

NAN = math.nan


@pytest.fixture
def restore_registry():
    saved = list(am.CORRELATION_MEASURES)
    yield
    am.CORRELATION_MEASURES[:] = saved


def test_registry_holds_the_builtins_in_order():
    assert [m.__name__ for m in am.CORRELATION_MEASURES] == [
        "pearsons", "spearmans", "cramersv", "pointbiserial", "rankbiserial", "epsilonSquare"]
    assert am.CORRELATION_MEASURES[2] is am.cramersv


@pytest.mark.parametrize(
    "measure, x, y, value",
    [
        ("cramersv", list("aabb"), list("uuvv"), 1.0),
        ("cramersv", list("abab"), list("uuvv"), 0.0),
        ("cramersv", list("abab"), list("uuuu"), NAN),
        ("cramersv", ["a"], ["u"], NAN),
        ("cramersv", ["a", "a", "b", None], ["u", "u", "v", "v"], 1.0),
        ("pearsons", [1, 2, 3], [2, 4, 6], 1.0),
        ("pearsons", [1], [5, 6], NAN),
        ("pearsons", [5, 5, 5], [1, 2, 3], NAN),
        # A pair with a missing value is left out: measured on the complete pairs.
        ("pearsons", [1, np.nan, 3], [1, 2, 3], 1.0),
        ("pointbiserial", [0, 0, 1, 1], [1.0, 2.0, 3.0, 4.0], 0.8944271910),
        ("spearmans", [1, 2, 3, 4], [10, 20, 25, 100], 1.0),
        ("spearmans", [1], [1], NAN),
        ("rankbiserial", list("aabb"), [3, 4, 1, 2], 1.0),
        ("rankbiserial", list("aabb"), [1, 2, 3, 4], -1.0),
        ("rankbiserial", list("bbaa"), [3, 4, 1, 2], 1.0),
        ("rankbiserial", list("aabbcc"), [3, 4, 1, 2, 5, 6], 1.0),
        ("rankbiserial", list("aaaa"), [1, 2, 3, 4], NAN),
        ("rankbiserial", ["a"], [1], NAN),
        ("rankbiserial", list("aabb"), [1, np.nan, 3, 4], -1.0),
        ("rankbiserial", ["a", "a", None, "b", "b"], [1, 2, 9, 3, 4], -1.0),
        ("epsilonSquare", list("aabb"), [1, 2, 3, 4], 0.8),
        ("epsilonSquare", list("aaaa"), [1, 2, 3, 4], NAN),
        # scipy's Kruskal-Wallis H of [1, 2] and [4] is 1.5; epsilon squared H / (n - 1) over n = 3 pairs.
        ("epsilonSquare", list("aabb"), [1, 2, np.nan, 4], 0.75),
        ("epsilonSquare", list("aabb"), [0.1, 0.1, 0.1, 0.1], NAN),
    ],
)
def test_worked_values(measure, x, y, value):
    record = getattr(am, measure)(x, y)
    assert record.name == measure
    if math.isnan(value):
        assert math.isnan(record.value)
    else:
        assert record.value == pytest.approx(value, abs=1e-10)


def test_rank_biserial_keeps_the_earliest_pair_on_a_tie_of_magnitudes():
    # pairs (a, b) = +0.5, (a, c) = -0.5 and (b, c) = -0.5: the first one stays
    x = list("aabbcc")
    y = [2, 5, 1, 4, 3, 6]
    coefficients = []
    for first, second in [("a", "b"), ("a", "c")]:
        group_a = [v for c, v in zip(x, y) if c == first]
        group_b = [v for c, v in zip(x, y) if c == second]
        u = stats.mannwhitneyu(group_a, group_b).statistic
        coefficients.append(2 * u / 4 - 1)
    assert abs(coefficients[0]) == abs(coefficients[1]) and coefficients[0] != coefficients[1]
    assert am.rankbiserial(x, y).value == coefficients[0]


@pytest.mark.parametrize("seed", range(3))
def test_random_columns_agree_with_scipy_and_numpy(seed):
    rng = np.random.default_rng(seed)
    n = 300
    categories = rng.choice(["p", "q", "r", "s"], size=n)
    other = rng.choice(["u", "v", "w"], size=n)
    y = np.round(rng.normal(size=n) + (categories == "q"), 1)
    x = y + rng.normal(size=n)

    assert am.pearsons(x, y).value == pytest.approx(np.corrcoef(x, y)[0, 1], rel=1e-12)
    assert am.spearmans(pd.Series(x), pd.Series(y)).value == pytest.approx(stats.spearmanr(x, y)[0], rel=1e-12)

    table = pd.crosstab(categories, other).to_numpy()
    chi2 = stats.chi2_contingency(table, correction=False)[0]
    assert am.cramersv(categories, other).value == pytest.approx(
        math.sqrt(chi2 / n / (min(table.shape) - 1)), rel=1e-12)
    assert am.association(table) == pytest.approx(am.cramersv(categories, other).value, rel=1e-12)

    groups = [y[categories == c] for c in pd.unique(categories)]
    h = stats.kruskal(*groups).statistic
    assert am.epsilonSquare(categories, y).value == pytest.approx(h * (n + 1) / (n**2 - 1), rel=1e-12)


def test_association_of_a_single_row_is_nan_without_error():
    with np.errstate(all="ignore"):
        assert math.isnan(am.association([[3, 4]]))


@pytest.mark.parametrize("measure", ["pearsons", "cramersv", "rankbiserial", "epsilonSquare"])
def test_columns_of_different_lengths_fail(measure):
    with pytest.raises(ValueError):
        getattr(am, measure)(["a", "b", "a"] if measure != "pearsons" else [1, 2, 3], [1.0, 2.0])


def test_spearman_ranks_ordered_values_that_are_not_numbers():
    days = pd.to_datetime(["2024-01-03", "2024-01-01", "2024-01-02"]).to_numpy()
    assert am.spearmans(days, [3.0, 1.0, 2.0]).value == pytest.approx(1.0)


@pytest.mark.parametrize("measure", ["pearsons", "pointbiserial", "spearmans"])
def test_dates_with_a_time_zone_and_a_gap_measure_as_the_same_instants_without_one(measure):
    # A zoned column's values come out of the frame as timestamp objects, not numbers: leaving out the
    # incomplete pairs must keep the column's own type, as it does for dates without a zone.
    instants = pd.Series(pd.to_datetime(["2024-01-03", None, "2024-01-01", "2024-01-07", "2024-01-02"]))
    flags = pd.Series([1, 0, 0, 1, 0])
    zoned = instants.dt.tz_localize("UTC").dt.tz_convert("America/New_York")
    expected = getattr(am, measure)(flags, instants).value
    assert not math.isnan(expected)
    assert getattr(am, measure)(flags, zoned).value == pytest.approx(expected, rel=1e-12)
    assert getattr(am, measure)(zoned, flags).value == pytest.approx(expected, rel=1e-12)


def test_correlation_measure_registers_a_named_wrapper(restore_registry):
    def overlap(x, y, scale=1):
        return scale * len(set(x) & set(y))

    registered = am.correlation_measure(overlap)
    again = am.correlation_measure(overlap)
    assert am.CORRELATION_MEASURES[-2:] == [registered, again] and registered is not again
    assert registered([1, 2], y=[2, 3], scale=2) == Measure("overlap", 2)
    assert next(m for m in am.CORRELATION_MEASURES if m.__name__ == "overlap") is registered


def test_errors_of_the_raw_measure_pass_through(restore_registry):
    @am.correlation_measure
    def broken(x, y):
        raise RuntimeError("boom")

    size = len(am.CORRELATION_MEASURES)
    with pytest.raises(RuntimeError, match="boom"):
        broken([1], [2])
    assert len(am.CORRELATION_MEASURES) == size
