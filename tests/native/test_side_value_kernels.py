"""The kernels over two sides' values brought to the driver, against the NumPy computations they replace."""

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from ovix_vantrel._native import histogram as kernels

RNG = np.random.default_rng(20261220)


def reference_counts(first: np.ndarray, second: np.ndarray):
    """Each side sorted, the two runs merged by a stable sort, equal neighbours one entry."""
    if not len(first) + len(second):
        return np.zeros(0), np.zeros(0, np.int64), np.zeros(0, np.int64)
    merged = np.concatenate([np.sort(first), np.sort(second)])
    order = np.argsort(merged, kind="stable")
    merged = merged[order]
    starts = np.flatnonzero(np.r_[True, merged[1:] != merged[:-1]])
    seconds = np.add.reduceat((order >= len(first)).astype(np.int64), starts)
    return merged[starts], np.diff(np.r_[starts, len(merged)]) - seconds, seconds


def reference_settle(values, stretches, sizes, best):
    value, counts = values[0], [values[1].astype(np.int64), values[2].astype(np.int64)]
    n0, n1 = sizes
    at = None
    for low, high, before in stretches:
        start, stop = np.searchsorted(value, low, side="left"), np.searchsorted(value, high, side="right")
        if stop <= start:
            continue
        c0 = before[0] + np.cumsum(counts[0][start:stop])
        c1 = before[1] + np.cumsum(counts[1][start:stop])
        distance = np.abs(c0 * n1 - c1 * n0)
        farthest = int(np.argmax(distance))
        if distance[farthest] > best:
            best, at = int(distance[farthest]), (int(c0[farthest]), int(c1[farthest]))
    return best, at


def reference_bins(edges, lows, highs, values):
    value = values[0]
    owner = np.searchsorted(lows, value, side="right") - 1
    inside = (owner >= 0) & (value <= highs[np.maximum(owner, 0)])
    ranks = np.searchsorted(edges[1:-1], value[inside], side="right")
    ranks = np.where(value[inside] < edges[0], -1, np.where(value[inside] > edges[-1], len(edges) - 1, ranks))
    binned = (ranks >= 0) & (ranks < len(edges) - 1)
    return np.stack([np.bincount(ranks[binned], weights=values[1 + side][inside][binned],
                                 minlength=len(edges) - 1).astype(np.int64) for side in (0, 1)])


def by_column(groups, values, columns):
    starts, distinct, first, second = kernels.value_counts_by_column(groups.astype(np.int32), values, columns)
    return [(distinct[starts[c]:starts[c + 1]], first[starts[c]:starts[c + 1]], second[starts[c]:starts[c + 1]])
            for c in range(columns)]


def assert_same_counts(found, expected):
    np.testing.assert_array_equal(found[0], expected[0])
    np.testing.assert_array_equal(found[1], expected[1])
    np.testing.assert_array_equal(found[2], expected[2])


SIDES = {
    "ties across sides": (np.array([3.0, 1.0, 3.0, 2.0]), np.array([3.0, 5.0, 1.0, 1.0])),
    "one side empty": (np.array([2.0, -1.0, 2.0]), np.array([])),
    "both empty": (np.array([]), np.array([])),
    "signed zeros": (np.array([-0.0, 0.0, 1.0]), np.array([0.0, -0.0, -0.0])),
    "NaN never equals itself": (np.array([np.nan, 1.0, np.nan]), np.array([np.nan, 1.0])),
    "infinities": (np.array([np.inf, -np.inf, 0.5]), np.array([-np.inf, 7.0])),
    "subnormals and huge": (np.array([5e-324, -5e-324, 1.7e308]), np.array([5e-324, -1.7e308])),
    "many duplicates": (RNG.integers(0, 30, 200_000).astype(float), RNG.integers(10, 40, 150_000).astype(float)),
    "continuous": (RNG.normal(size=300_000), RNG.normal(0.1, 1.0, size=250_000)),
    # Enough values for the digit sort, every kind of double among them.
    "every kind, many": tuple(RNG.choice([0.0, -0.0, np.inf, -np.inf, 5e-324, -5e-324, 1.7e308, -1.7e308, np.nan,
                                          1.5, -2.5, 1.5 + 2 ** -52], size) for size in (5_000, 3_000)),
    "one magnitude, many": (RNG.uniform(1.0, 2.0, 4_000), RNG.uniform(1.0, 2.0, 4_000)),
}


@pytest.mark.parametrize("name", SIDES)
def test_each_columns_values_equal_the_stable_merge_of_its_sorted_sides(name):
    first, second = SIDES[name]
    # Three columns, the sides' values interleaved with another column's and with rows left out.
    other = RNG.normal(size=1_000)
    values = np.concatenate([first, second, other, other])
    groups = np.concatenate([np.full(len(first), 2), np.full(len(second), 3), np.full(len(other), 1),
                             np.full(len(other), -1)])
    shuffle = RNG.permutation(len(values))
    columns = by_column(groups[shuffle], values[shuffle], 3)
    assert_same_counts(columns[1], reference_counts(first, second))
    assert_same_counts(columns[0], reference_counts(np.zeros(0), other))


def test_grouping_refuses_a_group_past_the_columns_and_unequal_lengths():
    with pytest.raises(ValueError, match="groups below 4"):
        kernels.value_counts_by_column(np.array([0, 4], np.int32), np.array([1.0, 2.0]), 2)
    with pytest.raises(ValueError, match="one group per value"):
        kernels.value_counts_by_column(np.array([0], np.int32), np.array([1.0, 2.0]), 2)


@settings(max_examples=300, deadline=None)
@given(st.lists(st.tuples(st.integers(0, 5), st.sampled_from([0.0, -0.0, 1.0, 2.5, -3.0, np.inf, -np.inf, np.nan])),
                max_size=60))
def test_grouped_values_equal_the_reference_on_generated_data(rows):
    groups = np.array([g for g, _ in rows], np.int64)
    values = np.array([v for _, v in rows], np.float64)
    columns = by_column(groups, values, 3)
    for c in range(3):
        expected = reference_counts(values[groups == 2 * c], values[groups == 2 * c + 1])
        np.testing.assert_array_equal(columns[c][0], expected[0])
        np.testing.assert_array_equal(columns[c][1], expected[1])
        np.testing.assert_array_equal(columns[c][2], expected[2])


def settle(values, stretches, sizes, best):
    lows, highs = (np.array([s[k] for s in stretches], np.float64) for k in (0, 1))
    befores = [np.array([s[2][k] for s in stretches], np.int64) for k in (0, 1)]
    found = kernels.settle(values[0], values[1].astype(np.int64), values[2].astype(np.int64), lows, highs,
                           *befores, *sizes, best)
    return found[0], (found[1], found[2]) if found[3] else None


@pytest.mark.parametrize("seed", range(40))
def test_the_settled_search_reaches_the_reference_point(seed):
    rng = np.random.default_rng(seed)
    first = np.round(rng.normal(size=rng.integers(1, 400)), int(rng.integers(0, 3)))
    second = np.round(rng.normal(0.2, 1.3, size=rng.integers(1, 400)), int(rng.integers(0, 3)))
    if seed % 5 == 0:
        first = np.r_[first, np.nan, np.nan]
    values = reference_counts(first, second)
    cuts = np.sort(rng.choice(values[0][np.isfinite(values[0])], size=min(6, len(values[0])), replace=False))
    stretches, before = [], (0, 0)
    for low, high in zip(cuts[::2], cuts[1::2]):
        below = values[0] < low
        before = (int(values[1][below].sum()), int(values[2][below].sum()))
        stretches.append((float(low), float(high), before))
    # Beside a stretch that finds nothing and one between values.
    stretches.append((1e9, 2e9, (len(first), len(second))))
    sizes = (len(first), len(second))
    best = int(rng.integers(0, 3)) * len(first)
    assert settle(values, stretches, sizes, best) == reference_settle(values, stretches, sizes, best)


def test_settling_keeps_the_first_farthest_point_and_refuses_values_out_of_order():
    values = (np.array([1.0, 2.0, 3.0]), np.array([1, 0, 1]), np.array([0, 1, 0]))
    # Distance 1 after the first value and again after the third: the first stays.
    assert settle(values, [(1.0, 3.0, (0, 0))], (2, 1), 0) == (1, (1, 0))
    assert settle(values, [(1.0, 3.0, (0, 0))], (2, 1), 1) == (1, None)
    with pytest.raises(ValueError, match="increasing order"):
        settle((np.array([2.0, 1.0]), np.array([1, 1]), np.array([0, 0])), [(1.0, 2.0, (0, 0))], (2, 0), 0)


EDGE_CASES = {
    "inner edges": np.array([-1.0, 0.0, 0.5, 2.0]),
    "edges on values": np.array([-2.0, 1.0, 2.0, 3.0]),
    "repeated edges": np.array([0.0, 0.0, 1.0, 1.0, 4.0]),
    "narrower than the data": np.array([0.25, 0.75]),
    "with infinities": np.array([-np.inf, 0.0, np.inf]),
}


@pytest.mark.parametrize("edges_name", EDGE_CASES)
def test_cell_values_bin_as_numpy_bins_them(edges_name):
    edges = EDGE_CASES[edges_name]
    first = np.r_[np.round(RNG.normal(size=3_000), 1), -np.inf, np.inf, np.nan]
    second = np.r_[np.round(RNG.normal(0.3, 1.0, size=2_000), 1), 3.0, -0.0]
    values = reference_counts(first, second)
    # Cells of a tenth each, every other one chosen, one holding a single value and one none.
    starts = np.arange(-4.0, 4.0, 0.1)
    lows, highs = starts[::2], starts[::2] + 0.05
    lows, highs = np.r_[-np.inf, lows, 3.0, 9.0], np.r_[-np.inf, highs, 3.0, 10.0]
    found = kernels.bin_cell_values(edges, lows, highs, values[0], values[1], values[2]).reshape(2, -1)
    np.testing.assert_array_equal(found, reference_bins(edges, lows, highs, values))


def test_binning_cell_values_without_bins_gives_none_and_refuses_decreasing_edges():
    cell = (np.array([0.0]), np.array([1.0]), np.array([0.5]), np.array([1], np.int64), np.array([0], np.int64))
    assert len(kernels.bin_cell_values(np.array([0.5]), *cell)) == 0
    with pytest.raises(ValueError, match="non-decreasing"):
        kernels.bin_cell_values(np.array([2.0, 1.0]), *cell)
