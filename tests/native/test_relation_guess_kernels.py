"""Distinct counts per column against pandas (all missing values one value), and the combination search against a plain enumeration."""

import itertools
import math

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.datasets import _kernels
from ovix_vantrel.core.datasets.utils import distinct_value_counts


@pytest.mark.parametrize("rows", [0, 1, 50, 70_000])
def test_distinct_counts_match_pandas_with_missing_values_as_one_value(rows):
    rng = np.random.default_rng(rows)
    frame = pd.DataFrame({
        "f": rng.choice([0.5, -0.0, 0.0, np.nan, 2.25], rows),
        "wide": rng.integers(0, 10_000, rows).astype(float),
        "i": rng.integers(-3, 3, rows),
        "s": rng.choice(np.array(["a", "bb", "a long text beyond eight bytes", None], dtype=object), rows),
        "o": rng.choice(np.array(["x", None, 3, np.nan], dtype=object), rows),
        "b": rng.choice([True, False], rows),
        "d": pd.to_datetime(rng.choice(["2020-01-01", None, "2021-05-05"], rows)),
        "c": pd.Categorical(rng.choice(np.array(["u", "v", None], dtype=object), rows)),
    })
    # Every kind of missing value (None, NaN, NaT) is the one missing value.
    expected = {name: column.nunique() + int(column.isna().any()) for name, column in frame.items()}
    assert distinct_value_counts(frame) == expected


def _plain(counts, max_depth, other_rows, margin):
    out = []
    for depth in range(1, max_depth + 1):
        for combination in itertools.combinations(range(len(counts)), depth):
            product = math.prod(counts[i] for i in combination)
            delta = abs(product - margin * product)
            if product <= 2**63 - 1 and product - delta <= other_rows <= product + delta:
                out.append((combination, product))
    return out


@pytest.mark.parametrize("counts, max_depth, other_rows, margin", [
    ([4, 5, 20, 1, 2, 10, 0, 3], 4, 20, 0.99),
    ([4, 5, 20, 1, 2, 10, 0, 3], 8, 40, 0.9),
    ([4, 5], 9, 20, 1.0),
    ([0, 0], 2, 0, 0.99),
    ([7, 3], 0, 21, 0.99),
    ([], 4, 1, 0.99),
    # Products beyond 64 bits match nothing.
    ([2**40, 2**40, 2], 3, 2**41, 0.99),
])
def test_matching_combinations_agree_with_a_plain_enumeration(counts, max_depth, other_rows, margin):
    positions, depths, products = _kernels.matching_combinations(np.array(counts), max_depth, other_rows, margin)
    found, start = [], 0
    for depth, product in zip(depths.tolist(), products.tolist()):
        found.append((tuple(positions[start:start + depth].tolist()), product))
        start += depth
    assert found == _plain(counts, max_depth, other_rows, margin)


def test_negative_counts_are_refused():
    with pytest.raises(ValueError, match="cannot be negative"):
        _kernels.matching_combinations(np.array([-1]), 1, 1, 0.5)
