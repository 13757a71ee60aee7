"""Measures over many columns: strided columns read in place, the columns spread over threads."""

import threading

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from ovix_vantrel._native import measures as kernels
from ovix_vantrel.core import calculation_handlers
from ovix_vantrel.core.measures import drift_measure, jensen_shannon, kolmogorov_smirnov, psi
from ovix_vantrel.core.measures import drift_measures as dm
from ovix_vantrel.core.measures._arrays import as_float_array
from ovix_vantrel.core._histogram_bins import numeric_sample
from ovix_vantrel.core.measures.columns import PassColumns, measure_columns, on_threads, start_shared_threads

ROWS, COLUMNS = 3000, 6


@pytest.fixture(scope="module")
def frames():
    """The same values twice: a frame made from one 2-d array (strided columns) and one built
    column by column (contiguous columns)."""
    rng = np.random.default_rng(5)
    values = rng.normal(size=(ROWS, COLUMNS)) * np.arange(1, COLUMNS + 1)
    values[::17, 2] = np.nan
    from_array = pd.DataFrame(values, columns=[f"c{i}" for i in range(COLUMNS)])
    by_column = pd.DataFrame({name: values[:, i].copy() for i, name in enumerate(from_array.columns)})
    shifted = from_array.iloc[: ROWS // 2] + 0.1
    return from_array, by_column, shifted


def test_columns_of_a_frame_from_one_array_are_read_without_a_copy(frames):
    from_array, by_column, _ = frames
    column = from_array["c0"]
    assert not column.to_numpy().flags.c_contiguous
    assert np.shares_memory(as_float_array(column, "x"), from_array.to_numpy())
    # Binning makes one contiguous copy of a strided column, dropping any missing values as it
    # goes; a contiguous column without missing values is binned in place.
    gathered = numeric_sample(from_array["c2"], "x")
    assert gathered.flags.c_contiguous and not np.isnan(gathered).any()
    assert np.shares_memory(numeric_sample(by_column["c0"], "x"), by_column["c0"].to_numpy())


@pytest.mark.parametrize("measure", [psi, jensen_shannon, kolmogorov_smirnov], ids=lambda m: m.__name__)
def test_strided_and_contiguous_columns_give_the_same_values(frames, measure):
    from_array, by_column, shifted = frames
    for name in from_array.columns:
        assert measure(from_array[name], shifted[name]) == measure(by_column[name], shifted[name])


def test_ks_statistic_reads_strided_and_reversed_arrays_in_place():
    rng = np.random.default_rng(9)
    grid = rng.normal(size=(5000, 3))
    grid[:, 1] += 0.05
    a, b = grid[:, 0], grid[::-1, 1]
    assert b.strides[0] < 0
    statistic = kernels.ks_statistic(a, b)
    assert statistic == kernels.ks_statistic(np.ascontiguousarray(a), np.ascontiguousarray(b))
    assert statistic == pytest.approx(stats.ks_2samp(a, b).statistic, rel=1e-12)


@pytest.mark.parametrize("max_workers", [1, 3, None])
def test_a_pass_over_columns_in_threads_equals_the_calls_one_by_one(frames, max_workers):
    from_array, _, shifted = frames
    names = list(from_array.columns)
    results = measure_columns(kolmogorov_smirnov, from_array, shifted, names, max_workers=max_workers)
    assert list(results) == names
    for name in names:
        assert results[name] == kolmogorov_smirnov(from_array[name], shifted[name])
        expected, new = from_array[name].to_numpy(), shifted[name].to_numpy()
        if not np.isnan(expected).any():
            assert results[name].value == pytest.approx(stats.ks_2samp(expected, new).pvalue, rel=1e-12)
    binned = measure_columns(psi, from_array, shifted, names, max_workers=max_workers, number_of_bins=7)
    assert binned == {name: psi(from_array[name], shifted[name], number_of_bins=7) for name in names}


def test_several_measures_share_one_gathered_copy_of_each_column(frames):
    from_array, _, shifted = frames
    names = list(from_array.columns)
    seen = []

    def spy(expected, new):
        seen.append((expected.to_numpy().flags.c_contiguous, new.to_numpy().flags.c_contiguous))
        return len(expected)

    results = measure_columns([psi, spy, kolmogorov_smirnov], from_array, shifted, names, max_workers=2)
    assert set(seen) == {(True, True)} and len(seen) == len(names)
    for name in names:
        assert results[name] == [psi(from_array[name], shifted[name]), ROWS,
                                 kolmogorov_smirnov(from_array[name], shifted[name])]


def test_a_failing_column_raises_its_error():
    frame = {"good": np.arange(10.0), "bad": np.array(["x", "y"], dtype=object)}
    with pytest.raises(ValueError, match="could not convert"):
        measure_columns(kolmogorov_smirnov, frame, frame, ["good", "bad"], max_workers=2)


def _nested(item):
    """Work that spreads work of its own over the threads, as a tree grown beside others does."""
    return sum(on_threads(lambda part: part * item, list(range(6)), 4))


def _fails_from_two(item):
    if item >= 2:
        raise ValueError(f"item {item}")
    return item


# The last items first, as a pass starts the columns whose measuring holds the interpreter's lock.
_LAST_FIRST = list(range(39, -1, -1))


@pytest.mark.parametrize("function, items, workers, order, expected", [
    (lambda item: item * item, list(range(50)), 4, None, [item * item for item in range(50)]),
    (lambda item: item * item, list(range(40)), 4, _LAST_FIRST, [item * item for item in range(40)]),
    (_nested, list(range(12)), 4, None, [15 * item for item in range(12)]),
    (_nested, list(range(12)), 64, None, [15 * item for item in range(12)]),
    (_fails_from_two, list(range(40)), 1, None, "item 2"),
    (_fails_from_two, list(range(40)), 3, None, "item 2"),
    (_fails_from_two, list(range(40)), 3, _LAST_FIRST, "item 2"),
    (_fails_from_two, list(range(40)), 1, _LAST_FIRST, "item 2"),
])
def test_work_on_threads_gives_the_results_and_first_error_of_a_plain_loop(function, items, workers, order, expected):
    for _ in range(3):  # the process's threads are reused from one call to the next
        if isinstance(expected, str):
            with pytest.raises(ValueError, match=f"^{expected}$"):
                on_threads(function, items, workers, order=order)
        else:
            assert on_threads(function, items, workers, order=order) == expected


def test_threads_started_ahead_are_the_ones_a_pass_runs_on():
    workers = 6
    start_shared_threads(workers)
    started = {thread.ident for thread in threading.enumerate()}
    together = threading.Barrier(workers, timeout=120)
    ran_on = set()

    def item(k):
        together.wait()  # every item running at once: each on a thread of its own
        ran_on.add(threading.get_ident())
        return k

    assert on_threads(item, list(range(workers)), workers) == list(range(workers))
    assert len(ran_on) == workers and ran_on <= started


def test_work_spread_from_inside_the_threads_starts_in_the_order_given():
    starts = {0: [], 1: []}
    # Neither of a spread's two threads takes a third item before both have taken one.
    first_two = {0: threading.Barrier(2, timeout=120), 1: threading.Barrier(2, timeout=120)}

    def spread(outer):
        def record(item):
            starts[outer].append(item)
            if len(starts[outer]) <= 2:
                first_two[outer].wait()
            return item

        return on_threads(record, list(range(8)), 2, order=_LAST_FIRST[-8:])

    assert on_threads(spread, [0, 1], 2) == [list(range(8))] * 2
    assert [set(started[:2]) for started in starts.values()] == [{7, 6}] * 2


@pytest.mark.parametrize("max_workers", [0, -1, 1.5, True])
def test_worker_count_must_be_a_positive_whole_number(max_workers):
    with pytest.raises(ValueError, match="max_workers"):
        measure_columns(psi, {}, {}, [], max_workers=max_workers)


@pytest.fixture
def counted_binning(monkeypatch):
    """The default histogram calculator, counting its calls."""
    calls = []
    default = calculation_handlers.default_histogram_handler

    def counting(expected, new, **options):
        calls.append(options)
        return default(expected, new, **options)

    monkeypatch.setattr(calculation_handlers, "default_histogram_handler", counting)
    monkeypatch.setattr(dm, "get_histogram_calculator", lambda kind: counting)
    return calls


@pytest.mark.parametrize("max_workers", [1, 3])
def test_binned_measures_of_a_column_bin_it_once_and_keep_their_values(frames, counted_binning, max_workers):
    from_array, _, shifted = frames
    names = list(from_array.columns)
    alone = {name: [psi(from_array[name], shifted[name], number_of_bins=9),
                    jensen_shannon(from_array[name], shifted[name], number_of_bins=9)] for name in names}
    counted_binning.clear()
    results = measure_columns([psi, kolmogorov_smirnov, jensen_shannon], from_array, shifted, names,
                              max_workers=max_workers, number_of_bins=9)
    assert counted_binning == [{"number_of_bins": 9}] * len(names)
    assert {name: [values[0], values[2]] for name, values in results.items()} == alone


def test_a_binned_measure_that_changes_its_shares_leaves_the_next_ones_theirs(frames, restore_registry):
    from_array, _, shifted = frames

    @drift_measure(autobin=True)
    def emptied(expected_dist, new_dist):
        expected_dist.clear()
        new_dist.clear()
        return 0.0

    results = measure_columns([emptied, psi], from_array, shifted, ["c0"], max_workers=1)
    assert results["c0"][1] == psi(from_array["c0"], shifted["c0"])


@pytest.fixture
def restore_registry():
    registered = list(dm.DRIFT_MEASURES)
    yield
    dm.DRIFT_MEASURES[:] = registered


@pytest.mark.parametrize("max_workers", [1, 4])
def test_columns_of_a_wide_frame_from_one_array_give_the_values_of_each_column_alone(max_workers):
    # More columns than one gathering takes, other kinds of columns between them, and columns asked
    # for out of order and twice.
    rng = np.random.default_rng(8)
    values = rng.normal(size=(2500, 19))
    values[::13, 4] = np.nan
    expected = pd.DataFrame(values, columns=[f"c{i}" for i in range(19)])
    new = pd.DataFrame(values[:2000] * 1.1 + 0.05, columns=expected.columns)
    for frame in (expected, new):
        frame.insert(5, "whole", np.arange(len(frame)))
        frame.insert(9, "text", ["a", "b"] * (len(frame) // 2))
    names = [f"c{i}" for i in (18, 0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 5, 0)] + ["whole"]
    results = measure_columns([psi, kolmogorov_smirnov, jensen_shannon], expected, new, names,
                              max_workers=max_workers)
    assert list(results) == list(dict.fromkeys(names))
    for name in names:
        alone = [measure(expected[name], new[name]) for measure in (psi, kolmogorov_smirnov, jensen_shannon)]
        assert results[name] == alone


@pytest.mark.parametrize("uses", [1, 2, 3])
def test_a_strided_column_asked_for_by_several_pieces_is_gathered_once_for_them(frames, uses):
    from_array, by_column, _ = frames
    names = list(from_array.columns)
    columns = PassColumns(from_array, names, uses=uses)
    handed = {name: [] for name in names}
    for _ in range(uses):
        for name in reversed(names):
            handed[name].append(columns[name])
    for name in names:
        assert all(copy.equals(by_column[name]) for copy in handed[name])
        assert all(np.shares_memory(copy.to_numpy(), handed[name][0].to_numpy()) for copy in handed[name])


class _Recording:
    """A kernel module whose calls note the arrays they are given, then run the real kernel."""

    def __init__(self, module, names):
        self._module, self._names, self.arrays = module, names, []

    def __getattr__(self, name):
        kernel = getattr(self._module, name)
        if name not in self._names:
            return kernel

        def recorded(*args, **kwargs):
            self.arrays.extend(arg for arg in args if isinstance(arg, np.ndarray) and arg.ndim == 1 and len(arg) > 100)
            return kernel(*args, **kwargs)

        return recorded


@pytest.mark.parametrize("dtype", [np.int64, np.int32, np.float32])
@pytest.mark.parametrize("measure", [psi, jensen_shannon, kolmogorov_smirnov], ids=lambda m: m.__name__)
def test_columns_of_whole_numbers_and_single_floats_are_measured_without_a_float_copy(monkeypatch, measure, dtype):
    from ovix_vantrel.core import _histogram_bins
    from ovix_vantrel.core.measures import _ks

    rng = np.random.default_rng(9)
    base, comparison = (pd.Series(rng.integers(0, 400, rows).astype(dtype)) for rows in (5_000, 4_000))
    expected = measure(base.astype(np.float64), comparison.astype(np.float64)).value
    bins = _Recording(_histogram_bins._kernels, {"bin_counts"})
    ks = _Recording(_ks._kernels, {"ks_statistic"})
    monkeypatch.setattr(_histogram_bins, "_kernels", bins)
    monkeypatch.setattr(_ks, "_kernels", ks)
    assert measure(base, comparison).value == expected
    given = bins.arrays + ks.arrays
    assert len(given) == 2
    assert all(np.shares_memory(array, side.to_numpy()) for array, side in zip(given, (base, comparison)))
