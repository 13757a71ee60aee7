from typing import Dict, Optional

from pyspark.sql import DataFrame as SparkDataFrame

from ovix_vantrel.core.datasets.abstract_timeseries_dataset import TimeseriesDatasetCore
from ovix_vantrel.spark.datasets.utils import hash_df


class SparkTimeSeriesDataset(TimeseriesDatasetCore[SparkDataFrame]):
    """Time-series data in a Spark frame, with optional predictions.

    ``time_col`` names the timestamp column of ``data``, ``value_col`` the numeric value column, and
    ``id_col`` the column that tells several series in one frame apart; without it the frame is one
    (or one aggregated) series.
    """

    def __init__(
        self,
        data: SparkDataFrame,
        name: str = "SparkTimeSeriesDataset",
        predictions: SparkDataFrame = None,
        time_col: str = "timestamp",
        value_col: str = "value",
        id_col: Optional[str] = None,
    ):
        super().__init__(data, name, predictions)
        self._time_col = time_col
        self._value_col = value_col
        self._id_col = id_col

    @property
    def time_identifier(self) -> str:
        return self._time_col

    @property
    def value_identifier(self) -> str:
        return self._value_col

    @property
    def id_identifier(self) -> Optional[str]:
        return self._id_col

    @property
    def backend(self):
        return "SPARK_TIMESERIES"

    @property
    def overall_checksum(self) -> str:
        return format(hash_df(self._data), "x")

    @property
    def id(self) -> str:
        return "ts_" + self.overall_checksum[:8]

    def checksum(self) -> Dict[str, str]:
        """If you want segment-based checksums, adapt here."""
        return {"full_data": self.overall_checksum}
