"""Typed entry points of the native counting and checksum loops behind the dataset helpers."""

from typing import List

import numpy as np

from ovix_vantrel._native import checksum as _checksum
from ovix_vantrel._native import class_counts as _counts
from ovix_vantrel._native import duplicates as _duplicates
from ovix_vantrel._native import histogram as _histogram
from ovix_vantrel._native import relation_guess as _relation_guess


def value_range(values: np.ndarray, more_values: np.ndarray):
    """(smallest, largest) of two float64 columns together, read in place; (nan, nan) when either holds a NaN."""
    return _histogram.value_range(values, more_values)


def combined_std(values: np.ndarray, more_values: np.ndarray) -> float:
    """Population standard deviation of two float64 columns together, NaN left out; finite and non-zero
    for values that differ, whatever their magnitude."""
    return float(_histogram.combined_std(np.ascontiguousarray(values, dtype=np.float64),
                                         np.ascontiguousarray(more_values, dtype=np.float64)))


def equal_frequency_bins(values, all_values, number_of_bins: int) -> np.ndarray:
    """Bin index (1..number_of_bins) of every value, the edges being equal-frequency quantiles of all_values."""
    return _counts.equal_frequency_bins(
        np.ascontiguousarray(values, dtype=np.float64),
        np.ascontiguousarray(all_values, dtype=np.float64),
        int(number_of_bins),
    )


def contingency_counts(target_codes: np.ndarray, feature_codes: np.ndarray, n_target: int, n_feature: int) -> np.ndarray:
    flat = _counts.contingency(
        np.ascontiguousarray(target_codes, dtype=np.int64),
        np.ascontiguousarray(feature_codes, dtype=np.int64),
        int(n_target),
        int(n_feature),
    )
    return flat.reshape(n_target, n_feature).astype(np.float64)


def md5_sum128(texts: List[str]) -> int:
    try:
        high, low = _checksum.md5_sum(texts)
    except UnicodeEncodeError:
        high, low = _checksum.md5_sum(_encodable_texts(texts))
    return (high << 64) | low


def md5_sum128_rows(matrix: np.ndarray) -> int:
    """md5_sum128 of the rows of a float64 or int64 matrix written as the interpreter writes them."""
    high, low = _checksum.md5_sum_rows(matrix)
    return (high << 64) | low


def md5_sum128_columns(columns: list, n_rows: int, own_texts: bool = True) -> int:
    """md5_sum128 of rows joined from columns: float64 or int64 arrays, lists of ready texts, or arrays
    of objects, each object written as its str (a lone surrogate as its escape). With ``own_texts`` an
    object column of nothing but str values is read as their characters, which a str subclass's str
    may not be."""
    try:
        high, low = _checksum.md5_sum_columns(columns, n_rows, own_texts)
    except UnicodeEncodeError:
        high, low = _checksum.md5_sum_columns(_encodable_columns(columns), n_rows, own_texts)
    return (high << 64) | low


def _encodable_columns(columns: list) -> list:
    return [column if isinstance(column, (np.ndarray, tuple)) else _encodable_texts(column) for column in columns]


def _encodable_texts(texts: List[str]) -> List[str]:
    """Texts with their lone surrogates (which no UTF-8 holds) written as their escapes; the other
    texts are unchanged, so every checksum that could be taken before stays the same."""
    return [text.encode("utf-8", "backslashreplace").decode("utf-8") for text in texts]


def group_equal_rows(columns: list, n_rows: int):
    """(group of every row, size of every group) for rows compared on the given key columns:
    float64 or int64 arrays, or lists of str. Groups are numbered in the order of their first row."""
    try:
        return _duplicates.group_rows(columns, int(n_rows))
    except UnicodeEncodeError:
        return _duplicates.group_rows(_encodable_columns(columns), int(n_rows))


def distinct_counts(columns: list) -> np.ndarray:
    """Number of distinct values of every column (float64 or int64 arrays, or lists of str, each of its
    own length), compared as group_equal_rows compares them."""
    try:
        return _duplicates.distinct_counts(columns)
    except UnicodeEncodeError:
        return _duplicates.distinct_counts(_encodable_columns(columns))


def matching_combinations(counts: np.ndarray, max_depth: int, other_rows: int, margin: float):
    """(positions, depths, products) of the combinations of 1..max_depth positions whose product of
    counts comes within the margin of other_rows, in the order of itertools.combinations by depth."""
    return _relation_guess.matching_combinations(
        np.ascontiguousarray(counts, dtype=np.int64), int(max_depth), int(other_rows), float(margin)
    )
