from __future__ import annotations

from typing import Optional

from pyspark.sql.dataframe import DataFrame

from ovix_vantrel.core.datasets import AbstractDataset, DatasetSegment, PredictionCache, SimpleDataset
from ovix_vantrel.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin
from ovix_vantrel.spark.datasets.conditions import filter_rows


def columns_match(left: DataFrame, right: DataFrame) -> bool:
    """Whether two one-column frames hold the same values with the same multiplicities."""
    return not left.exceptAll(right).collect()


class SimpleSparkPredictionCache(PredictionCache[DataFrame, DataFrame]):
    def __init__(self, df: DataFrame, target_label: str, predicted_label: str):
        self.set_cache(df, target_label, predicted_label)

    def get_data(self, condition: str = "") -> DataFrame:
        return self._cache if condition == "" else filter_rows(self._cache, condition)

    def get_target(self, condition: str = "") -> str:
        return self._target_label

    def get_protected(self, condition: str = "") -> None:
        return None

    def get_predicted(self, condition: str = "") -> str:
        return self._predicted_label

    def set_cache(self, df: DataFrame, target_label: str, predicted_label: str) -> None:
        self._cache = df.cache()
        self._target_label = target_label
        self._predicted_label = predicted_label


class SimpleSparkDataset(BaseSparkDatasetMixin, SimpleDataset[DataFrame, DataFrame]):
    """Implementation of the Simple dataset class using spark dataframes"""

    _prediction_cache: Optional[SimpleSparkPredictionCache]

    def _record_part_checksums(self, is_algorithmic: bool) -> None:
        self._checksum_and_summarise(is_algorithmic)

    def compare_feature(self, other_dataset: AbstractDataset[DataFrame, DataFrame], afeature: str) -> bool:
        if self.number_of_samples != other_dataset.number_of_samples:
            return False
        if afeature != self.target_name:
            return columns_match(self.feature(afeature), other_dataset.feature(afeature))
        return columns_match(self.target, other_dataset.target)

    def filter(self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL) -> "SimpleSparkDataset":
        return SimpleSparkDataset(**self._derived_arguments(condition, dataset_segment))

    def cache_predictions(self, predictions: DataFrame, prediction_name: str, condition: str) -> None:
        rows = filter_rows(predictions, condition) if condition != "" else predictions
        if self._prediction_cache is None:
            self._prediction_cache = SimpleSparkPredictionCache(rows, self.target_name, prediction_name)
        else:
            self._prediction_cache.set_cache(rows, self.target_name, prediction_name)

    def get_predictions_cache(self) -> Optional[SimpleSparkPredictionCache]:
        return self._prediction_cache
