"""The first value of a column that is not missing, found without reading the whole column.

Several checks only ask what the first present value is, or whether there is one at all. Asking pandas
(``first_valid_index``, ``isna(...).all()``) builds a mask of every row, which for a column of Python
objects means one call per row with the interpreter lock held. Reading growing blocks instead answers a
column whose first value is present from one small block, and costs a column of missing values no more
than the whole mask would.
"""

from __future__ import annotations

from typing import Any, Optional

import numpy as np
import pandas as pd

__all__ = ["first_present_position", "holds_no_values"]

# The first block answers nearly every column at once; the second is still cheap; after that each block
# doubles, so a column of missing values is read in a few dozen masks rather than a mask per row.
_FIRST_BLOCK = 64
_SECOND_BLOCK = 4096


def first_present_position(values: Any) -> Optional[int]:
    """The position (not the label) of the first value of ``values`` that pandas counts as present,
    None when every value is missing or there is none. ``values`` is a series, an index, a pandas
    array or a one-dimensional numpy array; None, NaN, NaT and pd.NA are missing, as ``pd.isna`` says."""
    cells = values.array if isinstance(values, (pd.Series, pd.Index)) else values
    rows = len(cells)
    start, size = 0, _FIRST_BLOCK
    while start < rows:
        stop = min(rows, start + size)
        present = ~np.asarray(pd.isna(cells[start:stop]), dtype=bool)
        if present.any():
            return start + int(present.argmax())
        start, size = stop, (_SECOND_BLOCK if size == _FIRST_BLOCK else 2 * size)
    return None


def holds_no_values(values: Any) -> bool:
    """Whether ``values`` is empty or holds only missing values."""
    return first_present_position(values) is None
