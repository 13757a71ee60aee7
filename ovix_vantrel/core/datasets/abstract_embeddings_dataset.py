"""The back-end-neutral contract of an item-embeddings dataset: one vector per item."""

from abc import abstractmethod
from enum import Enum
from typing import Generic, Optional

from ovix_vantrel.core.datasets._contracts import ItemData, S, T


class EmbeddingsDatasetBackend(Enum):
    PANDAS = 0
    SPARK = 1
    POLARS = 2


class AbstractEmbeddingsDataset(ItemData, Generic[T, S]):

    @property
    @abstractmethod
    def embedding_values(self):
        pass

    @abstractmethod
    def embedding_values_for(self, item_id: int):
        pass


class EmbeddingsDatasetCore(AbstractEmbeddingsDataset[T, S]):
    """What the embeddings datasets of every back end share: the item column, the dataset's name and
    the frame ``data`` of items and vectors that a back end builds."""

    def __init__(self, name: Optional[str], item_col: str):
        self._item_id = item_col
        self._dataset_name = "anonymous" if name is None else name

    @property
    def id(self) -> str:
        return "dataset_" + self.checksum[:8]

    @property
    def name(self) -> str:
        return self._dataset_name

    @property
    def item_identifier(self) -> str:
        return self._item_id

    @property
    def embedding_values(self) -> T:
        return self.data
