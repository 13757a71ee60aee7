"""Build pandas bias datasets: datasets with a protected attribute."""

from __future__ import annotations

import dataclasses
from typing import Any, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from ovix_vantrel.core.config import use_config_for_missing_args, use_config_section_for_missing_args
from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.datasets.bias_dataset import BiasDataset
from ovix_vantrel.core.datasets.builders._role_names import absent_column_text
from ovix_vantrel.core.datasets.builders._core import DatasetOptions, FrameReading, ProtectedColumn, ProtectedColumnMixin
from ovix_vantrel.core.datasets.builders.simple_dataset_builder import (
    _PART_NAMES,
    DatasetError,
    SimpleDatasetBuilder,
    SplitArrays,
    _require_frame,
    _Role,
    _without_columns,
)
from ovix_vantrel.core.datasets.pandas.base_pandas_dataset import holding
from ovix_vantrel.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset, with_feature_mapping

_PER_SPLIT_PROTECTED = ("protected_training_data", "protected_validation_data", "protected_testing_data")


def _invented_protected_name(generator: np.random.RandomState) -> str:
    return "protected_feature" + format(generator.randint(1, 1000), "04")


def _add_invented_column(frame: pd.DataFrame, name: str, values: np.ndarray, keep_last_column_last: bool) -> None:
    """Put the invented protected column into ``frame``.

    When the target is chosen as the frame's last column, the invented column
    goes just before it so that it can never become the target.
    """
    if name in frame.columns:
        frame[name] = values
    elif keep_last_column_last and len(frame.columns) > 0:
        frame.insert(len(frame.columns) - 1, name, values)
    else:
        frame[name] = values


def _without_protected(cat_features: Optional[List[Any]], protected: Any) -> Optional[List[Any]]:
    if cat_features is not None and protected in cat_features:
        cat_features.remove(protected)
    return cat_features


def _with_protected_column(
    frames: Sequence[Optional[pd.DataFrame]],
    protected_feature: Optional[Any],
    generator: np.random.RandomState,
    keep_last_column_last: bool,
    part_names: Sequence[str],
) -> Tuple[List[Optional[pd.DataFrame]], Any]:
    """Copies of ``frames`` that hold the protected column, and its name.

    Without ``protected_feature`` a random 0/1 column is invented in every
    frame; a named one must be in every frame given. The caller's frames are
    never written to. ``part_names`` name the frames in the error, "" for a
    lone frame.
    """
    # Shallow copies: a column added to one is not added to the caller's frame.
    frames = [frame.copy(deep=False) if frame is not None else None for frame in frames]
    if protected_feature is None:
        protected_feature = _invented_protected_name(generator)
        for frame in frames:
            if frame is not None:
                values = generator.choice([0, 1], len(frame))
                _add_invented_column(frame, protected_feature, values, keep_last_column_last)
        return frames, protected_feature
    for part_name, frame in zip(part_names, frames):
        if frame is not None and protected_feature not in frame.columns:
            where = f"{part_name} " if part_name else ""
            raise DatasetError(absent_column_text("Protected feature", protected_feature, frame.columns, f"{where}dataframe"))
    return frames, protected_feature


def _features_of(
    frames: Sequence[Optional[pd.DataFrame]],
    protected_feature: Any,
    working_categorical: Optional[List[Any]],
    retain_protected_feature: bool,
) -> Tuple[Sequence[Optional[pd.DataFrame]], Optional[List[Any]]]:
    """The frames and categorical list the plain builder gets: without the protected column unless it
    is retained."""
    if retain_protected_feature:
        return frames, working_categorical
    parts = [_without_columns(frame, [protected_feature]) if frame is not None else None for frame in frames]
    return parts, _without_protected(working_categorical, protected_feature)


def _continuous_of(reading: FrameReading, protection: ProtectedColumn) -> Optional[List[Any]]:
    """The continuous list the plain builder gets: a protected column listed there is no feature of its
    frames unless it is retained, and is not a misspelt name."""
    if reading.cont_features is None or protection.retain_protected_feature:
        return reading.cont_features
    return [name for name in reading.cont_features if name != protection.protected_feature]


class BiasDatasetBuilder(ProtectedColumnMixin, SimpleDatasetBuilder):
    """Builds a pandas bias dataset: a dataset whose rows also carry a protected attribute, for
    fairness tests. Used as ``SimpleDatasetBuilder``, with the protected column besides."""

    def reset(self) -> "BiasDatasetBuilder":
        super().reset()
        self.protected_data = pd.Series(dtype="int64")
        # Per-split protected values belong to the data being reset: a builder
        # reused for other data must not carry them into its next build.
        for field_name in _PER_SPLIT_PROTECTED:
            self.__dict__.pop(field_name, None)
        return self

    _ROLES = SimpleDatasetBuilder._ROLES + (
        _Role("protected", "protected_data", _PER_SPLIT_PROTECTED, "protected data", "protected values"),
    )

    def build(self) -> BiasDataset:
        """The bias dataset of the parts, columns, roles and protected column the builder holds."""
        arguments, held = self._checked_split_data()
        with holding(held):
            return BiasPandasDataset(
                **arguments,
                **with_feature_mapping(self._layout()),
                protected_name=self.protected_name,
                prediction_categorical=self.prediction_categorical,
            )

    # ------------------------------------------------------------ protected setters

    def add_protected_data(self, protected_data: pd.Series) -> "BiasDatasetBuilder":
        self.protected_data = protected_data
        return self

    def add_protected_training_data(self, protected_training_data: pd.Series) -> "BiasDatasetBuilder":
        self.protected_training_data = protected_training_data
        return self

    def add_protected_validation_data(self, protected_validation_data: pd.Series) -> "BiasDatasetBuilder":
        self.protected_validation_data = protected_validation_data.copy()
        return self

    def add_protected_testing_data(self, protected_testing_data: pd.Series) -> "BiasDatasetBuilder":
        self.protected_testing_data = protected_testing_data.copy()
        return self

    # ------------------------------------------------------------ from frames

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
        retain_protected_feature: bool = ProtectedColumn.retain_protected_feature,
        protected_feature: Optional[str] = ProtectedColumn.protected_feature,
    ) -> "BiasDatasetBuilder":
        """As ``SimpleDatasetBuilder.from_dataframe``, with the protected column ``protected_feature``;
        without it a random 0/1 column is invented. It leaves the features unless
        ``retain_protected_feature``.
        """
        return cls._from_frame(x, FrameReading.of_arguments(locals()), ProtectedColumn.of_arguments(locals()))

    @classmethod
    def _from_frame(
        cls, x: pd.DataFrame, reading: FrameReading, protection: ProtectedColumn = ProtectedColumn()
    ) -> "BiasDatasetBuilder":
        _require_frame(x, "x")
        generator = np.random.RandomState(reading.random_seed)
        working_categorical = list(reading.cat_features) if reading.cat_features is not None else None
        (frame,), protected_feature = _with_protected_column(
            [x],
            protection.protected_feature,
            generator,
            keep_last_column_last=not reading.target_feature,
            part_names=("",),
        )
        protected_values = frame[protected_feature]
        (frame,), working_categorical = _features_of(
            [frame], protected_feature, working_categorical, protection.retain_protected_feature
        )
        builder = super()._from_frame(frame, dataclasses.replace(
            reading, cat_features=working_categorical, cont_features=_continuous_of(reading, protection)))
        return builder.add_protected_data(protected_values).add_protected_name(protected_feature)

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
        random_seed: int = FrameReading.random_seed,
        protected_feature: Optional[str] = ProtectedColumn.protected_feature,
        retain_protected_feature: bool = ProtectedColumn.retain_protected_feature,
    ) -> "BiasDatasetBuilder":
        """As ``SimpleDatasetBuilder.from_split_dataframes``, with the protected column
        ``protected_feature`` of every frame; without it a random 0/1 column is invented. It leaves the
        features unless ``retain_protected_feature``.
        """
        arguments = locals()
        return cls._from_split_frames(
            (training, validation, testing), FrameReading.of_arguments(arguments), ProtectedColumn.of_arguments(arguments)
        )

    @classmethod
    def _from_split_frames(
        cls,
        frames: Sequence[Optional[pd.DataFrame]],
        reading: FrameReading,
        protection: ProtectedColumn = ProtectedColumn(),
        checksums_beside: bool = False,
    ) -> "BiasDatasetBuilder":
        # ``checksums_beside`` changes nothing here: the dataset checksums the protected column as well,
        # which is added after the other parts.
        for part_name, frame in zip(_PART_NAMES, frames):
            if frame is not None:
                _require_frame(frame, part_name)
        working_categorical = list(reading.cat_features) if reading.cat_features is not None else None
        generator = np.random.RandomState(reading.random_seed)
        frames, protected_feature = _with_protected_column(
            frames,
            protection.protected_feature,
            generator,
            keep_last_column_last=reading.target_feature is None,
            part_names=_PART_NAMES,
        )
        parts, working_categorical = _features_of(
            frames, protected_feature, working_categorical, protection.retain_protected_feature
        )
        builder = super()._from_split_frames(parts, dataclasses.replace(
            reading, cat_features=working_categorical, cont_features=_continuous_of(reading, protection)))
        protected = []
        for frame in frames:
            values = frame[protected_feature] if frame is not None else pd.Series(dtype="int64")
            try:
                values = pd.to_numeric(values)
            except ValueError:
                pass
            protected.append(values)
        return (
            builder.add_protected_training_data(protected[0])
            .add_protected_validation_data(protected[1])
            .add_protected_testing_data(protected[2])
            .add_protected_name(protected_name=protected_feature)
        )

    # ------------------------------------------------------------ from arrays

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
        protected_feature: Optional[str] = ProtectedColumn.protected_feature,
        retain_protected_feature: bool = ProtectedColumn.retain_protected_feature,
    ) -> "BiasDatasetBuilder":
        """As ``from_dataframe``, for a two-dimensional array ``x`` whose columns ``feature_names`` names."""
        arguments = locals()
        return cls._from_array(
            x, feature_names, FrameReading.of_arguments(arguments), protection=ProtectedColumn.of_arguments(arguments)
        )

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
        protected_feature: Optional[str] = ProtectedColumn.protected_feature,
    ) -> "BiasDatasetBuilder":
        """As ``from_split_dataframes``, for three two-dimensional arrays whose columns ``feature_names``
        names.
        """
        arguments = locals()
        return cls._from_split_arrays(
            SplitArrays(training, validation, testing, feature_names),
            FrameReading.of_arguments(arguments),
            protection=ProtectedColumn.of_arguments(arguments),
        )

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
        train_valid_test_splits: Sequence[float] = DatasetOptions.train_valid_test_splits,
        id_col: Optional[List[str]] = DatasetOptions.id_col,
        date_col: Optional[List[str]] = DatasetOptions.date_col,
        bias_params: Optional[BiasParams] = DatasetOptions.bias_params,
        convert_date_cols: bool = DatasetOptions.convert_date_cols,
        datetime_format: str = DatasetOptions.datetime_format,
        remove_protected_from_features: bool = DatasetOptions.remove_protected_from_features,
        random_seed: int = DatasetOptions.random_seed,
        name: Optional[str] = DatasetOptions.name,
        register_creation: bool = DatasetOptions.register_creation,
    ) -> BiasDataset:
        """As ``SimpleDatasetBuilder.dataset``, for a bias dataset.

        The protected attribute is the column ``bias_params.protected`` (a ``BiasParams``, also naming the
        privileged and unprivileged groups and the positive and negative labels); it is kept out of the
        features unless ``remove_protected_from_features`` is false.
        """
        return BiasDatasetBuilder._frame_dataset(features, target, DatasetOptions.of_arguments(locals()))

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
        bias_params: Optional[BiasParams] = DatasetOptions.bias_params,
        remove_protected_from_features: bool = DatasetOptions.remove_protected_from_features,
        id_col: Optional[List[str]] = DatasetOptions.id_col,
        date_col: Optional[List[str]] = DatasetOptions.date_col,
        convert_date_cols: bool = DatasetOptions.convert_date_cols,
        datetime_format: str = DatasetOptions.datetime_format,
        name: Optional[str] = DatasetOptions.name,
        register_creation: bool = DatasetOptions.register_creation,
    ) -> BiasDataset:
        """As ``SimpleDatasetBuilder.datasets``, for a bias dataset.

        The protected attribute is the column ``bias_params.protected`` (a ``BiasParams``, also naming the
        privileged and unprivileged groups and the positive and negative labels); it is kept out of the
        features unless ``remove_protected_from_features`` is false.
        """
        return BiasDatasetBuilder._split_dataset(
            (training_features, validation_features, testing_features),
            (training_target, validation_target, testing_target),
            DatasetOptions.of_arguments(locals()),
        )
