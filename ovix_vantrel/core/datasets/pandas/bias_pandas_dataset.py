from typing import Any, Dict, List, Optional

import numpy as np
import pandas as pd

from ovix_vantrel.core.calculation_handlers import proxy_calculation_for_type
from ovix_vantrel.core.datasets._object_caches import cached_per_object
from ovix_vantrel.core.datasets.abstract_dataset import AbstractDataset, DatasetSegment
from ovix_vantrel.core.datasets.bias_dataset import BiasDataset
from ovix_vantrel.core.datasets.dataprofile import DataProfile, FeatureType
from ovix_vantrel.core.datasets.pandas._dataset_support import PandasPredictionCache, columns_equal
from ovix_vantrel.core.datasets.pandas.base_pandas_dataset import (
    BasePandasDatasetMixin,
    SummaryParts,
    query_eval,
    summary_histograms,
)


def with_feature_mapping(arguments: Dict[str, Any]) -> Dict[str, Any]:
    """``arguments`` as the bias dataset takes them: the feature names and the categorical and
    continuous lists as the one mapping ``col``."""
    arguments = dict(arguments)
    arguments["col"] = {
        "features_col": list(arguments.pop("feature_names")),
        "cat_col": list(arguments.pop("categorical_features")),
        "cont_col": list(arguments.pop("continuous_features")),
    }
    return arguments


class BiasPandasPredictionCache(PandasPredictionCache):
    def __init__(self, df: pd.DataFrame, target_label: str, protected_label: str, predicted_label: str):
        self.set_cache(df, target_label, protected_label, predicted_label)

    def set_cache(self, df: pd.DataFrame, target_label: str, protected_label: str, predicted_label: str) -> None:
        self._protected_label = protected_label
        self._set_frame(df, target_label, predicted_label)

    def get_protected(self, condition: str = "") -> pd.Series:
        return self.get_data(condition)[self._protected_label]


class BiasPandasDataset(BasePandasDatasetMixin, BiasDataset[pd.DataFrame, pd.Series]):
    def __init__(
        self,
        x_train: Optional[pd.DataFrame] = None,
        y_train: Optional[pd.Series] = None,
        protected_train: Optional[pd.Series] = None,
        prediction_train: Optional[pd.Series] = None,
        x_valid: Optional[pd.DataFrame] = None,
        y_valid: Optional[pd.Series] = None,
        protected_valid: Optional[pd.Series] = None,
        prediction_valid: Optional[pd.Series] = None,
        x_test: Optional[pd.DataFrame] = None,
        y_test: Optional[pd.Series] = None,
        protected_test: Optional[pd.Series] = None,
        prediction_test: Optional[pd.Series] = None,
        col: Optional[Dict[str, List[str]]] = None,
        distances_train: Optional[np.ndarray] = None,
        indices_train: Optional[np.ndarray] = None,
        distances_valid: Optional[np.ndarray] = None,
        indices_valid: Optional[np.ndarray] = None,
        history: Optional[list] = None,
        target_name: Optional[str] = None,
        target_categorical: bool = True,
        protected_name: Optional[str] = None,
        prediction_name: Optional[str] = None,
        prediction_categorical: bool = True,
        id_features: Optional[List[str]] = None,
        date_features: Optional[List[str]] = None,
        name: Optional[str] = None,
        is_algorithmic: bool = False,
    ):
        if col is None:
            raise ValueError("col must not be None")
        history = [] if history is None else history
        feature_names, categorical, continuous = col["features_col"], col["cat_col"], col["cont_col"]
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
            categorical_features=categorical,
            continuous_features=continuous,
            id_features=id_features,
            date_features=date_features,
            target_name=target_name,
            prediction_name=prediction_name,
            target_categorical=target_categorical,
            prediction_categorical=prediction_categorical,
            name=name,
        )
        self._protected_name = "protected" if protected_name is None else protected_name
        self._protected_train = self._protected_part(protected_train, self._x_train, "training")
        self._protected_valid = self._protected_part(protected_valid, self._x_valid, "validation")
        self._protected_test = self._protected_part(protected_test, self._x_test, "test")
        self.col = col
        self._all_training[self._protected_name] = self._protected_train
        self._all_validation[self._protected_name] = self._protected_valid
        self._all_testing[self._protected_name] = self._protected_test
        self.distances_train = distances_train
        self.indices_train = indices_train
        self.distances_valid = distances_valid
        self.indices_valid = indices_valid

        frame_parts = [("x_train", self._x_train), ("x_valid", self._x_valid), ("x_test", self._x_test)]
        series_parts = [
            ("y_train", self._y_train),
            ("protected_train", self._protected_train),
            ("y_valid", self._y_valid),
            ("protected_valid", self._protected_valid),
            ("y_test", self._y_test),
            ("protected_test", self._protected_test),
        ]
        # An algorithmic bias dataset's placeholder covers its feature frames only.
        self._record_checksums(frame_parts + series_parts, is_algorithmic, [key for key, _ in frame_parts])
        self._history = list(history)
        self._history.append((self.id, "" if self.name is None else self.name, self._checksum))
        self._prediction_cache: Optional[BiasPandasPredictionCache] = None

    def _record_part_checksums(self, is_algorithmic: bool) -> None:
        """Nothing yet: the constructor checksums the parts once the protected column is in place."""

    def _protected_part(self, series: Optional[pd.Series], features: pd.DataFrame, split: str) -> pd.Series:
        if series is None:
            return pd.Series(dtype=np.int64, name=self._protected_name)
        if len(series) != len(features):
            raise ValueError(
                f"The {split} protected attribute has {len(series)} rows but the {split} features have {len(features)}."
            )
        return series.reset_index(drop=True)

    # ------------------------------------------------------------------ protected attribute

    @property
    def protected_name(self) -> str:
        return self._protected_name

    @property
    def protected_training(self) -> pd.Series:
        return self._protected_train

    @property
    def protected_validation(self) -> pd.Series:
        return self._protected_valid

    @property
    def protected_testing(self) -> pd.Series:
        return self._protected_test

    @property
    def protected(self) -> pd.Series:
        return pd.concat([self._protected_train, self._protected_valid, self._protected_test])

    def _protected_values(self) -> np.ndarray:
        return np.concatenate(
            [self._protected_train.to_numpy(), self._protected_valid.to_numpy(), self._protected_test.to_numpy()]
        )

    def get_dataset_history(self):
        return self.history

    def get_dataset_checksum(self):
        return self._checksum

    def to_dataframe(self) -> pd.DataFrame:
        frame = super().to_dataframe()
        frame[self._protected_name] = self._protected_values()
        return frame.convert_dtypes()

    def _profiled_frame(self, group_by: Optional[str]) -> pd.DataFrame:
        frame = super()._profiled_frame(group_by)
        if group_by != self._protected_name or group_by in frame.columns:
            return frame
        # Grouped by the protected attribute, each group profiles it too, as it does any column it is
        # grouped by.
        grouped = frame.copy(deep=False)  # the columns' values shared, not copied
        grouped[group_by] = self._protected_values()
        return grouped

    def _profile_type(self, name: str) -> FeatureType:
        if name == self._protected_name and not (self.is_categorical_feature(name) or self.is_continuous_feature(name)):
            return FeatureType.Categorical
        return super()._profile_type(name)

    def generate_data_profile(self, group_by: Optional[str] = None) -> DataProfile:
        profile = super().generate_data_profile(group_by=group_by)
        if group_by == self._protected_name:
            return profile
        record = self.get_feature_profile(self._protected_name, list(self.protected), atype=FeatureType.Categorical)
        # A protected attribute kept among the columns has been profiled already.
        if record not in profile.feature_profiles:
            profile.add_feature_profile(record)
        return profile

    @cached_per_object(maxsize=128)
    def get_segment_data(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ""):
        if name != self._protected_name:
            return super().get_segment_data(name=name, dataset_segment=dataset_segment, mask=mask)
        row_mask = self.get_eval(dataset_segment, mask) if mask != "" else None
        if dataset_segment == DatasetSegment.TRAINING:
            series = self._protected_train
        elif dataset_segment == DatasetSegment.VALIDATION:
            series = self._protected_valid
        elif dataset_segment == DatasetSegment.TESTING:
            series = self._protected_test
        else:
            series = self.protected
            if row_mask is not None:
                return series[row_mask.to_numpy()]
        return series if row_mask is None else series[row_mask]

    def _ordering_names(self):
        return tuple(self._feature_names) + (self._protected_name, self._target_name)

    def _ordering_frame(self) -> pd.DataFrame:
        frame = pd.DataFrame(self._all_features, columns=list(self.all_feature_names))
        frame[self._target_name] = self._all_target
        frame[self._protected_name] = self._protected_values()
        return frame

    def get_protected_metric_calculation_params(self, mask: str = "") -> pd.Series:
        if mask == "":
            return self._protected_valid.reset_index(drop=True)
        return self._protected_valid[query_eval(self._x_valid, mask)].reset_index(drop=True)

    # ------------------------------------------------------------------ derived datasets

    def filter(self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL) -> "BiasPandasDataset":
        return BiasPandasDataset(
            **self._filtered_parts(condition, dataset_segment, ("x", "y", "protected")),
            **with_feature_mapping(self._derived_fields(condition)),
            protected_name=self.protected_name,
        )

    def compare_feature(self, other_dataset: "AbstractDataset", afeature: str) -> bool:
        if afeature != self.protected_name:
            return super().compare_feature(other_dataset, afeature)
        return (
            self.number_of_samples == other_dataset.number_of_samples
            and isinstance(other_dataset, BiasDataset)
            and columns_equal(self.protected, other_dataset.protected)
        )

    def cache_predictions(self, predictions: pd.DataFrame, prediction_name: str, condition: str = "") -> None:
        self._cache_prediction_frame(
            BiasPandasPredictionCache, predictions, condition, self.target_name, self.protected_name, prediction_name
        )

    def get_predictions_cache(self) -> Optional[BiasPandasPredictionCache]:
        return self._prediction_cache


proxy_calculation_for_type("summary_histograms", BiasPandasDataset)(summary_histograms)
proxy_calculation_for_type("summary_histogram_parts", BiasPandasDataset)(SummaryParts)
