"""Small datasets for the data-quality and leakage scan tests."""

from __future__ import annotations

from typing import Optional, Sequence

import pandas as pd

from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder


def dataset(
    frame: pd.DataFrame,
    *,
    target: str = "target",
    categorical: Sequence[str] = (),
    continuous: Sequence[str] = (),
    ids: Sequence[str] = (),
    protected: Optional[BiasParams] = None,
):
    """A pandas dataset of the frame's rows, all in the training part, with the column roles given."""
    if protected is not None:
        return BiasDatasetBuilder.datasets(
            training_features=frame, label=target, bias_params=protected, cat_col=list(categorical),
            cont_col=list(continuous), id_col=list(ids) or None, register_creation=False,
        )
    return SimpleDatasetBuilder.from_split_dataframes(
        training=frame, target_feature=target, cat_features=list(categorical), cont_features=list(continuous),
        id_features=list(ids) or None,
    ).build()


def column(table: pd.DataFrame, name: str) -> list:
    """A result table's column as a list; a table without rows has no columns at all."""
    return table[name].tolist() if name in table.columns else []
