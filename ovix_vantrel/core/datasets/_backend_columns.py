"""Whole columns for the scans whose measures read every value (association measures, two-sample
tests, the mixed-datatype checks). A back end that keeps its rows elsewhere (Spark) registers the
calculation "column_values"; the scans then measure the pandas columns it hands back, so both back
ends give one answer on the same data."""

from __future__ import annotations

from typing import Any, Optional, Sequence, Tuple

import pandas as pd

from ovix_vantrel.core.calculation_handlers import get_calculation_handler
from ovix_vantrel.core.datasets.abstract_dataset import DatasetSegment

COLUMN_VALUES = "column_values"


def backend_columns(
    dataset: Any, names: Sequence[str], dataset_segment: DatasetSegment, in_row_order: bool = False
) -> Optional[pd.DataFrame]:
    """The named columns of one split as a pandas frame, one row per row of the split (in the split's
    row order when ``in_row_order``), when the dataset's back end registers how to read them; None for
    a pandas dataset."""
    handler = get_calculation_handler(COLUMN_VALUES, type(dataset))
    if handler is None:
        return None
    return handler(dataset, list(names), dataset_segment, in_row_order=in_row_order)


def whole_column(dataset: Any, name: str) -> Any:
    """A feature's or the target's values over all rows."""
    columns = backend_columns(dataset, (name,), DatasetSegment.ALL)
    return dataset.get_segment_data(name) if columns is None else columns.iloc[:, 0]


def training_pair(dataset: Any, feature_name: str, reference_name: str, reference: Any) -> Tuple[Any, Any]:
    """A feature's training values and, row by row beside them, the reference column's (the target
    or the protected attribute), in the rows' order; ``reference`` reads the latter on a pandas dataset."""
    columns = backend_columns(dataset, (feature_name, reference_name), DatasetSegment.TRAINING, in_row_order=True)
    if columns is None:
        return dataset.feature_training(feature_name), reference()
    return columns.iloc[:, 0], columns.iloc[:, 1]
