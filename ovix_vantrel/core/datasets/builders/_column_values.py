"""What the values of a column must be for the scans to measure it, checked when a dataset is built."""

from __future__ import annotations

from typing import Any, Iterable

import pandas as pd

from ovix_vantrel.core.datasets.utils import holds_text_and_missing_only


def _holds_complex(column: pd.Series) -> bool:
    dtype = column.dtype
    if getattr(dtype, "kind", None) == "c":
        return True
    return (
        dtype == object
        and not holds_text_and_missing_only(column)
        and pd.api.types.infer_dtype(column, skipna=True) in ("complex", "mixed-complex")
    )


def check_column_values(parts: Iterable[Any], error: type) -> None:
    """Refuse, naming the column, a column of the parts (frames or series) whose values no scan can
    measure: complex numbers have no order, so no range, bin or threshold."""
    for part in parts:
        columns = part.items() if isinstance(part, pd.DataFrame) else [(part.name, part)] if isinstance(part, pd.Series) else []
        for name, column in columns:
            if _holds_complex(column):
                raise error(
                    f"Column {name!r} holds complex numbers, which no scan can measure; keep their real part, "
                    "magnitude or angle as columns of their own."
                )
