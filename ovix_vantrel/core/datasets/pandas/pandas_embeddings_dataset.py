"""An item-embeddings dataset over pandas: one vector per row, keyed by the row's item id."""

from __future__ import annotations

from typing import Any, Optional

import numpy as np
import pandas as pd

from ovix_vantrel.core.datasets.abstract_embeddings_dataset import (
    EmbeddingsDatasetBackend,
    EmbeddingsDatasetCore,
    refuse_unusable_vector_columns,
)
from ovix_vantrel.core.datasets.utils import hash_pandas_df

EMBEDDING_COLUMN = "embedding"


def _column_kind(values: pd.Series) -> Optional[str]:
    """What a column that is not one numeric component holds; None for a numeric one."""
    if pd.api.types.is_numeric_dtype(values):
        return None
    present = values.dropna()
    if not len(present):
        # Wholly missing: a component with no value present, whatever type pandas guessed for it.
        return None
    if all(isinstance(cell, (np.ndarray, list, tuple)) for cell in present):
        lengths = sorted({np.size(cell) for cell in present})
        return f"arrays of unlike lengths ({lengths[0]} and {lengths[-1]})" if len(lengths) > 1 else "arrays"
    return str(values.dtype)


def _refuse_unusable(embeddings: Any, item_col: str) -> None:
    if not isinstance(embeddings, pd.DataFrame):
        given = (f"a {np.ndim(embeddings)}-dimensional numpy array" if isinstance(embeddings, np.ndarray)
                 else f"a {type(embeddings).__name__}")
        raise ValueError(f"embeddings: must be a pandas DataFrame with the item column {item_col!r} and one column "
                         f"per component of the vectors, not {given}")
    columns = list(embeddings.columns)
    kinds = {name: _column_kind(embeddings[name]) for name in columns if name != item_col}
    refuse_unusable_vector_columns(item_col, columns, {name: kind for name, kind in kinds.items() if kind})
    components = embeddings[[name for name in columns if name != item_col]]
    if len(components) and bool(components.isna().all().all()):
        raise ValueError("embeddings: every component of its vectors is missing")


class PandasEmbeddingsDataset(EmbeddingsDatasetCore[pd.DataFrame, np.ndarray]):
    """Item embeddings for the embeddings snapshots: one vector per row, keyed by the row's item.

    Parameters:
        embeddings: a pandas frame with the item column and one numeric column per component of the
            vectors (``x``, ``y``, ``z``, ... or 768 of them), each row one item's vector. A column that is
            not one numeric component (a column of arrays or lists, text) is refused naming it: spread a
            column of arrays into columns first, as
            ``frame[["item_id"]].join(pd.DataFrame(np.stack(frame["vector"]), index=frame.index).add_prefix("c"))``
            does. Missing components are left out of the measures, with a warning.
        name: the dataset's name, under which its snapshots record it; None (the default) leaves it unnamed.
        item_col: the item column's name (default ``"item_id"``).

    The dataset keeps its own copy: its ``data`` holds the item column and the column ``"embedding"``,
    each row's components gathered into one array in the input's column order; the input frame is not
    kept.
    """

    def __init__(self, embeddings: pd.DataFrame, name: Optional[str] = None, item_col: str = "item_id"):
        super().__init__(name, item_col)
        _refuse_unusable(embeddings, item_col)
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
