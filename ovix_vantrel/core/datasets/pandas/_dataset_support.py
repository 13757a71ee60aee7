"""Checksums and column comparison shared by the pandas datasets."""

from typing import Dict, Iterable, Optional, Tuple, Union

import numpy as np
import pandas as pd

from ovix_vantrel.core.datasets.utils import hash_pandas_df

_MASK_128 = (1 << 128) - 1


def part_checksums(parts: Iterable[Tuple[str, Optional[Union[pd.DataFrame, pd.Series]]]]) -> Tuple[Dict[str, str], str]:
    """Hexadecimal checksum of every part (a series is hashed as its one-column frame) and of all together."""
    checksums: Dict[str, str] = {}
    total = 0
    for key, part in parts:
        frame = part.to_frame() if isinstance(part, pd.Series) else part
        value = hash_pandas_df(frame)
        total += value
        checksums[key] = format(value, "x")
    return checksums, format(total & _MASK_128, "x")


def columns_equal(left, right) -> bool:
    """Position-by-position equality in which a missing value equals a missing value."""
    left_values, right_values = np.asarray(left), np.asarray(right)
    equal = np.asarray(np.equal(left_values, right_values), dtype=bool)
    both_missing = np.asarray(pd.isnull(left_values), dtype=bool) & np.asarray(pd.isnull(right_values), dtype=bool)
    return all(equal | both_missing)
