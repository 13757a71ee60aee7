"""Build pandas datasets from frames, split frames and arrays."""

from __future__ import annotations

import dataclasses
import math
import numbers
from typing import Any, Iterable, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np
import pandas as pd
from pandas.api.types import is_datetime64_any_dtype, is_float_dtype, is_integer_dtype, is_numeric_dtype

from ovix_vantrel.core.config import use_config_for_missing_args, use_config_section_for_missing_args
from ovix_vantrel.core.datasets.builders._column_values import check_column_values
from ovix_vantrel.core.datasets.builders._core import DatasetBuilderCore, DatasetOptions, FrameReading, nothing_to_build
from ovix_vantrel.core.datasets.builders._role_names import (
    SAME_PREDICTION_AND_LABEL,
    absent_column_text,
    mismatched_columns_text,
    pandas_held_kind,
    refuse_absent_role_names,
    refuse_doubled_role_names,
    refuse_text_continuous,
    repeated_columns,
)
from ovix_vantrel.core.datasets.pandas._row_gather import frame_without, gathered_frame
from ovix_vantrel.core.datasets.pandas.base_pandas_dataset import (
    HeldRows,
    PendingChecksums,
    held_rows,
    holding,
    settled_on_error,
    split_part_list,
)
from ovix_vantrel.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from ovix_vantrel.core.datasets.simple_dataset import SimpleDataset
from ovix_vantrel.core.datasets.utils import (
    check_column_labels,
    detect_mixed_types,
    guess_cont_cat_col,
    shared_text_scans,
)
from ovix_vantrel.core.utils import is_integer_label_set

_PART_NAMES = ("training", "validation", "testing")


@dataclasses.dataclass(frozen=True)
class SplitArrays:
    """The arrays of the three parts and the names of their columns, as the array constructors take them."""

    training: np.ndarray
    validation: np.ndarray
    testing: np.ndarray
    feature_names: List[str]


class _Role(NamedTuple):
    """One kind of per-row data a builder holds, and how length errors name it."""

    key: str  # the dataset argument prefix: x, y, prediction, protected
    whole: str  # the attribute holding it for the whole frame
    per_split: Tuple[str, str, str]  # the attributes holding it per split
    whole_label: str
    part_label: str


class DatasetError(Exception):
    """Base class for dataset errors"""


def _check_same_length(rows: int, what: str, data: Any, features: str) -> None:
    """Positional cutting needs one value per feature row; anything else is the caller's mistake."""
    if data is not None and len(data) != rows:
        raise DatasetError(f"The {what} has {len(data)} rows but the {features} have {rows} rows.")


def _require_frame(value: Any, argument: str) -> None:
    if not isinstance(value, pd.DataFrame):
        raise DatasetError(
            f"{argument} must be a pandas DataFrame, not {type(value).__name__}: wrap it in "
            "pandas.DataFrame with named columns, or build from a numpy array with from_nparray."
        )
    # Checked at the door: later steps index and compare labels, and a tuple among them breaks those first.
    check_column_labels(value.columns, DatasetError)


def _require_column_data(value: Any, argument: str) -> None:
    if not isinstance(value, (pd.DataFrame, pd.Series)):
        raise DatasetError(
            f"{argument} must be a pandas Series or DataFrame, not {type(value).__name__}: "
            "wrap it in pandas.Series with a name."
        )


_SPLITS_ARGUMENT = "train_valid_test_splits"


def _checked_splits(train_valid_test_splits: Any) -> Tuple[float, float, float]:
    """The three split weights as fractions (floats summing to 1), or ValueError naming the argument.

    Weights such as (3, 1, 1) or (60, 20, 20) are shares of the rows and are normalised; negative,
    missing or infinite weights, or weights summing to 0, would only fail deep inside the splitter,
    so they are refused here.
    """
    given = train_valid_test_splits
    try:
        fractions = tuple(given)
    except TypeError:
        fractions = ()
    if len(fractions) != 3 or not all(
        isinstance(fraction, numbers.Real) and not isinstance(fraction, bool) for fraction in fractions
    ):
        raise ValueError(
            f"{_SPLITS_ARGUMENT} must be three fractions (training, validation, testing), got {given!r}."
        )
    values = tuple(float(fraction) for fraction in fractions)
    total = sum(values)
    if any(not math.isfinite(value) or value < 0 for value in values) or not (math.isfinite(total) and total > 0):
        raise ValueError(
            f"{_SPLITS_ARGUMENT} must be three finite non-negative weights with a positive sum, got {given!r}."
        )
    if not math.isclose(total, 1.0, rel_tol=0.0, abs_tol=1e-9):
        values = tuple(value / total for value in values)
    training, validation, _ = values
    if training == 0 and validation != 1:
        raise ValueError(
            f"{_SPLITS_ARGUMENT} {given!r} leaves no training rows; a training fraction of 0 "
            "needs every row in validation, (0, 1, 0)."
        )
    return values  # type: ignore[return-value]


def _split_leaves_rows(rows: int, splits: Sequence[float]) -> bool:
    """Whether the row splitter can cut ``rows`` rows by ``splits`` without an empty side."""

    def both_sides(count: int, share: float) -> bool:
        # The splitter's own arithmetic: the testing side takes ceil(share * count) rows.
        return 0 < share < 1 and count - math.ceil(share * count) >= 1

    _, validation, testing = splits
    if rows < 1:
        return False
    if validation == 0:
        return testing == 0 or both_sides(rows - 1, testing)
    if validation == 1:
        return True
    remaining = rows
    if testing != 0:
        if not both_sides(rows, testing):
            return False
        remaining = rows - math.ceil(testing * rows)
    return both_sides(remaining, validation / (1 - testing))


def _shuffle_split(positions: np.ndarray, test_share: float, seed: Any) -> Tuple[np.ndarray, np.ndarray]:
    """The rows scikit-learn's ``train_test_split`` gives of ``positions`` for this share and seed (the
    remaining rows, then the test rows, each in the order it picks them): one permutation, no copies."""
    from sklearn.utils import check_random_state

    test_rows = math.ceil(test_share * len(positions))
    permutation = check_random_state(seed).permutation(len(positions))
    return positions[permutation[test_rows:]], positions[permutation[:test_rows]]


def split_rows(rows: int, splits: Sequence[float], seed: Any) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The training, validation and testing positions of ``rows`` rows that ``split_dataset`` chooses
    (the same rows in the same order), as int64 arrays: each cut is one permutation of positions."""
    _, validation_share, test_share = splits
    positions = np.arange(rows, dtype=np.int64)
    empty = positions[:0]
    if validation_share == 0:
        # As there: validation keeps the last row rather than none.
        rest, validation = positions[:-1], positions[rows - 1:]
        if test_share == 0.0:
            return rest, validation, empty
        training, testing = _shuffle_split(rest, test_share, seed)
        return training, validation, testing
    if validation_share == 1:
        return empty, positions, empty
    if test_share == 0.0:
        remaining, testing = positions, empty
    else:
        remaining, testing = _shuffle_split(positions, test_share, seed)
    training, validation = _shuffle_split(remaining, validation_share / (1 - test_share), seed)
    return training, validation, testing


# Beyond this many rows the search for the smallest row count that splits stops.
_ROWS_SEARCHED = 100_000


def _check_enough_rows(rows: int, splits: Sequence[float]) -> None:
    if _split_leaves_rows(rows, splits):
        return
    needed = rows + 1
    while needed <= _ROWS_SEARCHED and not _split_leaves_rows(needed, splits):
        needed += 1
    least = f"at least {needed}" if needed <= _ROWS_SEARCHED else f"more than {_ROWS_SEARCHED}"
    raise DatasetError(
        f"The dataframe has {rows} row{'' if rows == 1 else 's'}; splitting it by {_SPLITS_ARGUMENT} "
        f"{tuple(splits)} needs {least} rows."
    )


def _sorted_names(names: Iterable[Any]) -> List[Any]:
    """Distinct names in sorted order; labels of different kinds (0 and "age") sort by kind first."""
    distinct = list(dict.fromkeys(names))
    try:
        return sorted(distinct)
    except TypeError:
        return sorted(distinct, key=lambda name: (type(name).__name__, str(name)))


def _holds_integers(values: pd.Series) -> bool:
    """Whether a column holds integers: of an integer type, or floats that are whole numbers apart from
    missing values (integers that pandas keeps as floats for their missing values)."""
    if is_integer_dtype(values.dtype):
        return True
    if not is_float_dtype(values.dtype):
        return False
    numbers = values.to_numpy(dtype=np.float64, na_value=np.nan)
    missing = np.isnan(numbers)
    present = numbers[~missing]
    return bool(missing.any()) and bool(np.all(np.isfinite(present) & (present == np.floor(present))))


def _guessed_categorical(features: pd.DataFrame) -> List[Any]:
    """The guessed categorical columns under their own labels; the guess itself answers in text."""
    guessed, _ = guess_cont_cat_col(features, np.array([str(c) for c in features.columns]))
    as_text = set(guessed.tolist())
    return [column for column in features.columns if str(column) in as_text]


def _mixed_types_message(columns: List[Any], where: str) -> str:
    return f"Columns {columns}{where} contain mixed types.Please fix this before creating a pandas dataset."


def _join_by_position(features: pd.DataFrame, target: Any) -> pd.DataFrame:
    return pd.concat([features.reset_index(drop=True), target.reset_index(drop=True)], axis=1)


def _checked_frame(features: pd.DataFrame, target: Optional[pd.DataFrame]) -> pd.DataFrame:
    """One frame of features and target, refused if either holds a column of mixed types."""
    _require_frame(features, "features")
    mixed = detect_mixed_types(features)
    if mixed:
        raise ValueError(_mixed_types_message(mixed, " of your dataframe"))
    if target is None:
        return features
    _require_column_data(target, "target")
    mixed = detect_mixed_types(target)
    if mixed:
        raise ValueError(_mixed_types_message(mixed, ""))
    # Joined by position, a shorter part would be padded with missing values.
    _check_same_length(len(features), "target", target, "features")
    # Rows pair by position, as in ``datasets``: joining by index label
    # would double the rows of features and target indexed differently.
    return _join_by_position(features, target)


def _without_columns(frame: pd.DataFrame, labels: Sequence[Any]) -> pd.DataFrame:
    """``frame`` without the columns ``labels``, its other columns' values shared rather than copied."""
    return frame_without(frame, labels)


def _same_categories(frames: Sequence[pd.DataFrame]) -> List[pd.DataFrame]:
    """The frames with every unordered category column given the categories of all its parts (in the
    order they first appear), so that the stacked column stays a category column."""
    if len(frames) < 2:
        return list(frames)
    frames = list(frames)
    for label in frames[0].columns:
        dtypes = [frame[label].dtype for frame in frames if label in frame.columns]
        if len(dtypes) < 2 or not all(isinstance(dtype, pd.CategoricalDtype) for dtype in dtypes):
            continue
        if all(dtype == dtypes[0] for dtype in dtypes) or any(dtype.ordered for dtype in dtypes):
            continue
        categories = pd.Index(pd.unique(np.concatenate([np.asarray(dtype.categories, dtype=object) for dtype in dtypes])))
        common = pd.CategoricalDtype(categories)
        for position, frame in enumerate(frames):
            if label in frame.columns:
                frames[position] = _with_column(frame, label, frame[label].astype(common))
    return frames


def _with_column(frame: pd.DataFrame, label: Any, values: pd.Series) -> pd.DataFrame:
    replaced = frame.copy(deep=False)
    replaced[label] = values
    return replaced


def _stacked_parts(frames: Sequence[pd.DataFrame], columns: List[Any], apart: Sequence[Any] = ()) -> pd.DataFrame:
    """The rows of the given frames one after another, numbered from 0, in one copy of their values,
    with ``columns`` in that order; every column keeps the type its parts share. The columns ``apart``
    (the target and predictions, which the features are later taken without) are held in blocks of
    their own where the copy is made here."""
    # Empty parts take no part in the types: a frame of column names alone holds objects.
    frames = _same_categories([frame for frame in frames if len(frame) > 0] or list(frames[:1]))
    gathered = gathered_frame(frames, columns, apart=apart)
    if gathered is not None:
        return gathered
    if len(frames) == 1:
        stacked = frames[0].reset_index(drop=True)
    else:
        stacked = pd.concat(frames, ignore_index=True)
    if list(stacked.columns) != columns:
        stacked = stacked[columns]
    return stacked


def _checksums_of_given(
    frames: Sequence[pd.DataFrame], lengths: Sequence[int], columns: List[Any], apart: Sequence[Any]
) -> Optional[PendingChecksums]:
    """The checksums of the parts the builder is about to copy out of ``frames`` (one per part of rows,
    in the order of ``lengths``), started on ``frames`` themselves before the copy is made: the copy
    then runs beside them. Only where every frame holds ``columns`` in that order, each of one type in
    all of them, so that the copy holds each part's values with their types; otherwise None, and the
    checksums wait for the copy."""
    target, prediction = apart[1], apart[0]
    if sum(lengths) == 0 or len(frames) != sum(1 for length in lengths if length) or target not in columns:
        return None
    if prediction is not None and prediction not in columns:
        return None
    dtypes = list(frames[0].dtypes)
    if any(list(frame.columns) != columns or list(frame.dtypes) != dtypes for frame in frames):
        return None
    given = iter(frames)
    by_part = [next(given) if length else frames[0].iloc[:0] for length in lengths]
    excluded = [target] if prediction is None else [target, prediction]
    features = [frame_without(frame, excluded) for frame in by_part]
    targets = [frame[target] for frame in by_part]
    predictions = [] if prediction is None else [frame[prediction] for frame in by_part]
    return PendingChecksums(split_part_list(features, targets, predictions))


def _taken(data: Any, order: np.ndarray) -> Any:
    """The rows of ``data`` at the positions ``order``, in a copy of their own."""
    if isinstance(data, pd.DataFrame):
        gathered = gathered_frame([data], list(data.columns), order)
        if gathered is not None:
            return gathered
    return data.take(order)


def _as_numbers(values: pd.Series) -> pd.Series:
    """``pandas.to_numeric`` of the column, durations read as their nanoseconds with a missing one kept
    missing: the library's conversion gives it the smallest 64-bit integer, a value the scans would
    measure (an outlier, a bin of its own) where the column held none."""
    numbers = pd.to_numeric(values)
    if pd.api.types.is_timedelta64_dtype(values.dtype) and values.isna().any():
        numbers = numbers.astype(np.float64).mask(values.isna().to_numpy())
    return numbers


def _categorical_features_read(frame: pd.DataFrame, reading: FrameReading) -> List[Any]:
    """The columns of ``frame`` that ``reading`` makes categorical features (a category column is one when
    the lists leave its role to be guessed); the label and prediction columns keep their conversion."""
    if len(frame.columns) == 0:
        return []
    apart = {reading.prediction_feature, frame.columns[-1] if reading.target_feature is None else reading.target_feature}
    if reading.cat_features is not None:
        listed = set(reading.cat_features)
        return [name for name in frame.columns if name in listed and name not in apart]
    continuous = set(reading.cont_features or ())
    return [name for name in frame.columns if name not in continuous and name not in apart]


def _numpy_dates(values: pd.Series) -> pd.Series:
    """A column of Arrow dates or timestamps (read_csv with the pyarrow back-end) in pandas' own date type,
    at its own unit and zone. pandas answers for such a column that it holds no dates, so it was read as
    its nanoseconds, and the scans' date handling reads pandas' type."""
    arrow_type = values.dtype.pyarrow_dtype
    unit, zone = getattr(arrow_type, "unit", "s"), getattr(arrow_type, "tz", None)
    return values.astype(f"datetime64[{unit}, {zone}]" if zone else f"datetime64[{unit}]")


def _already_numbers(dtype: Any) -> bool:
    """Whether ``pandas.to_numeric`` would hand a column of this type back as it is: converting it
    again would only replace the column with a copy of itself."""
    return is_numeric_dtype(dtype) and not isinstance(dtype, pd.ArrowDtype)


def _holds_flags(values: pd.Series) -> bool:
    """Whether a column of objects holds flags and missing values only (a nullable flag column as a file or
    a Spark frame brings it): ``pandas.to_numeric`` would make them the numbers 1 and 0, and a flag
    column with its missing entries stays a flag."""
    return values.dtype == object and pd.api.types.infer_dtype(values, skipna=True) == "boolean"


def _check_mixed_parts(parts: Sequence[Optional[pd.DataFrame]]) -> None:
    for part_name, features in zip(_PART_NAMES, parts):
        if features is None:
            continue
        _require_frame(features, f"{part_name}_features")
        mixed = detect_mixed_types(features)
        if mixed:
            raise ValueError(_mixed_types_message(mixed, f" of your {part_name} dataframe"))


def _joined_parts(
    parts: Sequence[Optional[pd.DataFrame]], targets: Sequence[Any]
) -> List[Optional[pd.DataFrame]]:
    joined = []
    for part_name, features, target in zip(_PART_NAMES, parts, targets):
        if target is None:
            joined.append(features)
            continue
        if features is None:
            raise ValueError(f"No {part_name} features provided for {part_name} target.")
        _require_column_data(target, f"{part_name}_target")
        mixed = detect_mixed_types(target)
        if mixed:
            raise ValueError(_mixed_types_message(mixed, f" of your {part_name} target dataframe"))
        _check_same_length(len(features), f"{part_name} target", target, f"{part_name} features")
        joined.append(_join_by_position(features, target))
    return joined


def _names_no_column(target_feature: Any, columns: List[Any]) -> bool:
    """Whether ``target_feature`` leaves the target to the last column.

    None or another false value does, unless it is itself a column label
    (the integer label 0 of a frame made from an array names that column).
    """
    if target_feature is None:
        return True
    return not target_feature and target_feature not in columns


def _check_same_columns(part_name: str, frame: pd.DataFrame, earlier_columns: List[Any]) -> None:
    mismatch = mismatched_columns_text(part_name, frame.columns, earlier_columns)
    if mismatch is not None:
        raise DatasetError(mismatch)


class SimpleDatasetBuilder(DatasetBuilderCore):
    """Builds a pandas dataset: training, validation and testing parts of one table, each with its
    features, target and predictions, and the columns' roles.

    ``datasets`` (frames already split) and ``dataset`` (one frame, cut at random) return the dataset;
    the ``from_*`` class methods return a builder to adjust with the ``add_*`` setters before ``build()``.
    """

    role_error = DatasetError

    def _empty_part(self) -> pd.DataFrame:
        return pd.DataFrame()

    def reset(self) -> "SimpleDatasetBuilder":
        super().reset()
        # Supplied parts that are row ranges of one frame the builder made of the caller's frames.
        self._held_parts: Tuple[HeldRows, ...] = ()
        # Their checksums, when started while the builder was made to be built at once.
        self._pending_checksums: Optional[PendingChecksums] = None
        self.target_data = pd.Series(dtype="int64")
        self.prediction_data = None
        self.training_target = pd.Series(dtype="int64")
        self.validation_target = pd.Series(dtype="int64")
        self.test_target = pd.Series(dtype="int64")
        self.training_prediction = None
        self.validation_prediction = None
        self.test_prediction = None
        self.prediction_categorical = True
        return self

    # ------------------------------------------------------------ targets and predictions

    def add_target_training_data(self, target_training_data: pd.Series) -> "SimpleDatasetBuilder":
        self.training_target = target_training_data
        return self

    def add_prediction_training_data(self, training_data: pd.Series) -> "SimpleDatasetBuilder":
        self.training_prediction = training_data
        return self

    def add_target_validation_data(self, target_validation_data: pd.Series) -> "SimpleDatasetBuilder":
        self.validation_target = target_validation_data
        return self

    def add_prediction_validation_data(self, validation_data: pd.Series) -> "SimpleDatasetBuilder":
        self.validation_prediction = validation_data
        return self

    def add_target_test_data(self, target_test_data: pd.Series) -> "SimpleDatasetBuilder":
        self.test_target = target_test_data
        return self

    def add_prediction_test_data(self, test_data: pd.Series) -> "SimpleDatasetBuilder":
        self.test_prediction = test_data
        return self

    def add_target_data(self, target_data: pd.Series) -> "SimpleDatasetBuilder":
        self.target_data = target_data
        return self

    def add_prediction_data(self, prediction_data: pd.Series) -> "SimpleDatasetBuilder":
        self.prediction_data = prediction_data
        return self

    def add_train_test_valid_splits(
        self,
        train_valid_test_splits: Sequence[float] = FrameReading.train_valid_test_splits,
        random_seed: int = FrameReading.random_seed,
    ) -> "SimpleDatasetBuilder":
        self.splits = _checked_splits(train_valid_test_splits)
        self.random_seed = random_seed
        return self

    # ------------------------------------------------------------ roles

    def set_categorical_prediction(self) -> "SimpleDatasetBuilder":
        self.prediction_categorical = True
        return self

    def set_continuous_prediction(self) -> "SimpleDatasetBuilder":
        self.prediction_categorical = False
        return self

    # ------------------------------------------------------------ build

    def _split_positions(self) -> Tuple[Any, Any, Any]:
        positions: Tuple[Any, ...] = ((), (), ())
        if len(self.splits) > 0 and len(self.feature_data) > 0:
            _check_enough_rows(len(self.feature_data), self.splits)
            positions = split_rows(len(self.feature_data), self.splits, self.random_seed)
        if not any(len(part) for part in positions) and not any(
            len(part) for part in (self.training_data, self.validation_data, self.test_data)
        ):
            raise DatasetError(nothing_to_build(len(self.feature_data) > 0 and not self.splits))
        return positions

    # Features come first: they are what the other roles are measured against.
    _ROLES: Tuple["_Role", ...] = (
        _Role("x", "feature_data", ("training_data", "validation_data", "test_data"), "", ""),
        _Role("y", "target_data", ("training_target", "validation_target", "test_target"), "target data", "target"),
        _Role(
            "prediction",
            "prediction_data",
            ("training_prediction", "validation_prediction", "test_prediction"),
            "prediction data",
            "predictions",
        ),
    )

    def _check_lengths(self, cutting: bool) -> None:
        features_role, *other_roles = self._ROLES
        if cutting:
            for role in other_roles:
                _check_same_length(len(self.feature_data), role.whole_label, getattr(self, role.whole), "features")
            return
        for index, part in enumerate(_PART_NAMES):
            features = getattr(self, features_role.per_split[index])
            for role in other_roles:
                data = getattr(self, role.per_split[index])
                _check_same_length(len(features), f"{part} {role.part_label}", data, f"{part} features")

    def _split_data(self) -> Tuple[dict, List[HeldRows], List[Any]]:
        """Every role's training, validation and testing parts as dataset arguments (``x_train`` ...), the
        frames the dataset may hold as they are, and the data whose values the parts hold.

        The parts are cut from the whole frame by the split positions when there is one (in one take of
        the rows ordered by part, the parts being row ranges of it), and otherwise are the parts the
        caller supplied. A cut puts every row in one part, so the uncut data holds the parts' values in
        the caller's order, where reading them is cheaper than at random.
        """
        positions = self._split_positions()
        cutting = any(len(part) for part in positions)
        self._check_lengths(cutting=cutting)
        order = np.concatenate(positions) if cutting else None
        lengths = [len(part) for part in positions]
        arguments, held, sources = {}, [], []
        for role in self._ROLES:
            data = getattr(self, role.whole)
            if not cutting:
                parts = [getattr(self, name) for name in role.per_split]
                sources.extend(parts)
            elif data is None:
                parts = [None, None, None]
            else:
                rows = held_rows(_taken(data, order), lengths)
                held.append(rows)
                parts = list(rows.parts)
                sources.append(data)
            arguments.update({f"{role.key}_{suffix}": part for suffix, part in zip(("train", "valid", "test"), parts)})
        if not cutting:
            held = list(self._held_parts)
        return arguments, held, sources

    def _checked_split_data(self) -> Tuple[dict, List[HeldRows]]:
        """The split parts and the frames held as they are, once every column label and role name is one
        the library can store."""
        arguments, held, sources = self._split_data()
        labels = self._named_columns()
        for part in arguments.values():
            if isinstance(part, pd.DataFrame):
                labels.extend(part.columns)
            elif isinstance(part, pd.Series):
                # pandas names a column it selects by its Index's scalar (numpy's for integers): the
                # builder's own doing, unlike a numpy label among a frame's columns or the roles.
                labels.append(part.name.item() if isinstance(part.name, np.generic) else part.name)
        check_column_labels(labels, DatasetError)
        check_column_values(sources, DatasetError)
        frames = [part for key, part in arguments.items() if key.startswith("x_") and isinstance(part, pd.DataFrame)]
        refuse_text_continuous(
            self.continuous_features,
            lambda name: next(filter(None, (pandas_held_kind(frame[name]) for frame in frames if name in frame.columns)),
                              None),
            DatasetError, self.listed_continuous)
        return arguments, held

    def build(self) -> SimpleDataset:
        """The dataset of the parts, columns and roles the builder holds.

        A pandas dataset for a pandas builder; ``DatasetError`` when a part's target or prediction does not
        have one value per feature row.
        """
        pending, self._pending_checksums = self._pending_checksums, None
        with settled_on_error(pending):
            arguments, held = self._checked_split_data()
        with holding(held, pending):
            return SimplePandasDataset(
                **arguments, **self._layout(), prediction_categorical=self.prediction_categorical
            )

    # ------------------------------------------------------------ frame conversion

    @staticmethod
    def smart_convert_dataframe(
        df: pd.DataFrame,
        date_features: Optional[Iterable[Any]],
        convert_date_cols: Any = False,
        datetime_format: str = "",
        kept_categories: Iterable[Any] = (),
    ) -> None:
        date_columns = list(date_features) if date_features is not None else []
        kept = set(kept_categories)
        for acol in list(df.columns):
            if isinstance(df[acol].dtype, pd.ArrowDtype) and is_datetime64_any_dtype(df[acol].dtype):
                df[acol] = _numpy_dates(df[acol])
            parse_as_date = bool(convert_date_cols) and acol in date_columns
            # A date column of digits (20210304) must reach the date parser as
            # text: read as a number it would be taken for epoch nanoseconds. A category column of a
            # categorical feature stays one, whatever its categories are written as.
            if (not parse_as_date and not _already_numbers(df[acol].dtype) and not is_datetime64_any_dtype(df[acol])
                    and not _holds_flags(df[acol])
                    and not (acol in kept and isinstance(df[acol].dtype, pd.CategoricalDtype))):
                try:
                    df[acol] = _as_numbers(df[acol])
                except (ValueError, TypeError):
                    pass
            if parse_as_date:
                kwargs = {"errors": "coerce", "exact": True}
                if datetime_format != "":
                    kwargs["format"] = datetime_format
                df[acol] = pd.to_datetime(df[acol], **kwargs)

    @classmethod
    def _converted(cls, frame: pd.DataFrame, reading: FrameReading) -> pd.DataFrame:
        """``frame`` converted: a frame of its own whose converted columns are replaced, the others shared
        with the caller's frame, which is never written to."""
        own = frame.copy(deep=False)
        cls._convert(own, reading)
        return own

    @classmethod
    def _convert(cls, frame: pd.DataFrame, reading: FrameReading) -> None:
        cls.smart_convert_dataframe(
            frame,
            date_features=reading.date_features,
            convert_date_cols=reading.convert_date_cols,
            datetime_format=reading.datetime_format,
            kept_categories=_categorical_features_read(frame, reading),
        )

    # ------------------------------------------------------------ from one frame

    @classmethod
    def from_dataframe(
        cls,
        x: pd.DataFrame,
        train_valid_test_splits: Sequence[float] = FrameReading.train_valid_test_splits,
        target_feature: Optional[str] = FrameReading.target_feature,
        prediction_feature: Optional[str] = FrameReading.prediction_feature,
        cat_features: Optional[List[str]] = FrameReading.cat_features,
        cont_features: Optional[List[str]] = FrameReading.cont_features,
        id_features: Optional[List[str]] = FrameReading.id_features,
        date_features: Optional[List[str]] = FrameReading.date_features,
        dataset_name: Optional[str] = FrameReading.dataset_name,
        convert_date_cols: bool = FrameReading.convert_date_cols,
        datetime_format: str = FrameReading.datetime_format,
        random_seed: int = FrameReading.random_seed,
    ) -> "SimpleDatasetBuilder":
        """A builder holding one frame ``x`` cut at random into training, validation and testing rows.

        ``train_valid_test_splits`` gives the three shares (summing to 1; a share of 0 leaves that part
        empty) and ``random_seed`` fixes the cut. ``target_feature`` and ``prediction_feature`` name the
        label column and the model's prediction column of ``x``; every other column is a feature.
        ``cat_features``, ``cont_features``, ``id_features`` and ``date_features`` list columns by role;
        with neither a categorical nor a continuous list the categorical features are guessed from the
        values, and with one of them the other features take the other role. With ``convert_date_cols`` the
        date columns are parsed as dates, with ``datetime_format`` when it is not empty. ``dataset_name``
        names the dataset. Call ``build()`` on the result.
        """
        return cls._from_frame(x, FrameReading.of_arguments(locals()))

    @classmethod
    def _from_frame(cls, x: pd.DataFrame, reading: FrameReading) -> "SimpleDatasetBuilder":
        """The body of ``from_dataframe``; a bias builder adds its protected column as ``protection``."""
        _require_frame(x, "x")
        splits = _checked_splits(reading.train_valid_test_splits)
        if len(set(x.columns)) != len(x.columns):
            raise DatasetError(f"Duplicate columns in dataframe. {repeated_columns(x.columns)}")
        _check_enough_rows(len(x), splits)
        # The rows are copied once, when ``build`` cuts them into the dataset's own frame.
        frame = cls._converted(x, reading)
        columns = list(frame.columns)
        if _names_no_column(reading.target_feature, columns):
            target_position = len(columns) - 1
            reading.announce_last_column_target(columns[target_position])
        else:
            if reading.target_feature not in columns:
                raise DatasetError(absent_column_text("Target feature", reading.target_feature, columns))
            target_position = columns.index(reading.target_feature)
        target_label = columns[target_position]
        features, target_categorical, working_categorical = cls._features_and_roles(frame, target_label, reading)
        if not np.all(np.isin(working_categorical, list(features.columns))):
            raise DatasetError("Categorical features specified that are not present in dataframe.")

        builder = (
            cls()
            .add_feature_names(list(features.columns))
            .add_target_name(target_label)
            .add_feature_data(features)
            .add_target_data(frame[target_label])
            .add_train_test_valid_splits(reading.train_valid_test_splits, random_seed=reading.random_seed)
            .add_id_features(reading.id_features if reading.id_features is not None else [])
            .add_date_features(reading.date_features if reading.date_features is not None else [])
            .add_categorical_features(list(working_categorical))
            ._listing_continuous(reading.cont_features)
        )
        if reading.prediction_feature is not None:
            builder.add_prediction_data(frame[reading.prediction_feature])
        return builder._finish(reading.prediction_feature, target_categorical, reading.dataset_name)

    @classmethod
    def _features_and_roles(
        cls, frame: pd.DataFrame, target_label: Any, reading: FrameReading
    ) -> Tuple[pd.DataFrame, bool, List[Any]]:
        """The feature columns of ``frame`` (all but the target and the prediction), whether the target is
        categorical, and the categorical features; a prediction column ``frame`` lacks is refused."""
        features = cls._feature_frame(frame, target_label, reading)
        return (features, *cls._roles(frame, features, target_label, reading))

    @staticmethod
    def _feature_frame(frame: pd.DataFrame, target_label: Any, reading: FrameReading) -> pd.DataFrame:
        """The feature columns of ``frame``, its values shared; a prediction column it lacks is refused."""
        excluded = [target_label]
        prediction_feature = reading.prediction_feature
        if prediction_feature is not None:
            if prediction_feature == target_label:
                raise DatasetError(SAME_PREDICTION_AND_LABEL)
            if prediction_feature not in frame.columns:
                raise DatasetError(absent_column_text("Prediction feature", prediction_feature, frame.columns))
            excluded.append(prediction_feature)
        return _without_columns(frame, excluded)

    @classmethod
    def _roles(
        cls, frame: pd.DataFrame, features: pd.DataFrame, target_label: Any, reading: FrameReading
    ) -> Tuple[bool, List[Any]]:
        """Whether the target is categorical, and the categorical features among ``features``."""
        working_categorical = list(reading.cat_features) if reading.cat_features is not None else []
        target_categorical = cls._target_kind(frame, target_label, working_categorical)
        listed_categorical = working_categorical if reading.cat_features is not None else None
        refuse_absent_role_names(listed_categorical, reading.cont_features, features.columns, list(frame.columns),
                                 DatasetError)
        refuse_doubled_role_names(listed_categorical, reading.cont_features, DatasetError)
        reading.announce_target_among_continuous(target_label)
        working_categorical = cls._categorical_features(features, working_categorical, reading)
        return target_categorical, working_categorical

    @staticmethod
    def _target_kind(frame: pd.DataFrame, target_label: Any, working_categorical: List[Any]) -> bool:
        """Whether the target is categorical; a target listed as categorical leaves that list."""
        if target_label in working_categorical:
            working_categorical.remove(target_label)
            return True
        # The column as a frame of its own without a copy of it.
        guessed, _ = guess_cont_cat_col(frame[target_label].to_frame(), [target_label])
        if len(guessed) > 0:
            return True
        target = frame[target_label]
        return _holds_integers(target) and is_integer_label_set(target.nunique(dropna=True), len(target))

    @staticmethod
    def _categorical_features(
        features: pd.DataFrame, working_categorical: List[Any], reading: FrameReading
    ) -> List[Any]:
        if reading.cat_features is None and reading.cont_features is None:
            working_categorical = _guessed_categorical(features)
        elif reading.cat_features is None:
            continuous = set(reading.cont_features)
            working_categorical = [name for name in features.columns if name not in continuous]
        for excluded in (reading.id_features, reading.date_features):
            if excluded is not None:
                left_out = set(excluded)
                working_categorical = _sorted_names(name for name in working_categorical if name not in left_out)
        return working_categorical

    # ------------------------------------------------------------ from split frames

    @classmethod
    def from_split_dataframes(
        cls,
        training: Optional[pd.DataFrame] = None,
        validation: Optional[pd.DataFrame] = None,
        testing: Optional[pd.DataFrame] = None,
        target_feature: Optional[str] = FrameReading.target_feature,
        prediction_feature: Optional[str] = FrameReading.prediction_feature,
        cat_features: Optional[List[str]] = FrameReading.cat_features,
        cont_features: Optional[List[str]] = FrameReading.cont_features,
        id_features: Optional[List[str]] = FrameReading.id_features,
        date_features: Optional[List[str]] = FrameReading.date_features,
        convert_date_cols: bool = FrameReading.convert_date_cols,
        datetime_format: str = FrameReading.datetime_format,
        dataset_name: Optional[str] = FrameReading.dataset_name,
    ) -> "SimpleDatasetBuilder":
        """A builder holding frames already split into ``training``, ``validation`` and ``testing`` rows.

        Any of the three may be None, but not all; the given frames have the same columns, the label column
        ``target_feature`` and the prediction column ``prediction_feature`` among them. ``cat_features``,
        ``cont_features``, ``id_features`` and ``date_features`` list columns by role; with neither a
        categorical nor a continuous list the categorical features are guessed from the values, and with one
        of them the other features take the other role. With ``convert_date_cols`` the date columns are
        parsed as dates, with ``datetime_format`` when it is not empty. ``dataset_name`` names the dataset.
        Call ``build()`` on the result.
        """
        return cls._from_split_frames((training, validation, testing), FrameReading.of_arguments(locals()))

    @classmethod
    def _from_split_frames(
        cls, frames: Sequence[Optional[pd.DataFrame]], reading: FrameReading, checksums_beside: bool = False
    ) -> "SimpleDatasetBuilder":
        """The body of ``from_split_dataframes``; a bias builder adds its protected column as ``protection``.

        With ``checksums_beside`` (for a builder built at once, which nothing can change before it is
        built) the parts' checksums start as soon as the parts are final, beside the rest of the work."""
        if all(frame is None for frame in frames):
            raise DatasetError("No training, validation or testing dataframe provided.")
        feature_columns: Optional[List[Any]] = None
        for part_name, frame in zip(_PART_NAMES, frames):
            if frame is None:
                continue
            _require_frame(frame, part_name)
            if len(set(frame.columns)) != len(frame.columns):
                raise DatasetError(f"Duplicate columns in {part_name} dataframe. {repeated_columns(frame.columns)}")
            if part_name != "training" and feature_columns:
                _check_same_columns(part_name, frame, feature_columns)
            feature_columns = list(dict.fromkeys(frame.columns))

        lengths = [len(frame) if frame is not None else 0 for frame in frames]
        if any(lengths):
            # A part given without rows would pass here and fail in the first scan that reads it.
            for part_name, frame in zip(_PART_NAMES, frames):
                if frame is not None and len(frame) == 0:
                    raise DatasetError(f"The {part_name} dataframe has no rows: pass None for a part the dataset lacks.")
        # Without a training frame the columns come in the order of the last frame given.
        columns = list(frames[0].columns) if frames[0] is not None else feature_columns
        apart = [reading.prediction_feature, columns[-1] if reading.target_feature is None else reading.target_feature]
        # Empty parts take no part in the types: a frame of column names alone holds objects.
        converted = [cls._converted(frame, reading) for frame in frames if frame is not None]
        converted = _same_categories([frame for frame in converted if len(frame) > 0] or converted[:1])
        pending = _checksums_of_given(converted, lengths, columns, apart) if checksums_beside else None
        with settled_on_error(pending):
            combined = _stacked_parts(converted, columns, apart=apart)
            if len(combined) == 0:
                given = [f"the {part_name} dataframe"
                         for part_name, frame in zip(_PART_NAMES, frames) if frame is not None]
                verb = "holds" if len(given) == 1 else "hold"
                raise DatasetError(
                    f"No feature data provided. {' and '.join(given).capitalize()} {verb} "
                    "columns but no rows: build the dataset from frames that hold the data's rows."
                )

            columns = list(combined.columns)
            if reading.target_feature is None:
                # The label as given: an integer label stays an integer, so the
                # dataset can find its target column again.
                target_label = columns[-1]
                target_name = target_label
                reading.announce_last_column_target(target_label)
            else:
                if reading.target_feature not in columns:
                    raise DatasetError(absent_column_text("Target feature", reading.target_feature, columns, "dataframes"))
                target_label = reading.target_feature
                target_name = reading.target_feature
            features = cls._feature_frame(combined, target_label, reading)
            # The builder's own frame, ordered by part: the dataset holds it, the parts being its row ranges.
            held = [held_rows(features, lengths), held_rows(combined[target_label].copy(), lengths)]
            if reading.prediction_feature is not None:
                held.append(held_rows(combined[reading.prediction_feature].copy(), lengths))
            final_parts = split_part_list(*(rows.parts for rows in held))
            if pending is not None:
                pending.stand_for(final_parts)
            elif checksums_beside:
                pending = PendingChecksums(final_parts)
        with settled_on_error(pending):
            builder = cls._split_frames_builder(combined, held, target_name, target_label, feature_columns, reading)
        builder._pending_checksums = pending
        return builder

    @classmethod
    def _split_frames_builder(
        cls,
        combined: pd.DataFrame,
        held: List[HeldRows],
        target_name: Any,
        target_label: Any,
        feature_columns: List[Any],
        reading: FrameReading,
    ) -> "SimpleDatasetBuilder":
        """The builder of the held feature, target and prediction rows of ``combined``, with the roles
        read from it."""
        features = held[0].whole
        target_categorical, working_categorical = cls._roles(combined, features, target_label, reading)
        if any(name not in feature_columns for name in working_categorical):
            raise DatasetError("Categorical features specified that are not present in dataframe.")

        (x_training, x_validation, x_testing), (y_training, y_validation, y_testing) = held[0].parts, held[1].parts
        builder = (
            cls()
            .add_feature_names(list(features.columns))
            .add_target_name(target_name)
            .add_feature_training_data(x_training)
            .add_target_training_data(y_training)
            .add_feature_validation_data(x_validation)
            .add_target_validation_data(y_validation)
            .add_feature_test_data(x_testing)
            .add_target_test_data(y_testing)
            .add_id_features(reading.id_features if reading.id_features is not None else [])
            .add_date_features(reading.date_features if reading.date_features is not None else [])
            .add_categorical_features(list(working_categorical))
            ._listing_continuous(reading.cont_features)
        )
        if reading.prediction_feature is not None:
            builder.add_prediction_training_data(held[2].parts[0])
            builder.add_prediction_validation_data(held[2].parts[1])
            builder.add_prediction_test_data(held[2].parts[2])
        builder._held_parts = tuple(held)
        return builder._finish(reading.prediction_feature, target_categorical, reading.dataset_name)

    # ------------------------------------------------------------ from arrays

    @staticmethod
    def _check_array_columns(array: np.ndarray, feature_names: List[str], which: str) -> None:
        if not isinstance(array, np.ndarray):
            raise DatasetError(
                f"The {which} array must be a 2-D numpy array of rows and columns, got a {type(array).__name__}; "
                "convert it with numpy.asarray."
            )
        if array.ndim != 2:
            raise DatasetError(
                f"The {which} array must be a 2-D numpy array of rows and columns, got a {array.ndim}-D array; "
                "reshape a single column with reshape(-1, 1)."
            )
        if len(feature_names) != array.shape[1]:
            raise DatasetError(
                f"The number of feature names does not match the number of columns in the {which} array."
            )

    @classmethod
    def from_nparray(
        cls,
        x: np.ndarray,
        feature_names: List[str],
        target_feature: Optional[str] = FrameReading.target_feature,
        prediction_feature: Optional[str] = FrameReading.prediction_feature,
        cat_features: Optional[List[str]] = FrameReading.cat_features,
        cont_features: Optional[List[str]] = FrameReading.cont_features,
        id_features: Optional[List[str]] = FrameReading.id_features,
        date_features: Optional[List[str]] = FrameReading.date_features,
        convert_date_cols: bool = FrameReading.convert_date_cols,
        datetime_format: str = FrameReading.datetime_format,
        dataset_name: Optional[str] = FrameReading.dataset_name,
        train_valid_test_splits: Sequence[float] = FrameReading.train_valid_test_splits,
        random_seed: int = FrameReading.random_seed,
    ) -> "SimpleDatasetBuilder":
        """As ``from_dataframe``, for a two-dimensional array ``x`` whose columns ``feature_names`` names
        (label and prediction columns included).
        """
        return cls._from_array(x, feature_names, FrameReading.of_arguments(locals()))

    @classmethod
    def _from_array(cls, x, feature_names, reading: FrameReading, **protected: Any) -> "SimpleDatasetBuilder":
        """The body of ``from_nparray``; a bias builder adds its protected column as ``protection``."""
        cls._check_array_columns(x, feature_names, "provided")
        return cls._from_frame(pd.DataFrame(x, columns=feature_names), reading, **protected)

    @classmethod
    def from_split_nparrays(
        cls,
        training: np.ndarray,
        validation: np.ndarray,
        testing: np.ndarray,
        feature_names: List[str],
        target_feature: Optional[str] = FrameReading.target_feature,
        prediction_feature: Optional[str] = FrameReading.prediction_feature,
        cat_features: Optional[List[str]] = FrameReading.cat_features,
        cont_features: Optional[List[str]] = FrameReading.cont_features,
        id_features: Optional[List[str]] = FrameReading.id_features,
        date_features: Optional[List[str]] = FrameReading.date_features,
        convert_date_cols: bool = FrameReading.convert_date_cols,
        datetime_format: str = FrameReading.datetime_format,
        dataset_name: Optional[str] = FrameReading.dataset_name,
    ) -> "SimpleDatasetBuilder":
        """As ``from_split_dataframes``, for three two-dimensional arrays whose columns ``feature_names``
        names (label and prediction columns included).
        """
        arguments = locals()
        arrays = SplitArrays(training, validation, testing, feature_names)
        return cls._from_split_arrays(arrays, FrameReading.of_arguments(arguments))

    @classmethod
    def _from_split_arrays(cls, arrays: SplitArrays, reading: FrameReading, **protected: Any) -> "SimpleDatasetBuilder":
        """The body of ``from_split_nparrays``; a bias builder adds its protected column as ``protection``."""
        parts = (arrays.training, arrays.validation, arrays.testing)
        for which, array in zip(_PART_NAMES, parts):
            cls._check_array_columns(array, arrays.feature_names, which)
        frames = [pd.DataFrame(array, columns=arrays.feature_names) for array in parts]
        return cls._from_split_frames(frames, reading, **protected)

    # ------------------------------------------------------------ from configuration

    @classmethod
    @use_config_for_missing_args
    def dataset(
        cls,
        features: pd.DataFrame,
        target: Optional[pd.DataFrame] = None,
        label: Optional[str] = DatasetOptions.label,
        prediction: Optional[str] = DatasetOptions.prediction,
        cat_col: Optional[List[str]] = DatasetOptions.cat_col,
        cont_col: Optional[List[str]] = DatasetOptions.cont_col,
        id_col: Optional[List[str]] = DatasetOptions.id_col,
        date_col: Optional[List[str]] = DatasetOptions.date_col,
        train_valid_test_splits: Sequence[float] = DatasetOptions.train_valid_test_splits,
        random_seed: int = DatasetOptions.random_seed,
        convert_date_cols: bool = DatasetOptions.convert_date_cols,
        datetime_format: str = DatasetOptions.datetime_format,
        name: Optional[str] = DatasetOptions.name,
        register_creation: bool = DatasetOptions.register_creation,
    ) -> SimpleDataset:
        """A dataset of one frame, cut at random into training, validation and testing rows.

        ``features`` holds the feature columns and the label column ``label``, unless ``target`` gives the
        target apart (a frame or series of the same rows). ``prediction`` names a column of the model's
        predictions; ``cat_col``, ``cont_col``, ``id_col`` and ``date_col`` list columns by role (with
        neither a categorical nor a continuous list the categorical features are guessed from the values;
        with one of them the other features take the other role); ``train_valid_test_splits`` gives the
        three shares and ``random_seed`` fixes the cut; with ``convert_date_cols`` the date columns are
        parsed, with ``datetime_format`` when not empty. ``name`` names the dataset. Arguments left out are
        read from the loaded configuration's section of this operation. ``register_creation`` is
        accepted for the Spark builders' sake and changes nothing here.
        """
        return cls._frame_dataset(features, target, DatasetOptions.of_arguments(locals()))

    @classmethod
    @use_config_section_for_missing_args(section_name="dataset")
    def datasets(
        cls,
        training_features: Optional[pd.DataFrame] = None, training_target: Optional[pd.DataFrame] = None,
        validation_features: Optional[pd.DataFrame] = None, validation_target: Optional[pd.DataFrame] = None,
        testing_features: Optional[pd.DataFrame] = None, testing_target: Optional[pd.DataFrame] = None,
        label: Optional[str] = DatasetOptions.label,
        prediction: Optional[str] = DatasetOptions.prediction,
        cat_col: Optional[List[str]] = DatasetOptions.cat_col,
        cont_col: Optional[List[str]] = DatasetOptions.cont_col,
        id_col: Optional[List[str]] = DatasetOptions.id_col,
        date_col: Optional[List[str]] = DatasetOptions.date_col,
        convert_date_cols: bool = DatasetOptions.convert_date_cols,
        datetime_format: str = DatasetOptions.datetime_format,
        name: Optional[str] = DatasetOptions.name,
        register_creation: bool = DatasetOptions.register_creation,
    ) -> SimpleDataset:
        """A dataset of frames already split into training, validation and testing rows.

        ``training_features``, ``validation_features`` and ``testing_features`` (any may be None, not all)
        hold the feature columns and the label column ``label``, unless the matching ``*_target`` gives the
        target apart (pandas only: a Spark frame carries its label). ``prediction`` names a column of the
        model's predictions; ``cat_col``, ``cont_col``, ``id_col`` and ``date_col`` list columns by role
        (with neither a categorical nor a continuous list the categorical features are guessed from the
        values; with one of them the other features take the other role); with ``convert_date_cols`` the
        date columns are parsed, with ``datetime_format`` when not empty. ``name`` names the dataset.
        Arguments left out are read from the loaded configuration's "dataset" section. ``register_creation`` is
        accepted for the Spark builders' sake and changes nothing here.
        """
        return cls._split_dataset(
            (training_features, validation_features, testing_features),
            (training_target, validation_target, testing_target),
            DatasetOptions.of_arguments(locals()),
        )

    # The bodies of ``dataset`` and ``datasets``, shared with the bias builder, whose fairness settings
    # ``_protected_keywords`` turns into its constructors' protected column.

    @classmethod
    def _frame_dataset(cls, features, target, options: DatasetOptions) -> SimpleDataset:
        with shared_text_scans():
            frame = _checked_frame(features, target)
            reading = options.frame_reading()
            if target is not None:
                reading = dataclasses.replace(reading, target_parameter=None)
            builder = cls._from_frame(frame, reading, **cls._protected_keywords(options))
            return builder.build()

    @classmethod
    def _split_dataset(cls, features: Sequence[Any], targets: Sequence[Any], options: DatasetOptions) -> SimpleDataset:
        # The fairness settings are read before the frames are checked.
        protected = cls._protected_keywords(options)
        with shared_text_scans():
            _check_mixed_parts(features)
            parts = _joined_parts(features, targets)
            reading = options.frame_reading()
            if any(target is not None for target in targets):
                reading = dataclasses.replace(reading, target_parameter=None)
            return cls._from_split_frames(parts, reading, checksums_beside=True, **protected).build()
