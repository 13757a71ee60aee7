from collections import Counter

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core import calculation_handlers as ch
from ovix_vantrel.core.calculation_handlers import default_histogram_handler, get_histogram_calculator


def numpy_histogram_path(expected, new, number_of_bins=None, bucket_type="bins", breakpoints=None):
    """The same shares computed directly with numpy, as the reference."""
    combined = np.concatenate([expected, new])
    if number_of_bins is None and breakpoints is None:
        number_of_bins = max(10, int(np.round(1 + 3.322 * np.log10(len(combined)))))
    if breakpoints is None:
        grid = np.arange(number_of_bins + 1) / number_of_bins * 100
        if bucket_type == "bins":
            edges = grid * ((combined.max() - combined.min()) / 100) + combined.min()
        else:
            edges = np.stack([np.percentile(combined, g) for g in grid])
    else:
        edges = np.asarray(breakpoints)
    shares = [np.histogram(sample, edges)[0] / len(sample) if len(sample) else [] for sample in (expected, new)]
    return tuple(shares)


@pytest.fixture(autouse=True)
def isolated_registries(monkeypatch):
    monkeypatch.setattr(ch, "HISTOGRAM_CALCULATION_HANDLERS", {})
    monkeypatch.setattr(ch, "GENERIC_CALCULATION_HANDLERS", ch.defaultdict(dict))


def test_histogram_lookup_is_by_exact_class():
    class Frame:
        pass

    class SubFrame(Frame):
        pass

    def handler(*args, **kwargs):
        return [], []

    assert get_histogram_calculator(Frame) is default_histogram_handler
    ch.register_histogram_handler(Frame, handler)
    assert get_histogram_calculator(Frame) is handler
    assert get_histogram_calculator(SubFrame) is default_histogram_handler


def test_named_calculation_registration_replaces_and_returns_the_function():
    @ch.proxy_calculation_for_type("ks_2samp", list)
    def first(a, b):
        return "first"

    @ch.proxy_calculation_for_type("ks_2samp", tuple)
    @ch.proxy_calculation_for_type("ks_2samp", list)
    def second(a, b):
        return "second"

    assert second(1, 2) == "second"
    assert ch.get_calculation_handler("ks_2samp", list) is second
    assert ch.get_calculation_handler("ks_2samp", tuple) is second
    assert ch.get_calculation_handler("ks_2samp", dict) is None
    assert ch.get_calculation_handler("missing_data", list) is None
    assert ch.GENERIC_CALCULATION_HANDLERS["missing_data"] == {}


WORKED_EXAMPLES = [
    # expected, new, number_of_bins, bucket_type, expected shares, actual shares
    ([1, 2, 3, 4], [3, 4, 5, 6], 5, "bins", [0.25, 0.25, 0.25, 0.25, 0.0], [0.0, 0.0, 0.25, 0.25, 0.5]),
    ([1, 2, 3, 4], [3, 4, 5, 6], 4, "quantiles", [0.5, 0.25, 0.25, 0.0], [0.0, 0.25, 0.25, 0.5]),
    ([7, 7, 7], [7, 7], 3, "bins", [0.0, 0.0, 1.0], [0.0, 0.0, 1.0]),
    # Stretching 0..100 onto 0.2..0.9 rounds the top edge below 0.9; the maximum still counts.
    ([0.2, 0.9], [0.9], 2, "bins", [0.5, 0.5], [0.0, 1.0]),
]


@pytest.mark.parametrize("expected, new, bins, bucket_type, want_expected, want_actual", WORKED_EXAMPLES)
def test_numeric_shares_of_worked_examples(expected, new, bins, bucket_type, want_expected, want_actual):
    got_expected, got_actual = default_histogram_handler(np.array(expected), np.array(new), bins, bucket_type)
    assert list(got_expected) == want_expected
    assert list(got_actual) == want_actual


@pytest.mark.parametrize(
    "sizes, bins",
    [((300, 300), 10), ((361, 362), 10), ((362, 362), 11), ((400, 400), 11), ((724, 724), 12), ((5000, 5000), 14)],
)
def test_default_bin_count_grows_with_the_combined_size(sizes, bins):
    rng = np.random.default_rng(1)
    expected, actual = default_histogram_handler(rng.normal(size=sizes[0]), rng.normal(size=sizes[1]))
    assert len(expected) == len(actual) == bins


RNG = np.random.default_rng(7)
RANDOM_CASES = {
    "normal-shifted": (RNG.normal(size=2000), RNG.normal(0.5, 2.0, size=1500)),
    "heavy-ties": (RNG.integers(0, 4, size=900).astype(float), RNG.integers(2, 6, size=300).astype(float)),
    "constant": (np.full(50, 3.5), np.full(20, 3.5)),
    "tiny": (np.array([0.1]), np.array([0.3, 0.2])),
    "large": (RNG.exponential(size=60_000), RNG.exponential(1.3, size=40_000)),
}


@pytest.mark.parametrize("bucket_type", ["bins", "quantiles"])
@pytest.mark.parametrize("number_of_bins", [None, 3, 17])
@pytest.mark.parametrize("case", RANDOM_CASES)
def test_numeric_shares_equal_the_numpy_path(case, number_of_bins, bucket_type):
    expected, new = RANDOM_CASES[case]
    got = default_histogram_handler(expected, new, number_of_bins, bucket_type)
    want = numpy_histogram_path(expected, new, number_of_bins, bucket_type)
    for got_side, want_side in zip(got, want):
        np.testing.assert_array_equal(got_side, want_side)


def test_breakpoints_decide_the_bins_and_values_outside_are_not_counted():
    expected, new = np.array([0.0, 1.0, 2.0, 9.0]), np.array([-1.0, 1.5])
    got_expected, got_actual = default_histogram_handler(expected, new, 3, "quantiles", breakpoints=[0.5, 1.0, 2.0])
    np.testing.assert_array_equal(got_expected, [0.0, 0.5])
    np.testing.assert_array_equal(got_actual, [0.0, 0.5])


@pytest.mark.parametrize("bucket_type", ["bins", "quantiles"])
def test_an_empty_side_gives_an_empty_list_and_edges_come_from_the_other(bucket_type):
    new = np.array([1.0, 2.0, 3.0, 4.0])
    got_expected, got_actual = default_histogram_handler(np.array([]), new, 2, bucket_type)
    assert got_expected == []
    np.testing.assert_array_equal(got_actual, [0.5, 0.5])


@pytest.mark.parametrize("is_categorical", [False, True])
@pytest.mark.parametrize("breakpoints", [None, [0.0, 1.0]])
def test_two_empty_samples_give_two_empty_lists(is_categorical, breakpoints):
    assert default_histogram_handler(np.array([]), np.array([]), is_categorical=is_categorical, breakpoints=breakpoints) == ([], [])


@pytest.mark.parametrize(
    "expected, new, want_expected, want_actual",
    [
        (["a", "a", "b"], ["b", "c"], [2 / 3, 1 / 3, 0.0], [0.0, 0.5, 0.5]),
        ([3, 1, 3], [1, 1, 2, 2], [2 / 3, 1 / 3, 0.0], [0.0, 0.5, 0.5]),
        ([], ["x", "y"], [], [0.5, 0.5]),
        # Numbers and their text are different categories.
        ([1, 2], ["1"], [0.5, 0.5, 0.0], [0.0, 0.0, 1.0]),
        # No category for a missing value, whatever object carries it: the shares are of the values present.
        ([1.0, np.nan, float("nan"), None], [np.nan, 1.0, 2.0], [1.0, 0.0], [0.5, 0.5]),
    ],
)
def test_categorical_shares_follow_first_appearance(expected, new, want_expected, want_actual):
    got_expected, got_actual = default_histogram_handler(np.array(expected), np.array(new), 5, is_categorical=True)
    assert got_expected == pytest.approx(want_expected, rel=1e-15)
    assert got_actual == pytest.approx(want_actual, rel=1e-15)


def test_categorical_shares_equal_counting_by_hand():
    rng = np.random.default_rng(3)
    expected = rng.choice(["red", "green", "blue", "cyan"], size=500)
    new = rng.choice(["green", "mauve", "red"], size=300)
    keys = list(dict.fromkeys([*expected, *new]))
    counts = Counter(expected), Counter(new)
    want = [[count[k] / len(sample) for k in keys] for count, sample in zip(counts, (expected, new))]
    assert list(default_histogram_handler(expected, new, is_categorical=True)) == want


def _factorized_shares(expected, new):
    codes, categories = pd.factorize(np.concatenate([expected, new]), sort=False)
    shares = [np.bincount(side, minlength=len(categories)) / len(side) if len(side) else np.array([])
              for side in (codes[: len(expected)], codes[len(expected):])]
    return [side.tolist() for side in shares]


WHOLE_NUMBER_CASES = {
    "category codes": lambda rng: (rng.integers(0, 1000, 20_000), rng.integers(5, 1010, 7_000)),
    "far apart": lambda rng: (rng.integers(-2**62, 2**62, 3_000), rng.integers(-2**62, 2**62, 50)),
    "int64 extremes": lambda rng: (np.array([2**63 - 1, -2**63, 0, 0]), np.array([-2**63, 5])),
    "one side empty": lambda rng: (np.array([], dtype=np.int64), np.array([3, 3, 1])),
    "other side empty": lambda rng: (np.array([7, 7]), np.array([], dtype=np.int64)),
    "strided": lambda rng: (rng.integers(0, 3, (1_000, 2))[:, 1], rng.integers(-1, 3, 40)),
}


@pytest.mark.parametrize("case", list(WHOLE_NUMBER_CASES))
def test_categorical_shares_of_whole_numbers_are_those_of_factorizing_both(case):
    expected, new = WHOLE_NUMBER_CASES[case](np.random.default_rng(5))
    assert list(default_histogram_handler(expected, new, is_categorical=True)) == _factorized_shares(expected, new)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"number_of_bins": 0}, "number_of_bins: expected a whole number from 1 to 1000, got 0"),
        ({"number_of_bins": 2.5}, "number_of_bins: expected a whole number from 1 to 1000, got 2.5"),
        ({"number_of_bins": 10**9}, "number_of_bins: expected a whole number from 1 to 1000, got 1000000000"),
        ({"number_of_bins": 1001, "bucket_type": "quantiles"}, "number_of_bins: expected a whole number from 1 to 1000"),
        # Edges of a fixed grid whatever the data would answer another question than the one asked.
        ({"bucket_type": "other"}, "bucket_type: 'other' is not a bucket type; the known ones are 'bins'"),
        ({"bucket_type": "Bins"}, r"bucket_type: 'Bins' \(did you mean 'bins'\?\)"),
        ({"bucket_type": None, "number_of_bins": 4}, "bucket_type: None is not a bucket type"),
        ({"breakpoints": [3.0, 1.0]}, "breakpoints: expected"),
        ({"breakpoints": []}, "breakpoints: expected"),
    ],
)
def test_bad_binning_arguments_raise_value_error(kwargs, message):
    with pytest.raises(ValueError, match=message):
        default_histogram_handler(np.array([1.0, 2.0]), np.array([3.0]), **kwargs)


@pytest.mark.parametrize("bucket_type", ["bins", "quantiles"])
def test_edges_of_samples_holding_infinity_are_those_of_their_finite_values(bucket_type):
    # The infinity lies beyond the outer edge: in its sample's total, in no bin.
    expected, new = default_histogram_handler(np.array([1.0, np.inf]), np.array([3.0]), 4, bucket_type)
    assert (expected, new) == ([0.5, 0.0, 0.0, 0.0], [0.0, 0.0, 0.0, 1.0])


def test_scale_range_rescales_in_place():
    grid = np.arange(5) / 4 * 100
    result = ch.scale_range(grid, 2.0, 6.0)
    assert result is grid
    np.testing.assert_array_equal(grid, [2.0, 3.0, 4.0, 5.0, 6.0])
