import dataclasses
from typing import List, Optional, Sequence

from pyspark.sql import DataFrame as SparkDataFrame

from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.config import use_config_for_missing_args, use_config_section_for_missing_args
from ovix_vantrel.core.datasets.builders._core import DatasetOptions, FrameReading, ProtectedColumn, ProtectedColumnMixin
from ovix_vantrel.core.datasets.builders._role_names import absent_column_text
from ovix_vantrel.core.db.events import Events, handle_event  # noqa: F401 - the factories announce through announced
from ovix_vantrel.spark.datasets.bias_spark_dataset import BiasSparkDataset
from ovix_vantrel.spark.datasets.builders.simple_dataset_builder import (
    _PARTS,
    DatasetError,
    SimpleSparkDatasetBuilder,
    _frame_target,
)

_NO_PROTECTED = "No protected feature specified. You might want to use a SimpleDataset."


def _passed_categories(reading: FrameReading, protection: ProtectedColumn) -> Optional[List[str]]:
    """A copy of the caller's categorical list. A protected column listed there stays categorical:
    the dataset keeps it among its named columns, and taking it out of the list would make it
    continuous; the dataset itself keeps it out of the model's features unless it is retained. A
    protected column kept out of the features and named in neither list is categorical too: the pandas
    builder takes it out of the features, so no role the lists imply (continuous) applies to it."""
    if reading.cat_features is None:
        return None
    categorical = list(reading.cat_features)
    protected = protection.protected_feature
    named_continuous = reading.cont_features is not None and protected in reading.cont_features
    if not protection.retain_protected_feature and protected not in categorical and not named_continuous:
        categorical.append(protected)
    return categorical


def _check_protected(protected_feature: Optional[str], frames: Sequence[Optional[SparkDataFrame]], part_names: Sequence[str]) -> None:
    """A protected column is named and in every frame given; ``part_names`` name the frames in the
    error, "" for a lone frame."""
    if protected_feature is None:
        raise DatasetError(_NO_PROTECTED)
    for part_name, frame in zip(part_names, frames):
        if frame is not None and protected_feature not in frame.columns:
            where = f"{part_name} " if part_name else ""
            raise DatasetError(absent_column_text("Protected feature", protected_feature, frame.columns, f"{where}dataframe"))


class BiasSparkDatasetBuilder(ProtectedColumnMixin, SimpleSparkDatasetBuilder):
    """Builds a Spark bias dataset: a Spark dataset whose rows also carry a protected attribute, for
    fairness tests. Used as ``SimpleSparkDatasetBuilder``, with the protected column besides."""

    def build(self) -> BiasSparkDataset:
        """The bias dataset of the parts, columns, roles and protected column the builder holds."""
        return BiasSparkDataset(
            **self._dataset_arguments(),
            protected_name=self.protected_name,
            retain_protected_feature=self.retain_protected_feature,
        )

    @classmethod
    def _with_protected(cls, builder, reading: FrameReading, protection: ProtectedColumn):
        if reading.prediction_feature is not None:
            builder = builder.add_prediction_name(reading.prediction_feature)
        if not isinstance(builder, BiasSparkDatasetBuilder):
            raise Exception("Problem with the builder")
        return builder.add_protected_name(protection.protected_feature).set_retain_protected_feature(
            protection.retain_protected_feature
        )

    # Parameters taken from the shared groups keep the groups' annotations as text, as the plain builder's do.
    @classmethod
    def from_spark_dataframe(
        cls,
        spark_df: SparkDataFrame,
        splits: "Sequence[float]" = FrameReading.train_valid_test_splits,
        target_feature: "Optional[str]" = FrameReading.target_feature,
        predicted_feature: "Optional[str]" = FrameReading.prediction_feature,
        cat_features: "Optional[List[str]]" = FrameReading.cat_features,
        cont_features: "Optional[List[str]]" = FrameReading.cont_features,
        id_features: "Optional[List[str]]" = FrameReading.id_features,
        date_features: "Optional[List[str]]" = FrameReading.date_features,
        dataset_name: "Optional[str]" = FrameReading.dataset_name,
        convert_date_cols: "bool" = FrameReading.convert_date_cols,
        datetime_format: "str" = FrameReading.datetime_format,
        random_seed: "int" = FrameReading.random_seed,
        protected_feature: "Optional[str]" = ProtectedColumn.protected_feature,
        retain_protected_feature: "bool" = ProtectedColumn.retain_protected_feature,
    ):
        """As ``SimpleSparkDatasetBuilder.from_spark_dataframe``, with the protected column
        ``protected_feature`` (required). It leaves the features unless ``retain_protected_feature``.
        """
        arguments = locals()
        reading = FrameReading.of_arguments(arguments, train_valid_test_splits=splits, prediction_feature=predicted_feature)
        return cls._from_frame(spark_df, reading, ProtectedColumn.of_arguments(arguments))

    @classmethod
    def _from_frame(
        cls, spark_df: SparkDataFrame, reading: FrameReading, protection: ProtectedColumn = ProtectedColumn()
    ):
        target_feature = _frame_target(spark_df, reading)
        _check_protected(protection.protected_feature, [spark_df], ("",))
        plain = dataclasses.replace(
            reading, target_feature=target_feature, cat_features=_passed_categories(reading, protection)
        )
        return cls._with_protected(super()._from_frame(spark_df, plain), reading, protection)

    @classmethod
    def from_split_spark_dataframes(
        cls,
        training: Optional[SparkDataFrame] = None,
        validation: Optional[SparkDataFrame] = None,
        testing: Optional[SparkDataFrame] = None,
        target_feature: "Optional[str]" = FrameReading.target_feature,
        predicted_feature: "Optional[str]" = FrameReading.prediction_feature,
        cat_features: "Optional[List[str]]" = FrameReading.cat_features,
        cont_features: "Optional[List[str]]" = FrameReading.cont_features,
        id_features: "Optional[List[str]]" = FrameReading.id_features,
        date_features: "Optional[List[str]]" = FrameReading.date_features,
        convert_date_cols: "bool" = FrameReading.convert_date_cols,
        datetime_format: "str" = FrameReading.datetime_format,
        dataset_name: "Optional[str]" = FrameReading.dataset_name,
        protected_feature: "Optional[str]" = ProtectedColumn.protected_feature,
        retain_protected_feature: "bool" = ProtectedColumn.retain_protected_feature,
    ):
        """As ``SimpleSparkDatasetBuilder.from_split_spark_dataframes``, with the protected column
        ``protected_feature`` of every frame (required). It leaves the features unless
        ``retain_protected_feature``.
        """
        arguments = locals()
        return cls._from_split_frames(
            (training, validation, testing),
            FrameReading.of_arguments(arguments, prediction_feature=predicted_feature),
            ProtectedColumn.of_arguments(arguments),
        )

    @classmethod
    def _from_split_frames(
        cls,
        frames: Sequence[Optional[SparkDataFrame]],
        reading: FrameReading,
        protection: ProtectedColumn = ProtectedColumn(),
    ):
        _check_protected(protection.protected_feature, frames, _PARTS)
        plain = dataclasses.replace(reading, cat_features=_passed_categories(reading, protection))
        return cls._with_protected(super()._from_split_frames(frames, plain), reading, protection)

    @classmethod
    @use_config_for_missing_args
    def dataset(
        cls,
        features: SparkDataFrame,
        label: "Optional[str]" = DatasetOptions.label,
        prediction: "Optional[str]" = DatasetOptions.prediction,
        cat_col: "Optional[List[str]]" = DatasetOptions.cat_col,
        cont_col: "Optional[List[str]]" = DatasetOptions.cont_col,
        train_valid_test_splits: "Sequence[float]" = DatasetOptions.train_valid_test_splits,
        id_col: "Optional[List[str]]" = DatasetOptions.id_col,
        date_col: "Optional[List[str]]" = DatasetOptions.date_col,
        bias_params: "Optional[BiasParams]" = DatasetOptions.bias_params,
        convert_date_cols: "bool" = DatasetOptions.convert_date_cols,
        datetime_format: "str" = DatasetOptions.datetime_format,
        remove_protected_from_features: "bool" = DatasetOptions.remove_protected_from_features,
        random_seed: "int" = DatasetOptions.random_seed,
        name: "Optional[str]" = DatasetOptions.name,
        register_creation: "bool" = DatasetOptions.register_creation,
    ) -> BiasSparkDataset:
        """As ``SimpleSparkDatasetBuilder.dataset``, for a bias dataset: ``bias_params`` and
        ``remove_protected_from_features`` as in the pandas ``BiasDatasetBuilder.dataset``."""
        return BiasSparkDatasetBuilder._frame_dataset(features, None, DatasetOptions.of_arguments(locals()))

    @classmethod
    @use_config_section_for_missing_args(section_name="dataset")
    def datasets(
        cls,
        # A Spark frame carries its label: no separate targets.
        training_features: Optional[SparkDataFrame] = None,
        validation_features: Optional[SparkDataFrame] = None,
        testing_features: Optional[SparkDataFrame] = None,
        label: "Optional[str]" = DatasetOptions.label,
        prediction: "Optional[str]" = DatasetOptions.prediction,
        cat_col: "Optional[List[str]]" = DatasetOptions.cat_col,
        cont_col: "Optional[List[str]]" = DatasetOptions.cont_col,
        bias_params: "Optional[BiasParams]" = DatasetOptions.bias_params,
        remove_protected_from_features: "bool" = DatasetOptions.remove_protected_from_features,
        id_col: "Optional[List[str]]" = DatasetOptions.id_col,
        date_col: "Optional[List[str]]" = DatasetOptions.date_col,
        convert_date_cols: "bool" = DatasetOptions.convert_date_cols,
        datetime_format: "str" = DatasetOptions.datetime_format,
        name: "Optional[str]" = DatasetOptions.name,
        register_creation: "bool" = DatasetOptions.register_creation,
    ) -> BiasSparkDataset:
        """As ``SimpleSparkDatasetBuilder.datasets``, for a bias dataset: ``bias_params`` and
        ``remove_protected_from_features`` as in the pandas ``BiasDatasetBuilder.datasets``."""
        return BiasSparkDatasetBuilder._split_dataset(
            (training_features, validation_features, testing_features),
            (None, None, None),
            DatasetOptions.of_arguments(locals()),
        )
