from __future__ import annotations

import math
import pickle
import reprlib
from pathlib import Path
from typing import Any, Dict

import numpy as np
import pandas as pd

from ovix_vantrel._native import duplicates as _duplicates


def abscorrcoef(x, y):
    return abs(safecorrcoef(x, y))


def safecorrcoef(x, y):
    # A constant input has no defined correlation.
    if len(np.unique(x)) < 2 or len(np.unique(y)) < 2:
        return 0.0
    r = np.corrcoef(x, y)[0, 1]
    if np.isnan(r):
        return 0.0
    return r


# Column typing and splits live here so that this module stands alone; the dataset
# helpers re-export them rather than keep a copy.
_NUMERIC_DTYPES = ["int16", "int32", "int64", "float16", "float32", "float64"]
# pandas' nullable and Arrow types of those: a column read with its missing values kept as such
# (convert_dtypes, read_csv or read_parquet with a dtype_backend, a database reader) holds the same
# numbers, and is guessed as they are.
_NULLABLE_NUMERIC_DTYPES = ["Int16", "Int32", "Int64", "Float32", "Float64", "int16[pyarrow]", "int32[pyarrow]",
                            "int64[pyarrow]", "halffloat[pyarrow]", "float[pyarrow]", "double[pyarrow]"]


def _guessed_as_number(dtype: Any) -> bool:
    return str(dtype) in _NUMERIC_DTYPES or str(dtype) in _NULLABLE_NUMERIC_DTYPES
_CATEGORICAL_RATIO = 0.001


def _fewest_values_too_many(rows: int) -> int:
    """The fewest distinct values that make a numeric column of ``rows`` rows continuous: the guess
    compares the count's share of the rows with the ratio, so every larger count decides the same."""
    limit = max(1, math.ceil(rows * _CATEGORICAL_RATIO))
    while limit > 1 and (limit - 1) / rows >= _CATEGORICAL_RATIO:
        limit -= 1
    while limit / rows < _CATEGORICAL_RATIO:
        limit += 1
    return limit


# The leading rows first counted: a column with enough distinct values among them has enough in all,
# and only the columns left undecided are converted whole.
_LEADING_ROWS = 65536


def _distinct_counts(data: pd.DataFrame) -> Dict[int, int]:
    """By position, for each column of a numeric type, how many distinct values it holds (all missing
    values one value, -0.0 the same as 0.0, as the frame library counts them), counted no further than
    the count that makes it continuous, which its leading rows usually reach. Counted natively on all
    cores."""
    rows = len(data)
    limit = _fewest_values_too_many(rows)

    def values_of(position, stop):
        """The column's leading values as the native count reads them, and whether it lacks some: a
        nullable integer column's missing entries are left out of its values and counted as one value."""
        values = data.iloc[:stop, position]
        if values.dtype.kind == "f":
            return np.ascontiguousarray(values.to_numpy(dtype=np.float64, na_value=np.nan)), False
        if isinstance(values.dtype, pd.api.extensions.ExtensionDtype):
            present = values.notna().to_numpy()
            return np.ascontiguousarray(values[present].to_numpy(dtype=np.int64)), not present.all()
        return np.ascontiguousarray(values.to_numpy(), dtype=np.int64), False

    def counted(positions, stop):
        read = [values_of(position, stop) for position in positions]
        if not read:
            return {}
        counts = _duplicates.distinct_counts_up_to([values for values, _ in read], limit).tolist()
        return {position: min(count + int(missing), limit)
                for position, count, (_, missing) in zip(positions, counts, read)}

    numeric = [position for position, dtype in enumerate(data.dtypes) if _guessed_as_number(dtype)]
    counts = counted(numeric, min(rows, _LEADING_ROWS)) if rows > _LEADING_ROWS else {}
    undecided = [position for position in numeric if position not in counts or counts[position] < limit]
    counts.update(counted(undecided, rows))
    return counts


def guess_cont_cat_col(data=None, names_col=None):
    categorical = []
    if isinstance(data, pd.DataFrame):
        counts = _distinct_counts(data) if len(data) > 0 else {}
        for position, column in enumerate(data.columns):
            series = data.iloc[:, position]
            numeric = _guessed_as_number(series.dtype)
            # A column of another type is categorical whatever its count.
            by_count = numeric and (counts[position] if counts else len(series.unique())) / len(data) < _CATEGORICAL_RATIO
            if (by_count or not numeric) and column not in categorical:
                categorical.append(column)
    elif isinstance(data, np.ndarray):
        for i in range(data.shape[1]):
            if len(np.unique(data[:, i])) / data.shape[0] < _CATEGORICAL_RATIO:
                categorical.append(names_col[i])
        if str(data.dtype) not in _NUMERIC_DTYPES:
            categorical = list(names_col)
    categorical_names = set(categorical)
    continuous_names = set(names_col) - categorical_names
    return (
        np.array([str(name) for name in categorical_names], dtype=str),
        np.array([str(name) for name in continuous_names], dtype=str),
    )


# Class labels written as integers (digits 0-9, ratings 1-5) have too many values per row for the
# ratio rule on a data set of a few thousand rows, and cut into quantile bins they would merge
# classes. Twenty covers the label sets of ordinary classification data (digits, letters of a
# short alphabet, newsgroups); a regression target of counts or amounts has more values than
# that, and a column whose values do not repeat on average is no label set at all.
FEW_CLASS_LABELS = 20


def is_integer_label_set(distinct_values: int, rows: int) -> bool:
    """Whether an integer target with ``distinct_values`` values over ``rows`` rows is a label set."""
    return 0 < distinct_values <= FEW_CLASS_LABELS and 2 * distinct_values <= rows


def split_dataset(df, splits, random_seed):
    from sklearn.model_selection import train_test_split

    ratio_valid = splits[1]
    ratio_test = splits[2]
    n = len(df)
    if ratio_valid == 0:
        # Builders select rows of every part, so validation keeps the last row rather than none.
        rest = list(range(n - 1))
        validation = (n - 1,) if n > 0 else ()
        if ratio_test == 0.0:
            return tuple(rest), validation, ()
        training, testing = train_test_split(rest, test_size=ratio_test, random_state=random_seed)
        return tuple(training), validation, tuple(testing)
    if ratio_valid == 1:
        return (), tuple(range(n)), ()
    positions = list(range(n))
    if ratio_test == 0.0:
        remaining_indx, testing = positions, []
    else:
        remaining_indx, testing = train_test_split(positions, test_size=ratio_test, random_state=random_seed)
    ratio_valid_adjusted = ratio_valid / (1 - ratio_test)
    training, validation = train_test_split(remaining_indx, test_size=ratio_valid_adjusted, random_state=random_seed)
    return tuple(training), tuple(validation), tuple(testing)


def save_obj(obj, name, path):
    # Plain concatenation: callers rely on the file names this gives, so a folder ends with "/".
    with open(path + name + ".pkl", "wb") as object_file:
        pickle.dump(obj, object_file, protocol=4)


def load_obj(name, path):
    with open(path / (name + ".pkl"), "rb") as object_file:
        return pickle.load(object_file)


def flag_biased_groups(metric_group, cutoff):
    measured = {group: value for group, value in metric_group.items() if not np.isnan(value)}
    group_size_biased = int(len(measured) * cutoff)
    ranking = sorted(measured, key=lambda group: measured[group], reverse=True)
    top_biased = ranking[:group_size_biased] if group_size_biased > 0 else []
    return [group for group in top_biased if measured[group] > 0]


def _get_sample_data_path(folder_name="sample_data") -> Path:
    src = Path(__file__)
    if src.name.endswith(".py"):
        return src.parent / folder_name
    return src.parent / "ovix_vantrel" / folder_name


_SAMPLE_SUFFIXES = (".pkl", ".csv")


def load_sample(filename: str) -> Any:
    """The sample named `filename` shipped with the package (with or without its ".pkl" or ".csv"
    ending; a pickle wins over a table of the same name). Only the files of the sample folder
    are samples: any other name, a path included, is refused with the names that exist."""
    samples = {path.name: path for path in _get_sample_data_path().iterdir() if path.suffix in _SAMPLE_SUFFIXES}
    candidates = [f"{filename}{suffix}" for suffix in _SAMPLE_SUFFIXES] + [filename] if isinstance(filename, str) else []
    found = next((samples[name] for name in candidates if name in samples), None)
    if found is None:
        names = ", ".join(sorted({Path(name).stem for name in samples})) or "none"
        raise ValueError(f"filename: no sample named {reprlib.repr(filename)}; the samples are {names}")
    with open(found, "rb") as sample_file:
        if found.suffix == ".pkl":
            return pickle.load(sample_file)
        return pd.read_csv(sample_file)
