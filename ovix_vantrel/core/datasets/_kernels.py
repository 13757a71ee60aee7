"""Typed entry points of the row loops behind the dataset helpers."""

from hashlib import md5
from typing import List

import numpy as np


def equal_frequency_bins(values, all_values, number_of_bins: int) -> np.ndarray:
    """Bin index (1..number_of_bins) of every value, the edges being equal-frequency quantiles of all_values."""
    edges = np.quantile(np.asarray(all_values, dtype=np.float64), np.arange(number_of_bins) / number_of_bins)
    return np.digitize(np.asarray(values, dtype=np.float64), edges).astype(np.int64)


def contingency_counts(target_codes: np.ndarray, feature_codes: np.ndarray, n_target: int, n_feature: int) -> np.ndarray:
    counts = np.zeros((n_target, n_feature), dtype=np.float64)
    np.add.at(counts, (target_codes, feature_codes), 1.0)
    return counts


def md5_sum128(texts: List[str]) -> int:
    return sum(int(md5(text.encode("utf-8")).hexdigest(), 16) for text in texts)
