"""A time-series dataset over pandas: one series of observed values indexed by timestamps, with the
model's predictions when there are any."""

from __future__ import annotations

from typing import Optional, Union

import pandas as pd

from ovix_vantrel.core.datasets.abstract_timeseries_dataset import TimeseriesDatasetCore
from ovix_vantrel.core.datasets.utils import hash_pandas_df

SeriesOrFrame = Union[pd.DataFrame, pd.Series]


class PandasTimeSeriesDataset(TimeseriesDatasetCore[SeriesOrFrame]):
    """Shares the caller's data; its id and checksum are fixed at construction."""

    def __init__(
        self,
        data: SeriesOrFrame,
        name: str,
        predictions: Optional[SeriesOrFrame] = None,
        dataset_id: Optional[str] = None,
        overall_checksum: Optional[str] = None,
    ):
        super().__init__(data, name, predictions)
        if not isinstance(data.index, pd.DatetimeIndex):
            raise ValueError("'data' must be timeseries data with timeseries index")
        self._id = dataset_id if dataset_id else f"ts_{abs(hash(name))}"
        if overall_checksum:
            self._overall_checksum = overall_checksum
        else:
            frame = data.to_frame() if isinstance(data, pd.Series) else data
            self._overall_checksum = str(hash_pandas_df(frame))

    @property
    def overall_checksum(self) -> str:
        return self._overall_checksum

    @property
    def id(self) -> str:
        return self._id
