"""An item-embeddings dataset over pandas: one vector per row, keyed by the row's item id."""

from __future__ import annotations

from typing import Any, Optional

import numpy as np
import pandas as pd

from ovix_vantrel.core.datasets.abstract_embeddings_dataset import EmbeddingsDatasetBackend, EmbeddingsDatasetCore
from ovix_vantrel.core.datasets.utils import hash_pandas_df

EMBEDDING_COLUMN = "embedding"


class PandasEmbeddingsDataset(EmbeddingsDatasetCore[pd.DataFrame, np.ndarray]):
    """`data` holds the item column and the column "embedding" (one array per row, the values of all
    other input columns in their order); the input frame is not kept."""

    def __init__(self, embeddings: pd.DataFrame, name: Optional[str] = None, item_col: str = "item_id"):
        super().__init__(name, item_col)
        self.data = pd.DataFrame()
        self.data[item_col] = embeddings[item_col]
        vector_columns = [column for column in embeddings.columns if column != item_col]
        matrix = embeddings[vector_columns].to_numpy()
        self.data[EMBEDDING_COLUMN] = pd.Series(list(matrix), index=embeddings.index, dtype=object)
        # Each row is hashed from its item and every component at full precision, so two datasets
        # share a checksum only when their vectors agree to the last digit. Computed once: the
        # dataset never changes after construction.
        self._checksum = str(hash_pandas_df(pd.concat([embeddings[[item_col]], embeddings[vector_columns]], axis=1)))

    @property
    def backend(self) -> EmbeddingsDatasetBackend:
        return EmbeddingsDatasetBackend.PANDAS

    @property
    def checksum(self) -> str:
        return self._checksum

    @property
    def items(self) -> pd.DataFrame:
        return self.data[[self._item_id]]

    @property
    def number_of_items(self) -> int:
        return len(self.data)

    def embedding_values_for(self, item_id: Any) -> np.ndarray:
        matches = self.data[self.data[self._item_id] == item_id]
        try:
            return matches[EMBEDDING_COLUMN].iloc[0]
        except IndexError as error:
            raise ValueError(f'No item with id "{item_id}" in the dataset.') from error
