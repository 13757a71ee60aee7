from abc import ABC, abstractmethod
from typing import Generic, Optional

from ovix_vantrel.core.datasets._contracts import StoredData, T


class AbstractTimeseriesDataset(StoredData, ABC, Generic[T]):
    @property
    @abstractmethod
    def data(self):
        pass

    @property
    @abstractmethod
    def predictions(self):
        pass

    @property
    @abstractmethod
    def overall_checksum(self):
        pass


class TimeseriesDatasetCore(AbstractTimeseriesDataset[T]):
    """What the time-series datasets of every back end share: the caller's data and predictions,
    kept as given, under a name."""

    def __init__(self, data: T, name: str, predictions: Optional[T]):
        self._data = data
        self._name = name
        self._predictions = predictions

    @property
    def data(self) -> T:
        return self._data

    @property
    def predictions(self) -> Optional[T]:
        return self._predictions

    @property
    def name(self) -> str:
        return self._name
