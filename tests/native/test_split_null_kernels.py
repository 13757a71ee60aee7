"""Random splits of pooled bin counts: the draws follow the law of splitting the rows themselves, and
the divergences of the splits are those of the measures on each split's shares."""

import math
import pickle
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from scipy import stats
from scipy.spatial.distance import jensenshannon
from scipy.special import rel_entr

from ovix_vantrel._native import measures as kernels
from ovix_vantrel.core.measures.drift_measures import jensen_shannon, psi
from ovix_vantrel.core.measures.split_noise import JudgedValue, split_noise

NO_GROUPS = np.zeros(0, dtype=np.int64)


@pytest.mark.parametrize("pooled, n_first", [
    ([3, 0, 5, 2], 4),  # every cell drawn exactly
    ([40_000, 25_000, 35_000], 30_000),  # cells large enough for the normal law
    ([1, 200_000, 7], 100_000),  # tiny cells beside a large one
])
def test_split_counts_follow_the_law_of_splitting_the_rows(pooled, n_first):
    pooled = np.array(pooled, dtype=np.int64)
    draws = kernels.split_counts(pooled, n_first, 20_000, 3).reshape(20_000, len(pooled))
    assert (draws.sum(axis=1) == n_first).all() and (draws >= 0).all() and (draws <= pooled).all()
    total = int(pooled.sum())
    for cell, count in enumerate(pooled):
        law = stats.hypergeom(total, int(count), n_first)
        assert draws[:, cell].mean() == pytest.approx(law.mean(), abs=max(0.02, 4 * law.std() / math.sqrt(20_000)))
        assert draws[:, cell].std() == pytest.approx(law.std(), rel=0.05, abs=0.02)


def test_split_counts_of_a_tiny_table_give_each_split_its_share():
    """Two rows of three drawn from cells [1, 2]: the first cell's row is among them two times in three."""
    draws = kernels.split_counts(np.array([1, 2], dtype=np.int64), 2, 30_000, 1).reshape(-1, 2)
    assert np.mean(draws[:, 0] == 1) == pytest.approx(2 / 3, abs=0.01)


@pytest.mark.parametrize("pooled, n_first", [
    ([3, 0, 5, 2, 1, 1, 9], 10),  # small cells, drawn exactly
    ([2, 30, 1, 0, 4, 700, 6, 1], 300),  # small cells beside one drawn by the normal law
    ([24, 170, 26, 143, 0, 165, 28, 172, 1, 186, 31, 175, 34, 155], 900),  # many likely counts per cell
    ([cell % 400 for cell in range(600)], 40_000),  # more walks than a run keeps
])
def test_a_long_run_of_splits_starts_with_the_splits_of_a_short_one(pooled, n_first):
    """Many draws of few rows count the exact laws from a table of log factorials and keep each cell's
    inversion for the splits after; the first of them are the very splits a single draw, or a short run
    that keeps nothing, makes of the same seed."""
    pooled = np.array(pooled, dtype=np.int64)
    long = kernels.split_counts(pooled, n_first, 1_500, 11).reshape(-1, len(pooled))
    assert (long[0] == kernels.split_counts(pooled, n_first, 1, 11)).all()
    assert (long[:500] == kernels.split_counts(pooled, n_first, 500, 11).reshape(-1, len(pooled))).all()
    for code in (0, 1, 2, 3):
        values = kernels.null_divergences(pooled, NO_GROUPS, n_first, code, 1_500, 5)
        assert values[0] == kernels.null_divergences(pooled, NO_GROUPS, n_first, code, 1, 5)[0]
        assert np.array_equal(values[:500], kernels.null_divergences(pooled, NO_GROUPS, n_first, code, 500, 5))


def test_runs_drawn_at_once_make_the_splits_each_makes_alone():
    """Runs on many threads share one bound on the walks they keep, so each keeps fewer of them than
    drawn alone, and more or fewer as the others end: the splits of every seed are the same."""
    pooled = np.array([cell % 400 for cell in range(600)], dtype=np.int64)  # more walks than the runs keep
    seeds = range(16)

    def drawn(seed):
        return (kernels.split_counts(pooled, 40_000, 1_200, seed),
                kernels.null_divergences(pooled, NO_GROUPS, 40_000, seed % 4, 1_200, seed))

    alone = [drawn(seed) for seed in seeds]
    with ThreadPoolExecutor(max_workers=8) as pool:
        together = list(pool.map(drawn, seeds))
    for (counts, values), (counts_at_once, values_at_once) in zip(alone, together):
        assert np.array_equal(counts, counts_at_once)
        assert np.array_equal(values, values_at_once, equal_nan=True)


def _reference(code, p, q):
    if code == 0:
        e, a = np.where(p == 0, 1e-4, p), np.where(q == 0, 1e-4, q)
        return float(np.sum((e - a) * np.log(e / a)))
    if code == 1:
        return float(jensenshannon(p, q))
    if code == 2:
        e, a = np.where(p == 0, 1e-4, p), np.where(q == 0, 1e-4, q)
        return float(rel_entr(e / e.sum(), a / a.sum()).sum())
    positions = np.arange(len(p), dtype=np.float64)
    return float(stats.wasserstein_distance(positions, positions, p, q))


@pytest.mark.parametrize("code", [0, 1, 2, 3])
@pytest.mark.parametrize("pooled, groups, n_first", [
    ([12, 0, 30, 7, 1], [], 25),
    # three groups of cells, the middle one so small that some splits leave a side of it empty
    ([5, 9, 4, 1, 1, 20, 3, 11], [0, 0, 0, 1, 1, 2, 2, 2], 27),
])
def test_null_divergences_are_the_measures_of_the_same_splits(code, pooled, groups, n_first):
    pooled, groups = np.array(pooled, dtype=np.int64), np.array(groups, dtype=np.int64)
    values = kernels.null_divergences(pooled, groups, n_first, code, 300, 17)
    draws = kernels.split_counts(pooled, n_first, 300, 17).reshape(300, len(pooled))
    bounds = [(0, len(pooled))] if len(groups) == 0 else [
        (int(np.flatnonzero(groups == g)[0]), int(np.flatnonzero(groups == g)[-1]) + 1) for g in np.unique(groups)]
    expected = []
    for first in draws:
        second = pooled - first
        per_group = [_reference(code, first[b:e] / first[b:e].sum(), second[b:e] / second[b:e].sum())
                     for b, e in bounds if first[b:e].sum() and second[b:e].sum()]
        expected.append(max(per_group) if per_group else math.nan)
    np.testing.assert_allclose(values, expected, rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("call", [
    lambda: kernels.split_counts(np.array([2, -1], dtype=np.int64), 1, 3, 1),
    lambda: kernels.split_counts(np.array([2, 1], dtype=np.int64), 4, 3, 1),
    lambda: kernels.null_divergences(np.array([2, 1], dtype=np.int64), np.array([1, 0], dtype=np.int64), 1, 0, 3, 1),
    lambda: kernels.null_divergences(np.array([2, 1], dtype=np.int64), np.array([0], dtype=np.int64), 1, 0, 3, 1),
    lambda: kernels.null_divergences(np.array([2, 1], dtype=np.int64), NO_GROUPS, 1, 7, 3, 1),
])
def test_bad_input_is_refused(call):
    with pytest.raises(ValueError):
        call()


def test_a_measure_without_a_kernel_gets_the_noise_level_of_the_same_splits():
    """A measure the kernel does not know is called on each split's shares: the psi computed here gets the
    noise level the kernel's psi gets, and a pooled table with one side empty has none."""
    first, second = np.array([40, 3, 0, 17]), np.array([35, 9, 2, 14])

    def own_psi(expected, new):
        e, a = np.where(np.asarray(expected) == 0, 1e-4, expected), np.where(np.asarray(new) == 0, 1e-4, new)
        return float(np.sum((e - a) * np.log(e / a)))

    native = split_noise(first, second, psi.measure_of_shares)
    assert split_noise(first, second, own_psi) == pytest.approx(native, rel=1e-9)
    assert native > 0 and split_noise(first, second, jensen_shannon.measure_of_shares) > 0
    assert math.isnan(split_noise(first, np.zeros(4, dtype=np.int64), own_psi))


def test_a_judged_value_keeps_its_noise_level_through_a_pickle():
    value = JudgedValue(0.25, 0.125)
    copy = pickle.loads(pickle.dumps(value))
    assert copy == 0.25 and copy.noise == 0.125 and repr(copy) == "0.25"
