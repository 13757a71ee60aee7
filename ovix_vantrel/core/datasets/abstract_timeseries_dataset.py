from abc import ABC, abstractmethod
from typing import Generic, TypeVar

T = TypeVar("T")


class AbstractTimeseriesDataset(ABC, Generic[T]):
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

    @property
    @abstractmethod
    def id(self):
        pass

    @property
    @abstractmethod
    def name(self):
        pass
