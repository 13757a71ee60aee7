"""The back-end-neutral contract of an item-embeddings dataset: one vector per item."""

from abc import ABCMeta, abstractmethod
from enum import Enum
from typing import Generic, TypeVar

T = TypeVar("T")
S = TypeVar("S")


class EmbeddingsDatasetBackend(Enum):
    PANDAS = 0
    SPARK = 1
    POLARS = 2


class AbstractEmbeddingsDataset(Generic[T, S], metaclass=ABCMeta):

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
    def id(self):
        pass

    @property
    @abstractmethod
    def name(self):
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

    @property
    @abstractmethod
    def embedding_values(self):
        pass

    @abstractmethod
    def embedding_values_for(self, item_id: int):
        pass
