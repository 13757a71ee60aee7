from typing import Optional

import pandas as pd

from ovix_vantrel.core.calculation_handlers import proxy_calculation_for_type
from ovix_vantrel.core.datasets.abstract_dataset import DatasetSegment
from ovix_vantrel.core.datasets.pandas._dataset_support import PandasPredictionCache
from ovix_vantrel.core.datasets.pandas.base_pandas_dataset import BasePandasDatasetMixin, SummaryParts, summary_histograms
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

    _prediction_cache: Optional[SimplePandasPredictionCache]

    def filter(self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL) -> "SimplePandasDataset":
        return SimplePandasDataset(
            **self._filtered_parts(condition, dataset_segment, ("x", "y")), **self._derived_fields(condition)
        )

    def cache_predictions(self, predictions: pd.DataFrame, prediction_name: str, condition: str) -> None:
        self._cache_prediction_frame(
            SimplePandasPredictionCache, predictions, condition, self.target_name, prediction_name
        )

    def get_predictions_cache(self) -> Optional[SimplePandasPredictionCache]:
        return self._prediction_cache


proxy_calculation_for_type("summary_histograms", SimplePandasDataset)(summary_histograms)
proxy_calculation_for_type("summary_histogram_parts", SimplePandasDataset)(SummaryParts)
