"""The column sweeps of the frame segment trees against numpy: thresholds, sides and per-side counts."""

import math

import numpy as np
import pytest

from ovix_vantrel._native import segment_splits as kernels
from ovix_vantrel.core.measures._arrays import unit_scaled_centre

EMPTY = np.zeros(0)
GRID = np.array([k * 0.01 for k in range(1, 100)])


def samples():
    rng = np.random.default_rng(4)
    heavy = rng.standard_cauchy(20_000)
    ties = rng.integers(0, 7, 10_000).astype(float)
    with_missing = rng.normal(0, 1, 9_000)
    with_missing[rng.random(9_000) < 0.1] = np.nan
    return {"heavy tails": heavy, "ties": ties, "missing": with_missing, "small": rng.normal(0, 1, 50)}


@pytest.mark.parametrize("name", list(samples()))
def test_thresholds_and_sides_match_numpy(name):
    values = samples()[name]
    classes = (np.nan_to_num(values) > 0).astype(np.int64)
    thresholds, rows, counts = kernels.class_sweep(values, classes, 2, 0, GRID, EMPTY)
    present = values[~np.isnan(values)]
    np.testing.assert_array_equal(thresholds, np.unique(np.quantile(present, GRID)))
    left = np.array([(values <= t).sum() for t in thresholds])
    right = np.array([(values > t).sum() for t in thresholds])
    np.testing.assert_array_equal(rows.reshape(-1, 2), np.stack([left, right], axis=1))
    positive_left = np.array([((values <= t) & (classes == 1)).sum() for t in thresholds])
    np.testing.assert_array_equal(counts.reshape(-1, 2, 2)[:, 0, 1], positive_left)


def test_categories_split_one_against_the_rest():
    codes = np.array([0, 1, 2, 1, -1, np.nan, 1])
    classes = np.array([0, 1, 1, 0, 1, 1, 1], dtype=np.int64)
    thresholds, rows, counts = kernels.class_sweep(codes, classes, 2, 3, EMPTY, EMPTY)
    assert len(thresholds) == 0
    np.testing.assert_array_equal(rows.reshape(-1, 2), [[1, 6], [3, 4], [1, 6]])
    np.testing.assert_array_equal(counts.reshape(-1, 2, 2)[1], [[1, 2], [1, 3]])


def test_refusals():
    with pytest.raises(ValueError):
        kernels.class_sweep(np.arange(3.0), np.zeros(2, dtype=np.int64), 1, 0, GRID, EMPTY)
    with pytest.raises(ValueError):
        kernels.class_sweep(np.arange(3.0), np.zeros(3, dtype=np.int64), 1, 0, np.array([1.5]), EMPTY)
    with pytest.raises(ValueError):
        kernels.class_sweep(np.arange(3.0), np.zeros(3, dtype=np.int64), 1, 0, EMPTY, np.array([2.0, 1.0]))


@pytest.mark.parametrize("row_type", [np.int32, np.int64])
@pytest.mark.parametrize("workers", [1, 4])
@pytest.mark.parametrize("layout", ["columns", "row-major array"])
def test_node_sweeps_give_each_columns_class_sweep_of_the_nodes_rows(layout, workers, row_type):
    # Read at the node's rows out of whole columns (or the strided columns of one 2-d array), on any
    # number of threads, each column's sweep is the one-column sweep of the node's own values.
    n = 9_000
    whole = [values[:n] for name, values in samples().items() if name != "small"] + [np.full(n, 2.5), np.full(n, np.nan)]
    if layout == "row-major array":
        table = np.ascontiguousarray(np.stack(whole, axis=1))
        whole = [table[:, j] for j in range(table.shape[1])]
    rng = np.random.default_rng(9)
    classes = rng.integers(-1, 3, n).astype(np.int64)
    rows = np.flatnonzero(rng.random(n) < 0.6).astype(row_type)
    swept = kernels.node_class_sweeps(whole, rows, classes, 3, GRID, workers)
    assert len(swept) == len(whole)
    for column, (thresholds, side_rows, counts, spread) in zip(whole, swept):
        node = np.ascontiguousarray(column[rows])
        for want, got in zip(kernels.class_sweep(node, classes[rows], 3, 0, GRID, EMPTY), (thresholds, side_rows, counts)):
            assert want.dtype == got.dtype
            np.testing.assert_array_equal(want, got)
    assert [spread for *_, spread in swept] == [True, True, True, False, False]


@pytest.mark.parametrize("share", [1.0, 0.6, 0.34, 0.2])
@pytest.mark.parametrize("row_type", [np.int32, np.int64])
def test_sorted_node_sweeps_are_the_node_sweeps(share, row_type):
    # A node of a third of the rows or more walks the sorted columns, a smaller one reads its rows; either
    # way each column's sweep is the node sweep, ties, missing values and rows without a class included.
    n = 9_000
    whole = [values[:n] for name, values in samples().items() if name != "small"] + [np.full(n, 2.5), np.full(n, np.nan)]
    rng = np.random.default_rng(11)
    classes = rng.integers(-1, 3, n).astype(np.int64)
    rows = np.flatnonzero(rng.random(n) < share).astype(row_type)
    orders = [np.argsort(column)[: n - int(np.isnan(column).sum())].astype(np.int32) for column in whole]
    orders[0] = np.zeros(0, dtype=np.int32)  # a column given unsorted
    values = [np.ascontiguousarray(column[order]) for column, order in zip(whole, orders)]
    for fractions in (GRID, np.array([0.25, 0.5, 0.75])):
        sorted_sweeps = kernels.sorted_node_class_sweeps(whole, orders, values, rows, classes, 3, fractions, 2)
        for got, want in zip(sorted_sweeps, kernels.node_class_sweeps(whole, rows, classes, 3, fractions, 2)):
            assert got[3] == want[3]
            for got_array, want_array in zip(got[:3], want[:3]):
                assert got_array.dtype == want_array.dtype
                np.testing.assert_array_equal(got_array, want_array)
    every = np.arange(n, dtype=row_type)
    with pytest.raises(ValueError, match="sorted rows"):
        kernels.sorted_node_class_sweeps(whole[:1], [np.array([n], dtype=np.int32)], [np.zeros(1)], every, classes, 3, GRID, 1)
    with pytest.raises(ValueError, match="one entry per column"):
        kernels.sorted_node_class_sweeps(whole, orders[:1], values[:1], rows, classes, 3, GRID, 1)


@pytest.mark.parametrize("row_type", [np.int32, np.int64])
def test_node_code_counts_count_each_codes_rows_and_classes_among_the_nodes_rows(row_type):
    rng = np.random.default_rng(5)
    codes = rng.integers(-1, 6, 5_000).astype(np.int32)  # 5 is a code beyond n_codes: counted as missing
    classes = rng.integers(-1, 3, 5_000).astype(np.int64)
    rows = np.flatnonzero(rng.random(5_000) < 0.3).astype(row_type)
    counted_rows, counted_classes = kernels.node_code_class_counts(codes, rows, classes, 5, 3)
    node_codes = np.where((codes[rows] >= 0) & (codes[rows] < 5), codes[rows], 5)
    np.testing.assert_array_equal(counted_rows, np.bincount(node_codes, minlength=6))
    valid = classes[rows] >= 0
    want = np.bincount(node_codes[valid] * 3 + classes[rows][valid], minlength=18)
    np.testing.assert_array_equal(counted_classes, want)
    with pytest.raises(ValueError, match="rows"):
        kernels.node_code_class_counts(codes, np.array([5_000], dtype=row_type), classes, 5, 3)
    with pytest.raises(ValueError, match="lengths"):
        kernels.node_code_class_counts(codes[:10], rows, classes, 5, 3)


MEDIAN_COLUMNS = {
    "odd and even counts": lambda rng, n: rng.normal(0, 1, n),
    "missing values": lambda rng, n: np.where(rng.random(n) < 0.3, np.nan, rng.normal(0, 1, n)),
    "median at the largest value": lambda rng, n: np.where(rng.random(n) < 0.7, 2.0, rng.normal(0, 1, n)),
    "one value": lambda rng, n: np.full(n, 4.0),
    "every value missing": lambda rng, n: np.full(n, np.nan),
    "negative zeros": lambda rng, n: np.where(rng.random(n) < 0.6, -0.0, rng.normal(0, 1, n)),
    "near the largest double": lambda rng, n: rng.uniform(1.0, 1.79, n) * 1e308,
}


@pytest.mark.parametrize("rows_of_node", [1, 2, 7, 40, 41])
@pytest.mark.parametrize("row_type", [np.int32, np.int64])
def test_node_median_splits_split_at_numpys_median_and_count_like_the_threshold_sweep(rows_of_node, row_type):
    rng = np.random.default_rng(rows_of_node)
    whole = [make(rng, 300) for make in MEDIAN_COLUMNS.values()]
    classes = rng.integers(-1, 3, 300).astype(np.int64)
    rows = np.sort(rng.choice(300, rows_of_node, replace=False)).astype(row_type)
    for column, (spread, at_maximum, median, side_rows, counts) in zip(whole, kernels.node_median_splits(whole, rows, classes, 3, 2)):
        present = column[rows][~np.isnan(column[rows])]
        assert spread == (len(present) > 1 and present.min() < present.max())
        if not spread:
            continue
        # The same number to the bit, the sign of a zero included; near the largest double, where NumPy's
        # sum of the middle values overflows, NumPy's on the values brought near 1.
        assert repr(median) == repr(unit_scaled_centre(np.median, present)) and at_maximum == (median == present.max())
        if at_maximum:
            assert len(side_rows) == len(counts) == 0
            continue
        node = np.ascontiguousarray(column[rows])
        _, want_rows, want_counts = kernels.class_sweep(node, classes[rows], 3, 0, EMPTY, np.array([median]))
        np.testing.assert_array_equal(side_rows, want_rows)
        np.testing.assert_array_equal(counts, want_counts)
    with pytest.raises(ValueError, match="rows"):
        kernels.node_median_splits(whole, np.array([300], dtype=row_type), classes, 3, 1)
    with pytest.raises(ValueError, match="workers"):
        kernels.node_median_splits(whole, rows, classes, 3, 0)


@pytest.mark.parametrize("row_type", [np.int32, np.int64])
@pytest.mark.parametrize("value", [-0.0, 0.25, np.inf, -np.inf])
def test_threshold_split_rows_keep_missing_values_on_neither_side(row_type, value):
    rng = np.random.default_rng(2)
    column = np.where(rng.random(400) < 0.2, np.nan, rng.normal(0, 1, 400))
    column[::50] = 0.0
    rows = np.flatnonzero(rng.random(400) < 0.5).astype(row_type)
    left, right = kernels.threshold_split_rows(column[::2], rows // 2, value)  # a strided column
    node = column[::2][rows // 2]
    for got, want in ((left, (rows // 2)[node <= value]), (right, (rows // 2)[node > value])):
        assert got.dtype == row_type
        np.testing.assert_array_equal(got, want)
    with pytest.raises(ValueError, match="rows"):
        kernels.threshold_split_rows(column, np.array([400], dtype=row_type), value)


@pytest.mark.parametrize("length", [0, 1, 8, 13, 1_000])
@pytest.mark.parametrize("row_type", [np.int32, np.int64])
def test_packed_rows_pack_as_numpy_packbits(length, row_type):
    positions = np.flatnonzero(np.random.default_rng(length).random(length) < 0.4).astype(row_type)
    mask = np.zeros(length, dtype=bool)
    mask[positions] = True
    np.testing.assert_array_equal(kernels.packed_rows(positions, length), np.packbits(mask))
    with pytest.raises(ValueError, match="positions"):
        kernels.packed_rows(np.array([length], dtype=row_type), length)


def test_node_sweeps_refusals():
    column, classes = np.arange(4.0), np.zeros(4, dtype=np.int64)
    with pytest.raises(ValueError, match="rows"):
        kernels.node_class_sweeps([column], np.array([0, 4], dtype=np.int32), classes, 1, GRID, 1)
    with pytest.raises(ValueError, match="column"):
        kernels.node_class_sweeps([column, np.arange(3.0)], np.array([0, 1], dtype=np.int64), classes, 1, GRID, 1)
    with pytest.raises(ValueError, match="workers"):
        kernels.node_class_sweeps([column], np.array([0, 1], dtype=np.int64), classes, 1, GRID, 0)


def ranked(values):
    """A sample as the ranked psi sweep takes it: its values without the missing ones, ascending, and their rows."""
    order = np.argsort(values, kind="stable")[: len(values) - int(np.isnan(values).sum())]
    return np.ascontiguousarray(values[order]), order.astype(np.int64)


EDGES = {
    "spanning": np.array([-3.0, -1.0, 0.0, 1.0, 3.0]),
    "narrower than the values, repeated edges": np.array([-0.5, 0.0, 0.0, 0.5, 0.5]),
    "one bin": np.array([-1.0, 1.0]),
}


@pytest.mark.parametrize("edges", list(EDGES))
@pytest.mark.parametrize("name", list(samples()))
def test_bin_codes_bin_as_numpy_histogram(name, edges):
    values, edges = np.round(samples()[name], 1), EDGES[edges]
    codes = kernels.bin_codes(values, edges)
    bins = len(edges) - 1
    np.testing.assert_array_equal(np.bincount(codes[codes >= 0], minlength=bins + 1)[:bins],
                                  np.histogram(values[~np.isnan(values)], edges)[0])
    assert (codes == -1).sum() == np.isnan(values).sum()


@pytest.mark.parametrize("categories", [0, 3])
@pytest.mark.parametrize("edges", list(EDGES))
@pytest.mark.parametrize("name", list(samples()))
def test_binned_psi_sweep_scores_every_side_as_the_ranked_sweep(name, edges, categories):
    # Counting each side's rows per bin must give the very values that ranking the samples gives.
    rng = np.random.default_rng(5)
    base_split = samples()[name]
    comp_split = rng.permutation(base_split)[: len(base_split) * 3 // 4]
    if categories:
        base_split, comp_split = (np.nan_to_num(split * 7) % 5 - 1 for split in (base_split, comp_split))
    base_scores = np.round(rng.normal(0, 1, len(base_split)), 1)
    comp_scores = np.round(rng.normal(0.3, 1.2, len(comp_split)), 1)
    base_scores[rng.random(len(base_scores)) < 0.05] = np.nan
    edges = EDGES[edges]
    expected = kernels.psi_sweep(base_split, *ranked(base_scores), comp_split, *ranked(comp_scores), categories, GRID,
                                 EMPTY, 0, edges)
    found = kernels.binned_psi_sweep(base_split, kernels.bin_codes(base_scores, edges), comp_split,
                                     kernels.bin_codes(comp_scores, edges), categories, GRID, EMPTY, len(edges) - 1)
    assert expected[3].sum() > 0
    for want, got in zip(expected, found):
        assert want.dtype == got.dtype
        np.testing.assert_array_equal(want, got)


def test_binned_psi_sweep_refusals():
    codes = np.zeros(3, dtype=np.int32)
    with pytest.raises(ValueError):
        kernels.binned_psi_sweep(np.arange(3.0), codes[:2], np.arange(3.0), codes, 0, GRID, EMPTY, 2)
    with pytest.raises(ValueError):
        kernels.binned_psi_sweep(np.arange(3.0), codes + 3, np.arange(3.0), codes, 0, GRID, EMPTY, 2)
    with pytest.raises(ValueError):
        kernels.bin_codes(np.arange(3.0), np.array([1.0, 0.0]))


@pytest.mark.parametrize("categories", [0, 3])
@pytest.mark.parametrize("name", list(samples()))
def test_ks_sweep_measures_every_side_as_the_statistic_of_its_values(name, categories):
    from ovix_vantrel._native import measures

    rng = np.random.default_rng(len(name) + categories)
    base_scores = np.round(samples()[name], 1)
    comp_scores = np.round(rng.normal(0.3, 1.2, 4000), 1)
    comp_scores[:3] = np.nan  # the comparison rows of one band or category hold a missing value
    if categories:
        base_split = rng.integers(-1, categories, len(base_scores)).astype(float)
        comp_split = rng.integers(0, categories + 1, len(comp_scores)).astype(float)
    else:
        base_split, comp_split = rng.normal(0, 1, len(base_scores)), rng.normal(0, 1, len(comp_scores))
    thresholds, rows, statistic, base_size, comp_size = kernels.ks_sweep(
        base_split, *ranked(base_scores), comp_split, *ranked(comp_scores), categories, GRID[::10], EMPTY)
    sides = []
    for k in range(len(rows) // 2):
        if categories:
            left = (base_split == k, comp_split == k)
            sides += [left, (base_split != k, comp_split != k)]  # every other value, missing or unknown too
        else:
            sides += [(base_split <= thresholds[k], comp_split <= thresholds[k]),
                      (base_split > thresholds[k], comp_split > thresholds[k])]
    assert len(sides) == len(statistic) > 0
    for side, (base_rows, comp_rows) in enumerate(sides):
        # The missing scores are left out, as the measure leaves them out.
        base, comp = (values[rows_of & ~np.isnan(values)]
                      for values, rows_of in ((base_scores, base_rows), (comp_scores, comp_rows)))
        assert rows[side] == base_rows.sum()
        expected = measures.ks_statistic(base, comp)
        if math.isnan(expected):
            assert math.isnan(statistic[side])
        else:
            assert statistic[side] == expected
            assert (base_size[side], comp_size[side]) == (len(base), len(comp))


@pytest.mark.parametrize(
    "values, categories",
    [(3, 0), (3, 3), (40, 0), (40, 3), (2, 40)],
    ids=["few values", "few values by category", "many ties", "many ties by category", "two values, many categories"],
)
def test_ks_sweep_statistic_where_sides_reach_their_extremes_at_many_points(values, categories):
    # Sides of as many base as comparison values, of a few distinct scores: the difference of the
    # distribution functions comes back to its largest and smallest value at many points, which the
    # measure's own arithmetic may round apart.
    from ovix_vantrel._native import measures

    rng = np.random.default_rng(values + categories)
    split = rng.integers(0, max(categories, 7), 6000).astype(float)
    base_scores, comp_scores = rng.integers(0, values, 6000).astype(float), rng.integers(0, values, 6000).astype(float)
    comp_scores[rng.random(6000) < 0.3] += 1
    thresholds, rows, statistic, base_size, comp_size = kernels.ks_sweep(
        split, *ranked(base_scores), split, *ranked(comp_scores), categories, GRID[::7], EMPTY)
    assert len(statistic) > 0
    for k in range(len(rows) // 2):
        left = split == k if categories else split <= thresholds[k]
        for side, rows_of_side in enumerate([left, ~left]):
            expected = measures.ks_statistic(base_scores[rows_of_side], comp_scores[rows_of_side])
            assert statistic[2 * k + side] == expected or (math.isnan(expected) and math.isnan(statistic[2 * k + side]))


@pytest.mark.parametrize("measure", [0, 1])
@pytest.mark.parametrize("categories", [0, 3])
def test_category_psi_sweep_scores_every_side_as_the_measure_of_its_values(categories, measure):
    # Text scores whose categories first appear in another order on each side, with missing values and a
    # category that only the comparison rows hold: each side's shares sum in the measure's own order.
    import pandas as pd

    from ovix_vantrel.core.measures import jensen_shannon, psi

    rng = np.random.default_rng(categories + 10 * measure)
    labels = np.array(["south", "north", "east", "west", None], dtype=object)
    base_scores = labels[rng.choice(5, 3000, p=[0.4, 0.3, 0.2, 0.05, 0.05])]
    comp_scores = np.concatenate([labels[rng.choice(5, 2400, p=[0.1, 0.2, 0.3, 0.35, 0.05])], ["new"] * 30])
    rng.shuffle(comp_scores)
    if categories:
        base_split = rng.integers(-1, categories, len(base_scores)).astype(float)
        comp_split = rng.integers(0, categories + 1, len(comp_scores)).astype(float)
    else:
        base_split, comp_split = rng.normal(0, 1, len(base_scores)), rng.normal(0, 1, len(comp_scores))
    codes, found = pd.factorize(np.concatenate([base_scores, comp_scores]), use_na_sentinel=True)
    codes = codes.astype(np.int32)
    codes[codes < 0] = len(found)
    thresholds, rows, scores, present = kernels.category_psi_sweep(
        base_split, codes[: len(base_scores)], comp_split, codes[len(base_scores):], categories, GRID[::10], EMPTY,
        len(found), measure)
    sides = []
    for k in range(len(rows) // 2):
        if categories:
            sides += [(base_split == k, comp_split == k), (base_split != k, comp_split != k)]
        else:
            sides += [(base_split <= thresholds[k], comp_split <= thresholds[k]),
                      (base_split > thresholds[k], comp_split > thresholds[k])]
    assert len(sides) == len(scores) > 0
    scorer = jensen_shannon if measure else psi
    for side, (base_rows, comp_rows) in enumerate(sides):
        assert rows[side] == base_rows.sum() and present[side]
        assert scores[side] == scorer(base_scores[base_rows], comp_scores[comp_rows], is_categorical=True).value


@pytest.mark.parametrize("categories, rows", [(0, 3000), (40, 3000), (0, 60_000)], ids=["thresholds", "categories", "on every core"])
def test_ks_sweep_leaves_unwalked_the_candidates_with_a_side_too_small(categories, rows):
    from ovix_vantrel._native import measures

    rng = np.random.default_rng(categories)
    base_scores, comp_scores = rng.normal(0, 1, rows), rng.normal(0.2, 1, rows * 5 // 6)
    if categories:  # categories of very different sizes, as a high-cardinality column has
        weights = rng.pareto(1.0, categories) + 0.01
        base_split = rng.choice(categories, len(base_scores), p=weights / weights.sum()).astype(float)
        comp_split = rng.choice(categories, len(comp_scores), p=weights / weights.sum()).astype(float)
    else:
        base_split, comp_split = rng.normal(0, 1, len(base_scores)), rng.normal(0, 1, len(comp_scores))
    arguments = (base_split, *ranked(base_scores), comp_split, *ranked(comp_scores), categories, GRID, EMPTY)
    everything = kernels.ks_sweep(*arguments)
    smallest = rows // 30
    bounded = kernels.ks_sweep(*arguments, smallest)
    small = np.repeat(everything[1].reshape(-1, 2).min(axis=1) < smallest, 2)
    assert 0 < small.sum() < len(small)
    assert np.isnan(bounded[2][small]).all()
    np.testing.assert_array_equal(bounded[2][~small], everything[2][~small])
    for want, got in zip(everything[:2] + everything[3:], bounded[:2] + bounded[3:]):
        np.testing.assert_array_equal(want, got)
    if not categories:  # the first, a middle and the last candidate's sides, wherever a thread walked them
        thresholds = everything[0]
        for k in (0, len(thresholds) // 2, len(thresholds) - 1):
            for side, (base_rows, comp_rows) in enumerate([(base_split <= thresholds[k], comp_split <= thresholds[k]),
                                                           (base_split > thresholds[k], comp_split > thresholds[k])]):
                expected = measures.ks_statistic(base_scores[base_rows], comp_scores[comp_rows])
                assert everything[2][2 * k + side] == expected


def split_node(rows, categories, ties):
    """A node's split and score values of both tables: many runs of one value across the merged scores
    (ties), missing scores and split values, and categories the comparison rows hold alone."""
    rng = np.random.default_rng(rows + categories + ties)
    base_scores, comp_scores = rng.normal(0, 1, rows), rng.normal(0.2, 1.1, rows * 4 // 5)
    if ties:
        base_scores, comp_scores = np.round(base_scores, 1), np.round(comp_scores, 1)
    base_scores[rng.random(rows) < 0.02] = np.nan
    if categories:
        base_split = rng.integers(-1, categories, rows).astype(float)
        comp_split = rng.integers(0, categories + 1, len(comp_scores)).astype(float)
    else:
        base_split, comp_split = rng.normal(0, 1, rows), rng.normal(0, 1, len(comp_scores))
        base_split[rng.random(rows) < 0.01] = np.nan
    return base_split, base_scores, comp_split, comp_scores


@pytest.mark.parametrize("threads", [2, 3, 8])
@pytest.mark.parametrize(
    "sweep, rows, categories, ties",
    [("ks", 70_000, 0, True), ("ks", 70_000, 5, True), ("ks", 70_000, 0, False), ("ks", 11, 0, True),
     ("binned", 70_000, 0, True), ("binned", 70_000, 5, False), ("category", 70_000, 0, True),
     ("category", 70_000, 5, True)],
    ids=["ks, thresholds", "ks, categories", "ks, distinct scores", "ks, fewer values than parts", "binned, thresholds",
         "binned, categories", "category scores, thresholds", "category scores, categories"],
)
def test_sweeps_cut_over_threads_give_what_one_thread_gives(sweep, rows, categories, ties, threads):
    # The rows, the merged scores and the candidates cut into parts at any point must give every count,
    # threshold and double that one pass gives.
    base_split, base_scores, comp_split, comp_scores = split_node(rows, categories, ties)
    if sweep == "ks":
        arguments = (base_split, *ranked(base_scores), comp_split, *ranked(comp_scores), categories, GRID[::5], EMPTY, 2)
        run = kernels.ks_sweep
    elif sweep == "binned":
        edges = np.linspace(-3, 3, 40)
        arguments = (base_split, kernels.bin_codes(base_scores, edges), comp_split, kernels.bin_codes(comp_scores, edges),
                     categories, GRID[::5], EMPTY, len(edges) - 1)
        run = kernels.binned_psi_sweep
    else:
        codes = [np.where(np.isnan(scores), 6, np.nan_to_num(scores * 2).astype(np.int32) % 6).astype(np.int32)
                 for scores in (base_scores, comp_scores)]
        arguments = (base_split, codes[0], comp_split, codes[1], categories, GRID[::5], EMPTY, 6, 1)
        run = kernels.category_psi_sweep
    alone = run(*arguments, threads=1)
    assert len(alone[0]) > 0 or categories
    for want, got in zip(alone, run(*arguments, threads=threads)):
        assert want.dtype == got.dtype
        np.testing.assert_array_equal(want, got)


def test_sweeps_refuse_a_negative_thread_count():
    with pytest.raises(ValueError, match="threads"):
        kernels.ks_sweep(np.arange(3.0), *ranked(np.arange(3.0)), np.arange(3.0), *ranked(np.arange(3.0)), 0, GRID,
                         EMPTY, 0, -1)


@pytest.mark.parametrize("sweep", ["ranked", "binned", "category"])
def test_psi_sweeps_of_both_measures_give_each_measure_in_turn(sweep):
    # One sweep for the trees of both measures: the psi of every side, then the Jensen-Shannon distance.
    base_split, base_scores, comp_split, comp_scores = split_node(5000, 0, True)
    if sweep == "ranked":
        run = lambda measure: kernels.psi_sweep(base_split, *ranked(base_scores), comp_split, *ranked(comp_scores), 0,
                                                GRID[::5], EMPTY, 0, EMPTY, measure)
    elif sweep == "binned":
        edges = np.linspace(-3, 3, 20)
        run = lambda measure: kernels.binned_psi_sweep(base_split, kernels.bin_codes(base_scores, edges), comp_split,
                                                       kernels.bin_codes(comp_scores, edges), 0, GRID[::5], EMPTY, 19, measure)
    else:
        codes = [np.where(np.isnan(scores), 6, np.nan_to_num(scores * 2).astype(np.int32) % 6).astype(np.int32)
                 for scores in (base_scores, comp_scores)]
        run = lambda measure: kernels.category_psi_sweep(base_split, codes[0], comp_split, codes[1], 0, GRID[::5], EMPTY,
                                                         6, measure)
    psi, jensen_shannon, both = run(0), run(1), run(2)
    for want, got in zip(psi[:2] + psi[3:], both[:2] + both[3:]):
        np.testing.assert_array_equal(want, got)
    np.testing.assert_array_equal(both[2], np.concatenate([psi[2], jensen_shannon[2]]))
    assert psi[3].sum() > 0
    with pytest.raises(ValueError, match="measure"):
        run(3)


@pytest.mark.parametrize("categories", [0, 4])
def test_sweeps_read_a_run_of_equal_scores_as_a_whole(categories):
    # The ranked sweeps take the scores in any order among equal ones.
    base_split, base_scores, comp_split, comp_scores = split_node(6000, categories, True)
    rng = np.random.default_rng(9)

    def shuffled(values):
        present = np.flatnonzero(~np.isnan(values))
        order = present[np.lexsort((rng.random(len(present)), values[present]))]
        return np.ascontiguousarray(values[order]), order.astype(np.int64)

    for run, extra in ((kernels.ks_sweep, (2,)), (kernels.psi_sweep, (0, EMPTY))):
        stable = run(base_split, *ranked(base_scores), comp_split, *ranked(comp_scores), categories, GRID[::5], EMPTY, *extra)
        other = run(base_split, *shuffled(base_scores), comp_split, *shuffled(comp_scores), categories, GRID[::5], EMPTY,
                    *extra)
        for want, got in zip(stable, other):
            np.testing.assert_array_equal(want, got)


@pytest.mark.parametrize("categories, ties, threads", [(0, True, 0), (4, True, 3), (0, False, 5)])
def test_ks_sweep_of_samples_merged_once_gives_the_sweep_of_each_column(categories, ties, threads):
    # A node's samples are merged once and swept for every split column of it.
    base_split, base_scores, comp_split, comp_scores = split_node(40_000, categories, ties)
    merged = kernels.merge_ranked(*ranked(base_scores), *ranked(comp_scores), threads=threads)
    assert len(merged[0]) == (~np.isnan(base_scores)).sum() + len(comp_scores) and merged[1][-1] == 1
    for split in (base_split, np.round(base_split * 3) / 3):
        comp = comp_split if split is base_split else np.round(comp_split * 3) / 3
        each = kernels.ks_sweep(split, *ranked(base_scores), comp, *ranked(comp_scores), categories, GRID[::4], EMPTY, 2)
        once = kernels.merged_ks_sweep(split, comp, *merged, categories, GRID[::4], EMPTY, 2, threads=threads)
        for want, got in zip(each, once):
            np.testing.assert_array_equal(want, got)


def test_merged_samples_refusals():
    values, rows = np.arange(4.0), np.arange(4, dtype=np.int64)
    with pytest.raises(ValueError, match="must not decrease"):
        kernels.merge_ranked(values[::-1].copy(), rows, values, rows)
    with pytest.raises(ValueError, match="row out of range"):
        kernels.merge_ranked(values, rows - 1, values, rows)
    merged_rows, run_end = kernels.merge_ranked(values, rows, values, rows)
    with pytest.raises(ValueError, match="row out of range"):
        kernels.merged_ks_sweep(values[:3], values, merged_rows, run_end, 0, GRID, EMPTY)
    with pytest.raises(ValueError, match="equal lengths"):
        kernels.merged_ks_sweep(values, values, merged_rows, run_end[:-1], 0, GRID, EMPTY)
