"""Runtime type names of a column's values, counted without a Python call per value.

Columns of a fixed NumPy kind hold one type throughout (their values box to int, float, bool or
the frame library's timestamp); only object columns need a look at every value, done in one
native pass over the values' type pointers.
"""

from __future__ import annotations

from typing import List, Tuple

import numpy as np
import pandas as pd

from ovix_vantrel._native import value_types as _value_types

_KIND_NAMES = {"i": "int", "u": "int", "f": "float", "b": "bool", "M": "Timestamp", "m": "Timedelta",
               "c": "complex"}


def type_codes(values: pd.Series) -> Tuple[np.ndarray, List[type]]:
    """Per value (missing ones already dropped) the code of its type, and the types by first appearance."""
    codes, types = _value_types.value_type_codes(values.to_numpy(dtype=object).tolist())
    return np.asarray(codes), list(types)


def type_name(value_type: type) -> str:
    return value_type.__name__ if isinstance(value_type, type) else str(value_type)


def type_counts(values: pd.Series) -> Tuple[List[str], np.ndarray, np.ndarray]:
    """(type names by first appearance, count per type, code per value)."""
    kind = values.dtype.kind if isinstance(values.dtype, np.dtype) else None
    if kind in _KIND_NAMES and len(values):
        return [_KIND_NAMES[kind]], np.array([len(values)]), np.zeros(len(values), dtype=np.int32)
    codes, types = type_codes(values)
    return [type_name(t) for t in types], np.bincount(codes, minlength=len(types)), codes
