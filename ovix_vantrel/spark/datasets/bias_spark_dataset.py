from __future__ import annotations

import functools
from typing import List, Optional, Sequence, Tuple

from pyspark.sql.dataframe import DataFrame

from ovix_vantrel.core.datasets import AbstractDataset, BiasDataset, DatasetSegment, PredictionCache
from ovix_vantrel.core.datasets.dataprofile import FeatureType
from ovix_vantrel.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin
from ovix_vantrel.spark.datasets.conditions import filter_rows
from ovix_vantrel.spark.datasets.simple_spark_dataset import columns_match


class BiasSparkPredictionCache(PredictionCache[DataFrame, DataFrame]):
    def __init__(self, df: DataFrame, target_label: str, protected_label: str, predicted_label: str):
        self.set_cache(df, target_label, protected_label, predicted_label)

    def get_data(self, condition: str = "") -> DataFrame:
        return self._cache if condition == "" else self._filtered(condition)

    @functools.lru_cache(maxsize=128)
    def _filtered(self, condition: str) -> DataFrame:
        return filter_rows(self._cache, condition)

    def get_target(self, condition: str = "") -> str:
        return self._target_label

    def get_protected(self, condition: str = "") -> str:
        return self._protected_label

    def get_predicted(self, condition: str = "") -> str:
        return self._predicted_label

    def set_cache(self, df: DataFrame, target_label: str, protected_label: str, predicted_label: str) -> None:
        self._cache = df.cache()
        self._target_label = target_label
        self._protected_label = protected_label
        self._predicted_label = predicted_label
        # Filtered views of the previous rows must not answer for the new ones.
        type(self)._filtered.cache_clear()


class BiasSparkDataset(BaseSparkDatasetMixin, BiasDataset[DataFrame, DataFrame]):
    """Implementation of the BiasDataset class using spark dataframes"""

    def __init__(
        self,
        training_data: Optional[DataFrame] = None,
        validation_data: Optional[DataFrame] = None,
        testing_data: Optional[DataFrame] = None,
        feature_names: Optional[Sequence[str]] = None,
        categorical_features: Optional[Sequence[str]] = None,
        continuous_features: Optional[Sequence[str]] = None,
        date_features: Optional[Sequence[str]] = None,
        id_features: Optional[Sequence[str]] = None,
        history: Optional[List[Tuple[str, str, dict]]] = None,
        target_name: Optional[str] = None,
        protected_name: Optional[str] = None,
        prediction_name: Optional[str] = None,
        name: Optional[str] = None,
        target_categorical: bool = True,
        retain_protected_feature: bool = False,
        is_algorithmic: bool = False,
    ):
        super().__init__(
            training_data=training_data,
            validation_data=validation_data,
            testing_data=testing_data,
            feature_names=feature_names,
            categorical_features=categorical_features,
            continuous_features=continuous_features,
            id_features=id_features,
            date_features=date_features,
            history=history,
            target_name=target_name,
            prediction_name=prediction_name,
            target_categorical=target_categorical,
            name=name,
        )
        if protected_name is None:
            raise ValueError("Protected name not provided")
        for frame, where in (
            (self._training_data, "training"),
            (self._validation_data, "validation"),
            (self._testing_data, "testing"),
        ):
            if protected_name not in frame.columns:
                raise ValueError(f"Protected name not present in {where} data.")
        self._protected_name = protected_name
        if not retain_protected_feature:
            self._non_id_date_features.remove(protected_name)
        self._retain_protected_feature = retain_protected_feature
        self._checksum_and_summarise(is_algorithmic)
        self._prediction_cache: Optional[BiasSparkPredictionCache] = None

    def _record_part_checksums(self, is_algorithmic: bool) -> None:
        """Nothing yet: the constructor checksums the splits once the protected column is checked."""

    @property
    def protected_name(self) -> str:
        return self._protected_name

    @property
    def protected_training(self) -> DataFrame:
        return self._select(self._training_data, [self._protected_name])

    @property
    def protected_validation(self) -> DataFrame:
        return self._select(self._validation_data, [self._protected_name])

    @property
    def protected_testing(self) -> DataFrame:
        return self._select(self._testing_data, [self._protected_name])

    @property
    def protected(self) -> DataFrame:
        return self._select(self._all_data, [self._protected_name])

    def get_restricted_features(self) -> Tuple[str, ...]:
        restricted = super().get_restricted_features()
        if self._retain_protected_feature:
            return restricted
        return restricted + (self._protected_name,)

    def _profiled_columns(self) -> List[Tuple[str, FeatureType]]:
        # The protected attribute is profiled as a category, as a pandas bias dataset profiles it, unless
        # it is kept among the features and profiled with them already.
        columns = super()._profiled_columns()
        if all(name != self._protected_name for name, _ in columns):
            columns.append((self._protected_name, FeatureType.Categorical))
        return columns

    def compare_feature(self, other_dataset: AbstractDataset[DataFrame, DataFrame], afeature: str) -> bool:
        if self.number_of_samples != other_dataset.number_of_samples:
            return False
        if afeature == self._protected_name:
            if not isinstance(other_dataset, BiasDataset):
                return False
            return columns_match(self.protected, other_dataset.protected)
        if afeature != self.target_name:
            return columns_match(self.feature(afeature), other_dataset.feature(afeature))
        return columns_match(self.target, other_dataset.target)

    def get_metric_calculation_params(self, mask: str = "") -> Tuple:
        # A retained protected attribute is also a plain feature; the selection names it once.
        names = [*self._non_id_date_features, self.target_name, self._protected_name]
        if self.has_predictions:
            names.append(self.prediction_name)
        rows = self._validation_columns(mask, names)
        return rows, self.prediction_name, self.target_name, [self._protected_name]

    def get_protected_metric_calculation_params(self, condition: str = "") -> str:
        return self._protected_name

    def filter(self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL) -> "BiasSparkDataset":
        return BiasSparkDataset(
            **self._derived_arguments(condition, dataset_segment),
            protected_name=self._protected_name,
            retain_protected_feature=self._retain_protected_feature,
        )

    def get_segment_data(
        self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ""
    ) -> DataFrame:
        if name != self._protected_name:
            return super().get_segment_data(name=name, dataset_segment=dataset_segment, mask=mask)
        if dataset_segment == DatasetSegment.TRAINING:
            whole, frame = self.protected_training, self._training_data
        elif dataset_segment == DatasetSegment.VALIDATION:
            whole, frame = self.protected_validation, self._validation_data
        elif dataset_segment == DatasetSegment.TESTING:
            whole, frame = self.protected_testing, self._testing_data
        else:
            whole, frame = self.protected, self._all_data
        if mask == "":
            return whole
        return self._select(filter_rows(frame, mask), [self._protected_name])

    def cache_predictions(self, predictions: DataFrame, prediction_name: str, condition: str) -> None:
        rows = filter_rows(predictions, condition) if condition != "" else predictions
        labels = (rows, self.target_name, self._protected_name, prediction_name)
        if self._prediction_cache is None:
            self._prediction_cache = BiasSparkPredictionCache(*labels)
        else:
            self._prediction_cache.set_cache(*labels)

    def get_predictions_cache(self) -> Optional[BiasSparkPredictionCache]:
        return self._prediction_cache
