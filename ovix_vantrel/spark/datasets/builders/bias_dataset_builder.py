from typing import List, Optional, Sequence, Tuple

from pyspark.sql import DataFrame as SparkDataFrame

from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.config import use_config_for_missing_args, use_config_section_for_missing_args
from ovix_vantrel.core.datasets.builders._core import ProtectedColumnMixin
from ovix_vantrel.core.db.events import Events, handle_event  # noqa: F401 - the factories announce through announced
from ovix_vantrel.spark.datasets import BiasSparkDataset
from ovix_vantrel.spark.datasets.builders.simple_dataset_builder import (
    _PARTS,
    DatasetError,
    SimpleSparkDatasetBuilder,
    _frame_target,
)

_NO_PROTECTED = "No protected feature specified. You might want to use a SimpleDataset."


def _passed_categories(cat_features: Optional[List[str]]) -> Optional[List[str]]:
    """A copy of the caller's categorical list. A protected column listed there stays categorical:
    the dataset keeps it among its named columns, and taking it out of the list would make it
    continuous; the dataset itself keeps it out of the model's features unless it is retained."""
    return None if cat_features is None else list(cat_features)


def _check_protected(protected_feature: Optional[str], frames: Sequence[Optional[SparkDataFrame]], part_names: Sequence[str]) -> None:
    """A protected column is named and in every frame given; ``part_names`` name the frames in the
    error, "" for a lone frame."""
    if protected_feature is None:
        raise DatasetError(_NO_PROTECTED)
    for part_name, frame in zip(part_names, frames):
        if frame is not None and protected_feature not in frame.columns:
            where = f"{part_name} " if part_name else ""
            raise DatasetError(f"Protected feature {protected_feature} not present in {where}dataframe.")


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
    def _with_protected(cls, builder, predicted_feature, protected_feature, retain_protected_feature):
        if predicted_feature is not None:
            builder = builder.add_prediction_name(predicted_feature)
        if not isinstance(builder, BiasSparkDatasetBuilder):
            raise Exception("Problem with the builder")
        return builder.add_protected_name(protected_feature).set_retain_protected_feature(retain_protected_feature)

    @classmethod
    def from_spark_dataframe(
        cls,
        spark_df: SparkDataFrame,
        splits: Tuple[float, float, float] = (0.6, 0.2, 0.2),
        target_feature: Optional[str] = None,
        predicted_feature: Optional[str] = None,
        cat_features: Optional[List[str]] = None,
        cont_features: Optional[List[str]] = None,
        id_features: Optional[List[str]] = None,
        date_features: Optional[List[str]] = None,
        dataset_name: Optional[str] = None,
        convert_date_cols: bool = False,
        datetime_format: str = "",
        random_seed: int = 2,
        protected_feature: Optional[str] = None,
        retain_protected_feature: bool = False,
    ):
        """As ``SimpleSparkDatasetBuilder.from_spark_dataframe``, with the protected column
        ``protected_feature`` (required). It leaves the features unless ``retain_protected_feature``.
        """
        target_feature = _frame_target(spark_df, target_feature)
        _check_protected(protected_feature, [spark_df], ("",))
        builder = super().from_spark_dataframe(
            spark_df, splits, target_feature, predicted_feature, _passed_categories(cat_features), cont_features,
            id_features, date_features, dataset_name, convert_date_cols, datetime_format, random_seed,
        )
        return cls._with_protected(builder, predicted_feature, protected_feature, retain_protected_feature)

    @classmethod
    def from_split_spark_dataframes(
        cls,
        training: Optional[SparkDataFrame] = None,
        validation: Optional[SparkDataFrame] = None,
        testing: Optional[SparkDataFrame] = None,
        target_feature: Optional[str] = None,
        predicted_feature: Optional[str] = None,
        cat_features: Optional[List[str]] = None,
        cont_features: Optional[List[str]] = None,
        id_features: Optional[List[str]] = None,
        date_features: Optional[List[str]] = None,
        convert_date_cols: bool = False,
        datetime_format: str = "",
        dataset_name: Optional[str] = None,
        protected_feature: Optional[str] = None,
        retain_protected_feature: bool = False,
    ):
        """As ``SimpleSparkDatasetBuilder.from_split_spark_dataframes``, with the protected column
        ``protected_feature`` of every frame (required). It leaves the features unless
        ``retain_protected_feature``.
        """
        _check_protected(protected_feature, (training, validation, testing), _PARTS)
        builder = super().from_split_spark_dataframes(
            training, validation, testing, target_feature, predicted_feature, _passed_categories(cat_features),
            cont_features, id_features, date_features, convert_date_cols, datetime_format, dataset_name,
        )
        return cls._with_protected(builder, predicted_feature, protected_feature, retain_protected_feature)

    @classmethod
    @use_config_for_missing_args
    def dataset(
        cls,
        features: SparkDataFrame,
        label: Optional[str] = None,
        prediction: Optional[str] = None,
        cat_col: Optional[List[str]] = None,
        cont_col: Optional[List[str]] = None,
        train_valid_test_splits: Tuple[float, float, float] = (0.8, 0.2, 0.0),
        id_col: Optional[List[str]] = None,
        date_col: Optional[List[str]] = None,
        bias_params: Optional[BiasParams] = None,
        convert_date_cols: bool = False,
        datetime_format: str = "",
        remove_protected_from_features: bool = True,
        random_seed: int = 2,
        name: Optional[str] = None,
        register_creation: bool = True,
    ) -> BiasSparkDataset:
        """As ``SimpleSparkDatasetBuilder.dataset``, for a bias dataset.

        The protected attribute is the column ``bias_params.protected`` (a ``BiasParams``, also naming the
        privileged and unprivileged groups and the positive and negative labels); it is kept out of the
        features unless ``remove_protected_from_features`` is false.
        """
        return BiasSparkDatasetBuilder._frame_dataset(
            features, None, label, prediction, cat_col, cont_col, id_col, date_col, train_valid_test_splits,
            random_seed, convert_date_cols, datetime_format, name, register_creation,
            protection=(bias_params, remove_protected_from_features),
        )

    @classmethod
    @use_config_section_for_missing_args(section_name="dataset")
    def datasets(
        cls,
        training_features: Optional[SparkDataFrame] = None,
        validation_features: Optional[SparkDataFrame] = None,
        testing_features: Optional[SparkDataFrame] = None,
        label: Optional[str] = None,
        prediction: Optional[str] = None,
        cat_col: Optional[List[str]] = None,
        cont_col: Optional[List[str]] = None,
        bias_params: Optional[BiasParams] = None,
        remove_protected_from_features: bool = True,
        id_col: Optional[List[str]] = None,
        date_col: Optional[List[str]] = None,
        convert_date_cols: bool = False,
        datetime_format: str = "",
        name: Optional[str] = None,
        register_creation: bool = True,
    ) -> BiasSparkDataset:
        """As ``SimpleSparkDatasetBuilder.datasets``, for a bias dataset.

        The protected attribute is the column ``bias_params.protected`` (a ``BiasParams``, also naming the
        privileged and unprivileged groups and the positive and negative labels); it is kept out of the
        features unless ``remove_protected_from_features`` is false.
        """
        return BiasSparkDatasetBuilder._split_dataset(
            (training_features, validation_features, testing_features), (None, None, None),
            label, prediction, cat_col, cont_col, id_col, date_col, convert_date_cols, datetime_format, name,
            register_creation, protection=(bias_params, remove_protected_from_features),
        )
