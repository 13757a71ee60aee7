"""Dataset helpers: drift preparation, checksums, the LRU cache, bin labels, splits and column typing."""

import decimal
import json
from hashlib import md5

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.datasets import _kernels
from ovix_vantrel.core.datasets.pandas import SimplePandasDataset
from ovix_vantrel.core.datasets.utils import (
    Cache,
    PdEncoder,
    calculate_conditional_probs,
    calculate_conditionals_from_counter,
    calculate_histogram_bin_breakpoints,
    detect_mixed_types,
    ensure_mutual_exclusion,
    guess_cont_cat_col,
    hash_columns,
    hash_pandas_df,
    split_dataset,
    str_index,
)


class _Summary:
    """Just the statistics the breakpoints read."""

    def __init__(self, n, low, high, std):
        self.number_of_samples = n
        self._low, self._high, self._std = low, high, std

    def get_segment_data(self, name):
        return pd.Series(np.zeros(self.number_of_samples))

    def feature_min(self, name):
        return self._low

    def feature_max(self, name):
        return self._high

    def feature_combined_std(self, other, name):
        return self._std


@pytest.mark.parametrize(
    ("method", "std", "low", "high", "n_edges", "last"),
    [
        ("scott", 2.0, 0.0, 10.0, 16, 15 * 3.49 * 2.0 / 1000 ** 0.3333333333333333),
        ("Rice", 2.0, 0.0, 10.0, 16, 15 * 3.49 * 2.0 / 1000 ** 0.3333333333333333),
        ("rice", 2.0, 0.0, 10.0, 21, 10.0),
        ("scott", 0.0, 5.0, 5.0, 2, 5.0),
    ],
)
def test_histogram_breakpoints(method, std, low, high, n_edges, last):
    middle = (low + high) / 2
    base, comparison = _Summary(600, low, middle, std), _Summary(400, middle, high, std)
    edges = calculate_histogram_bin_breakpoints(
        base_dataset=base, comparison_dataset=comparison, feature_name="f", method=method
    )
    assert len(edges) == n_edges
    assert edges[0] == pytest.approx(low)
    assert edges[-1] == pytest.approx(last)
    assert np.all(np.diff(edges) >= 0)



_VALUES = np.random.default_rng(4).normal(2.0, 3.0, 2_000)


@pytest.mark.parametrize(
    ("base", "comparison"),
    [
        (_VALUES[:1_200], _VALUES[1_200:] * 1.5),
        (_VALUES[:1_200], np.r_[_VALUES[1_200:], np.nan]),  # a missing value
        (np.r_[_VALUES[:5], -0.0, 0.0], _VALUES[5:]),
        (_VALUES[:1_200], np.arange(300)),  # a float column against an integer one
        (np.full(4, 7.5), np.full(3, 7.5)),  # one value: no spread
    ],
)
def test_breakpoints_of_pandas_datasets_span_both_columns(base, comparison):
    datasets = [_dataset(values, np.zeros(len(values), dtype=int)) for values in (base, comparison)]
    both = pd.concat([pd.Series(base), pd.Series(comparison)])
    summaries = [_Summary(int(pd.Series(values).count()), both.min(), both.max(),
                          datasets[0].feature_combined_std(datasets[1], "f")) for values in (base, comparison)]
    edges = calculate_histogram_bin_breakpoints(datasets[0], datasets[1], "f")
    assert np.array_equal(edges, calculate_histogram_bin_breakpoints(*summaries, "f"))

@pytest.mark.parametrize("missing_in", [("base",), ("comparison",), ("base", "comparison")])
def test_missing_rows_do_not_count_in_the_width_of_the_bins(missing_in):
    # Most sleep cycles of a mammal table are unknown: Scott's width is that of the values present.
    present = {"base": _VALUES[:300], "comparison": _VALUES[300:500] + 1.0}
    with_missing = {side: np.r_[values, np.full(3 * len(values), np.nan)] if side in missing_in else values
                    for side, values in present.items()}

    def edges(columns):
        datasets = [_dataset(columns[side], np.zeros(len(columns[side]), dtype=int)) for side in ("base", "comparison")]
        return calculate_histogram_bin_breakpoints(*datasets, "f")

    found, expected = edges(with_missing), edges(present)
    assert len(found) == len(expected)
    np.testing.assert_allclose(found, expected, rtol=1e-12)


@pytest.mark.parametrize(
    ("feature_counter", "expected"),
    [
        ({"a": 3, "b": 1}, [[2 / 3, 0.0], [1 / 3, 1.0]]),
        ({"a": 3, "b": 1, "c": 0}, [[2 / 3, 0.0, 0.0], [1 / 3, 1.0, 0.0]]),
    ],
)
def test_conditionals_from_counter(feature_counter, expected):
    result = calculate_conditionals_from_counter({0: 2, 1: 2}, feature_counter, [0, 0, 1, 1], ["a", "a", "a", "b"])
    np.testing.assert_allclose(result, expected, rtol=1e-12)


def test_conditionals_refuse_a_value_that_is_no_counter_key():
    with pytest.raises(ValueError):
        calculate_conditionals_from_counter({0: 1}, {"a": 1}, [0], ["z"])


def _dataset(feature, target, categorical=(), target_categorical=True):
    frame = pd.DataFrame({"f": feature})
    return SimplePandasDataset(
        x_train=frame,
        y_train=pd.Series(target, name="target"),
        feature_names=["f"],
        categorical_features=list(categorical),
        continuous_features=[] if categorical else ["f"],
        target_categorical=target_categorical,
    )


def test_conditional_probs_bins_continuous_features_on_shared_edges():
    base = _dataset([1, 2, 3, 4], [0, 1, 0, 1])
    comparison = _dataset([5, 6, 7, 8], [1, 1, 0, 0])
    base_matrix, comparison_matrix = calculate_conditional_probs(base, comparison, number_of_bins=4)["f"]
    np.testing.assert_allclose(base_matrix, [[0.5, 0.5, 0, 0], [0.5, 0.5, 0, 0]])
    np.testing.assert_allclose(comparison_matrix, [[0, 0, 0, 1], [0, 0, 1, 0]])


def test_conditional_probs_give_categories_of_either_side_a_column():
    base = _dataset(["a", "a", "b"], [0, 1, 1], categorical=["f"])
    comparison = _dataset(["a", "c", "c"], [0, 0, 1], categorical=["f"])
    base_matrix, comparison_matrix = calculate_conditional_probs(base, comparison)["f"]
    np.testing.assert_allclose(base_matrix, [[0.5, 0, 0], [0.5, 1, 0]])
    np.testing.assert_allclose(comparison_matrix, [[1, 0, 0.5], [0, 0, 0.5]])


def test_conditional_probs_drop_missing_values_pairwise():
    base = _dataset(["a", None, "b", "a"], [0, 1, np.nan, 1], categorical=["f"])
    comparison = _dataset(["a", "b"], [0, 1], categorical=["f"])
    base_matrix, comparison_matrix = calculate_conditional_probs(base, comparison)["f"]
    # Only the rows (a, 0) and (a, 1) of the base remain.
    np.testing.assert_allclose(base_matrix, [[0.5, 0], [0.5, 0]])
    np.testing.assert_allclose(comparison_matrix, [[1, 0], [0, 1]])


@pytest.mark.parametrize("base_values, comparison_values", [
    # A number column written out as text and read back: its gaps are the text "nan".
    (["12.50", "nan", "7.25", "3.00"], ["nan", "7.25", "1.00", "3.00"]),
    (["nan", "nan", "2.0", "4.0"], ["2.0", "nan", "nan", "nan"]),
], ids=["some gaps", "mostly gaps"])
def test_text_that_reads_as_numbers_is_counted_by_its_classes(base_values, comparison_values):
    # Typed continuous, the text is no number: it is counted as the column of classes it is.
    found = calculate_conditional_probs(_dataset(np.array(base_values, dtype=object), [0, 1, 0, 1]),
                                        _dataset(np.array(comparison_values, dtype=object), [1, 1, 0, 0]), 4)["f"]
    expected = calculate_conditional_probs(_dataset(base_values, [0, 1, 0, 1], categorical=["f"]),
                                           _dataset(comparison_values, [1, 1, 0, 0], categorical=["f"]), 4)["f"]
    for matrix, wanted in zip(found, expected):
        np.testing.assert_array_equal(matrix, wanted)


def test_binned_targets_get_the_same_bins_on_both_sides():
    base = _dataset([1, 2, 3, 4], [0.1, 0.2, 0.3, 0.4], target_categorical=False)
    comparison = _dataset([1, 2, 3, 4], [10.0, 20.0, 30.0, 40.0], target_categorical=False)
    base_matrix, comparison_matrix = calculate_conditional_probs(base, comparison, number_of_bins=4)["f"]
    assert base_matrix.shape == comparison_matrix.shape == (4, 4)
    # The base targets occupy the two lower bins, the comparison targets the two upper ones.
    assert base_matrix[2:].sum() == 0 and comparison_matrix[:2].sum() == 0
    np.testing.assert_allclose(base_matrix.sum(axis=0), [1, 1, 1, 1])


@pytest.mark.parametrize("seed", range(5))
def test_equal_frequency_bins_match_numpy(seed):
    rng = np.random.default_rng(seed)
    all_values = np.round(rng.normal(size=rng.integers(1, 300)), 1)
    values = all_values[: len(all_values) // 2 + 1]
    for number_of_bins in (1, 3, 10):
        expected = np.digitize(values, np.quantile(all_values, np.arange(number_of_bins) / number_of_bins))
        np.testing.assert_array_equal(_kernels.equal_frequency_bins(values, all_values, number_of_bins), expected)


@pytest.mark.parametrize("infinities", [[np.inf], [-np.inf], [np.inf, -np.inf], [np.inf] * 40, [-np.inf] * 40 + [np.inf] * 3])
def test_equal_frequency_bins_order_infinities_as_huge_values(infinities):
    """numpy's quantiles turn NaN next to an infinity; the bins are those of huge finite stand-ins."""
    rng = np.random.default_rng(len(infinities))
    all_values = np.concatenate([np.round(rng.normal(size=60), 1), np.repeat(infinities, 3)])
    rng.shuffle(all_values)
    stand_ins = np.clip(all_values, -1e300, 1e300)
    for number_of_bins in (1, 3, 10, 17):
        expected = np.digitize(stand_ins, np.quantile(stand_ins, np.arange(number_of_bins) / number_of_bins))
        np.testing.assert_array_equal(_kernels.equal_frequency_bins(all_values, all_values, number_of_bins), expected)


def test_contingency_counts_match_numpy():
    rng = np.random.default_rng(3)
    rows, cols = rng.integers(0, 4, 1000), rng.integers(0, 7, 1000)
    expected = np.zeros((4, 7))
    np.add.at(expected, (rows, cols), 1)
    np.testing.assert_array_equal(_kernels.contingency_counts(rows, cols, 4, 7), expected)
    with pytest.raises(ValueError, match="outside"):
        _kernels.contingency_counts(np.array([4]), np.array([0]), 4, 7)


# ------------------------------------------------------------------ checksums


def _reference_checksum(df: pd.DataFrame) -> int:
    if len(df) == 0:
        return 0
    return int(df.apply(hash_columns, axis=1).sum()) & (2**128 - 1)


class _Labelled(str):
    """A str whose str() is not its characters."""

    def __str__(self):
        return "labelled"


def _objects(*values) -> np.ndarray:
    column = np.empty(len(values), dtype=object)
    column[:] = values
    return column


@pytest.mark.parametrize(
    "frame",
    [
        pd.DataFrame({"i": [1, 2, 3], "f": [0.1, np.nan, 1e-05]}),  # an integer beside a float reads "1.0"
        pd.DataFrame({"i": [1, -2, 3]}),
        pd.DataFrame({"f": [1e16, 123456789.125, -0.0, np.inf]}),
        # whole numbers beyond 2**53, whose fixed form would show more digits than the shortest ones
        pd.DataFrame({"f": [2.378025310126349824e18, 20000000000000008.0, -9007199254740994.0, 1200.0, 0.00012]}),
        pd.DataFrame({"f32": np.array([0.1, 2.5], dtype=np.float32), "i": [1, 2]}),
        pd.DataFrame({"b": [True, False], "i": [1, 2]}),
        pd.DataFrame({"s": ["a|b", "é ü", None], "i": [1, 2, 3], "f": [1.0, np.nan, 2.5]}),
        pd.DataFrame({"c": pd.Categorical(["x", "y", None])}),
        pd.DataFrame({"c": pd.Categorical([1, 2, 2]), "s": ["a", "b", "c"]}),
        pd.DataFrame({"n": pd.array([1, None, 3], dtype="Int64")}),
        pd.DataFrame({"s": pd.array(["a", None], dtype="string")}),
        pd.DataFrame({"d": pd.to_datetime(["2020-01-01", None])}),
        pd.DataFrame({"d": pd.to_datetime(["2020-01-01 10:00", "2021-02-03 00:00"]), "i": [1, 2]}),
        pd.DataFrame({"d": pd.to_datetime(["2020-01-01"]).tz_localize("UTC")}),
        pd.DataFrame({"t": pd.to_timedelta(["1 day", "2 hours"])}),
        pd.DataFrame(index=range(3)),
        pd.DataFrame({"o": [1, "1", 1.0, (1, 2)]}),
        pd.DataFrame({"u": np.array([2**64 - 1, 3], dtype=np.uint64)}),
        pd.DataFrame({"u": np.array([7, 3], dtype=np.uint32), "h": np.array([0.1, 2], dtype=np.float16)}),
        pd.DataFrame({"c": [1 + 2j, 3.5j]}),
        pd.DataFrame({"b": [True, False], "f": [1.0, np.nan], "u": np.array([2**64 - 1, 1], dtype=np.uint64)}),
        pd.DataFrame({"s": ["x", "y"], "f32": np.array([0.1, -2.5], dtype=np.float32), "n": [np.float64(1.5), None]}),
        # decimals of 15 digits or fewer, and their neighbours of 16 and 17, on either side of the bounds
        pd.DataFrame({"f": [1e-7, 9.999999999999999e-8, 999999999999999.9, 99999999999999.99, 0.1 + 0.2, 0.3,
                            10.000000000000002, 9.999999999999998, 0.09999999999999999, -19.99, 123456.789, 0.000123]}),
        # texts of one-, two- and four-byte characters, read in place
        pd.DataFrame({"s": ["ÿ", "€uro", "𝄞 clef", "", "a|b"], "i": range(5)}),
        # every kind of value in one column of objects, each written as its str
        pd.DataFrame({"o": _objects(None, np.nan, -0.0, np.inf, 1e16, 2.0**60, 9007199254740993.0, 2**70, True, False,
                                    np.float64(0.1), np.float32(0.1), np.int64(7), np.bool_(True), decimal.Decimal("1.10"),
                                    pd.Timestamp("2020-01-01"), pd.NaT, b"by", (1, 2), "é", np.str_("x"))}),
        pd.DataFrame({"o": _objects(_Labelled("a"), 1, None), "f": [0.5, 1.0, np.nan]}),
        # one object repeated for every row of its value, as a columnar file reader gives a column
        pd.DataFrame({"o": _objects(*[_Labelled("a"), "é", None, "x", "€", 2.5] * 4), "i": range(24)}),
        pd.DataFrame({"s": _objects(*["Nice", "Zürich", None, "𝄞"] * 5)}),
        # rows of one extension or date dtype, each column cast to the rows' dtype (an integer read as 1.0
        # beside decimals) and dates written once per distinct instant
        pd.DataFrame({"n": pd.array([1, None, 3], dtype="Int64"), "x": pd.array([1.5, 2, None], dtype="Float64")}),
        pd.DataFrame({"b": pd.array([True, None, False], dtype="boolean")}),
        pd.DataFrame({"c": pd.Categorical([0.1, None, 1e16])}),
        pd.DataFrame({"d": pd.to_datetime(["2020-01-01", None, "2020-01-01", "2020-01-01 00:00:00.000001"], format="ISO8601"),
                      "s": pd.to_datetime(["2020-01-01", "2021-03-04", None, "2020-01-01"]).astype("datetime64[s]")}),
        # rows interleaved as objects beside a category, every value written as its str
        pd.DataFrame({"c": pd.Categorical(["x", None, "é"]), "s": _objects(_Labelled("a"), "b", "€"), "f": [0.5, np.nan, -0.0]}),
        # categories of objects of every kind, read by their codes, and codes wider than a byte, of some rows
        pd.DataFrame({"c": pd.Categorical(_objects(1, "y", 2.5, None, _Labelled("a"), "y")), "b": [True, False] * 3}),
        pd.DataFrame({"c": pd.Categorical([f"v{i % 300}" for i in range(900)]), "f": np.arange(900) / 7}).iloc[250:700],
        pd.DataFrame({"d": pd.to_datetime(["2020-01-01", None, "2020-01-01"]).astype("datetime64[s]"),
                      "t": pd.to_timedelta(["1 day", None, "3 ns"]), "s": ["a", None, "b"]}),
        pd.DataFrame({"b": [True, False, True], "u": np.array([2**63, 1, 0], dtype=np.uint64), "o": _objects(1, "1", 1.0)}),
    ],
)
def test_checksum_equals_the_row_wise_formation(frame):
    assert hash_pandas_df(frame) == _reference_checksum(frame)


@pytest.mark.parametrize("seed", range(3))
def test_checksum_of_random_numbers_equals_the_row_wise_formation(seed):
    rng = np.random.default_rng(seed)
    rows = 300
    frame = pd.DataFrame(
        {
            "scaled": rng.normal(size=rows) * 10.0 ** rng.integers(-30, 30, rows),
            "bits": np.frombuffer(rng.bytes(8 * rows), dtype=np.float64),  # subnormals, infinities, NaN
            "money": np.round(rng.normal(size=rows) * 1000, 2),
            "count": rng.integers(-(2**62), 2**62, rows),
        }
    )
    assert hash_pandas_df(frame) == _reference_checksum(frame)
    integers = frame[["count"]].assign(small=rng.integers(0, 9, rows).astype(np.int8))
    assert hash_pandas_df(integers) == _reference_checksum(integers)
    with_text = frame.assign(city=rng.choice(np.array(["Nice", "Zürich", None], dtype=object), rows))
    assert hash_pandas_df(with_text) == _reference_checksum(with_text)


def test_checksum_of_a_large_frame_is_shared_among_threads_exactly():
    rng = np.random.default_rng(5)
    frame = pd.DataFrame({"f": rng.normal(size=40_000), "i": rng.integers(0, 100, 40_000)})
    assert hash_pandas_df(frame) == _reference_checksum(frame)
    assert hash_pandas_df(frame.assign(s="x")) == _reference_checksum(frame.assign(s="x"))
    mixed = frame.assign(o=rng.choice(_objects("Nice", "Zürich", None, np.nan, 2.5, 7, True, "𝄞"), 40_000))
    assert hash_pandas_df(mixed) == _reference_checksum(mixed)


@pytest.mark.parametrize("rows", [3, 7, 8, 9], ids=lambda rows: f"{rows} rows")
def test_checksum_of_numbers_converted_a_slice_at_a_time_is_that_of_the_whole(monkeypatch, rows):
    """Columns of another type than the rows' common one are converted a few rows at a time (slices of 4
    here, the last one short): the row checksums add up to those of the whole rows."""
    from ovix_vantrel.core.datasets import utils

    monkeypatch.setattr(utils, "_CONVERTED_ROWS", 4)
    rng = np.random.default_rng(rows)
    frame = pd.DataFrame({"f": rng.normal(size=rows), "i": rng.integers(-5, 5, rows),
                          "u": rng.integers(0, 9, rows).astype(np.uint8), "g": rng.normal(size=rows).astype(np.float32)})
    assert hash_pandas_df(frame) == _reference_checksum(frame)
    assert hash_pandas_df(frame[["i", "u"]]) == _reference_checksum(frame[["i", "u"]])



@pytest.mark.parametrize("kind", ["rows of one array", "single precision", "unsigned above int64", "one type"])
def test_checksum_of_numbers_read_in_slices_is_that_of_the_rows(monkeypatch, kind):
    """Columns read a few rows at a time (slices of 4 here, the last one short), each as the rows' common
    type holds it: strided columns of a frame made from one 2-d array, rows of single precision (read as
    doubles), unsigned numbers past int64 and columns of the type the rows are read in."""
    from ovix_vantrel.core.datasets import utils

    monkeypatch.setattr(utils, "_CONVERTED_ROWS", 4)
    rng = np.random.default_rng(len(kind))
    rows = 11
    if kind == "rows of one array":
        frame = pd.DataFrame(rng.normal(size=(rows, 3)), columns=["a", "b", "c"]).assign(i=rng.integers(0, 9, rows))
    elif kind == "single precision":
        frame = pd.DataFrame({"g": rng.normal(size=rows).astype(np.float32),
                              "i": rng.integers(-2**15, 2**15, rows).astype(np.int16)})
    elif kind == "unsigned above int64":
        frame = pd.DataFrame({"u": np.array([2**64 - 1 - k for k in range(rows)], dtype=np.uint64),
                              "i": rng.integers(0, 9, rows).astype(np.uint8)})
    else:
        frame = pd.DataFrame({"f": rng.normal(size=rows), "h": rng.normal(size=rows)})
    assert hash_pandas_df(frame) == _reference_checksum(frame)

def _rows_checksum(*columns: np.ndarray) -> int:
    """The checksum of rows that Python writes itself: each value's str (a float's repr), joined by "|"."""
    rows = zip(*(column.tolist() for column in columns))
    return sum(int(md5("|".join(map(str, row)).encode()).hexdigest(), 16) for row in rows) & (2**128 - 1)


def _bits(*patterns: int) -> list:
    return np.array(patterns, dtype=np.uint64).view(np.float64).tolist()


def _around(*values: float) -> list:
    """The values with their neighbours on either side."""
    return [x for v in values for x in (np.nextafter(v, -np.inf), v, np.nextafter(v, np.inf))]


@pytest.mark.parametrize(
    "values",
    [
        # subnormals: the smallest ones, whose digits are fewest, the largest, and some between
        _bits(1, 2, 3, 4, 5, 9, 10, 99, 0x000FFFFFFFFFFFFF, 0x000FFFFFFFFFFFFE, 0x0008000000000000, 0x0000000012345678, 0x0004F3A68DBC8F03),
        # the smallest normal, and powers of two, whose gap below is half the gap above
        _around(2.2250738585072014e-308, 2.0**-1022, 2.0**-1000, 2.0**-100, 0.5, 1.0, 2.0**52, 2.0**53, 2.0**60, 2.0**200, 2.0**1023),
        # whole numbers around 2**53 and 10**15..10**17
        _around(9007199254740992.0, 9007199254740994.0, 1e15, 999999999999999.0, 1e16, 9999999999999998.0, 1e17, 123456789012345680.0),
        # shortest forms of 15, 16 and 17 digits
        [0.1, 0.3, 0.1 + 0.2, 1 / 3, 2 / 3, 123456789012345.6, 1.2345678901234567, 2.718281828459045, 3.141592653589793,
         9.999999999999999e22, 1e23, 8.41e21, 5.0e-324 * 7, 1.7976931348623157e308, 4.35679e-320],
        # two candidates equally near, the even one written
        [1125899906842624.25, 1125899906842624.75, 1125899906842625.25, 2251799813685247.75, 0.5 + 2.0**-52],
        # where the notation switches between positional and scientific, and the special values
        _around(1e-4, 1e-5, 0.00012345678901234567, 1e16) + [0.0, -0.0, 123.0, 1e22, np.inf, -np.inf, np.nan],
    ],
    ids=["subnormals", "powers of two", "whole numbers", "15 to 17 digits", "ties", "notation and specials"],
)
def test_checksum_writes_floats_as_the_interpreter_does(values):
    values = np.array(values + [-v for v in values], dtype=np.float64)
    wrong = [repr(v) for v in values.tolist() if hash_pandas_df(pd.DataFrame({"f": [v]})) != _rows_checksum(np.array([v]))]
    assert wrong == []
    # the same values in rows beside integers and objects, and in a column of objects
    frame = pd.DataFrame({"f": values, "i": np.arange(len(values)) - 3, "o": values.astype(object)})
    assert hash_pandas_df(frame) == _rows_checksum(values, np.arange(len(values)) - 3, values)
    assert hash_pandas_df(frame.assign(s="x")) == _reference_checksum(frame.assign(s="x"))


def test_checksum_of_random_bit_patterns_equals_the_interpreter_rows():
    """Every exponent, subnormals, infinities and NaN: 200,000 values drawn as bit patterns."""
    rng = np.random.default_rng(58)
    columns = [rng.integers(0, 2**64, 50_000, dtype=np.uint64).view(np.float64) for _ in range(4)]
    assert hash_pandas_df(pd.DataFrame({f"f{j}": column for j, column in enumerate(columns)})) == _rows_checksum(*columns)
    objects = columns[0][:20_000].astype(object)
    assert hash_pandas_df(pd.DataFrame({"o": objects, "s": "x"})) == _rows_checksum(objects, np.array(["x"] * 20_000))


def _escaped_checksum(df: pd.DataFrame) -> int:
    """The row-wise formation with lone surrogates, which UTF-8 cannot hold, written as their escapes."""
    texts = ["|".join(str(value) for value in row) for row in df.itertuples(index=False)]
    return sum(int(md5(text.encode("utf-8", "backslashreplace")).hexdigest(), 16) for text in texts) & (2**128 - 1)


@pytest.mark.parametrize(
    "frame",
    [
        pd.DataFrame({"s": ["a\ud800b", "\udfff", "ok"]}),
        pd.DataFrame({"s": ["é\ud83d", None, 1.5], "i": [1, 2, 3]}),
        pd.DataFrame({"s": ["\ud800", "x"] * 20_000, "f": np.arange(40_000) / 7}),
        pd.DataFrame({"c": pd.Categorical(["x", "y"]), "s": ["\ud800", None]}),
    ],
)
def test_checksum_escapes_lone_surrogates(frame):
    assert hash_pandas_df(frame) == _escaped_checksum(frame)


@pytest.mark.parametrize("lengths", [range(0, 200), range(50, 70), [55, 56, 63, 64, 119, 120, 0, 1000]])
def test_checksum_of_texts_of_every_length(lengths):
    """Texts whose digests take different numbers of blocks, summed side by side."""
    texts = ["".join(chr(97 + (i * 7 + n) % 26) for i in range(n)) for n in lengths]
    exact = sum(int(md5(text.encode()).hexdigest(), 16) for text in texts) & (2**128 - 1)
    assert _kernels.md5_sum128(texts) == exact
    assert hash_pandas_df(pd.DataFrame({"v": texts})) == exact


def test_checksum_worked_example_and_row_order():
    row = pd.DataFrame({"v": ["abc"]})
    assert format(hash_pandas_df(row), "x") == "900150983cd24fb0d6963f7d28e17f72"
    twice = pd.DataFrame({"v": ["abc", "abc"]})
    assert format(hash_pandas_df(twice), "x") == "2002a13079a49f61ad2c7efa51c2fee4"
    frame = pd.DataFrame({"a": [1, 2, 3], "b": ["x", "y", "z"]})
    assert hash_pandas_df(frame.iloc[::-1]) == hash_pandas_df(frame)
    assert hash_pandas_df(frame.rename(columns={"a": "q"}).set_axis([7, 8, 9])) == hash_pandas_df(frame)
    assert hash_pandas_df(frame[["b", "a"]]) != hash_pandas_df(frame)
    assert hash_pandas_df(frame.iloc[:0]) == 0


def test_checksum_wraps_modulo_2_128():
    texts = [str(i) for i in range(5000)]
    exact = sum(int(md5(t.encode()).hexdigest(), 16) for t in texts)
    assert exact >= 2**128
    assert hash_pandas_df(pd.DataFrame({"v": texts})) == exact & (2**128 - 1)


def test_pd_encoder():
    text = json.dumps({"t": pd.Timestamp("2020-01-02 03:04:05"), "n": pd.NaT}, cls=PdEncoder)
    assert json.loads(text) == {"t": "2020-01-02 03:04:05", "n": "NaT"}
    with pytest.raises(TypeError):
        json.dumps({1, 2}, cls=PdEncoder)


# ------------------------------------------------------------------ cache, labels, roles


def test_cache_evicts_the_least_recently_used():
    cache = Cache(maxlen=2)
    cache["a"], cache["b"] = 1, 2
    assert "a" in cache  # a membership test is a use
    cache["c"] = 3
    assert list(cache) == ["a", "c"]
    cache["a"] = 10  # rewriting a present key evicts nothing
    assert list(cache) == ["c", "a"] and cache.maxlen == 2
    assert list(Cache(2, [(1, "x"), (2, "y"), (3, "z")])) == [2, 3]
    unbounded = Cache(maxlen=None, items=[(i, i) for i in range(100)])
    assert len(unbounded) == 100
    with pytest.raises(KeyError):
        cache["zz"]


@pytest.mark.parametrize(
    ("index", "use_int_bins", "label"),
    [
        (pd.Interval(0.125, 0.5), False, "0.12"),
        (pd.Interval(2, 3), True, "2"),
        (pd.Interval(3, 4), True, "4"),
        (pd.Interval(3, 5), False, "3"),
        (7, False, "7"),
    ],
)
def test_str_index(index, use_int_bins, label):
    assert str_index(index, use_int_bins) == label


def test_detect_mixed_types_and_mutual_exclusion():
    frame = pd.DataFrame({"m": [1, "x"], "f": [1.0, 2.0], "s": [1.5, "x"]})
    assert detect_mixed_types(frame) == ["m"]
    assert detect_mixed_types(pd.Series([1, "x"])) == ["None"]
    lists = (["a", "c"], ["b", "b"])
    ensure_mutual_exclusion(["a", "b"], lists)
    assert lists == (["c"], ["b"])


_TEXT = ["word"] * 2000


@pytest.mark.parametrize(
    "cells, mixed",
    [
        (_TEXT + [None, np.nan], False),
        (_TEXT + [1.5, None], False),
        (_TEXT + [1], True),
        (_TEXT + [np.int64(1)], True),
        (_TEXT + [True, 1], True),
        ([np.nan] * 2000 + [1, 2.5], True),
        (_TEXT + [np.str_("x"), None], False),
        (_TEXT + [b"bytes", 3], True),
        # Read by several threads, each over its own range of cells.
        (_TEXT * 150 + [None, 3], True),
        (_TEXT * 150 + [None, 3.5], False),
    ],
    ids=["text and missing", "text and floats", "int after text", "numpy int", "bool and int", "int and float",
         "numpy text", "bytes and int", "int in the last range", "text and missing in many ranges"],
)
def test_mixed_types_are_found_wherever_the_integer_sits(cells, mixed):
    column = pd.Series(cells, dtype=object, name="c")
    assert detect_mixed_types(column) == (["c"] if mixed else [])
    assert detect_mixed_types(pd.DataFrame({"a": np.arange(len(cells)), "c": column})) == (["c"] if mixed else [])


@pytest.mark.parametrize(
    ("splits", "sizes"),
    [
        ((0.6, 0.2, 0.2), (60, 20, 20)),
        ((0.8, 0.2, 0.0), (80, 20, 0)),
        ((0.0, 1, 0.0), (0, 100, 0)),
        ((0.8, 0, 0.2), (79, 1, 20)),
        ((1.0, 0, 0.0), (99, 1, 0)),
    ],
)
def test_split_dataset_puts_every_row_in_exactly_one_part(splits, sizes):
    parts = split_dataset(range(100), splits, 3)
    assert tuple(len(part) for part in parts) == sizes
    assert sorted(p for part in parts for p in part) == list(range(100))
    assert split_dataset(range(100), splits, 3) == parts


def test_split_dataset_sets_the_last_row_aside_without_validation_share():
    training, validation, testing = split_dataset(range(10), (0.8, 0, 0.2), 1)
    assert validation == (9,)
    assert split_dataset(range(100), (0, 1, 0), 0)[1] == tuple(range(100))


def test_guess_cont_cat_col():
    frame = pd.DataFrame(
        {"text": list("abcdefghij"), "flag": [True] * 10, "small": np.arange(10, dtype=np.int8), "f": np.arange(10.0)}
    )
    categorical, continuous = guess_cont_cat_col(frame, list(frame.columns))
    assert set(categorical) == {"text", "flag", "small"} and list(continuous) == ["f"]
    big = pd.DataFrame({"four": np.arange(5000) % 4, "five": np.arange(5000) % 5})
    categorical, continuous = guess_cont_cat_col(big, ["four", "five"])
    assert list(categorical) == ["four"] and list(continuous) == ["five"]
    categorical, continuous = guess_cont_cat_col(np.array([["a", "b"]] * 3, dtype=object), ["x", "y"])
    assert set(categorical) == {"x", "y"} and continuous.size == 0


@pytest.mark.parametrize("categories", [
    ["teacher", "nurse", None, "cook"],
    ["a", "b", "a", "a"],
    ["x", None, "é", "€"],
], ids=["words with a gap", "letters", "other alphabets"])
def test_a_text_category_column_is_checksummed_as_its_values_without_interleaving_the_frame(monkeypatch,
                                                                                           categories):
    import tracemalloc

    from ovix_vantrel.core.datasets import utils as dataset_utils

    rows = 20_000
    rng = np.random.default_rng(4)
    frame = pd.DataFrame({f"n{i}": rng.normal(size=rows) for i in range(40)})
    frame["k"] = rng.integers(0, 9, rows)
    frame["c"] = pd.Categorical((categories * rows)[:rows])
    tracemalloc.start()
    checksum = hash_pandas_df(frame)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    # The interleaved rows would hold one object per cell, several times the frame.
    assert peak < frame.memory_usage(deep=True).sum()
    monkeypatch.setattr(dataset_utils, "_object_row_columns", lambda df: None)
    assert checksum == hash_pandas_df(frame)


def test_category_columns_are_checksummed_by_their_codes_without_an_object_per_row():
    import tracemalloc

    rows = 20_000
    rng = np.random.default_rng(6)
    words = np.array(["clerk", "nurse", None, "cook"], dtype=object)
    frame = pd.DataFrame({f"c{i}": pd.Categorical(words[rng.integers(0, 4, rows)]) for i in range(10)})
    frame["f"] = rng.normal(size=rows)
    tracemalloc.start()
    checksum = hash_pandas_df(frame)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    # Their values as objects would take 8 bytes a row for every category column.
    assert peak < 8 * rows
    assert checksum == _reference_checksum(frame)
