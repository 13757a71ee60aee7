"""Dataset helpers: drift preparation, checksums, the mask cache, bin labels, splits and column typing."""

import json
import math
import mmap
import numbers
from collections import Counter, OrderedDict
from collections.abc import MutableMapping
from contextlib import contextmanager
from contextvars import ContextVar
from hashlib import md5
from typing import Any, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple, Union

import numpy as np
import pandas as pd

from ovix_vantrel._native import value_types as _value_types
from ovix_vantrel.core.calculation_handlers import get_calculation_handler
from ovix_vantrel.core.datasets._backend_columns import backend_columns, whole_column
from ovix_vantrel.core.datasets.abstract_dataset import AbstractDataset, DatasetSegment
from ovix_vantrel.core.datasets.backend import DataBackend
from ovix_vantrel.core.datasets import _kernels
from ovix_vantrel.core.datasets.split_candidates import sorted_categories
from ovix_vantrel.core.datasets.time_values import measured_apart, measured_numbers
from ovix_vantrel.core import utils as _core_utils
from ovix_vantrel.core._histogram_bins import as_bin_count

_MASK_128 = (1 << 128) - 1

# Row splitting and column typing are the core utilities' own; the dataset code
# reaches them through this module.
split_dataset = _core_utils.split_dataset
guess_cont_cat_col = _core_utils.guess_cont_cat_col
numerics = _core_utils._NUMERIC_DTYPES


def _combined_population_std(base_dataset: AbstractDataset, comparison_dataset: AbstractDataset, name: str) -> Any:
    """The population standard deviation of the column's present values in both datasets, the spread
    Scott's rule takes on every back end. A Spark dataset's own combined deviation is the sample one, so
    its back end registers the population one."""
    handler = get_calculation_handler("combined_population_std", type(base_dataset))
    if handler is not None:
        spread = handler(base_dataset, comparison_dataset, name)
    else:
        spread = base_dataset.feature_combined_std(comparison_dataset, name=name)
    # No value, no spread: a back end may say so with None, which is NaN here as everywhere.
    return math.nan if spread is None else spread


def combined_present_count(base_dataset: AbstractDataset, comparison_dataset: AbstractDataset, name: str) -> int:
    """How many values of the column both datasets hold, missing ones left out: the n of Scott's rule,
    whose width is that of the values binned, not of the rows."""
    handler = get_calculation_handler("combined_present_count", type(base_dataset))
    if handler is not None:
        return int(handler(base_dataset, comparison_dataset, name))
    return sum(_present_count(dataset.get_segment_data(name)) for dataset in (base_dataset, comparison_dataset))


_NO_VALUES = np.empty(0)


def _present_count(values: Any) -> int:
    """``values.count()``, without the mask of missing values it builds (a block as long as the column,
    on every scan thread) where the column cannot hold one or holds none: whole numbers, and floats
    whose range, found in one pass over them in place, is not NaN."""
    dtype = getattr(values, "dtype", None)
    if isinstance(values, pd.Series) and isinstance(dtype, np.dtype):
        if dtype.kind in "iub":
            return len(values)
        if dtype == np.float64 and len(values) and not np.isnan(_kernels.value_range(values.to_numpy(), _NO_VALUES)[0]):
            return len(values)
    return int(values.count())


def calculate_histogram_bin_breakpoints(
    base_dataset: AbstractDataset, comparison_dataset: AbstractDataset, feature_name: str, method="scott"
) -> np.ndarray:
    """Calculates the oversmoothed common bin widths for a histogram containing the continuous
    feature values from a base and a comparison dataset.

    Returns an ordered list of floats representing the ordered bin boundaries.
    """
    n = combined_present_count(base_dataset, comparison_dataset, feature_name)
    if _measured_apart(base_dataset, comparison_dataset, feature_name):
        # Dates are binned on their nanoseconds (nullable truth values on 0 and 1), whose extremes
        # and spread the reductions of the datasets give as dates, durations or truth values instead.
        combined_min, combined_max, finite_std, n = _finite_extent(base_dataset, comparison_dataset, feature_name)
        return histogram_bin_breakpoints(n, combined_min, combined_max, None if method == "rice" else finite_std, method)
    extremes = _float_range_of_both(base_dataset, comparison_dataset, feature_name)
    if extremes is not None:
        combined_min, combined_max = extremes
    else:
        maxima = base_dataset.feature_max(feature_name), comparison_dataset.feature_max(feature_name)
        minima = base_dataset.feature_min(feature_name), comparison_dataset.feature_min(feature_name)
        # A side without values has no extremes (NaN): the edges span the other side's values.
        combined_max, combined_min = max(_present(maxima), default=np.nan), min(_present(minima), default=np.nan)
        extremes = maxima + minima
    std = None
    if method != "rice":
        std = _combined_population_std(base_dataset, comparison_dataset, feature_name)
    if any(_is_infinite(value) for value in extremes):
        # Infinite values (a ratio over zero) span no width that bins could divide: the edges span
        # the finite values, and the infinities lie beyond the outermost edges, where a histogram
        # counts them in no bin; the width is that of the finite values.
        finite = _finite_extent(base_dataset, comparison_dataset, feature_name)
        if finite is not None:
            combined_min, combined_max, finite_std, n = finite
            std = None if std is None else finite_std
    return histogram_bin_breakpoints(n, combined_min, combined_max, std, method)


def _present(values: Tuple[Any, ...]) -> List[Any]:
    return [value for value in values if not (isinstance(value, (float, np.floating)) and np.isnan(value))]


def _float_range_of_both(
    base_dataset: AbstractDataset, comparison_dataset: AbstractDataset, feature_name: str
) -> Optional[Tuple[np.float64, np.float64]]:
    """The smallest and largest value of a float feature over both pandas datasets, in one native
    pass over the columns in place (four reductions over every value otherwise); None when a side is
    no float64 series, is empty or holds a missing value, whose extremes only the datasets' own
    reductions give as they do."""
    pair = (base_dataset, comparison_dataset)
    if not all(getattr(dataset, "data_backend", None) == DataBackend.PANDAS for dataset in pair):
        return None
    sides = [dataset.get_segment_data(feature_name) for dataset in pair]
    if not all(isinstance(side, pd.Series) and side.dtype == np.float64 and len(side) > 0 for side in sides):
        return None
    low, high = _kernels.value_range(*(side.to_numpy() for side in sides))
    if np.isnan(low):
        return None
    return np.float64(low), np.float64(high)


def _measured_apart(base_dataset: AbstractDataset, comparison_dataset: AbstractDataset, feature_name: str) -> bool:
    """Whether either pandas dataset holds the feature as values measured as other numbers."""
    for dataset in (base_dataset, comparison_dataset):
        if getattr(dataset, "data_backend", None) == DataBackend.PANDAS:
            if measured_apart(getattr(dataset.get_segment_data(feature_name), "dtype", None)):
                return True
    return False


def _is_infinite(value: Any) -> bool:
    return isinstance(value, (float, np.floating)) and bool(np.isinf(value))


def _finite_extent(
    base_dataset: AbstractDataset, comparison_dataset: AbstractDataset, feature_name: str
) -> Optional[Tuple[float, float, float, int]]:
    """Minimum, maximum and population standard deviation of the finite values of a feature over
    both datasets (all NaN when it has none) and their count; None for datasets whose values are not
    pandas series."""
    handler = get_calculation_handler("combined_finite_extent", type(base_dataset))
    if handler is not None:
        return handler(base_dataset, comparison_dataset, feature_name)
    sides = [dataset.get_segment_data(feature_name) for dataset in (base_dataset, comparison_dataset)]
    if not all(isinstance(side, pd.Series) for side in sides):
        return None
    values = np.concatenate([measured_numbers(side).to_numpy(dtype=np.float64, na_value=np.nan) for side in sides])
    values = values[np.isfinite(values)]
    if len(values) == 0:
        return np.nan, np.nan, np.nan, 0
    return float(values.min()), float(values.max()), _kernels.combined_std(values, values[:0]), len(values)


def histogram_bin_count(
    n: int, combined_min: float, combined_max: float, std: Optional[float], method: str = "scott"
) -> float:
    """The number of bins, not always whole, of the common edges that histogram_bin_breakpoints
    derives from the same arguments: Scott's width, or Rice's count."""
    combined_min, combined_max = _as_doubles(combined_min, combined_max)
    exponent = 0.3333333333333333
    if method != "rice" and not _overflowing_span(combined_min, combined_max):
        # A constant column is one bin, also where its spread overflowed (a constant 1e308).
        if std > 0.0 and combined_max - combined_min != 0:
            bin_width = 3.49 * std / n**exponent
            return (combined_max - combined_min) / bin_width
        return 1
    return int(np.ceil(2.0 * n**exponent))


def _as_doubles(combined_min: Any, combined_max: Any) -> Tuple[np.float64, np.float64]:
    # The extremes of a 64-bit integer column come as integers, whose difference wraps around where
    # they lie near both ends of the integers; as doubles the span is the one the values cover.
    return np.float64(combined_min), np.float64(combined_max)


def _overflowing_span(combined_min: float, combined_max: float) -> bool:
    # Values near both ends of the doubles span a width (and a spread) no double holds: their
    # count of bins is Rice's, and their edges are weighed from the two ends.
    with np.errstate(over="ignore"):
        span = combined_max - combined_min
    return bool(np.isinf(span)) and bool(np.isfinite(combined_min)) and bool(np.isfinite(combined_max))


def histogram_bin_breakpoints(
    n: int, combined_min: float, combined_max: float, std: Optional[float], method: str = "scott"
) -> np.ndarray:
    """The common bin edges of ``n`` rows of two samples whose values span [combined_min,
    combined_max] with population standard deviation ``std``: Scott's width, or Rice's count."""
    combined_min, combined_max = _as_doubles(combined_min, combined_max)
    k = histogram_bin_count(n, combined_min, combined_max, std, method)
    if _overflowing_span(combined_min, combined_max):
        shares = np.arange(0, k + 1) / k
        return combined_min * (1.0 - shares) + combined_max * shares
    edges = np.arange(0, k + 1) / k
    edges *= combined_max - combined_min
    edges += combined_min
    return edges


def calculate_conditionals_from_counter(
    target_counter: Dict[Any, int],
    feature_counter: Dict[Any, int],
    target_values: List[Any],
    feature_values: List[Any],
    with_counts: bool = False,
) -> Any:
    """P(target class | feature class), a row per target class and a column per feature class; with
    ``with_counts``, also the rows counted in each cell."""
    target_cats = sorted_categories(list(target_counter.keys()))
    feature_cats = sorted_categories(list(feature_counter.keys()))
    target_codes = _positions_in(target_cats, target_values)
    feature_codes = _positions_in(feature_cats, feature_values)
    if len(feature_codes) < len(target_codes):
        raise IndexError("feature_values is shorter than target_values")
    counts = _kernels.contingency_counts(
        target_codes, feature_codes[: len(target_codes)], len(target_cats), len(feature_cats)
    )
    if len(target_values) == 0:
        joint = np.zeros((len(target_cats), len(feature_cats)), dtype=np.float64)
        return (joint, np.zeros(joint.shape, dtype=np.int64)) if with_counts else joint
    joint = counts / len(target_values)
    feature_class_prob = np.array([feature_counter[x] / len(feature_values) for x in feature_cats], dtype=np.float64)
    occupied = feature_class_prob > 0.0
    joint[:, occupied] /= feature_class_prob[occupied]
    joint[:, ~occupied] = 0.0
    return (joint, np.asarray(counts, dtype=np.int64)) if with_counts else joint


def _all_numbers(values: np.ndarray) -> bool:
    """Whether every value is a number. Text is not, even where it reads as one: a column written out as
    text holds "nan" for its gaps, which would be a number of no bin."""
    values = np.asarray(values)
    if values.dtype.kind in "biuf":
        return True
    if values.dtype.kind in "OSU":
        if values.dtype.kind != "O":
            return False
        types = _value_types.object_types(np.ascontiguousarray(values.ravel()))
        return all(issubclass(kind, (numbers.Number, np.number)) and not issubclass(kind, (complex, np.complexfloating))
                   for kind in types)
    try:
        np.asarray(values, dtype=np.float64)
    except (TypeError, ValueError):
        return False
    return True


def _positions_in(sorted_keys: List[Any], values: Sequence[Any]) -> np.ndarray:
    """Position of every value among the sorted class keys; a value that is no key is an error."""
    if len(values) == 0:
        return np.zeros(0, dtype=np.int64)
    positions = pd.Index(sorted_keys, dtype=object).get_indexer(pd.Index(list(values), dtype=object))
    if (positions < 0).any():
        missing = list(values)[int(np.argmin(positions))]
        raise ValueError(f"{missing!r} is not a class key of its counter")
    return positions.astype(np.int64)


def _feature_and_target(dataset: AbstractDataset, name: str, target: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """A feature's values over all rows and, row by row beside them, the target's: ``target`` as it is
    on a pandas dataset; read with the feature where the back end hands the columns over."""
    columns = backend_columns(dataset, (name, dataset.target_name), DatasetSegment.ALL)
    if columns is None:
        return np.asarray(dataset.feature(name)), target
    return columns.iloc[:, 0].to_numpy(), columns.iloc[:, 1].to_numpy()


def calculate_conditional_probs(
    base_dataset: AbstractDataset, comparison_dataset: AbstractDataset, number_of_bins: int = 10
) -> Dict[str, Tuple[np.ndarray, np.ndarray]]:
    tables = calculate_conditional_tables(base_dataset, comparison_dataset, number_of_bins)
    return {feature: (base, comparison) for feature, (base, comparison, _, _) in tables.items()}


def _target_by_class(base_dataset: AbstractDataset, base_target: np.ndarray, comparison_target: np.ndarray) -> bool:
    return base_dataset.is_target_categorical() or not _all_numbers(np.concatenate((base_target, comparison_target)))


def target_class_count(base_dataset: AbstractDataset, comparison_dataset: AbstractDataset) -> Optional[int]:
    """How many classes `calculate_conditional_tables` counts the target by (a categorical target, or one
    whose present values are not all numbers) over both datasets; None where it bins the target."""
    base_target = np.asarray(whole_column(base_dataset, base_dataset.target_name))
    comparison_target = np.asarray(whole_column(comparison_dataset, comparison_dataset.target_name))
    base_target = base_target[~pd.isnull(base_target)]
    comparison_target = comparison_target[~pd.isnull(comparison_target)]
    if not _target_by_class(base_dataset, base_target, comparison_target):
        return None
    return len(pd.unique(np.concatenate((base_target, comparison_target)).astype(object)))


def classes_numbered(class_count: Optional[int]) -> bool:
    """Whether the positions of classes (as many as `target_class_count` gives) are only their numbering:
    over more than two. Two classes lie one step apart whichever way round they are numbered, and binned
    values are ordered."""
    return class_count is not None and class_count > 2


def calculate_conditional_tables(
    base_dataset: AbstractDataset, comparison_dataset: AbstractDataset, number_of_bins: int = 10
) -> Dict[str, Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]]:
    """Per feature, `calculate_conditional_probs`' two matrices and the rows counted in each of their
    cells (base, comparison)."""
    number_of_bins = as_bin_count(number_of_bins)
    def get_counter_values(values, all_values, is_categorical: bool = True) -> Tuple[Counter, List[Any]]:
        if is_categorical:
            values_counter = Counter(values)
            for value in pd.unique(np.asarray(all_values, dtype=object)):
                if value not in values_counter:
                    values_counter[value] = 0
            return values_counter, list(values)
        bins = _kernels.equal_frequency_bins(values, all_values, number_of_bins)
        return Counter(bins.tolist()), bins.tolist()

    def complete_bins(counter: Counter) -> None:
        for index in range(1, number_of_bins + 1):
            if index not in counter:
                counter[index] = 0

    def counts_of_both(base: Any, comparison: Any, all_values: Any, categorical: bool) -> Tuple[Tuple, Tuple]:
        """The (counter, values) of both sides over ``all_values``; numeric bins are completed on both."""
        base_counter, base_values = get_counter_values(base, all_values, categorical)
        comparison_counter, comparison_values = get_counter_values(comparison, all_values, categorical)
        if not categorical:
            complete_bins(base_counter)
            complete_bins(comparison_counter)
        return (base_counter, base_values), (comparison_counter, comparison_values)

    def present(values: np.ndarray) -> np.ndarray:
        return ~pd.isnull(values)

    conditional_dict = {}
    base_target = np.asarray(whole_column(base_dataset, base_dataset.target_name))
    comparison_target = np.asarray(whole_column(comparison_dataset, comparison_dataset.target_name))
    base_target_present = present(base_target)
    comparison_target_present = present(comparison_target)
    # One decision for both sides, the base dataset's: a column binned on one side and counted by
    # class on the other gives matrices the measures cannot compare. Values that are not numbers
    # cannot be binned and are counted by class.
    target_categorical = _target_by_class(
        base_dataset, base_target[base_target_present], comparison_target[comparison_target_present]
    )
    categorical_features = set(base_dataset.categorical_features)

    for feature_name in base_dataset.feature_names:
        base_feature, base_paired = _feature_and_target(base_dataset, feature_name, base_target)
        comparison_feature, comparison_paired = _feature_and_target(comparison_dataset, feature_name, comparison_target)
        feature_is_categorical = feature_name in categorical_features

        # A row takes part only where both its target and its feature are known.
        base_keep = present(base_paired) & present(base_feature)
        comparison_keep = present(comparison_paired) & present(comparison_feature)
        base_t, comparison_t = base_paired[base_keep], comparison_paired[comparison_keep]
        base_f, comparison_f = base_feature[base_keep], comparison_feature[comparison_keep]
        all_targets = np.concatenate((base_t, comparison_t))
        all_features = np.concatenate((base_f, comparison_f))
        if len(all_features) == 0:
            # No row holds both a feature value and a target: no class has a distribution,
            # so every measure over this feature is not computable.
            empty = np.zeros((0, 0), dtype=np.float64)
            none_counted = np.zeros((0, 0), dtype=np.int64)
            conditional_dict[feature_name] = (empty, empty.copy(), none_counted, none_counted.copy())
            continue
        # Values that are not numbers (text in a column typed otherwise) are counted by class.
        feature_is_categorical = feature_is_categorical or not _all_numbers(all_features)

        (base_target_counter, base_target_values), (comparison_target_counter, comparison_target_values) = (
            counts_of_both(base_t, comparison_t, all_targets, target_categorical)
        )
        (base_feature_counter, base_feature_values), (comparison_feature_counter, comparison_feature_values) = (
            counts_of_both(base_f, comparison_f, all_features, feature_is_categorical)
        )

        base_matrix, base_counts = calculate_conditionals_from_counter(
            base_target_counter, base_feature_counter, base_target_values, base_feature_values, with_counts=True
        )
        comparison_matrix, comparison_counts = calculate_conditionals_from_counter(
            comparison_target_counter, comparison_feature_counter, comparison_target_values, comparison_feature_values,
            with_counts=True,
        )
        conditional_dict[feature_name] = (base_matrix, comparison_matrix, base_counts, comparison_counts)
    return conditional_dict


# ---------------------------------------------------------------------------------------------
# Checksums and JSON encoding
# ---------------------------------------------------------------------------------------------


def hash_columns(row: pd.Series) -> int:
    pre_hash = "|".join(str(value) for value in row.to_list())
    return int(md5(pre_hash.encode("utf-8")).hexdigest(), 16)


def hash_pandas_df(df: pd.DataFrame) -> int:
    if len(df) == 0:
        return 0
    columns = _object_row_columns(df)
    if columns is not None and any(isinstance(dtype, pd.CategoricalDtype) for dtype in df.dtypes):
        # Rows beside a category column are interleaved as objects, each value written as its str.
        return _kernels.md5_sum128_columns(columns, len(df), own_texts=False) & _MASK_128
    if columns is not None:
        return _kernels.md5_sum128_columns(columns, len(df)) & _MASK_128
    numeric = _numeric_rows_checksum(df)
    if numeric is not None:
        return numeric
    values = _row_values(df)
    if values is None:
        return _kernels.md5_sum128_columns(_row_template_columns(df), len(df), own_texts=False) & _MASK_128
    matrix = _numeric_matrix(values)
    if matrix is not None:
        return _kernels.md5_sum128_rows(matrix) & _MASK_128
    if values.dtype == object and values.shape[1] > 0:
        # Each value of the interleaved rows is written as its str, column by column on every core;
        # dates and durations, interleaved as their column lists them, once per distinct value.
        columns = [
            _boxed_objects(df.iloc[:, position]) if df.dtypes.iloc[position].kind in "mM" else values[:, position]
            for position in range(values.shape[1])
        ]
        return _kernels.md5_sum128_columns(columns, len(df), own_texts=False) & _MASK_128
    return _kernels.md5_sum128(["|".join(map(str, row)) for row in values.tolist()]) & _MASK_128


def _plain_categories(dtype: Any) -> bool:
    """A category type of objects (texts), whose values the interleaved rows hold as they are; numbers
    as categories are written as the rows' common type would write them, dates by their own rule."""
    return isinstance(dtype, pd.CategoricalDtype) and dtype.categories.dtype.kind == "O"


def _object_row_columns(df: pd.DataFrame):
    """Per column, what each value reads as in a row of a frame whose rows are objects, or None.

    Rows are objects when a column holds objects or booleans sit beside other kinds; each value then
    keeps its own type: floats are written as the interpreter writes them, integers in decimal, and
    other values by their own text. Columns of other kinds are handed over as arrays of their
    objects, which the kernel writes as their texts on every core; a category column as its codes
    and its categories, which the kernel reads as the values they stand for, so that no object per
    row is made for it.
    """
    # A category column reads as its values, as the interleaved rows hold them: as an object column.
    kinds = [dtype.kind if isinstance(dtype, np.dtype) else "O" if _plain_categories(dtype) else "?"
             for dtype in df.dtypes]
    if not kinds or any(kind not in "fiubO" for kind in kinds):
        return None
    if "O" not in kinds and not ("b" in kinds and any(kind != "b" for kind in kinds)):
        return None
    columns: List[Any] = []
    for position, kind in enumerate(kinds):
        column = df.iloc[:, position]
        if isinstance(column.dtype, pd.CategoricalDtype):
            columns.append((np.ascontiguousarray(column.cat.codes.to_numpy()),
                            np.asarray(column.dtype.categories, dtype=object)))
            continue
        values = column.to_numpy()
        if kind == "f":
            columns.append(np.ascontiguousarray(values, dtype=np.float64))
        elif kind in "iu" and not (values.dtype == np.uint64 and values.max() >= 2**63):
            columns.append(np.ascontiguousarray(values, dtype=np.int64))
        elif kind == "O":
            columns.append(values if values.dtype == object else values.astype(object))
        else:
            columns.append(values.astype(object))
    return columns


# Rows a frame of numbers of several types is checksummed in at a time: the columns of another type than
# the rows' common one are converted a slice at a time, rather than each column whole beside the frame (a
# copy of it, while a build copies it too).
_CONVERTED_ROWS = 1 << 16


def _numeric_rows_checksum(df: pd.DataFrame) -> Optional[int]:
    """md5_sum128 of the rows of a frame of plain numbers, each value written as the frame's interleaved
    value array would hold it (so the rows read as that array's rows do), or None for another frame.
    The row checksums are summed, so slices of rows add up to the whole."""
    dtypes = list(df.dtypes)
    if not dtypes or not all(isinstance(dtype, np.dtype) and dtype.kind in "fiu" for dtype in dtypes):
        return None
    common = np.result_type(*dtypes)
    values = [df.iloc[:, position].to_numpy() for position in range(len(dtypes))]
    written = _written_as(common)
    if written is None:
        return _numeric_rows_checksum_converted(values, common, len(df))
    converted = [position for position, column in enumerate(values)
                 if column.dtype != written or not column.flags.c_contiguous]
    if not converted:
        return _kernels.md5_sum128_columns(values, len(df)) & _MASK_128
    step = max(1, min(_CONVERTED_ROWS, len(df)))
    # The converted slices go to pages of their own, unmapped once the last view of them goes: several
    # checksums run at once on threads, and a thread's arena would keep its slices resident for the rest
    # of the process beside the dataset it checksummed.
    buffer = _own_pages(len(converted) * step, written).reshape(len(converted), step)
    rows_of = dict(zip(converted, buffer))
    total = 0
    for start in range(0, len(df), step):
        stop = min(start + step, len(df))
        columns = []
        for position, column in enumerate(values):
            part = column[start:stop]
            row = rows_of.get(position)
            if row is not None:
                if part.dtype != common and common != written:
                    part = part.astype(common)  # through the common type, as the interleaved array holds it
                np.copyto(row[:stop - start], part, casting="unsafe")
                part = row[:stop - start]
            columns.append(part)
        total += _kernels.md5_sum128_columns(columns, stop - start)
    return total & _MASK_128


def _own_pages(size: int, dtype: np.dtype) -> np.ndarray:
    """An array of ``size`` values on anonymously mapped pages of its own, or from the allocator where no
    pages can be mapped (an address space capped at what is reserved already)."""
    try:
        return np.frombuffer(mmap.mmap(-1, size * dtype.itemsize), dtype=dtype)
    except OSError:
        return np.empty(size, dtype=dtype)


def _written_as(common: np.dtype) -> Optional[np.dtype]:
    """The type the checksum kernel reads rows of this common type in (float64 or int64), or None where
    it depends on the values (unsigned 64-bit numbers fit int64 only below 2**63)."""
    if common.kind == "f" and common.itemsize <= 8:
        return np.dtype(np.float64)
    if common.kind == "i" or (common.kind == "u" and common.itemsize < 8):
        return np.dtype(np.int64)
    return None


def _numeric_rows_checksum_converted(values: List[np.ndarray], common: np.dtype, rows: int) -> Optional[int]:
    step = _CONVERTED_ROWS if any(column.dtype != common for column in values) else max(1, rows)
    total = 0
    for start in range(0, rows, step):
        columns = []
        for column in values:
            converted = _numeric_matrix(column[start:start + step].astype(common, copy=False).reshape(-1, 1))
            if converted is None:
                return None
            columns.append(converted.reshape(-1))
        total += _kernels.md5_sum128_columns(columns, len(columns[0]))
    return total & _MASK_128


def _row_values(df: pd.DataFrame):
    """The array whose rows a row-wise apply walks, or None where the apply builds each row itself.

    A row-wise apply walks the rows of the frame's interleaved value array (one common dtype), except
    when the row template has an extension dtype, or the values are dates or durations (wrapped before
    the walk).
    """
    values = df.values
    if isinstance(df.iloc[0].dtype, pd.api.extensions.ExtensionDtype) or values.dtype.kind in "mM":
        return None
    return values


def _row_template_columns(df: pd.DataFrame) -> List[np.ndarray]:
    """The columns as arrays of the objects a row-wise apply hands out where it builds each row itself.

    Each row then holds the row template's dtype (the columns' common extension dtype, or their common
    date or duration dtype), and its values are boxed as that dtype's list boxes them: every column is
    cast to that dtype and listed the same way, in one pass instead of one row at a time.
    """
    dtype = df.iloc[0].dtype
    return [_boxed_objects(df.iloc[:, position].astype(dtype)) for position in range(df.shape[1])]


def _boxed_objects(column: pd.Series) -> np.ndarray:
    """The column's values as its list boxes them. Dates and durations, whose texts are costly to
    write, are written once per distinct value (equal instants of one column write the same text)."""
    if column.dtype.kind in "mM":
        codes, uniques = pd.factorize(column, use_na_sentinel=False)
        return np.fromiter(map(str, uniques.tolist()), dtype=object, count=len(uniques))[codes]
    return np.fromiter(column.tolist(), dtype=object, count=len(column))


def _numeric_matrix(values: np.ndarray):
    """The values as a row-major float64 or int64 matrix whose texts equal the interpreter's texts of
    the row values, or None when the rows are written in Python."""
    if values.ndim != 2 or values.shape[1] == 0:
        return None
    kind = values.dtype.kind
    if kind == "f" and values.dtype.itemsize <= 8:
        return np.ascontiguousarray(values, dtype=np.float64)
    if kind == "i" or (kind == "u" and values.dtype.itemsize < 8):
        return np.ascontiguousarray(values, dtype=np.int64)
    if kind == "u" and values.max() < 2**63:
        return np.ascontiguousarray(values, dtype=np.int64)
    return None


def category_list(values: pd.Series) -> Tuple[Any, ...]:
    """The distinct values of a column as a category list: the non-missing values sorted (by value
    where they can be ordered, else by their text), then one missing value (NaN) when the column has any."""
    distinct = pd.unique(values)
    has_missing = bool(pd.isna(distinct).any()) if len(distinct) else False
    return tuple(sorted_categories(distinct)) + ((np.nan,) if has_missing else ())


def _row_key_column(series: pd.Series):
    """The column as the row-grouping kernel compares it: float64 or int64 values, or a list of str.

    Numbers keep their values (every NaN, and every NaT, equal to the others); texts are compared as
    texts; any other column is replaced by its factor codes, all missing values sharing one code.
    """
    dtype = series.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        return np.ascontiguousarray(series.cat.codes.to_numpy(), dtype=np.int64)
    if isinstance(dtype, np.dtype):
        values = series.to_numpy()
        kind = dtype.kind
        if kind == "f":
            return np.ascontiguousarray(values, dtype=np.float64)
        if kind in "iub":
            # uint64 values wrap to negative int64 values, which keeps equal values equal.
            return np.ascontiguousarray(values.astype(np.int64, copy=False))
        if kind in "mM":
            return np.ascontiguousarray(values.view(np.int64))
        if kind == "O" and pd.api.types.infer_dtype(values, skipna=False) == "string":
            return values.tolist()
    try:
        codes, _ = pd.factorize(series, use_na_sentinel=True)
    except TypeError:  # cells holding lists or mappings
        codes, _ = pd.factorize(hashable_cells(series), use_na_sentinel=True)
    return np.ascontiguousarray(codes, dtype=np.int64)


def hashable_cells(series: pd.Series) -> pd.Series:
    """The column, with every cell that has no hash (a list, a dict, an array) replaced by a text of
    its content, so that cells of equal content compare equal when rows are grouped or counted."""
    if series.dtype != object:
        return series
    values = series.to_numpy()
    unhashable = [position for position, value in enumerate(values) if not _is_hashable(value)]
    if not unhashable:
        return series
    keyed = values.copy()
    for position in unhashable:
        keyed[position] = _content_text(keyed[position])
    return pd.Series(keyed, index=series.index, name=series.name, dtype=object)


def _is_hashable(value: Any) -> bool:
    try:
        hash(value)
    except TypeError:
        return False
    return True


def _content_text(value: Any) -> str:
    """A text that two cells share exactly when their contents are equal: mapping keys sorted,
    arrays written out in full."""
    try:
        return json.dumps(value, sort_keys=True, default=_json_content)
    except (TypeError, ValueError, RecursionError):
        return repr(value)


def _json_content(value: Any) -> Any:
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, (set, frozenset)):
        return sorted((_content_text(item) for item in value))
    if isinstance(value, np.generic):
        return value.item()
    return repr(value)


def duplicate_row_groups(df: pd.DataFrame) -> Tuple[np.ndarray, np.ndarray]:
    """(group of every row, size of every group) of the frame's rows compared on all its columns.

    Missing values equal each other, so rows that agree everywhere, missing cells included, share a
    group. Groups are numbered in the order of their first row. The frame needs at least one column.
    """
    if df.shape[1] == 0:
        raise ValueError("Rows can only be compared on at least one column.")
    columns = [_row_key_column(df.iloc[:, position]) for position in range(df.shape[1])]
    return _kernels.group_equal_rows(columns, len(df))


def distinct_value_counts(df: pd.DataFrame) -> Dict[Any, int]:
    """Column name -> number of distinct values, every missing value counting as one value of its own.

    All columns are counted natively in one call, several at a time.
    """
    columns, missing = [], []
    for position in range(df.shape[1]):
        series = df.iloc[:, position]
        has_missing = 0
        if series.dtype == object:
            absent = pd.isna(series.to_numpy())
            present = series.to_numpy()[~absent]
            # Texts with missing entries: the texts are counted natively and the missing entries add one.
            if pd.api.types.infer_dtype(present, skipna=False) == "string":
                series, has_missing = pd.Series(present, dtype=object), int(absent.any())
        columns.append(_row_key_column(series))
        missing.append(has_missing)
    counts = _kernels.distinct_counts(columns) if columns else []
    return {name: int(count) + extra for name, count, extra in zip(df.columns, counts, missing)}


def duplicated_rows_mask(df: pd.DataFrame) -> np.ndarray:
    """True for each row of the frame that has at least one other row equal on every column."""
    if len(df) == 0:
        return np.zeros(0, dtype=bool)
    group, sizes = duplicate_row_groups(df)
    return sizes[group] > 1


class PdEncoder(json.JSONEncoder):
    def default(self, o):
        if isinstance(o, (pd.Timestamp, type(pd.NaT))):
            return str(o)
        return super().default(o)


# ---------------------------------------------------------------------------------------------
# Mask cache, bin labels, role lists, splits and column typing
# ---------------------------------------------------------------------------------------------


class Cache(MutableMapping):
    def __init__(self, maxlen=32, items=None):
        self._maxlen = maxlen
        self.d = OrderedDict()
        if items:
            for key, value in items:
                self[key] = value

    @property
    def maxlen(self):
        return self._maxlen

    def __getitem__(self, key):
        self.d.move_to_end(key)
        return self.d[key]

    def __setitem__(self, key, value):
        if key in self.d:
            self.d.move_to_end(key)
        elif len(self.d) == self._maxlen:
            self.d.popitem(last=False)
        self.d[key] = value

    def __delitem__(self, key):
        del self.d[key]

    def __iter__(self):
        return iter(list(self.d))

    def __len__(self):
        return len(self.d)


def str_index(index, use_int_bins: bool) -> str:
    if not isinstance(index, pd.Interval):
        return str(index)
    if use_int_bins:
        return str(round(index.left + (index.right - index.left) / 2))
    return str(round(index.left, 2))


# Value types none of which is an integer or a complex number: a column of objects holding nothing
# else (text with missing values, as files are read) is neither of mixed types nor complex, which
# one look at each value's type tells without pandas' inference reading every value.
_TEXT_AND_MISSING_TYPES = frozenset({str, float, type(None)})


# Answers of the scan above during one build, by the cells they were read from: the mixed-types check
# of the caller's frames and the value check of the dataset's own frame read the same text columns,
# the second one in copies of the first. Each entry holds its array, so that no other array takes
# its memory while the answer is kept.
_TEXT_SCANS: ContextVar[Optional[Dict[Tuple[int, int, int], Tuple[np.ndarray, bool]]]] = ContextVar(
    "text_scans", default=None)


def _cells_key(values: np.ndarray) -> Tuple[int, int, int]:
    return values.__array_interface__["data"][0], len(values), values.strides[0] if values.ndim else 0


def _within(cells: Tuple[int, int, int], known: Tuple[int, int, int]) -> bool:
    """Whether the cells ``cells`` (address, count, step) are all among the cells ``known``: the rows of
    a part cut from a column without a copy."""
    start, count, step = cells
    known_start, known_count, known_step = known
    offset = start - known_start
    if step != known_step or known_step <= 0 or offset < 0 or offset % known_step:
        return False
    return offset // known_step + count <= known_count


@contextmanager
def shared_text_scans() -> Iterator[None]:
    """Within the block, each text column is scanned once: ``holds_text_and_missing_only`` keeps its
    answers, and copies registered by ``share_text_scan`` take them over. The frames must not be
    changed in place meanwhile (a build only reads the caller's frames and writes new ones)."""
    if _TEXT_SCANS.get() is not None:
        yield
        return
    token = _TEXT_SCANS.set({})
    try:
        yield
    finally:
        _TEXT_SCANS.reset(token)


def holds_text_and_missing_only(column: Any) -> bool:
    """Whether ``column`` is a series of objects whose values are all text, floats (missing values
    among them) or None."""
    return texts_and_missing_only([column])[0]


def texts_and_missing_only(columns: Sequence[Any]) -> List[bool]:
    """``holds_text_and_missing_only`` of every column; the columns of objects not yet answered are read
    together, in one pass on every core."""
    answers: List[Optional[bool]] = [None] * len(columns)
    scans = _TEXT_SCANS.get()
    unread = []
    for index, column in enumerate(columns):
        if not isinstance(column, pd.Series) or column.dtype != object:
            answers[index] = False
            continue
        values = column.to_numpy(copy=False)
        key = _cells_key(values) if scans is not None and values.ndim == 1 else None
        if key is not None:
            if key in scans:
                answers[index] = scans[key][1]
                continue
            if any(answer and _within(key, known) for known, (_, answer) in scans.items()):
                answers[index] = True
                continue
        unread.append((index, values, key))
    if unread:
        found = _value_types.column_object_types([np.ascontiguousarray(values) for _, values, _ in unread])
        for (index, values, key), types in zip(unread, found):
            answers[index] = _TEXT_AND_MISSING_TYPES.issuperset(types)
            if key is not None:
                scans[key] = (values, answers[index])
    return answers  # type: ignore[return-value]


def share_text_scan(copy: np.ndarray, sources: Sequence[np.ndarray]) -> None:
    """Let ``copy``, made only of cells of ``sources``, take over the sources' answer where each of them
    is known to hold text and missing values only (rows cut from such a column hold nothing else)."""
    scans = _TEXT_SCANS.get()
    if scans is None or copy.ndim != 1 or not sources:
        return
    for source in sources:
        known = scans.get(_cells_key(source)) if source.ndim == 1 else None
        if known is None or not known[1]:
            return
    scans[_cells_key(copy)] = (copy, True)


def _holds_mixed_types(column: Any, text_and_missing_only: bool) -> bool:
    return not text_and_missing_only and pd.api.types.infer_dtype(column).startswith("mixed-")


def detect_mixed_types(adataframe_or_series: Union[pd.DataFrame, pd.Series]) -> List[str]:
    if isinstance(adataframe_or_series, pd.DataFrame):
        labels = list(adataframe_or_series.columns)
        columns = [adataframe_or_series[label] for label in labels]
        return [
            label
            for label, column, text in zip(labels, columns, texts_and_missing_only(columns))
            if _holds_mixed_types(column, text)
        ]
    if _holds_mixed_types(adataframe_or_series, holds_text_and_missing_only(adataframe_or_series)):
        return [str(adataframe_or_series.name)]
    return []


def ensure_mutual_exclusion(new_list: Sequence[str], other_lists: Sequence[Sequence[str]]):
    for other in other_lists:
        for item in new_list:
            if item in other:
                other.remove(item)


# Types a column label may have: a dataset's summaries are stored as JSON objects keyed by label,
# and the JSON encoder takes the interpreter's own scalars (and their subclasses) only.
_LABEL_TYPES = (str, int, float, bool, type(None))


def check_column_labels(labels: Iterable[Any], error: type = ValueError) -> None:
    """Raise ``error`` naming the first label that is not text, a number, a boolean or None (a
    tuple from MultiIndex columns, a timestamp, a numpy integer or boolean: only numpy's float64
    and str are also the interpreter's float and str), or that is NaN (which equals no label,
    itself included) or blank text, which the library could not store, show or find again."""
    for label in labels:
        if isinstance(label, np.generic) and not isinstance(label, _LABEL_TYPES):
            raise error(
                f"Column label {label!r} is a numpy {type(label).__name__}: dataset column labels must be the "
                "interpreter's own text, numbers or booleans (convert the label with .item())."
            )
        if not isinstance(label, _LABEL_TYPES):
            raise error(
                f"Column label {label!r} is a {type(label).__name__}: dataset column labels must be text, numbers, "
                "booleans or None (flatten MultiIndex columns first, for example by joining their levels)."
            )
        if isinstance(label, float) and math.isnan(label):
            raise error("Column label nan is no label: it equals no label, itself included; rename the column.")
        if isinstance(label, str) and not label.strip():
            raise error(f"Column label {label!r} is blank: a column needs a name that conditions, reports and "
                        "stored results can show; rename the column.")
