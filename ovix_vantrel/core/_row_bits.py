"""A row mask held as one bit per row, with the number of rows it holds.

A segment tree settles a grown node's rows as bits, and a segment keeps its mask as bits: both hold
the same form, so a tree's segment is published without unpacking its rows and packing them again,
and its size is read without counting them again.
"""

from __future__ import annotations

from typing import NamedTuple

import numpy as np

from ovix_vantrel._native import segment_splits as _kernels


class RowBits(NamedTuple):
    """``numpy.packbits`` of a boolean row mask of ``length`` rows, ``count`` of them true."""

    bits: np.ndarray
    length: int
    count: int

    @classmethod
    def of_mask(cls, mask: np.ndarray) -> "RowBits":
        return cls(np.packbits(mask), len(mask), int(np.count_nonzero(mask)))

    @classmethod
    def of_positions(cls, positions: np.ndarray, length: int) -> "RowBits":
        """The rows at ``positions`` (distinct, each below ``length``) out of ``length``."""
        # Packed straight from the positions: no mask as long as the data is made and read again.
        positions = np.asarray(positions)
        if positions.dtype not in (np.int32, np.int64):
            positions = positions.astype(np.int64)
        return cls(_kernels.packed_rows(np.ascontiguousarray(positions), length), length, len(positions))

    def mask(self) -> np.ndarray:
        """The rows as a new boolean mask."""
        return np.unpackbits(self.bits, count=self.length).view(bool)
