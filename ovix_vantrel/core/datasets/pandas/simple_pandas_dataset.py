from typing import Optional, Sequence

import pandas as pd

from ovix_vantrel.core.datasets.abstract_dataset import DatasetSegment
from ovix_vantrel.core.datasets.pandas._dataset_support import PandasPredictionCache
from ovix_vantrel.core.datasets.pandas.base_pandas_dataset import BasePandasDatasetMixin
from ovix_vantrel.core.datasets.simple_dataset import SimpleDataset


class SimplePandasPredictionCache(PandasPredictionCache):
    def __init__(self, df: pd.DataFrame, target_label: str, predicted_label: str):
        self.set_cache(df, target_label, predicted_label)

    def set_cache(self, df: pd.DataFrame, target_label: str, predicted_label: str) -> None:
        self._set_frame(df, target_label, predicted_label)

    def get_protected(self, condition: str = "") -> None:
        return None


class SimplePandasDataset(BasePandasDatasetMixin, SimpleDataset[pd.DataFrame, pd.Series]):
    """
    Implementation of the Simple dataset class using pandas and numpy
    """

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
        history: Optional[list] = None,
        target_name: Optional[str] = None,
        prediction_name: Optional[str] = None,
        name: Optional[str] = None,
        target_categorical: bool = True,
        prediction_categorical: bool = True,
        is_algorithmic: bool = False,
    ):
        super().__init__(
            x_train=x_train,
            y_train=y_train,
            prediction_train=prediction_train,
            x_valid=x_valid,
            y_valid=y_valid,
            prediction_valid=prediction_valid,
            x_test=x_test,
            y_test=y_test,
            prediction_test=prediction_test,
            feature_names=feature_names,
            categorical_features=categorical_features,
            continuous_features=continuous_features,
            date_features=date_features,
            id_features=id_features,
            history=history,
            target_name=target_name,
            prediction_name=prediction_name,
            name=name,
            target_categorical=target_categorical,
            prediction_categorical=prediction_categorical,
        )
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
        self._prediction_cache: Optional[SimplePandasPredictionCache] = None

    def filter(self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL) -> "SimplePandasDataset":
        (x_train, y_train), (x_valid, y_valid), (x_test, y_test) = self._filtered_splits(
            condition,
            dataset_segment,
            ((self._x_train, self._y_train), (self._x_valid, self._y_valid), (self._x_test, self._y_test)),
        )
        return SimplePandasDataset(
            x_train=x_train,
            y_train=y_train,
            x_valid=x_valid,
            y_valid=y_valid,
            x_test=x_test,
            y_test=y_test,
            feature_names=self.all_feature_names,
            categorical_features=self.categorical_features,
            continuous_features=self.continuous_features,
            date_features=self.date_feature_names,
            id_features=self.id_feature_names,
            history=self.history,
            name=f"{self.name}|{condition}",
            target_name=self.target_name,
            target_categorical=self.target_categorical,
        )

    def cache_predictions(self, predictions: pd.DataFrame, prediction_name: str, condition: str) -> None:
        self._cache_prediction_frame(
            SimplePandasPredictionCache, predictions, condition, self.target_name, prediction_name
        )

    def get_predictions_cache(self) -> Optional[SimplePandasPredictionCache]:
        return self._prediction_cache

