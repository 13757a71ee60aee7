"""The histogram kernels against numpy.histogram / numpy.percentile, value for value."""

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from ovix_vantrel._native import histogram as kernels

RNG = np.random.default_rng(20261216)

SAMPLES = {
    "ties": np.array([1.0, 1.0, 2.0, 2.0, 2.0, 3.0, 5.0, 5.0]),
    "constant": np.full(7, 4.25),
    "single": np.array([-3.5]),
    "normal-10": RNG.normal(size=10),
    "normal-1000": RNG.normal(size=1000),
    "uniform-100k": RNG.uniform(-50, 50, size=100_000),
    "integers-5k": RNG.integers(0, 20, size=5_000).astype(float),
    "with-infinities": np.array([-np.inf, 0.0, 1.0, 2.0, np.inf]),
    # Large enough for the bucketed search, with shapes that crowd or stretch its buckets.
    "normal-400k": RNG.normal(size=400_000),
    "ties-400k": RNG.integers(0, 6, size=400_000).astype(float),
    "heavy-tail-300k": RNG.lognormal(0.0, 10.0, size=300_000),
    "cauchy-and-infinities-300k": np.concatenate([RNG.standard_cauchy(size=300_000), [np.inf, -np.inf]]),
    "signed-zeros-300k": np.concatenate([np.zeros(150_000), -np.zeros(150_000), [1.0]]),
    "far-outlier-300k": np.concatenate([RNG.uniform(size=300_000), [1e300]]),
}

EDGES = {
    "equal-width": lambda x: np.linspace(x.min(), x.max(), 8),
    "narrower-than-data": lambda x: np.linspace(np.quantile(x, 0.2), np.quantile(x, 0.7), 5),
    "repeated-edges": lambda x: np.array([x.min(), x.min(), np.median(x), np.median(x), x.max()]),
    "single-edge": lambda x: np.array([np.median(x)]),
    "wider-than-data": lambda x: np.array([-1e9, 0.0, 1e9]),
    "integer-points": lambda x: np.arange(-2.0, 21.0),
    "many-equal-width": lambda x: np.linspace(x.min(), x.max(), 3001),
    "scaled-grid": lambda x: np.arange(22) / 21 * 100 * ((x.max() - x.min()) / 100) + x.min(),
    # Equal widths but the first, widened to take the minimum, as a right-closed cut makes them.
    "cut-widened-first": lambda x: np.concatenate([[x.min() - 0.001 * (x.max() - x.min() + 1.0)],
                                                   np.linspace(x.min(), x.max(), 16)[1:]]),
}


def right_closed_counts(values, edges):
    """Counts in (e_i, e_i+1], the first bin also taking e_0: numpy's bins mirrored."""
    return np.histogram(-values, bins=-edges[::-1])[0][::-1]


@pytest.mark.parametrize("edges_name", EDGES)
@pytest.mark.parametrize("sample_name", SAMPLES)
def test_bin_counts_equal_numpy_histogram(sample_name, edges_name):
    values = SAMPLES[sample_name]
    finite = values[np.isfinite(values)]
    edges = EDGES[edges_name](finite)
    expected, _ = np.histogram(values, bins=edges)
    np.testing.assert_array_equal(kernels.bin_counts(values, edges), expected)
    np.testing.assert_array_equal(kernels.bin_counts(values, edges, right=True), right_closed_counts(values, edges))


@pytest.mark.parametrize(
    "edges",
    [
        np.linspace(-1.0, 1.0, 11),
        np.arange(22) / 21 * 100 * (7.3 / 100) + 0.1,
        np.linspace(1e-9, 3e-9, 257),
        np.array([0.0, 0.1, 0.2, 0.30000000000000004, 0.4]),
        np.array([-5.0, -1.0, 0.0, 0.001, 9.0]),
    ],
)
def test_values_on_and_beside_every_edge_fall_as_in_numpy(edges):
    beside = np.concatenate([np.nextafter(edges, -np.inf), edges, np.nextafter(edges, np.inf)])
    np.testing.assert_array_equal(kernels.bin_counts(beside, edges), np.histogram(beside, edges)[0])
    np.testing.assert_array_equal(kernels.bin_counts(beside, edges, right=True), right_closed_counts(beside, edges))


def test_bin_counts_leave_out_nan_like_numpy():
    values = np.array([0.5, np.nan, 1.5, 2.0, np.nan])
    edges = np.array([0.0, 1.0, 2.0])
    np.testing.assert_array_equal(kernels.bin_counts(values, edges), [1, 2])


def test_bin_counts_on_constant_sample_fill_the_closed_last_bin():
    values = np.full(5, 3.0)
    np.testing.assert_array_equal(kernels.bin_counts(values, np.full(4, 3.0)), [0, 0, 5])


GRIDS = {
    "deciles": np.arange(11) / 10 * 100,
    "quarters": np.arange(5) / 4 * 100,
    "odd-grid": np.arange(22) / 21 * 100,
    "ends-only": np.array([0.0, 100.0]),
    "irregular": np.array([0.1, 33.3, 50.0, 99.99]),
}


@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")
@pytest.mark.parametrize("grid_name", GRIDS)
@pytest.mark.parametrize("sample_name", SAMPLES)
def test_percentiles_equal_numpy_bit_for_bit(sample_name, grid_name):
    values = SAMPLES[sample_name]
    grid = GRIDS[grid_name]
    expected = np.stack([np.percentile(values, g) for g in grid])
    np.testing.assert_array_equal(kernels.percentiles(values, grid), expected)


@pytest.mark.parametrize("sizes", [(0, 9), (9, 0), (1, 1), (500, 1501), (200_000, 150_000), (0, 300_000)])
def test_percentiles_of_two_parts_equal_those_of_their_concatenation(sizes):
    first, second = RNG.normal(size=sizes[0]), RNG.normal(loc=1.0, size=sizes[1])
    grid = GRIDS["odd-grid"]
    combined = np.concatenate([first, second])
    expected = np.percentile(combined, grid)
    np.testing.assert_array_equal(kernels.percentiles(first, grid, second), expected)
    # The inputs are read, never reordered.
    np.testing.assert_array_equal(np.concatenate([first, second]), combined)


def test_percentiles_are_nan_when_the_data_holds_nan():
    values = np.array([1.0, np.nan, 3.0])
    assert np.isnan(kernels.percentiles(values, GRIDS["quarters"])).all()
    assert np.isnan(np.percentile(values, GRIDS["quarters"])).all()


@pytest.mark.parametrize(
    "values, more, expected",
    [
        ([3.0, -1.0], None, (-1.0, 3.0)),
        ([], [2.0, 7.5], (2.0, 7.5)),
        ([1.0], [-np.inf], (-np.inf, 1.0)),
    ],
)
def test_value_range_spans_both_parts(values, more, expected):
    more = None if more is None else np.array(more)
    assert kernels.value_range(np.array(values, dtype=float), more) == expected


def test_value_range_is_nan_when_the_data_holds_nan():
    low, high = kernels.value_range(np.array([1.0, np.nan]))
    assert np.isnan(low) and np.isnan(high)


def test_code_counts_equal_bincount():
    codes = RNG.integers(0, 13, size=10_000)
    np.testing.assert_array_equal(kernels.code_counts(codes, 15), np.bincount(codes, minlength=15))


def test_arrays_of_other_dtypes_and_strides_are_converted():
    counts = kernels.bin_counts(np.array([1, 2, 3], dtype=np.int32), np.array([0, 2, 4]))
    np.testing.assert_array_equal(counts, [1, 2])
    strided = np.arange(10.0)[::2]
    np.testing.assert_array_equal(kernels.percentiles(strided, np.array([50.0])), [4.0])


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: kernels.bin_counts(np.ones(3), np.array([2.0, 1.0])), "edges: expected bin edges that increase"),
        (lambda: kernels.bin_counts(np.ones(3), np.array([0.0, np.nan])), "edges: expected numbers, got NaN"),
        (lambda: kernels.bin_counts(np.ones(3), np.array([], dtype=float)), "edges: expected at least one"),
        (lambda: kernels.bin_counts(np.ones(3), np.array([2.0, 1.0]), right=True), "edges: expected bin edges that"),
        (lambda: kernels.finite_summary(np.ones(3), -1), "most_distinct: expected a non-negative number"),
        (lambda: kernels.percentiles(np.ones(3), np.array([101.0])), r"percents: expected values in the range \[0, 100\]"),
        (lambda: kernels.percentiles(np.array([], dtype=float), np.array([50.0])), "values: expected at least one"),
        (lambda: kernels.value_range(np.array([], dtype=float)), "values: expected at least one"),
        (lambda: kernels.code_counts(np.array([0, 3]), 3), r"codes: expected codes in \[0, 3\), got 3"),
        (lambda: kernels.code_counts(np.array([-1]), 3), r"got -1"),
        (lambda: kernels.gather_columns([np.ones(3), np.ones(4)], np.empty(7)), "columns: expected columns of one length"),
        (lambda: kernels.gather_columns([np.ones(3), np.ones(3)], np.empty(5)), "out: expected room for exactly"),
    ],
)
def test_bad_input_raises_value_error_naming_the_argument(call, message):
    with pytest.raises(ValueError, match=message):
        call()


FINITE = st.floats(min_value=-1e6, max_value=1e6, allow_nan=False, allow_subnormal=True)


@settings(max_examples=300, deadline=None)
@given(
    values=hnp.arrays(np.float64, st.integers(0, 60), elements=FINITE),
    edges=hnp.arrays(np.float64, st.integers(1, 12), elements=FINITE),
    equal_width=st.booleans(),
)
def test_bin_counts_equal_numpy_on_generated_layouts(values, edges, equal_width):
    edges = np.sort(edges)
    if equal_width:
        edges = np.linspace(edges[0], edges[-1], len(edges))
    # Values on the edges themselves are where rounding would show.
    values = np.concatenate([values, edges])
    np.testing.assert_array_equal(kernels.bin_counts(values, edges), np.histogram(values, edges)[0])
    np.testing.assert_array_equal(kernels.bin_counts(values, edges, right=True), right_closed_counts(values, edges))


@settings(max_examples=300, deadline=None)
@given(
    values=hnp.arrays(np.float64, st.integers(1, 60), elements=FINITE),
    percents=hnp.arrays(np.float64, st.integers(1, 8), elements=st.floats(0.0, 100.0)),
)
def test_percentiles_equal_numpy_on_generated_data(values, percents):
    np.testing.assert_array_equal(kernels.percentiles(values, percents), np.percentile(values, percents))


@settings(max_examples=200, deadline=None)
@given(
    hnp.arrays(np.float64, hnp.array_shapes(min_dims=2, max_dims=2, max_side=40),
               elements=st.floats(allow_nan=True, allow_infinity=True)),
    st.integers(0, 39),
    st.booleans(),
)
def test_strided_columns_are_read_in_place_like_their_contiguous_copies(grid, column, reverse):
    """A column of a row-major 2-d array (reversed: a negative stride) gives what its copy gives."""
    values = grid[::-1, column % grid.shape[1]] if reverse else grid[:, column % grid.shape[1]]
    copy = np.ascontiguousarray(values)
    np.testing.assert_array_equal(kernels.without_nan(values), copy[~np.isnan(copy)])
    if len(values):
        np.testing.assert_array_equal(kernels.value_range(values, values), kernels.value_range(copy))
        edges = np.array([-1.0, 0.0, 0.5, 10.0])
        np.testing.assert_array_equal(kernels.bin_counts(values, edges), np.histogram(copy[~np.isnan(copy)], edges)[0])
        np.testing.assert_array_equal(kernels.finite_summary(values, 5), kernels.finite_summary(copy, 5))


LEVELS = np.array([0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1 / 3])


@pytest.mark.parametrize("name", [name for name in SAMPLES if "infinities" not in name])
def test_quantiles_match_numpy_quantile_bit_for_bit(name):
    values = SAMPLES[name]
    np.testing.assert_array_equal(kernels.quantiles(values, LEVELS), np.quantile(values, LEVELS))


@pytest.mark.parametrize("name", list(SAMPLES))
@pytest.mark.parametrize("edges", ["repeated-edges", "single-edge", "integer-points", "narrower-than-data"])
def test_right_closed_bin_numbers_match_digitize(name, edges):
    values = SAMPLES[name]
    bins = np.ascontiguousarray(EDGES[edges](values[np.isfinite(values)]))
    np.testing.assert_array_equal(kernels.bin_numbers_right(values, bins), np.digitize(values, bins, right=True))
    strided = np.stack([values, values], axis=1)[:, 1]
    np.testing.assert_array_equal(kernels.bin_numbers_right(strided, bins), np.digitize(values, bins, right=True))


def test_right_closed_bins_keep_missing_values_and_refuse_bad_edges():
    np.testing.assert_array_equal(kernels.bin_numbers_right(np.array([np.nan, 3.0]), np.array([1.0, 3.0])),
                                  [np.nan, 1.0])
    with pytest.raises(ValueError):
        kernels.bin_numbers_right(np.array([1.0]), np.array([2.0, 1.0]))
    with pytest.raises(ValueError):
        kernels.quantiles(np.array([1.0]), np.array([1.5]))
    with pytest.raises(ValueError):
        kernels.quantiles(np.array([]), np.array([0.5]))


@pytest.mark.parametrize(
    ("sizes", "kind"),
    [
        ((0, 0), "normal"),
        ((1, 0), "normal"),
        ((7, 3), "normal"),
        ((129, 8192), "normal"),
        # Past numpy's 8192-term blocks, the boundary between the two parts inside a block.
        ((123_457, 200_003), "normal"),
        ((300_000, 5), "missing"),
        # The boundary on a block boundary, missing values counted block by block.
        ((16_384, 8_193), "missing"),
        ((4, 4), "all-missing"),
        ((50_000, 70_001), "large-offset"),
        ((20_000, 30_000), "whole"),
    ],
)
def test_combined_std_equals_the_frame_librarys_std_of_the_concatenation_bit_for_bit(sizes, kind):
    rng = np.random.default_rng(sum(sizes))
    parts = [rng.normal(3.0, 2.0, size) for size in sizes]
    if kind == "missing":
        for part in parts:
            part[rng.random(len(part)) < 0.1] = np.nan
    elif kind == "all-missing":
        parts = [np.full(size, np.nan) for size in sizes]
    elif kind == "large-offset":
        parts = [part * 1e8 + 1e12 for part in parts]
    elif kind == "whole":
        parts = [np.floor(part * 100) for part in parts]
    expected = pd.concat([pd.Series(part) for part in parts]).std(ddof=0)
    result = kernels.combined_std(*parts)
    assert result == expected or (np.isnan(result) and np.isnan(expected))


@pytest.mark.parametrize("scale", [1e300, 1e-300, 1e-310, 2.0**-600])
@pytest.mark.parametrize("sizes", [(5, 3), (129, 20_000)])
def test_combined_std_of_extreme_magnitudes_is_the_spread_of_the_scaled_values(scale, sizes):
    """The frame library's std overflows to inf near 1e300 and vanishes to 0 near 1e-300, so Scott's rule
    would get no bins or one; a power of two brings the values near 1, where the plain sums hold."""
    rng = np.random.default_rng(len(sizes) + sizes[0])
    parts = [rng.normal(1.0, 2.0, size) * scale for size in sizes]
    parts[0][::3] = np.nan
    unit = 2.0 ** np.floor(np.log2(scale))
    expected = pd.concat([pd.Series(part / unit) for part in parts]).std(ddof=0) * unit
    assert kernels.combined_std(*parts) == pytest.approx(expected, rel=1e-12)
    assert 0.0 < kernels.combined_std(*parts) < np.inf


@pytest.mark.parametrize("rows", [0, 1, 1023, 1025, 5000])
def test_gathered_columns_equal_their_concatenation(rows):
    # Columns of a row-major array (read by blocks of rows), a reversed one and a separate one.
    table = RNG.normal(size=(rows, 11))
    columns = [table[:, 3], table[:, 0], table[::-1, 10], RNG.normal(size=rows), table[:, 3]]
    out = np.empty(len(columns) * rows)
    kernels.gather_columns(columns, out)
    np.testing.assert_array_equal(out, np.concatenate(columns))


def summary_by_numpy(values, most_distinct):
    """finite_summary's answer computed the plain way."""
    finite = values[np.isfinite(values)]
    if not len(finite):
        return (0, None, None, True, 0)
    whole = bool(np.all(np.floor(finite) == finite))
    distinct = min(len(np.unique(finite + 0.0)), most_distinct + 1) if whole else 0
    return (len(finite), finite.min(), finite.max(), whole, distinct)


@pytest.mark.parametrize(
    "values",
    [
        np.array([3.0, np.nan, -0.0, 0.0, 7.0, np.inf, -np.inf]),
        np.array([1.0, 2.5, np.nan, -4.0]),
        np.arange(100.0),
        np.arange(101.0),
        np.arange(5000.0)[::-1] % 100,
        np.array([-1e300, 0.0, 1e300, 2.0**60, 2.0**60 + 256]),
        np.array([1.0, 2.0, 4.5e15, 4.5e15 + 1.0]),  # whole numbers just below where every float is whole
        np.concatenate([np.zeros(10_000), [0.5]]),  # a fraction after many whole numbers
        RNG.integers(-3, 3, size=20_000).astype(float),
        RNG.normal(size=1001),
    ],
)
def test_finite_summary_equals_the_plain_computation(values):
    count, low, high, whole, distinct = kernels.finite_summary(values, 100)
    expected = summary_by_numpy(values, 100)
    assert (count, whole, distinct) == (expected[0], expected[3], expected[4])
    assert (low, high) == (expected[1], expected[2])


@pytest.mark.parametrize("values", [np.array([]), np.full(3, np.nan), np.array([np.inf, -np.inf])])
def test_finite_summary_of_no_finite_value(values):
    count, low, high, whole, distinct = kernels.finite_summary(values, 100)
    assert (count, whole, distinct) == (0, True, 0) and np.isnan(low) and np.isnan(high)


@settings(max_examples=300, deadline=None)
@given(
    values=hnp.arrays(np.float64, st.integers(1, 80),
                      elements=st.one_of(st.integers(-40, 40).map(float), st.floats(allow_nan=True))),
    most_distinct=st.integers(0, 12),
)
def test_finite_summary_equals_the_plain_computation_on_generated_data(values, most_distinct):
    count, low, high, whole, distinct = kernels.finite_summary(values, most_distinct)
    expected = summary_by_numpy(values, most_distinct)
    assert (count, whole, distinct) == (expected[0], expected[3], expected[4])
    if count:
        assert (low, high) == (expected[1], expected[2])


# Columns of whole numbers and single-precision floats, read by the kernels without a float64 copy:
# each value must count as the float64 it converts to, whatever its width or stride.
PLAIN_KIND_SAMPLES = {
    "int64": lambda rng: rng.integers(-500, 500, 50_001),
    "int32": lambda rng: rng.integers(0, 30, 20_000).astype(np.int32),
    "float32": lambda rng: rng.normal(0, 3, 30_000).astype(np.float32),
    "float32-with-missing": lambda rng: np.where(rng.random(9_000) < 0.1, np.nan, rng.normal(size=9_000)).astype(np.float32),
    # Past 2**53 distinct integers round to one double: the counts are those of the rounded values.
    "int64-beyond-doubles": lambda rng: 2**62 + rng.integers(0, 4096, 10_000),
    "int32-extremes": lambda rng: np.r_[rng.integers(-2**31, 2**31 - 1, 5_000), [-2**31, 2**31 - 1]].astype(np.int32),
}


@pytest.mark.parametrize("strided", [False, True], ids=["contiguous", "strided"])
@pytest.mark.parametrize("kind", PLAIN_KIND_SAMPLES)
def test_plain_kinds_are_read_as_their_float64_conversion(kind, strided):
    rng = np.random.default_rng(len(kind))
    first, second = PLAIN_KIND_SAMPLES[kind](rng), PLAIN_KIND_SAMPLES[kind](rng)
    if strided:
        first, second = np.stack([first, first]).T[:, 1], np.stack([second, second]).T[:, 0]
    floats = first.astype(np.float64), second.astype(np.float64)
    finite = floats[0][np.isfinite(floats[0])]
    edges = np.linspace(finite.min(), finite.max(), 12)
    for right in (False, True):
        np.testing.assert_array_equal(kernels.bin_counts(first, edges, right=right),
                                      kernels.bin_counts(floats[0], edges, right=right))
    np.testing.assert_array_equal(kernels.value_range(first, second), kernels.value_range(*floats))
    for most_distinct in (5, 5000):
        np.testing.assert_array_equal(kernels.finite_summary(first, most_distinct),
                                      kernels.finite_summary(floats[0], most_distinct))
    if not strided:
        expected = pd.concat([pd.Series(floats[0]), pd.Series(floats[1])]).std(ddof=0)
        assert kernels.combined_std(first, second) == kernels.combined_std(*floats) == expected
