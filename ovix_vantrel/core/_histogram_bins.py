"""Binning of two samples over common edges: the one computation behind the default histogram
handler and the drift measures' histograms, so both treat missing values alike."""

from __future__ import annotations

import reprlib
import threading
from typing import Any, List, Mapping, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from ovix_vantrel._native import duplicates as _duplicates
from ovix_vantrel._native import histogram as _kernels
from ovix_vantrel.core._nearest_names import nearest_name


def scale_range(input, min, max):  # noqa: A002 - names are part of the interface
    """Map ``input`` linearly onto [min, max], in place; returns the same array."""
    input += -np.min(input)
    top = np.max(input)
    # An all-equal input has no extent to stretch: every value lands on `min`.
    if top != 0:
        input *= (max - min) / top
    input += min
    return input


def default_number_of_bins(total_values: int) -> int:
    # Sturges' rule with a floor of 10 bins; numpy's round goes half to even.
    return max(10, int(np.round(1 + 3.322 * np.log10(total_values))))


# Bins are counted in arrays and tables (a concept drift table has a row and a column per bin of a
# binned target and feature): far more bins than any sample can fill would only exhaust memory.
MAX_NUMBER_OF_BINS = 1000


def as_bin_count(number_of_bins: Any, name: str = "number_of_bins") -> int:
    """``number_of_bins`` as an int; ValueError naming the parameter unless it is a whole number
    from 1 to ``MAX_NUMBER_OF_BINS``."""
    valid = not isinstance(number_of_bins, bool) and (
        isinstance(number_of_bins, (int, np.integer))
        or (isinstance(number_of_bins, (float, np.floating)) and float(number_of_bins).is_integer())
    )
    if not valid or not 1 <= number_of_bins <= MAX_NUMBER_OF_BINS:
        raise ValueError(
            f"{name}: expected a whole number from 1 to {MAX_NUMBER_OF_BINS}, got {reprlib.repr(number_of_bins)}")
    return int(number_of_bins)


# How edges are placed when none are given: equal width over both samples, or at their percentiles.
BUCKET_TYPES = ("bins", "quantiles")


def as_bucket_type(bucket_type: Any, name: str = "bucket_type") -> str:
    """``bucket_type`` when it is one of ``BUCKET_TYPES``; else ValueError naming the parameter, the value,
    the nearest known name and the known ones. Edges that ignore the data would answer another question."""
    if isinstance(bucket_type, str) and bucket_type in BUCKET_TYPES:
        return bucket_type
    nearest = nearest_name(str(bucket_type), list(BUCKET_TYPES))
    hint = f" (did you mean {nearest!r}?)" if nearest else ""
    raise ValueError(
        f"{name}: {reprlib.repr(bucket_type)}{hint} is not a bucket type; the known ones are "
        f"'bins' (bins of equal width) and 'quantiles' (bins of equal frequency)")


# The keywords that choose how a numeric sample is binned by rule.
BINNING_KEYWORDS = ("number_of_bins", "bucket_type")


def binning_chosen(options: Mapping[str, Any]) -> bool:
    """Whether ``options`` choose the bins by rule (a bin count or a bucket type): the drift scans then bin
    by that rule instead of on the edges they derive from the data."""
    return any(options.get(keyword) is not None for keyword in BINNING_KEYWORDS)


def check_binning(options: Mapping[str, Any]) -> None:
    """Refuse a bin count or a bucket type among ``options`` that cannot mean anything (None: not chosen)."""
    if options.get("number_of_bins") is not None:
        as_bin_count(options["number_of_bins"])
    if options.get("bucket_type") is not None:
        as_bucket_type(options["bucket_type"])


def as_float_array(values: Any, name: str) -> np.ndarray:
    array = np.ascontiguousarray(values, dtype=np.float64)
    if array.ndim != 1:
        raise ValueError(f"{name}: expected a one-dimensional sample, got {array.ndim} dimensions")
    return array


def float_values(values: Any, name: str) -> np.ndarray:
    """A one-dimensional float64 array of ``values``, missing values as NaN.

    A sample that already holds float64 (a frame's column included, which is strided when the
    frame was built from one 2-d array) is returned as a view of its own memory; any other
    sample is converted once. The kernels read strided arrays in place.
    """
    if isinstance(values, (pd.Series, pd.Index)):
        dtype = values.dtype
        if isinstance(dtype, np.dtype) and dtype.kind in "fiub":
            array = np.asarray(values.to_numpy(copy=False), dtype=np.float64)
        else:
            _refuse_text(values)
            array = values.to_numpy(dtype=np.float64, na_value=np.nan)
    elif isinstance(values, np.ndarray) and values.dtype != object:
        array = np.asarray(values, dtype=np.float64)
    else:
        # Lists and object arrays may carry None or pandas' NA, which numpy cannot turn into NaN.
        sample = values if isinstance(values, np.ndarray) else np.asarray(values, dtype=object)
        if sample.ndim != 1:
            raise ValueError(f"{name}: expected a one-dimensional sample, got {sample.ndim} dimensions")
        array = pd.Series(sample, dtype=object).to_numpy(dtype=np.float64, na_value=np.nan)
    if array.ndim != 1:
        raise ValueError(f"{name}: expected a one-dimensional sample, got {array.ndim} dimensions")
    return array


def _refuse_text(values: Any) -> None:
    """Raise the ValueError the conversion of a column of text to numbers raises, before the frame library
    marks its missing values: that pass over every object holds the interpreter's lock for longer than the
    conversion takes to fail. No value the library counts as missing fails with a ValueError, so the
    conversion fails with the same error either way; anything else is left to the library's conversion."""
    if values.dtype != object or len(values) == 0 or not isinstance(values[0] if isinstance(values, pd.Index) else values.iat[0], str):
        return
    try:
        np.asarray(values.to_numpy(), dtype=np.float64)
    except TypeError:  # a missing value of the library's own (NA, NaT) before any text: its conversion decides
        pass


def numeric_sample(values: Any, name: str) -> np.ndarray:
    """``float_values`` without the missing values, contiguous: at most one copy of the sample.

    The copy that drops missing values is made only when there are any (numpy's minimum is NaN
    exactly then, and it builds no mask). Binning reads a sample several times, and every read
    of a strided column loads every cache line of the array it lives in, so a strided sample
    is gathered once instead.
    """
    array = float_values(values, name)
    if array.flags.c_contiguous and not (len(array) and np.isnan(array.min())):
        return array
    return _kernels.without_nan(array)


# Kinds of numbers the native counting, range and Kolmogorov-Smirnov kernels read in place, each value as
# the float64 it converts to: their results are those of the converted copy, which is not made.
_READ_IN_PLACE = (np.dtype(np.float64), np.dtype(np.float32), np.dtype(np.int64), np.dtype(np.int32))


def numeric_samples(expected: Any, new: Any, names: Tuple[str, str] = ("expected_dist", "new_dist")) -> Tuple[np.ndarray, np.ndarray]:
    """``numeric_sample`` of both samples, except that two samples of one kind the kernels read in place
    (whole numbers of 64 or 32 bits, single-precision floats) keep that kind: a column is then not
    converted to float64 for each measure that reads it, only its missing values are left out."""
    first, second = _plain_array(expected), _plain_array(new)
    if not read_in_place(first, second) or first.dtype == np.float64:
        return numeric_sample(expected, names[0]), numeric_sample(new, names[1])
    return _present(first), _present(second)


def read_in_place(first: Any, second: Any) -> bool:
    """Whether two samples are one-dimensional arrays of one kind the kernels read in place."""
    return (isinstance(first, np.ndarray) and isinstance(second, np.ndarray) and first.ndim == second.ndim == 1
            and first.dtype == second.dtype and first.dtype in _READ_IN_PLACE)


def _plain_array(values: Any) -> Any:
    """A series' own array where it holds plain numbers, else ``values`` as they are."""
    if isinstance(values, pd.Series) and isinstance(values.dtype, np.dtype) and values.dtype in _READ_IN_PLACE:
        return values.to_numpy(copy=False)
    return values


def _present(values: np.ndarray) -> np.ndarray:
    if values.dtype.kind == "f" and len(values) and np.isnan(values.min()):
        return np.ascontiguousarray(values[~np.isnan(values)])
    return values


def as_breakpoints(breakpoints: Any) -> np.ndarray:
    edges = as_float_array(breakpoints, "breakpoints")
    if len(edges) == 0 or np.isnan(edges).any() or (np.diff(edges) < 0).any():
        raise ValueError("breakpoints: expected at least one bin edge, no NaN, in non-decreasing order")
    return edges


def equal_width_edges(grid: np.ndarray, low: float, high: float) -> np.ndarray:
    """The 0..100 ``grid`` stretched onto [low, high], in place."""
    edges = scale_range(grid, low, high)
    # The stretch can round the top edge below the largest value, which then falls in
    # no bin: pin it (and anything rounded past it) to the maximum.
    np.minimum(edges, high, out=edges)
    edges[-1] = high
    return edges


def bin_edges(expected: np.ndarray, new: np.ndarray, number_of_bins: Any, bucket_type: str) -> Optional[np.ndarray]:
    """Edges of ``number_of_bins`` bins over both samples: equal width ("bins") or equal
    frequency ("quantiles"), of their finite values; None where they hold none."""
    bucket_type = as_bucket_type(bucket_type)
    number_of_bins = as_bin_count(number_of_bins)
    grid = np.arange(number_of_bins + 1) / number_of_bins * 100
    low, high = _kernels.value_range(expected, new)
    if not (np.isfinite(low) and np.isfinite(high)):
        # As the default edges do: infinities (a ratio over zero) span no width and have no place among
        # quantiles, so the edges are those of the finite values, beyond which the infinities lie.
        expected, new = finite_values(expected), finite_values(new)
        if len(expected) + len(new) == 0:
            return None
        low, high = _kernels.value_range(expected, new)
    if bucket_type == "bins":
        return equal_width_edges(grid, low, high)
    edges = _kernels.percentiles(expected, grid, new)
    if np.isnan(edges).any():
        raise _underivable_edges()
    return edges


def finite_values(values: np.ndarray) -> np.ndarray:
    """The sample without its infinite values (missing ones are gone already)."""
    return np.ascontiguousarray(values[np.isfinite(values)])


def _underivable_edges() -> ValueError:
    return ValueError("expected_dist, new_dist: bin edges cannot be derived from samples that hold NaN or infinite values")


def bin_shares(values: np.ndarray, edges: np.ndarray):
    """Each bin's share of all of ``values`` (values outside the edges count in the total
    only); the empty list for an empty sample."""
    if len(values) == 0:
        return []
    return _kernels.bin_counts(values, edges) / len(values)


class CountedShares(tuple):
    """The (expected, new) share lists of a histogram and the number of values each side's shares are
    of (``sizes``), from which the counts behind them, and so what random splits of the pooled rows
    give, are known."""

    sizes: Tuple[int, int]

    def __new__(cls, expected: Any, new: Any, sizes: Tuple[int, int]) -> "CountedShares":
        counted = super().__new__(cls, (expected, new))
        counted.sizes = (int(sizes[0]), int(sizes[1]))
        return counted

    def __reduce__(self) -> Any:
        return CountedShares, (self[0], self[1], self.sizes)


def expected_new_shares(
    expected_dist: Any,
    new_dist: Any,
    number_of_bins: Any = None,
    bucket_type: str = "bins",
    is_categorical: bool = False,
    breakpoints: Any = None,
) -> Tuple[List[float], List[float]]:
    """Shares of the expected and the new sample over common bins or over common categories, of
    their present values (missing values dropped first). A sample without a present value gives an
    empty share list."""
    if is_categorical:
        return category_shares(expected_dist, new_dist)
    if breakpoints is None:
        # Refused whatever the samples, empty ones included.
        as_bucket_type(bucket_type)
        if number_of_bins is not None:
            as_bin_count(number_of_bins)
    expected, new = numeric_samples(expected_dist, new_dist)
    if len(expected) == 0 and len(new) == 0:
        # Nothing to bin, and no range or bin count can be derived from no values.
        return [], []
    if breakpoints is not None:
        if _without_finite_edges(breakpoints) and not (_holds_finite(expected) or _holds_finite(new)):
            # The edges of a column with no finite value (all infinite or missing) cannot be
            # derived, and it has nothing to bin: not computable, like a column of missing values.
            return [], []
        edges = as_breakpoints(breakpoints)
    else:
        if number_of_bins is None:
            number_of_bins = default_number_of_bins(len(expected) + len(new))
        edges = bin_edges(expected, new, number_of_bins, bucket_type)
        if edges is None:
            # Only infinities: nothing to bin, as with the default edges.
            return [], []
    return CountedShares(_as_list(bin_shares(expected, edges)), _as_list(bin_shares(new, edges)),
                         (len(expected), len(new)))


def _without_finite_edges(breakpoints: Any) -> bool:
    edges = np.asarray(breakpoints, dtype=np.float64)
    return edges.ndim == 1 and not np.isfinite(edges).any()


def _holds_finite(values: np.ndarray) -> bool:
    return bool(np.isfinite(values).any())


def _as_list(shares: Any) -> List[float]:
    return shares if isinstance(shares, list) else shares.tolist()


def category_shares(expected: Any, new: Any) -> Tuple[List[float], List[float]]:
    """Each category's share of each sample's present values, over the categories of both in order of
    first appearance (the expected sample's, then the new one's); a missing value, whatever object
    carries it, is no category."""
    expected_values, new_values = _as_values(expected), _as_values(new)
    if expected_values.dtype != new_values.dtype:
        # Joining unlike arrays would make numpy convert them to a common kind (1 -> "1").
        expected_values, new_values = expected_values.astype(object), new_values.astype(object)
    if expected_values.dtype == np.int64:
        # Whole numbers (codes of a category, counts) are counted natively without joining the samples.
        expected_counts, new_counts = _kernels.whole_number_counts(
            np.ascontiguousarray(expected_values), np.ascontiguousarray(new_values)
        )
        return CountedShares(_counted_shares(expected_counts, len(expected_values)),
                             _counted_shares(new_counts, len(new_values)), (len(expected_values), len(new_values)))
    # Texts are coded natively straight from both samples; the samples are joined only for other values.
    counted = _plain_text_codes([expected_values, new_values])
    joined = None
    if counted is None:
        joined = np.concatenate([expected_values, new_values])
        counted = _text_codes_of_any_missing(joined) if joined.dtype == object and len(joined) else None
    if counted is not None:
        codes, number_of_categories = counted[0], len(counted[1])
    else:
        codes, categories = pd.factorize(joined, sort=False, use_na_sentinel=True)
        codes = np.ascontiguousarray(codes, dtype=np.int64)
        number_of_categories = len(categories)
    # Every drift measure reads the values present: a category's share is of the present values, as a
    # bin's is of a numeric sample's, so one column measured as a category or as numbers drifts alike.
    split = len(expected_values)
    expected_codes, new_codes = _present_codes(codes[:split]), _present_codes(codes[split:])
    return CountedShares(_code_shares(expected_codes, number_of_categories),
                         _code_shares(new_codes, number_of_categories), (len(expected_codes), len(new_codes)))


# Texts beside the frame library's other missing values grouped at once by the columns' threads: each
# grouping holds about 50 bytes a value and threads of its own, so a wide frame of long text columns
# stays within memory.
_TEXT_GROUPINGS = threading.BoundedSemaphore(2)


def text_codes(values: np.ndarray) -> Optional[Tuple[np.ndarray, np.ndarray]]:
    """For an array of objects whose present values are all text: each value's code (its text's place in
    the order of first appearance, -1 for a missing value, as ``pandas.factorize`` numbers them) and each
    text's count; None for any other array. The texts are grouped natively, without the interpreter's
    lock, so the columns of a frame are counted on all cores."""
    if values.dtype != object or len(values) == 0:
        return None
    counted = _plain_text_codes([values])
    if counted is not None:
        return counted
    return _text_codes_of_any_missing(values)


def _plain_text_codes(arrays: Sequence[np.ndarray]) -> Optional[Tuple[np.ndarray, np.ndarray]]:
    """``text_codes`` of the arrays one after the other when every value is a text, None or a float NaN and
    one at least is a text, and no text holds a lone surrogate; None otherwise. The lock is held only for
    one quick pass that takes each row's text; the texts are read and coded on all cores without it, so a
    text column costs the other columns' threads little of it."""
    if not all(array.dtype == object and array.ndim == 1 for array in arrays) or not sum(map(len, arrays)):
        return None
    counted = _duplicates.text_codes(list(arrays))
    if counted is None or len(counted[1]) == 0:
        return None
    return counted


def _text_codes_of_any_missing(values: np.ndarray) -> Optional[Tuple[np.ndarray, np.ndarray]]:
    """``text_codes`` of texts beside missing values of any kind the frame library knows (NA, NaT)."""
    missing = pd.isna(values)
    present = values[~missing] if missing.any() else values
    if pd.api.types.infer_dtype(present, skipna=False) != "string":
        return None
    try:
        with _TEXT_GROUPINGS:
            groups, sizes = _duplicates.group_rows([present.tolist()], len(present))
    except UnicodeEncodeError:  # a text no encoding can write: grouped as objects instead
        return None
    if len(present) == len(values):
        return groups, sizes
    codes = np.full(len(values), -1, dtype=np.int64)
    codes[~missing] = groups
    return codes, sizes


def _as_values(sample: Any) -> np.ndarray:
    if isinstance(sample, np.ndarray):
        return sample
    if not isinstance(sample, (pd.Series, pd.Index)):
        # numpy would turn a list of mixed values into text ("1", "True"); pandas keeps them.
        sample = pd.Series(sample, dtype=None if len(sample) else object)
    return sample.to_numpy()


def _present_codes(codes: np.ndarray) -> np.ndarray:
    """The codes of present values (a missing one's is -1). The copy without the missing ones is made
    only when there are any (the codes' minimum is -1 exactly then): masking and copying every code
    takes longer than counting them."""
    if len(codes) and int(codes.min()) < 0:
        codes = codes[codes >= 0]
    return codes


def _code_shares(codes: np.ndarray, number_of_categories: int) -> List[float]:
    return _counted_shares(_kernels.code_counts(codes, number_of_categories), len(codes))


def _counted_shares(counts: np.ndarray, total: int) -> List[float]:
    return [] if total == 0 else (counts / total).tolist()
