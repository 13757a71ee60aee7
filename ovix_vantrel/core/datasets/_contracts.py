"""Contract pieces the non-tabular dataset kinds share: what every stored dataset answers to, and
the item view of the recommender and embeddings datasets."""

from abc import ABCMeta, abstractmethod
from typing import TypeVar

T = TypeVar("T")
S = TypeVar("S")


class StoredData(metaclass=ABCMeta):
    """A dataset the library stores: known by an id and a name."""

    @property
    @abstractmethod
    def id(self):
        pass

    @property
    @abstractmethod
    def name(self):
        pass


class ItemData(StoredData):
    """Data about items, kept by one back end and checksummed as it is stored."""

    @property
    @abstractmethod
    def backend(self):
        pass

    @property
    @abstractmethod
    def checksum(self):
        pass

    @property
    @abstractmethod
    def item_identifier(self):
        pass

    @property
    @abstractmethod
    def items(self):
        pass

    @property
    @abstractmethod
    def number_of_items(self):
        pass
