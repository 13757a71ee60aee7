"""The back-end-neutral contract of an item-embeddings dataset: one vector per item."""

from abc import abstractmethod
from enum import Enum
from typing import Generic, Mapping, Optional, Sequence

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


def refuse_unusable_vector_columns(item_col: str, columns: Sequence[str], kinds: Mapping[str, str]) -> None:
    """ValueError naming the column when the table cannot give one vector per row: no column besides
    the item column, or a column that is not one numeric component. ``kinds`` names, for each column
    that is not numeric, what it holds ("arrays", "arrays of unlike lengths (3 and 5)", a type name)."""
    if item_col not in columns:
        raise ValueError(f"embeddings: has no item column {item_col!r} (item_col); its columns are {list(columns)}")
    vector_columns = [name for name in columns if name != item_col]
    if not vector_columns:
        raise ValueError(f"embeddings: holds no vector column besides its item column {item_col!r}; "
                         f"give one column per component of the vectors")
    for name in vector_columns:
        kind = kinds.get(name)
        if kind is None:
            continue
        if kind.startswith("arrays"):
            raise ValueError(f"embeddings: column {name!r} holds {kind}; give one numeric column per component "
                             f"of the vectors, every vector of one length")
        raise ValueError(f"embeddings: column {name!r} is not numeric ({kind}); every column besides the item "
                         f"column {item_col!r} is one component of the vectors")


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
