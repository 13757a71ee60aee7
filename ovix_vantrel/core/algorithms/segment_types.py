"""The record of one segment found by a segment tree, the listing type of every tree, and the counts a
segment's score is judged by."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Union

import numpy as np

from ovix_vantrel._native import measures as _kernels
from ovix_vantrel.core.measures.split_noise import _NATIVE_DIVERGENCES


class SegmentSummary(NamedTuple):
    business_rule_or_mask: Union[str, List[Any], np.ndarray, None]
    score: Any
    number_of_samples: int
    total_number_of_samples: int
    raw_business_rule: str = ""
    parent_business_rule: Optional[str] = None


SegmentSummaryDict = Dict[str, SegmentSummary]


@dataclass(frozen=True)
class SegmentCounts:
    """A segment's base and comparison counts over the cells its score compares (a group of cells per
    class where the score is a measure's largest over classes), and the measure of shares that scores it."""

    first: np.ndarray
    second: np.ndarray
    measure: Callable[..., Any]
    groups: Optional[np.ndarray] = None

    def split_values(self, draws: int, seed: int) -> np.ndarray:
        """The measure on each of ``draws`` random splits of the pooled counts at the segment's two sizes
        (NaN for a split without a value); empty where a side holds no row."""
        pooled = np.ascontiguousarray(self.first + self.second, dtype=np.int64)
        n_first = int(self.first.sum())
        if n_first == 0 or n_first == int(pooled.sum()):
            return np.zeros(0)
        groups = np.zeros(len(pooled), dtype=np.int64) if self.groups is None else self.groups
        code = _NATIVE_DIVERGENCES.get(self.measure)
        if code is not None:
            kernel_groups = np.zeros(0, dtype=np.int64) if self.groups is None else np.ascontiguousarray(groups)
            return _kernels.null_divergences(pooled, kernel_groups, n_first, code, draws, seed)
        splits = _kernels.split_counts(pooled, n_first, draws, seed).reshape(draws, len(pooled))
        return np.array([self._largest(split, pooled - split, groups) for split in splits], dtype=np.float64)

    def _largest(self, first: np.ndarray, second: np.ndarray, groups: np.ndarray) -> float:
        """A measure the kernel does not know, on one split's shares: its largest over the groups with rows
        on both sides."""
        values = []
        for group in np.unique(groups):
            a, b = first[groups == group], second[groups == group]
            if a.sum() and b.sum():
                value = self.measure(list(a / a.sum()), list(b / b.sum()))
                values.append(float(getattr(value, "value", value)))
        finite = [value for value in values if math.isfinite(value)]
        return max(finite) if finite else math.nan
