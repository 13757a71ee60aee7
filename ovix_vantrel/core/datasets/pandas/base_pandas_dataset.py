"""The pandas implementation of the tabular dataset interface, shared by the plain and bias datasets."""

from __future__ import annotations

import contextlib
import logging
import uuid
import warnings
from concurrent.futures import ThreadPoolExecutor
from contextvars import ContextVar
from typing import Any, Dict, Iterable, Iterator, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from ovix_vantrel._native import histogram as _histogram
from ovix_vantrel._native import splits as _splits
from ovix_vantrel.core._histogram_bins import as_bin_count, text_codes
from ovix_vantrel.core.datasets._object_caches import cached_per_object
from ovix_vantrel.core.datasets.abstract_dataset import AbstractDataset, DatasetSegment
from ovix_vantrel.core.datasets.backend import DataBackend
from ovix_vantrel.core.datasets.conditions import condition_mask, require_condition_text
from ovix_vantrel.core.datasets.dataset_fields import DatasetFieldsMixin, checked_roles
from ovix_vantrel.core.datasets.dataprofile import (
    DataProfile,
    FeatureDataProfile,
    FeatureType,
    counted_profile,
    group_condition,
    resampling_counts,
)
from ovix_vantrel.core.datasets.pandas._dataset_support import columns_equal, part_checksums
from ovix_vantrel.core.datasets.split_candidates import SplitCandidates, sorted_categories
from ovix_vantrel.core.datasets.utils import (
    Cache, category_list, duplicated_rows_mask, ensure_mutual_exclusion, hashable_cells, str_index)
from ovix_vantrel.core.measures.columns import (
    PARALLEL_MIN_ROWS,
    PassColumns,
    available_cores,
    on_threads,
    pass_workers,
)

logger = logging.getLogger(__name__)

_MAX_FEATURES = 100000
_EPOCH = pd.Timestamp("1970-01-01")
_ROLE_WORDING = (
    'Categorical feature "{}" not present in features.',
    'Continuous feature "{}" not present in features.',
    'Date feature "{}" not present in features.',
    'ID feature" {}" not present in features.',
    "Features {} are both categorical and continuous.",
)


def query_eval(df: pd.DataFrame, aquery: str) -> Optional[np.ndarray]:
    """The row mask of ``aquery`` over ``df``, one boolean per row by position."""
    require_condition_text(aquery, "aquery")
    return condition_mask(df, aquery)


class HeldRows(NamedTuple):
    """A frame or series that a builder made for one dataset alone, its rows ordered by part, and the
    parts it hands that dataset: row ranges of it, numbered from 0."""

    whole: Any
    parts: Tuple[Any, ...]


def held_rows(whole: Any, lengths: Sequence[int]) -> HeldRows:
    """``whole`` and its consecutive row ranges of ``lengths`` rows, each numbered from 0."""
    parts, start = [], 0
    for length in lengths:
        parts.append(_row_range(whole, start, start + length))
        start += length
    return HeldRows(whole, tuple(parts))


class PendingChecksums:
    """``part_checksums`` of the parts a builder hands the dataset it is about to construct, computed on a
    worker thread from the moment the parts' values are final, while the builder's own work goes on. The
    parts are the builder's private copy, which nothing changes once it is made, or the frames it copies
    them from, value for value and type for type, until ``stand_for`` names the copy."""

    def __init__(self, parts: Sequence[Tuple[str, Any]]) -> None:
        self._parts = tuple(parts)
        pool = ThreadPoolExecutor(max_workers=1, thread_name_prefix="part-checksums")
        self._future = pool.submit(part_checksums, list(self._parts))
        pool.shutdown(wait=False)

    def stand_for(self, parts: Sequence[Tuple[str, Any]]) -> None:
        """The checksums started are those of ``parts``: the copies made of the parts they were started on,
        under the same keys, which a dataset then recognises as its own."""
        if [key for key, _ in parts] != [key for key, _ in self._parts]:
            raise ValueError("the checksums were started for other parts")
        self._parts = tuple(parts)

    def result_for(self, parts: Sequence[Tuple[str, Any]]) -> Optional[Tuple[Dict[str, str], str]]:
        """The checksums when ``parts`` are the very parts started (the same keys and objects, in order),
        once computed, or the worker's error raised as computing them here would raise it; else None."""
        if len(parts) != len(self._parts) or any(
            key != started_key or part is not started for (key, part), (started_key, started) in zip(parts, self._parts)
        ):
            return None
        return self._future.result()

    def settle(self) -> None:
        """Wait for the worker, so that nothing of it outlives the build. Its error matters only to a
        dataset that takes its result, which raises it there."""
        error = self._future.exception()
        if error is not None:
            logger.debug("checksums computed beside a build failed: %r", error)


@contextlib.contextmanager
def settled_on_error(checksums: Optional[PendingChecksums]) -> Iterator[None]:
    """Work after ``checksums`` started: an error it raises leaves no worker running behind it."""
    try:
        yield
    except BaseException:
        if checksums is not None:
            checksums.settle()
        raise


def split_part_list(x_parts: Sequence[Any], y_parts: Sequence[Any], prediction_parts: Sequence[Any] = ()) -> List[Tuple[str, Any]]:
    """The parts a plain pandas dataset checksums, under their keys and in its order: the features and
    target of every split, then the predictions of every split when it has them."""
    keys = ("x_train", "x_valid", "x_test", "y_train", "y_valid", "y_test")
    parts = list(zip(keys, [*x_parts, *y_parts]))
    return parts + list(zip(("prediction_train", "prediction_valid", "prediction_test"), prediction_parts))


# The rows a builder hands the dataset it is constructing: parts that are row ranges of one frame of
# the builder's own are held as that frame rather than stacked into a second copy.
_HELD_ROWS: ContextVar[Tuple[HeldRows, ...]] = ContextVar("held_rows", default=())
# The checksums of those parts, when the builder started them already.
_PENDING_CHECKSUMS: ContextVar[Optional[PendingChecksums]] = ContextVar("pending_checksums", default=None)


@contextlib.contextmanager
def holding(held: Sequence[HeldRows], checksums: Optional[PendingChecksums] = None) -> Iterator[None]:
    """Datasets constructed inside take the parts of ``held`` as row ranges of their wholes, and the
    ``checksums`` started for their parts."""
    token = _HELD_ROWS.set(tuple(held))
    checksums_token = _PENDING_CHECKSUMS.set(checksums)
    try:
        yield
    finally:
        _PENDING_CHECKSUMS.reset(checksums_token)
        _HELD_ROWS.reset(token)
        if checksums is not None:
            checksums.settle()


def _row_range(whole: Any, start: int, stop: int) -> Any:
    return whole.iloc[start:stop].set_axis(pd.RangeIndex(stop - start), axis=0, copy=False)


def _kinds(part: Any) -> Any:
    if isinstance(part, pd.DataFrame):
        return tuple(part.columns), tuple(part.dtypes)
    return part.name, part.dtype


def _stacked(parts: Sequence[Any]) -> Tuple[Any, Tuple[Any, ...]]:
    """The split parts stacked row-wise and renumbered, and the parts as row ranges of it: the dataset
    holds its rows once, in a copy of its own (a builder's frame made for it is taken as it is).
    Empty parts take no part in the resulting dtypes. Parts whose columns differ in type keep their
    own copies: stacked, they would take a common type."""
    for held in _HELD_ROWS.get():
        if len(held.parts) == len(parts) and all(given is part for given, part in zip(held.parts, parts)):
            return held.whole, held.parts
    filled = [part for part in parts if len(part) > 0]
    if len({_kinds(part) for part in filled}) > 1:
        own = tuple(part.reset_index(drop=True) for part in parts)
        return pd.concat([part for part in own if len(part) > 0], ignore_index=True), own
    if len(filled) > 1:
        whole = pd.concat(filled, ignore_index=True)
    else:
        # A deep copy: the dataset does not change when the caller edits the frame it was given.
        whole = (filled[0] if filled else parts[0]).reset_index(drop=True)
    return held_rows(whole, [len(part) for part in parts])


def _side_by_side(parts: Sequence[Any]) -> pd.DataFrame:
    """A frame and series of its rows side by side, the frame's values shared, not copied: joining
    them would copy the frame, and a join that does not copy merges its blocks of one kind (so the
    series are copied in, unless none of them would merge)."""
    frame, columns = parts[0], parts[1:]
    names = [column.name for column in columns]
    plain = (
        frame.columns.is_unique
        and all(name is not None and name not in frame.columns for name in names)
        and len(set(names)) == len(names)
        and all(len(column) == len(frame) for column in columns)
    )
    if not plain:
        return pd.concat(parts, axis=1)
    if _keep_their_blocks(frame, columns):
        return pd.concat(parts, axis=1, copy=False)
    joined = frame.copy(deep=False)
    for column in columns:
        joined[column.name] = column
    return joined


def _all_side_by_side(groups: Sequence[Sequence[Any]]) -> List[pd.DataFrame]:
    """``_side_by_side`` of each group of parts. The series are copied in, a long copy each that
    holds no lock, so long ones are joined on threads rather than one after the other."""
    with warnings.catch_warnings():
        # A frame of many blocks is kept as it is, unmerged: pandas' advice to merge them is not taken.
        # Set once here, on this thread: the threads below must not each enter and leave the filters.
        warnings.simplefilter("ignore", pd.errors.PerformanceWarning)
        return on_threads(_side_by_side, groups, pass_workers(groups[0][0], len(groups)))


def _keep_their_blocks(frame: pd.DataFrame, columns: Sequence[pd.Series]) -> bool:
    """Whether a join that does not copy keeps the series' values as well: the rows are the frame's
    rows, the frame's own blocks need no merging (such a join merges them, in a copy of the frame),
    and no series has a plain dtype that a block of the frame, or another series, has already."""
    if not frame._mgr.is_consolidated():
        return False
    seen = {dtype for dtype in frame.dtypes if isinstance(dtype, np.dtype)}
    for column in columns:
        if not column.index.equals(frame.index):
            return False
        if isinstance(column.dtype, np.dtype):
            if column.dtype in seen:
                return False
            seen.add(column.dtype)
    return True


class BasePandasDatasetMixin(DatasetFieldsMixin):
    def __init__(
        self,
        x_train: Optional[pd.DataFrame] = None,
        y_train: Optional[pd.Series] = None,
        prediction_train: Optional[pd.Series] = None,
        x_valid: Optional[pd.DataFrame] = None,
        y_valid: Optional[pd.Series] = None,
        prediction_valid: Optional[pd.Series] = None,
        x_test: Optional[pd.DataFrame] = None,
        y_test: Optional[pd.Series] = None,
        prediction_test: Optional[pd.Series] = None,
        feature_names: Optional[Sequence[str]] = None,
        categorical_features: Optional[Sequence[str]] = None,
        continuous_features: Optional[Sequence[str]] = None,
        date_features: Optional[Sequence[str]] = None,
        id_features: Optional[Sequence[str]] = None,
        history: Optional[List[Tuple[str, str, dict]]] = None,
        target_name: Optional[str] = None,
        prediction_name: Optional[str] = None,
        name: Optional[str] = None,
        target_categorical: bool = True,
        prediction_categorical: bool = True,
        is_algorithmic: bool = False,
    ):
        if feature_names is None:
            raise ValueError("No feature names specified.")
        self._target_name = "target" if target_name is None else target_name
        self._prediction_name = prediction_name
        categorical_features = [] if categorical_features is None else categorical_features
        continuous_features = [] if continuous_features is None else continuous_features
        date_features = [] if date_features is None else date_features
        id_features = [] if id_features is None else id_features
        self._history = [] if history is None else history

        given = {
            "training": (x_train, y_train, prediction_train),
            "validation": (x_valid, y_valid, prediction_valid),
            "test": (x_test, y_test, prediction_test),
        }
        x_train = self._features_or_empty(x_train, feature_names)
        y_train = self._target_or_empty(y_train)
        x_valid = self._features_or_empty(x_valid, feature_names)
        y_valid = self._target_or_empty(y_valid)
        x_test = self._features_or_empty(x_test, feature_names)
        y_test = self._target_or_empty(y_test)
        prediction_train = self._prediction_or_empty(prediction_train, y_train)
        prediction_valid = self._prediction_or_empty(prediction_valid, y_valid)
        prediction_test = self._prediction_or_empty(prediction_test, y_test)

        categorical, continuous = checked_roles(
            feature_names, categorical_features, continuous_features, date_features, id_features, _ROLE_WORDING
        )
        feature_names = list(feature_names)
        date_features = list(date_features)
        id_features = list(id_features)

        if x_train.shape[1] > _MAX_FEATURES:
            print(f"The training dataset has {x_train.shape[1]} features")
            x_train = x_train.iloc[:, :_MAX_FEATURES]
            x_valid = x_valid.iloc[:, :_MAX_FEATURES]
            x_test = x_test.iloc[:, :_MAX_FEATURES]
            feature_names = feature_names[:_MAX_FEATURES]
            kept = set(feature_names)
            categorical = sorted(f for f in categorical if f in kept)
            continuous = sorted(f for f in continuous if f in kept)
            id_features = sorted(f for f in id_features if f in kept)
            date_features = sorted(f for f in date_features if f in kept)
            print(
                f"The training dataset has more than {_MAX_FEATURES} features. "
                f"We included only the first {_MAX_FEATURES} features in the dataset"
            )

        self._check_split_lengths(given, (x_train, x_valid, x_test), (y_train, y_valid, y_test),
                                  (prediction_train, prediction_valid, prediction_test))

        self._all_features, (self._x_train, self._x_valid, self._x_test) = _stacked((x_train, x_valid, x_test))
        self._all_target, (self._y_train, self._y_valid, self._y_test) = _stacked((y_train, y_valid, y_test))
        self._all_prediction, (self._prediction_train, self._prediction_valid, self._prediction_test) = _stacked(
            (prediction_train, prediction_valid, prediction_test)
        )

        self._feature_names = feature_names
        self._categorical_features = categorical
        self._continuous_features = continuous
        self._date_features = date_features
        self._id_features = id_features
        self._target_categorical = target_categorical
        self._prediction_categorical = prediction_categorical
        self._name = name
        self._id = str(uuid.uuid4())

        num_features = len(self._feature_names)
        num_train_features = self._x_train.shape[1]
        num_valid_features = self._x_valid.shape[1]
        num_test_features = self._x_test.shape[1]
        roles = set(self._categorical_features) | set(self._continuous_features) | set(date_features) | set(id_features)
        unspecified_features = {f for f in self._feature_names if f not in roles}
        if unspecified_features:
            raise ValueError(f"Category of features {unspecified_features}  are not specified.")
        if num_features != num_train_features:
            raise ValueError(f"Expecting {num_train_features} feature names but you provided {num_features}.")
        if num_valid_features != num_train_features:
            raise ValueError(
                f"Expecting {num_train_features} features in validation data but you provided {num_valid_features}."
            )
        if num_test_features != num_train_features:
            raise ValueError(
                f"Expecting {num_train_features} features in test data but you provided {num_test_features}."
            )
        # The role views pick columns by their position among the feature names, so the
        # frames' columns must be those names in that order, not merely as many.
        for split, frame in (("training", self._x_train), ("validation", self._x_valid), ("test", self._x_test)):
            if frame.columns.tolist() == self._feature_names:
                continue
            for position, (column, afeature) in enumerate(zip(frame.columns, self._feature_names)):
                if not _same_label(column, afeature):
                    raise ValueError(
                        f"Column {position} of the {split} data is {column!r} but feature name {position} is "
                        f"{afeature!r}: the feature names must be the columns of the feature frames, in order."
                    )

        self._compute_role_indices()
        # The joined views share the parts' values: the dataset holds its data once.
        predicted = self.has_predictions
        self._all_data, self._all_training, self._all_validation, self._all_testing = _all_side_by_side([
            [self._all_features, self._all_target] + ([self._all_prediction] if predicted else []),
            [self._x_train, self._y_train] + ([self._prediction_train] if predicted else []),
            [self._x_valid, self._y_valid] + ([self._prediction_valid] if predicted else []),
            [self._x_test, self._y_test] + ([self._prediction_test] if predicted else []),
        ])
        self._overall_checksum = ""
        self._checksum: Dict[str, str] = {}
        self._eval_cache = {segment: Cache() for segment in DatasetSegment}
        self._prediction_cache = None
        self._record_part_checksums(is_algorithmic)

    def _record_part_checksums(self, is_algorithmic: bool) -> None:
        """Checksums of the features and target of every split (and of the predictions, when there are any).

        A dataset with columns besides overrides this to checksum them as well.
        """
        parts = [
            ("x_train", self._x_train),
            ("x_valid", self._x_valid),
            ("x_test", self._x_test),
            ("y_train", self._y_train),
            ("y_valid", self._y_valid),
            ("y_test", self._y_test),
        ]
        # An algorithmic dataset's placeholder covers every part, predictions included.
        algorithmic_keys = [key for key, _ in parts]
        if self.has_predictions:
            algorithmic_keys += ["prediction_train", "prediction_valid", "prediction_test"]
        self._record_checksums(parts, is_algorithmic, algorithmic_keys)

    # ------------------------------------------------------------------ construction helpers

    @staticmethod
    def _features_or_empty(frame: Optional[pd.DataFrame], feature_names: Sequence[str]) -> pd.DataFrame:
        if frame is not None:
            return frame
        # One empty block of objects: the same frame as columns alone give, built at once for wide data.
        return pd.DataFrame(np.empty((0, len(feature_names)), dtype=object), columns=list(feature_names))

    def _target_or_empty(self, series: Optional[pd.Series]) -> pd.Series:
        return pd.Series(dtype=np.int64, name=self._target_name) if series is None else series

    def _prediction_or_empty(self, series: Optional[pd.Series], target: pd.Series) -> pd.Series:
        return pd.Series(dtype=target.dtype, name=self._prediction_name) if series is None else series

    def _check_split_lengths(self, given, features, targets, predictions) -> None:
        # Parts the caller supplied must line up row for row; pairing them by position would
        # otherwise pad the shorter one with missing values.
        for (split, (x, y, prediction)), xs, ys, ps in zip(given.items(), features, targets, predictions):
            if x is not None and y is not None and len(xs) != len(ys):
                raise ValueError(
                    f"The {split} features have {len(xs)} rows but the {split} target has {len(ys)}."
                )
            if prediction is not None and self._prediction_name is not None:
                rows = len(xs) if x is not None else len(ys)
                if (x is not None or y is not None) and len(ps) != rows:
                    raise ValueError(
                        f"The {split} predictions have {len(ps)} rows but the {split} data has {rows}."
                    )

    def _compute_role_indices(self) -> None:
        date_set, id_set = set(self._date_features), set(self._id_features)
        self._date_indices = [i for i, f in enumerate(self._feature_names) if f in date_set]
        self._id_indices = [i for i, f in enumerate(self._feature_names) if f in id_set]
        self._non_date_id_indices = [
            i for i, f in enumerate(self._feature_names) if f not in date_set and f not in id_set
        ]

    # ------------------------------------------------------------------ identity and bookkeeping

    @property
    def data_backend(self) -> DataBackend:
        return DataBackend.PANDAS

    # ------------------------------------------------------------------ counts

    @property
    def number_of_features(self) -> int:
        return len(self._feature_names)

    @property
    def number_of_samples(self) -> int:
        return self._x_train.shape[0] + self._x_valid.shape[0] + self._x_test.shape[0]

    @property
    def number_of_training_samples(self) -> int:
        return self._x_train.shape[0]

    @property
    def number_of_validation_samples(self) -> int:
        return self._x_valid.shape[0]

    @property
    def number_of_testing_samples(self) -> int:
        return self._x_test.shape[0]

    # ------------------------------------------------------------------ frames and series

    @property
    def all_features(self) -> pd.DataFrame:
        return self._all_features

    @property
    def features(self) -> pd.DataFrame:
        return self._all_features.iloc[:, self._non_date_id_indices]

    @property
    def id_features(self) -> pd.DataFrame:
        return self._all_features.iloc[:, self._id_indices]

    @property
    def date_features(self) -> pd.DataFrame:
        return self._all_features.iloc[:, self._date_indices]

    @property
    def features_training(self) -> pd.DataFrame:
        return self._x_train.iloc[:, self._non_date_id_indices]

    @property
    def id_features_training(self) -> pd.DataFrame:
        return self._x_train.iloc[:, self._id_indices]

    @property
    def date_features_training(self) -> pd.DataFrame:
        return self._x_train.iloc[:, self._date_indices]

    @property
    def target_training(self) -> pd.Series:
        return self._y_train

    @property
    def features_validation(self) -> pd.DataFrame:
        return self._x_valid.iloc[:, self._non_date_id_indices]

    def shared_features_validation(self) -> pd.DataFrame:
        """`features_validation` for readers that only read it: where no column is left out, a frame
        that shares the dataset's values instead of a copy of them, which at a million rows would hold
        the validation rows a second time for as long as the reader keeps it."""
        if self._non_date_id_indices == list(range(self._x_valid.shape[1])):
            return self._x_valid.copy(deep=False)
        return self.features_validation

    @property
    def id_features_validation(self) -> pd.DataFrame:
        return self._x_valid.iloc[:, self._id_indices]

    @property
    def date_features_validation(self) -> pd.DataFrame:
        return self._x_valid.iloc[:, self._date_indices]

    @property
    def target_validation(self) -> pd.Series:
        return self._y_valid

    @property
    def features_testing(self) -> pd.DataFrame:
        return self._x_test.iloc[:, self._non_date_id_indices]

    @property
    def id_features_testing(self) -> pd.DataFrame:
        return self._x_test.iloc[:, self._id_indices]

    @property
    def date_features_testing(self) -> pd.DataFrame:
        return self._x_test.iloc[:, self._date_indices]

    @property
    def target_testing(self) -> pd.Series:
        return self._y_test

    @property
    def target(self) -> pd.Series:
        return self._all_target

    @property
    def prediction(self) -> pd.Series:
        return self._all_prediction

    @property
    def prediction_training(self) -> pd.Series:
        return self._prediction_train

    @property
    def prediction_validation(self) -> pd.Series:
        return self._prediction_valid

    @property
    def prediction_testing(self) -> pd.Series:
        return self._prediction_test

    # ------------------------------------------------------------------ roles and names

    def _assign_role(self, value: Sequence[str]) -> Tuple[List[str], List[str]]:
        """The new list of a role and the remainder for the other role; id and date roles give way."""
        new_set = set(value)
        allowed = set(self._feature_names) | set(self.get_restricted_features())
        if not new_set <= allowed:
            missing_features = new_set - allowed
            raise ValueError(f"Feature(s) {missing_features} not in dataset features.")
        new_set.discard(self._target_name)
        new_list = [f for f in dict.fromkeys(value) if f in new_set]
        id_or_date = set(self._id_features) | set(self._date_features)
        remainder = [f for f in self._feature_names if f not in new_set and f not in id_or_date]
        ensure_mutual_exclusion(new_list, [self._id_features, self._date_features])
        # The per-role column views follow the changed id and date lists.
        self._compute_role_indices()
        return new_list, remainder

    @property
    def all_feature_names(self) -> Tuple[str, ...]:
        return tuple(self._feature_names)

    @property
    def feature_names(self) -> Tuple[str, ...]:
        id_or_date = set(self._id_features) | set(self._date_features)
        return tuple(f for f in self._feature_names if f not in id_or_date)

    @property
    def id_feature_names(self) -> Tuple[str, ...]:
        return tuple(self._feature_names[i] for i in self._id_indices)

    @property
    def date_feature_names(self) -> Tuple[str, ...]:
        return tuple(self._feature_names[i] for i in self._date_indices)

    def _record_checksums(
        self,
        parts: List[Tuple[str, Any]],
        is_algorithmic: bool,
        algorithmic_keys: Iterable[str],
    ) -> None:
        """Checksum every part and all together; the prediction parts join when there are predictions.

        Algorithmic datasets are generated, not loaded, so they carry the placeholder "0".
        """
        if self.has_predictions:
            parts = parts + [
                ("prediction_train", self._prediction_train),
                ("prediction_valid", self._prediction_valid),
                ("prediction_test", self._prediction_test),
            ]
        if is_algorithmic:
            self._checksum = {key: "0" for key in algorithmic_keys}
            self._overall_checksum = "0"
        else:
            pending = _PENDING_CHECKSUMS.get()
            started = pending.result_for(parts) if pending is not None else None
            self._checksum, self._overall_checksum = started if started is not None else part_checksums(parts)

    # ------------------------------------------------------------------ single feature columns

    def _column_under_mask(self, frame: pd.DataFrame, segment: DatasetSegment, name: str, mask: str) -> pd.Series:
        try:
            column = frame[name]
            if mask == "":
                return column
            return column[self.get_eval(segment, mask)]
        except KeyError:
            raise ValueError(f"Unknown feature {name}") from None

    def feature(self, name: str, mask: str = "") -> pd.Series:
        return self._column_under_mask(self._all_features, DatasetSegment.ALL, name, mask)

    def feature_training(self, name: str, mask: str = "") -> pd.Series:
        return self._column_under_mask(self._x_train, DatasetSegment.TRAINING, name, mask)

    @cached_per_object(maxsize=128)
    def feature_validation(self, name: str, mask: str = "") -> pd.Series:
        return self._column_under_mask(self._x_valid, DatasetSegment.VALIDATION, name, mask)

    def feature_testing(self, name: str, mask: str = "") -> pd.Series:
        return self._column_under_mask(self._x_test, DatasetSegment.TESTING, name, mask)

    # ------------------------------------------------------------------ role tests

    def is_numerical(self, afeature: str) -> bool:
        return pd.api.types.is_numeric_dtype(self._all_data[afeature].dtype)

    def get_restricted_features(self) -> Tuple[str, ...]:
        return (self._target_name,)

    def get_dataset_history(self):
        return self.history

    def get_dataset_checksum(self):
        return self._checksum

    def to_dataframe(self) -> pd.DataFrame:
        with np.errstate(invalid="ignore"):  # infinite floats trip a cast check inside the conversion
            return self._all_data.convert_dtypes()

    # ------------------------------------------------------------------ profiles

    def get_feature_profile(
        self, afeature: str, feature_vals: List[Any], atype: FeatureType, condition: Optional[str] = None
    ) -> FeatureDataProfile:
        # A group's shares are of the group's own rows.
        n = self.number_of_samples if condition is None else len(feature_vals)
        distinct_values = n
        resampling = (0, 0.0)
        minimum = maximum = np.nan
        cells = _one_entry_per_value(feature_vals)
        missing = np.asarray(pd.isnull(cells), dtype=bool)
        if atype != FeatureType.Continuous:
            distinct_values = _distinct_count(cells[~missing]) if len(cells) else 0
            if len(cells):
                resampling = resampling_counts(_value_counts(cells[~missing]), n)
        if atype == FeatureType.Continuous:
            known = np.asarray(feature_vals)[~missing] if len(feature_vals) else np.asarray([])
            if known.size:
                minimum, maximum = np.nanmin(known), np.nanmax(known)
        elif atype == FeatureType.Date:
            known = [v for v, is_missing in zip(feature_vals, missing) if not is_missing]
            if known:
                minimum = _nanoseconds_since_epoch(min(known))
                maximum = _nanoseconds_since_epoch(max(known))
        missing_values = int(np.count_nonzero(missing))
        return counted_profile(afeature, atype, distinct_values, minimum, maximum, missing_values, n, condition,
                               resampling)

    def generate_data_profile(self, group_by: Optional[str] = None) -> DataProfile:
        profile = DataProfile(name="" if self._name is None else self._name, hash=self.overall_checksum)
        frame = self._profiled_frame(group_by)
        columns = list(frame.columns)
        for rows, condition in self._profile_groups(frame, group_by):
            for name in columns:
                values = rows[name].tolist()
                profile.add_feature_profile(
                    self.get_feature_profile(name, values, self._profile_type(name), condition=condition)
                )
        return profile

    def _profiled_frame(self, group_by: Optional[str]) -> pd.DataFrame:
        return self._all_data

    @staticmethod
    def _profile_groups(frame: pd.DataFrame, group_by: Optional[str]):
        if group_by is None:
            yield frame, None
            return
        if group_by not in frame.columns:
            raise ValueError(f"Cannot group the profile by {group_by!r}: it is not a column of the dataset "
                             f"(its columns: {', '.join(map(str, frame.columns))}).")
        key = frame[group_by]
        for value in key.unique():
            # A missing group value equals nothing, so its rows are found by being missing; nullable
            # columns answer a missing entry's comparison with NA, which is no member of the group.
            selected = key.isnull() if pd.isnull(value) else key == value
            yield frame[selected.to_numpy(dtype=bool, na_value=False)], group_condition(group_by, value)

    # ------------------------------------------------------------------ histograms

    def histogram(self, feature_name: str, bins: int = 15):
        bins = as_bin_count(bins, "bins")
        frame = self._all_data
        if feature_name not in list(frame.columns):
            raise ValueError(f"No feature, protected feature, prediction or target {feature_name} in dataset.")
        # One column at a time: the summaries of a wide frame would otherwise copy the whole
        # frame once per column.
        texts = _text_histogram(frame[feature_name])
        if texts is not None:
            return texts
        column = _converted(frame[feature_name])
        dtype = column.dtype
        if str(dtype) == "object" or not pd.api.types.is_numeric_dtype(dtype):
            counts = column.dropna().value_counts(sort=False)
            labels = [str_index(entry, True) for entry in counts.index]
            return [labels, [int(count) for count in counts.tolist()]]
        return _numeric_histogram(column, bins)

    # ------------------------------------------------------------------ conditions and masks

    def _segment_frame(self, segment: DatasetSegment) -> pd.DataFrame:
        if segment == DatasetSegment.ALL:
            return self._all_data
        if segment == DatasetSegment.TRAINING:
            return self._x_train
        if segment == DatasetSegment.VALIDATION:
            return self._x_valid
        return self._x_test

    def get_eval(self, segment: DatasetSegment, condition: str) -> pd.Series:
        require_condition_text(condition)  # before the cache lookup, which would fail on an unhashable one
        cache = self._eval_cache[segment]
        if condition in cache:
            return cache[condition]
        frame = self._segment_frame(segment)
        mask = pd.Series(condition_mask(frame, condition), index=frame.index)
        cache[condition] = mask
        return mask

    def _filtered_parts(self, condition: str, dataset_segment: DatasetSegment, roles: Sequence[str]) -> Dict[str, Any]:
        """The parts of ``roles`` (``x``, ``y``, ``protected``) cut to the rows of each split that meet
        ``condition``, by their constructor argument names (``x_train`` ...). Splits that were not asked
        to be filtered are carried over whole."""
        parts: Dict[str, Any] = {}
        for segment, combined, split in zip(
            (DatasetSegment.TRAINING, DatasetSegment.VALIDATION, DatasetSegment.TESTING),
            (self._all_training, self._all_validation, self._all_testing),
            ("train", "valid", "test"),
        ):
            mask = condition_mask(combined, condition) if dataset_segment in (DatasetSegment.ALL, segment) else None
            for role in roles:
                # A part is held under the name of its constructor argument.
                part = getattr(self, f"_{role}_{split}")
                parts[f"{role}_{split}"] = part if mask is None else part[mask]
        return parts

    def _cache_prediction_frame(self, cache_type: type, predictions: pd.DataFrame, condition: str, *labels: Any) -> None:
        """Keep the predictions' rows that meet ``condition`` in this dataset's one prediction cache.

        The cache reuses the row masks already computed over the validation split
        only when the frame holds the validation rows themselves.
        """
        frame = predictions[condition_mask(predictions, condition)] if condition != "" else predictions
        if self._prediction_cache is None:
            self._prediction_cache = cache_type(frame, *labels)
        else:
            self._prediction_cache.set_cache(frame, *labels)
        if self._holds_validation_rows(frame):
            self._prediction_cache.set_eval_cache(self._eval_cache[DatasetSegment.VALIDATION])

    def _holds_validation_rows(self, frame: pd.DataFrame) -> bool:
        """Whether ``frame`` has the validation features, row for row, so the validation masks fit it."""
        features = self._x_valid
        if len(frame) != len(features) or not frame.columns.is_unique:
            return False
        try:
            held = frame.loc[:, list(features.columns)]
        except KeyError:
            return False
        return held.reset_index(drop=True).equals(features)

    def compare_feature(self, other_dataset: AbstractDataset, afeature: str) -> bool:
        if self.number_of_samples != other_dataset.number_of_samples:
            return False
        if afeature != self.target_name:
            return columns_equal(self.feature(afeature), other_dataset.feature(afeature))
        return columns_equal(self.target, other_dataset.target)

    @cached_per_object(maxsize=128)
    def get_segment_data(
        self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ""
    ) -> pd.Series:
        row_mask = self.get_eval(dataset_segment, mask) if mask != "" else None
        if dataset_segment == DatasetSegment.TRAINING:
            accessor, target = self.feature_training, self._y_train
        elif dataset_segment == DatasetSegment.VALIDATION:
            accessor, target = self.feature_validation, self._y_valid
        elif dataset_segment == DatasetSegment.TESTING:
            accessor, target = self.feature_testing, self._y_test
        else:
            accessor, target = self.feature, self._all_target
        if name != self._target_name:
            return accessor(name, mask=mask)
        return target if row_mask is None else target[row_mask]

    @cached_per_object(maxsize=128)
    def filter_count(self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL) -> int:
        if condition == "":
            if dataset_segment == DatasetSegment.ALL:
                return self.number_of_samples
            if dataset_segment == DatasetSegment.TRAINING:
                return self.number_of_training_samples
            if dataset_segment == DatasetSegment.VALIDATION:
                return self.number_of_validation_samples
            return self.number_of_testing_samples
        return int(np.sum(self.get_eval(dataset_segment, condition)))

    # ------------------------------------------------------------------ statistics

    def _is_known_column(self, name: str) -> bool:
        return name in self._feature_names or name == self._target_name

    def get_feature_categories(
        self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ""
    ) -> Tuple[Any, ...]:
        if not self._is_known_column(name):
            return ()
        return category_list(self.get_segment_data(name=name, dataset_segment=dataset_segment, mask=mask))

    def all_identical(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = "") -> bool:
        if not self._is_known_column(name):
            raise ValueError(f"Unknown feature {name}")
        values = sorted(self.get_segment_data(name=name, dataset_segment=dataset_segment, mask=mask).unique())
        return len(values) == 1

    def median(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ""):
        return self.get_segment_data(name=name, dataset_segment=dataset_segment, mask=mask).median()

    def mean(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ""):
        return self.get_segment_data(name=name, dataset_segment=dataset_segment, mask=mask).mean()

    def quantiles(
        self,
        name: str,
        quantile_vals: List[float],
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        mask: str = "",
    ) -> List[Any]:
        data = self.get_segment_data(name=name, dataset_segment=dataset_segment, mask=mask)
        return data.quantile(quantile_vals).tolist()

    def feature_min(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ""):
        return np.min(self.get_segment_data(name=name, dataset_segment=dataset_segment, mask=mask))

    def feature_max(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ""):
        return np.max(self.get_segment_data(name=name, dataset_segment=dataset_segment, mask=mask))

    # ------------------------------------------------------------------ candidate splits of a tree node

    def _node_column(self, name: str, dataset_segment: DatasetSegment, mask: str) -> Tuple[pd.Series, np.ndarray]:
        """The column over the whole segment and the node's rows as bytes (the mask is evaluated once, cached)."""
        if not self._is_known_column(name):
            raise ValueError(f"Unknown feature {name}")
        column = self.get_segment_data(name=name, dataset_segment=dataset_segment)
        if mask == "":
            return column, np.ones(len(column), dtype=np.uint8)
        return column, np.ascontiguousarray(self.get_eval(dataset_segment, mask).to_numpy(dtype=bool)).view(np.uint8)

    def categorical_split_candidates(
        self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ""
    ) -> SplitCandidates:
        column, rows = self._node_column(name, dataset_segment, mask)
        selected = column[rows.view(bool)] if mask != "" else column
        codes, uniques = pd.factorize(selected, use_na_sentinel=True)
        counts = np.bincount(codes[codes >= 0], minlength=len(uniques))
        by_value = dict(zip(uniques, counts))
        categories = sorted_categories(list(uniques))
        if len(categories) < 2:
            return SplitCandidates.none()
        left = np.asarray([by_value[value] for value in categories], dtype=np.int64)
        # A missing value differs from every category, so "!=" keeps the node's missing rows.
        return SplitCandidates(tuple(categories), left, len(selected) - left)

    def continuous_split_candidates(
        self,
        name: str,
        fractions: Optional[Sequence[float]],
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        mask: str = "",
    ) -> SplitCandidates:
        column, rows = self._node_column(name, dataset_segment, mask)
        values = _float_values(column)
        if values is None:
            return super().continuous_split_candidates(name, fractions, dataset_segment, mask)
        grid = np.asarray(fractions if fractions else [], dtype=np.float64)
        thresholds, at_most, valid, _, identical, median_is_max = _splits.continuous_candidates(
            values, rows, grid, len(grid) == 0
        )
        if identical or len(thresholds) == 0:
            return SplitCandidates.none()
        if median_is_max:
            mean = column[rows.view(bool)].mean()
            return SplitCandidates((float(mean),), *_sides(values, rows, float(mean)))
        # Rows without a value are on neither side: "<=" and ">" both leave them out.
        return SplitCandidates(tuple(thresholds.tolist()), at_most, valid - at_most)

    def split_band_histograms(
        self,
        name: str,
        thresholds: Sequence[float],
        by: str,
        edges: Sequence[float],
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        mask: str = "",
    ):
        column, rows = self._node_column(name, dataset_segment, mask)
        values = _float_values(column)
        by_values = _float_values(self._node_column(by, dataset_segment, "")[0])
        if values is None or by_values is None:
            return super().split_band_histograms(name, thresholds, by, edges, dataset_segment, mask)
        edges = np.ascontiguousarray(edges, dtype=np.float64)
        counts = _splits.band_histograms(
            values, rows, np.ascontiguousarray(thresholds, dtype=np.float64), by_values, edges
        )
        return counts.reshape(len(thresholds) + 1, len(edges) - 1)

    def feature_combined_std(
        self,
        other_dataset: AbstractDataset,
        name: str,
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        mask: str = "",
    ) -> float:
        if other_dataset.data_backend != self.data_backend:
            raise ValueError("Incompatible dataset backends")
        mine = self.get_segment_data(name=name, dataset_segment=dataset_segment, mask=mask)
        theirs = other_dataset.get_segment_data(name=name, dataset_segment=dataset_segment, mask=mask)
        both = _numbers_read_in_place(mine, theirs)
        if both is not None:
            # The same value as below, without the joined copy and its temporaries: the scans
            # compute this for every feature on several threads at once.
            return np.float64(_histogram.combined_std(*both))
        return np.std(pd.concat([mine, theirs]))

    def get_metric_calculation_params(self, mask: str = "") -> Tuple:
        features = self.features_validation
        predictions = self._prediction_valid if self.has_predictions else None
        target = self._y_valid
        if mask != "":
            row_mask = self.get_eval(DatasetSegment.VALIDATION, mask)
            features = features[row_mask]
            predictions = predictions[row_mask] if predictions is not None else None
            target = target[row_mask]
        return (
            features.reset_index(drop=True),
            predictions.reset_index(drop=True) if predictions is not None else None,
            target.reset_index(drop=True),
            None,
        )

    # ------------------------------------------------------------------ data violation checks

    def _ordering_names(self) -> Tuple[str, ...]:
        return tuple(self._feature_names) + (self._target_name,)

    def _ordering_frame(self) -> pd.DataFrame:
        return pd.concat([self._all_features, self._all_target], axis=1)

    @staticmethod
    def _record_ids(frame: pd.DataFrame, ids: Sequence[str]) -> pd.Series:
        """Identifiers "name=value|..." with the values as a row-wise apply presents them."""
        if len(frame) == 0:
            return pd.Series([], index=frame.index, dtype=object)
        template = "|".join(["{}={}"] * len(ids))

        def identify(row: pd.Series) -> str:
            pairs = []
            for column in ids:
                pairs.extend((column, row[column]))
            return template.format(*pairs)

        return frame.apply(identify, axis=1)

    def check_column_ordering_violations(
        self, gt_feature: str, lt_feature: str, ids: Optional[Tuple[str, ...]] = None
    ) -> Iterable:
        accepted = self._ordering_names()
        for checked in (gt_feature, lt_feature):
            if checked not in accepted:
                raise ValueError(f"Feature or target {checked} does not exist.")
        working = self._ordering_frame()
        ids = self._checked_ids(ids)
        # Compared directly, never through a query built from column names.
        violating = np.asarray(_greater(working[lt_feature], working[gt_feature]), dtype=bool)
        report = working[violating]
        if ids:
            identifiers = self._record_ids(report, ids)
        else:
            identifiers = pd.Series(report.index, index=report.index)
        columns = list(dict.fromkeys(["order_violation_id", lt_feature, gt_feature]))
        report = report.assign(order_violation_id=identifiers)
        return report.loc[:, columns].iterrows()

    def check_duplicate_row_violations(
        self, duplicate_features_subset: Optional[Tuple[str, ...]] = None, ids: Optional[Tuple[str, ...]] = None
    ) -> Iterable:
        ids = self._checked_ids(ids)
        subset_source = self._feature_names if duplicate_features_subset is None else duplicate_features_subset
        # In the caller's order: labels of several types (integers beside texts) have no common order.
        subset = list(dict.fromkeys(subset_source))
        if not subset:
            raise ValueError(
                "duplicate_features_subset is empty: name the columns whose equal values make rows duplicates, "
                "or pass None to compare every feature."
            )
        working = pd.concat([self._all_features, self._all_target], axis=1)
        unknown = [name for name in subset if name not in working.columns]
        if unknown:
            raise ValueError(f"duplicate_features_subset names columns that are no feature or target: {unknown}")
        # Rows are grouped natively in one pass; missing values equal each other, so rows that agree
        # everywhere, missing cells included, are duplicates too.
        kept = working[duplicated_rows_mask(working.loc[:, subset])].reset_index(drop=True)
        if ids:
            kept["duplicate_record_id"] = self._record_ids(kept, ids)
        else:
            kept["duplicate_record_id"] = range(len(kept))
        return kept.iterrows()

    def check_missing_ids(self, id_feature: str, primary_ids: Optional[List[str]] = None) -> Iterable:
        if primary_ids is None:
            primary_ids = [f for f in dict.fromkeys(self.id_feature_names) if f != id_feature]
        working = self._all_features.copy()
        if not primary_ids:
            working["missing_record_id"] = range(len(working))
        kept = working[working[id_feature].isnull().to_numpy()]
        if primary_ids:
            kept = kept.assign(missing_record_id=self._record_ids(kept, primary_ids))
        return kept.iterrows()


def _one_entry_per_value(values: List[Any]) -> np.ndarray:
    """The values as a one-dimensional array of objects, also when they are lists or arrays, which numpy
    would otherwise read as a further dimension. Objects keep a missing value among texts missing."""
    try:
        array = np.asarray(values, dtype=object)
    except ValueError:
        array = None
    if array is None or array.ndim != 1:
        array = np.empty(len(values), dtype=object)
        for position, value in enumerate(values):
            array[position] = value
    return array


def _distinct_count(values: np.ndarray) -> int:
    try:
        return len(pd.unique(values))
    except TypeError:  # cells holding lists or mappings count by their content
        return len(pd.unique(hashable_cells(pd.Series(values, dtype=object))))


def _value_counts(values: np.ndarray) -> np.ndarray:
    """How often each distinct value occurs."""
    try:
        codes, _ = pd.factorize(values)
    except TypeError:  # cells holding lists or mappings count by their content
        codes, _ = pd.factorize(hashable_cells(pd.Series(values, dtype=object)))
    return np.bincount(codes[codes >= 0])


def _same_label(left: Any, right: Any) -> bool:
    if left is right:
        return True
    try:
        return bool(left == right)
    except (TypeError, ValueError):  # labels whose comparison is not one truth value
        return left is right


def _nanoseconds_since_epoch(moment: Any) -> int:
    """Nanoseconds from 1970-01-01 to ``moment``, both read in the moment's own zone.

    A zoned date counts from midnight of that zone, so a profile shows the same
    wall-clock dates the column holds.
    """
    moment = pd.Timestamp(moment)
    if moment.tzinfo is not None:
        moment = moment.tz_localize(None)
    return int(pd.Timedelta(moment - _EPOCH).value)


def _float_values(column: pd.Series) -> Optional[np.ndarray]:
    """The column as contiguous float64 with NaN for missing values; None when it holds no numbers."""
    dtype = column.dtype
    if not (pd.api.types.is_numeric_dtype(dtype) or pd.api.types.is_bool_dtype(dtype)):
        return None
    if isinstance(dtype, pd.CategoricalDtype):
        return None
    return np.ascontiguousarray(column.to_numpy(dtype=np.float64, na_value=np.nan))


def _converted(column: pd.Series) -> pd.Series:
    """The column as the frame's ``convert_dtypes`` gives it. Plain numbers and truth values are
    left as they are: conversion would only change how their missing values are marked."""
    if _plain_numbers_kind(column.dtype):
        return column
    with np.errstate(invalid="ignore"):  # infinite floats trip a cast check inside the conversion
        return column.convert_dtypes()


def _plain_numbers(column: Any) -> Optional[np.ndarray]:
    """A column of plain floats or integers of any width as contiguous float64 (integers as their float
    conversion, which the frame library's statistics of them start from; narrower floats exactly, so
    that their spread is summed in double precision instead of overflowing the narrow type); None for
    any other kind of column."""
    dtype = getattr(column, "dtype", None)
    if not isinstance(dtype, np.dtype) or dtype.kind not in "fiu":
        return None
    return np.ascontiguousarray(column.to_numpy(), dtype=np.float64)


# Kinds the native deviation and summary kernels read in place, each value as the float64 it converts to.
_DEVIATION_KINDS = (np.dtype(np.float64), np.dtype(np.float32), np.dtype(np.int64), np.dtype(np.int32))


def _numbers_read_in_place(first: Any, second: Any) -> Optional[Tuple[np.ndarray, np.ndarray]]:
    """Both columns as contiguous arrays the native deviation reads: their own arrays where both are of
    one kind it reads in place (a column of whole numbers is then not converted to float64 for it),
    else ``_plain_numbers`` of each; None when either is not a column of plain numbers."""
    kinds = getattr(first, "dtype", None), getattr(second, "dtype", None)
    if kinds[0] == kinds[1] and isinstance(kinds[0], np.dtype) and kinds[0] in _DEVIATION_KINDS:
        return np.ascontiguousarray(first.to_numpy()), np.ascontiguousarray(second.to_numpy())
    both = _plain_numbers(first), _plain_numbers(second)
    return None if both[0] is None or both[1] is None else both


def _sides(values: np.ndarray, rows: np.ndarray, threshold: float) -> Tuple[np.ndarray, np.ndarray]:
    selected = values[rows.view(bool)]
    left = int(np.count_nonzero(selected <= threshold))
    return np.asarray([left], dtype=np.int64), np.asarray([int(np.count_nonzero(selected > threshold))], dtype=np.int64)


def summary_histograms(dataset: "BasePandasDatasetMixin", names: Sequence[Any], bins: int = 15) -> Dict[Any, Any]:
    """Per name, ``dataset.histogram(name, bins)``, the numeric columns of plain numpy types and the
    columns of text spread over the cores (their passes run without the interpreter's lock)."""
    parts = SummaryParts(dataset, names, bins)
    workers = available_cores() if parts.spread_worthwhile else 1
    return parts.summary(on_threads(parts.histogram, parts.columns, workers, order=parts.order))


class SummaryParts:
    """A pandas dataset's summary histograms as the columns that threads count apart (``histogram`` of
    each of ``columns``, best started in ``order``, the lower ``ranks`` taking longer) and the summary
    those counts make (``summary``): the columns of several datasets can so share one set of threads."""

    def __init__(self, dataset: "BasePandasDatasetMixin", names: Sequence[Any], bins: int = 15):
        self.bins = as_bin_count(bins, "bins")
        self._dataset = dataset
        self._names = list(names)
        frame = dataset._all_data
        labels = frame.columns
        self.columns = [name for name in dict.fromkeys(names) if labels.is_unique and name in labels
                        and (_plain_numbers_kind(frame[name].dtype) or frame[name].dtype == object)]
        # Looked up here: a frame's item cache is no place for threads. The strided columns of a frame
        # built from one 2-d array are handed to the threads gathered a batch at a time, each sweep over
        # the array serving the batch, so that threads do not each read all of its memory for one column.
        self._values = PassColumns({name: frame[name] for name in self.columns}, self.columns)
        # Text columns take several times a numeric column's time, and whole numbers, converted to floats
        # first, about twice a float's: the longer ones started first leave no long one running alone at
        # the end while the other cores wait.
        self.ranks = [0 if frame[name].dtype == object else 1 if frame[name].dtype.kind != "f" else 2
                      for name in self.columns]
        self.order = sorted(range(len(self.columns)), key=lambda position: self.ranks[position])
        self.spread_worthwhile = len(frame) >= PARALLEL_MIN_ROWS

    def histogram(self, name: Any) -> Optional[List[List[Any]]]:
        column = self._values[name]
        return _text_histogram(column) if column.dtype == object else _numeric_histogram(column, self.bins)

    def summary(self, counted: Sequence[Optional[List[List[Any]]]]) -> Dict[Any, Any]:
        """The summary, from the histograms of ``columns`` in their order (None where a column's kind
        is not known before its values are read: those are summarised as any other column)."""
        found = dict(zip(self.columns, counted))
        return {name: found[name] if found.get(name) is not None else self._dataset.histogram(name, self.bins)
                for name in self._names}


def _text_histogram(column: pd.Series) -> Optional[List[List[Any]]]:
    """Labels and counts of a column of text (missing values aside), in the order the texts first
    appear, as the frame library counts them; None for any other column. Counted natively."""
    if column.dtype != object:
        return None
    counted = text_codes(column.to_numpy())
    if counted is None:
        return None
    codes, counts = counted
    labels = column.to_numpy()[_first_rows(codes, len(counts))]
    return [[str_index(label, True) for label in labels], [int(count) for count in counts.tolist()]]


def _first_rows(codes: np.ndarray, code_count: int) -> np.ndarray:
    """The first row of each code, for codes numbered in the order they first appear. Codes so numbered
    have all appeared by the row where the last of them first does, which is most often near the top:
    prefixes of growing length are searched, not every row of the column."""
    length = 1 << 12
    while True:
        prefix = codes[:length]
        if length >= len(codes) or int(prefix.max(initial=-1)) == code_count - 1:
            break
        length *= 8
    present = np.flatnonzero(prefix >= 0)
    first = np.empty(code_count, dtype=np.int64)
    first[prefix[present[::-1]]] = present[::-1]  # the last write of each code is its first row
    return first


def _plain_numbers_kind(dtype: Any) -> bool:
    return isinstance(dtype, np.dtype) and dtype.kind in "biuf"


# A numeric column of at most this many whole values gets a bin per value.
_MOST_WHOLE_VALUES = 100
# Beyond this magnitude distinct integers may share one float.
_EXACT_INTEGERS = 2.0**53


def _numeric_histogram(column: pd.Series, bins: int) -> List[List[Any]]:
    """Labels and counts of a numeric column: a bin per value for at most 100 whole values, else
    ``bins`` equal-width bins over the range of its finite values, closed on the right with the
    lowest taking the minimum (the bins and labels ``pandas.cut`` gives). Missing and infinite
    values have no place on the axis.

    One native pass finds the range, whether all values are whole and how many distinct ones
    they take; a second counts the bins."""
    # A column of plain floats or whole numbers is read in place: a converted copy would cost the column
    # another pass over memory, the summary's bound on many cores, and memory beside the frames.
    values = column.to_numpy(copy=False) if column.dtype in _DEVIATION_KINDS else _plain_numbers(column)
    if values is None:
        values = column.to_numpy(dtype=np.float64, na_value=np.nan)
    count, low, high, whole, distinct = _histogram.finite_summary(values, _MOST_WHOLE_VALUES)
    if count == 0:
        return [[], []]
    if whole and column.dtype.kind in "iu" and max(-low, high) > _EXACT_INTEGERS:
        # Filtered as values: filtering the series would make its row index keep every row
        # number, as long as the data, for as long as the dataset lives.
        distinct = len(column.array[np.isfinite(values)].unique())
    use_int_bins = whole and distinct <= _MOST_WHOLE_VALUES
    edges, intervals = _equal_width_bins(low, high, distinct if use_int_bins else bins)
    counts = _histogram.bin_counts(values, edges, right=True)
    return [[str_index(entry, use_int_bins) for entry in intervals], [int(found) for found in counts]]


def _equal_width_bins(low: float, high: float, bin_count: int) -> Tuple[np.ndarray, List[pd.Interval]]:
    """The edges and the labelled bins ``pandas.cut(values, bins=bin_count, include_lowest=True)``
    makes of values that span [low, high], without the per-call machinery of ``cut`` (a few
    milliseconds a column, most of a wide frame's summary once the counting is native)."""
    if low == high:
        start = low - (0.001 * abs(low) if low != 0 else 0.001)
        stop = high + (0.001 * abs(high) if high != 0 else 0.001)
        edges = np.linspace(start, stop, bin_count + 1, endpoint=True)
    elif np.isfinite(high - low):
        edges = np.linspace(low, high, bin_count + 1, endpoint=True)
        edges[0] -= (high - low) * 0.001
    else:
        # Values near both ends of the doubles span a width no double holds: each edge is weighed
        # from the two ends instead, which stays within them.
        shares = np.arange(bin_count + 1) / bin_count
        edges = low * (1.0 - shares) + high * shares
        edges[0] -= high * 0.001 - low * 0.001
    if len(pd.unique(edges)) < len(edges) and len(edges) != 2:
        # A range too narrow for distinct edges (large integers a few steps apart): the bins between
        # the edges that exist, rather than a snapshot that cannot store its summaries.
        return _cut(low, high, bin_count, duplicates="drop")
    # Digits are counted from the first significant one below one: the place of that digit is
    # fixed per edge, the precision is added to it.
    below_one = np.isfinite(edges) & (edges != 0) & (np.abs(edges) < 1)
    places = np.zeros(len(edges), dtype=np.int64)
    for i in np.flatnonzero(below_one):
        places[i] = -int(np.floor(np.log10(abs(edges[i])))) - 1
    for precision in range(3, 20):
        breaks = _rounded(edges, places + precision)
        if len(pd.unique(breaks)) == len(edges):
            break
    else:
        precision = 3
        breaks = _rounded(edges, places + precision)
    breaks[0] = breaks[0] - 10 ** (-precision)  # the lowest bin takes the minimum
    if not np.isfinite(breaks).all():
        # Edges next to the smallest or largest doubles round to nothing: what cut makes of them
        # (or the error it raises) comes from cut itself.
        return _cut(low, high, bin_count)
    return edges, [pd.Interval(breaks[i], breaks[i + 1], closed="right") for i in range(bin_count)]


def _cut(low: float, high: float, bin_count: int, duplicates: str = "raise") -> Tuple[np.ndarray, List[pd.Interval]]:
    try:
        labelled, edges = pd.cut(
            np.array([low, high]), bins=bin_count, include_lowest=True, retbins=True, duplicates=duplicates
        )
    except ValueError:
        # A range a few steps of the smallest doubles wide, or as wide as the doubles, which cut cannot
        # label (its widened edges coincide or overflow): the bins between the distinct edges weighed from
        # the two ends, the lowest taking the minimum, rather than a snapshot that cannot store its summaries.
        shares = np.arange(bin_count + 1) / bin_count
        edges = np.unique(low * (1.0 - shares) + high * shares)
        if len(edges) == 1:
            edges = np.array([low, high])
        return edges, [pd.Interval(edges[i], edges[i + 1], closed="right") for i in range(len(edges) - 1)]
    return edges, list(labelled.categories)


def _rounded(edges: np.ndarray, digits: np.ndarray) -> np.ndarray:
    """Each finite, non-zero edge rounded to its number of digits (the others as they are), as
    ``numpy.around`` rounds one value: rounding an array rounds each of its values the same way."""
    rounded = edges.copy()
    changed = np.isfinite(edges) & (edges != 0)
    for places in np.unique(digits[changed]):
        chosen = changed & (digits == places)
        with np.errstate(over="ignore", invalid="ignore"):
            values = np.around(edges[chosen], int(places))
        # An edge near the largest doubles overflows on its way through the digits; it has no
        # digits after the point to round, so it stays as it is.
        rounded[chosen] = np.where(np.isfinite(values), values, edges[chosen])
    return rounded


def _greater(left: pd.Series, right: pd.Series) -> np.ndarray:
    """left > right per row; a missing value on either side is no violation."""
    both_known = ~(left.isnull().to_numpy() | right.isnull().to_numpy())
    result = np.zeros(len(left), dtype=bool)
    if both_known.any():
        result[both_known] = np.asarray(left[both_known].to_numpy() > right[both_known].to_numpy(), dtype=bool)
    return result
