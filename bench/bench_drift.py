"""Drift measures of the registry on every column of a frame against its shifted copy,
against the same computation written directly with NumPy and SciPy.

The frames are built both ways users build them: column by column (contiguous columns) and
from one 2-d array (strided columns, read in place). The Kolmogorov-Smirnov pass over all
columns is timed on one thread and on all cores, and against SciPy's ks_2samp on a
100,000-row sample, the common way to keep that test affordable.
"""

from __future__ import annotations

import statistics
import time
from typing import Callable, Tuple

import numpy as np
import pandas as pd
from scipy import stats
from scipy.spatial.distance import jensenshannon

from bench import report, scaled
from ovix_vantrel.core.measures import DRIFT_MEASURES, kolmogorov_smirnov
from ovix_vantrel.core.measures.columns import available_cores, measure_columns

ROWS = 1_000_000
COLUMNS = 50
SHIFT = 0.05
SAMPLE_ROWS = 100_000


def make_frames(rows: int, columns: int) -> tuple[pd.DataFrame, pd.DataFrame, pd.DataFrame, pd.DataFrame]:
    """(base, comparison) built column by column, then the same values as frames of one 2-d array."""
    rng = np.random.default_rng(2024)
    values = rng.normal(0.0, 1.0, size=(rows, columns)) * (1.0 + np.arange(columns) / columns)
    names = [f"f{i}" for i in range(columns)]
    base_2d = pd.DataFrame(values, columns=names, copy=False)
    comparison_2d = pd.DataFrame(values + SHIFT, columns=names, copy=False)
    base = pd.DataFrame({name: base_2d[name].to_numpy(copy=True) for name in names})
    comparison = pd.DataFrame({name: comparison_2d[name].to_numpy(copy=True) for name in names})
    return base, comparison, base_2d, comparison_2d


def measures_on_columns(base: pd.DataFrame, comparison: pd.DataFrame, max_workers: int | None = 1) -> dict:
    """What the drift scans do: every registered drift measure on every column, one column at a
    time on one thread, or the columns spread over all cores (``max_workers=None``) as the scans
    spread them."""
    results = measure_columns(DRIFT_MEASURES, base, comparison, list(base.columns), max_workers=max_workers,
                              is_categorical=False, breakpoints=None)
    return {(column, measure.name): measure.value for column, values in results.items() for measure in values}


def _numpy_shares(expected: np.ndarray, new: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    expected = expected[~np.isnan(expected)]
    new = new[~np.isnan(new)]
    combined = np.concatenate([expected, new])
    number_of_bins = max(10, int(np.round(1 + 3.322 * np.log10(len(combined)))))
    low, high = combined.min(), combined.max()
    edges = np.arange(number_of_bins + 1) / number_of_bins * 100 * ((high - low) / 100) + low
    edges = np.minimum(edges, high)
    edges[-1] = high
    return np.histogram(expected, edges)[0] / len(expected), np.histogram(new, edges)[0] / len(new)


def _numpy_psi(expected: np.ndarray, new: np.ndarray) -> float:
    e, a = _numpy_shares(expected, new)
    e = np.where(e == 0, 0.0001, e)
    a = np.where(a == 0, 0.0001, a)
    return float(np.sum((e - a) * np.log(e / a)))


def _numpy_jensen_shannon(expected: np.ndarray, new: np.ndarray) -> float:
    return float(jensenshannon(*_numpy_shares(expected, new)))


def reference_on_columns(base: pd.DataFrame, comparison: pd.DataFrame) -> dict:
    results = {}
    for column in base.columns:
        expected, new = base[column].to_numpy(), comparison[column].to_numpy()
        results[(column, "psi")] = _numpy_psi(expected, new)
        results[(column, "jensen_shannon")] = _numpy_jensen_shannon(expected, new)
        results[(column, "kolmogorov_smirnov")] = float(stats.ks_2samp(expected, new).pvalue)
    return results


def largest_relative_difference(left: dict, right: dict) -> float:
    worst = 0.0
    for key, value in left.items():
        other = right[key]
        scale = max(abs(value), abs(other), 1e-300)
        worst = max(worst, abs(value - other) / scale)
    return worst


def timed_runs(fn: Callable[[], dict], repeats: int) -> Tuple[float, dict]:
    """Median wall time of `repeats` calls and the last call's result.

    A full-size reference run takes about a minute, so the timed runs also provide the
    values that are compared instead of an extra warm-up run.
    """
    times, result = [], {}
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def ks_on_sample(base: pd.DataFrame, comparison: pd.DataFrame, rows: int) -> dict:
    """SciPy's ks_2samp on a random sample of rows of every column."""
    rng = np.random.default_rng(7)
    size = min(rows, len(base))
    expected_rows = rng.choice(len(base), size=size, replace=False)
    new_rows = rng.choice(len(comparison), size=size, replace=False)
    return {
        column: float(stats.ks_2samp(base[column].to_numpy()[expected_rows], comparison[column].to_numpy()[new_rows]).pvalue)
        for column in base.columns
    }


def main(size_scale: float = 1.0) -> None:
    rows = scaled(ROWS, size_scale)
    base, comparison, base_2d, comparison_2d = make_frames(rows, COLUMNS)
    repeats = 3 if rows >= 100_000 else 5
    by_column, by_column_values = timed_runs(lambda: measures_on_columns(base, comparison), repeats)
    from_array, from_array_values = timed_runs(lambda: measures_on_columns(base_2d, comparison_2d), repeats)
    reference, reference_values = timed_runs(lambda: reference_on_columns(base, comparison), repeats)
    by_column_all, by_column_all_values = timed_runs(lambda: measures_on_columns(base, comparison, None), repeats)
    from_array_all, from_array_all_values = timed_runs(
        lambda: measures_on_columns(base_2d, comparison_2d, None), repeats)
    difference = largest_relative_difference(by_column_values, reference_values)
    verdict = "equal to 1e-12" if difference <= 1e-12 else f"VALUES DIFFER (max relative {difference:.2e})"
    reference_note = "reference: the NumPy/SciPy loop over the columns"
    report(f"drift measures {rows:,} x {COLUMNS}, column-built", by_column, reference,
           f"one thread; {reference_note}; {verdict}")
    same = "same values as column-built" if from_array_values == by_column_values else "VALUES DIFFER from column-built"
    report(f"drift measures {rows:,} x {COLUMNS}, from 2-d array", from_array, reference,
           f"one thread, strided columns; {reference_note}; {same}")
    for case, seconds, values in (("column-built", by_column_all, by_column_all_values),
                                  ("from 2-d array", from_array_all, from_array_all_values)):
        same = "same values as one thread" if values == by_column_values else "VALUES DIFFER from one thread"
        report(f"drift measures {rows:,} x {COLUMNS}, {case}, all cores", seconds, reference,
               f"as the scans run them; {reference_note}; goal at least 20x; {same}")

    # Kolmogorov-Smirnov on every row of every column, one thread against all cores.
    names = list(base_2d.columns)
    cores = available_cores()

    def ks_pass(workers: int) -> dict:
        results = measure_columns(kolmogorov_smirnov, base_2d, comparison_2d, names, max_workers=workers)
        return {(column, "kolmogorov_smirnov"): result.value for column, result in results.items()}

    one_thread, one_thread_values = timed_runs(lambda: ks_pass(1), repeats)
    threaded, threaded_values = timed_runs(lambda: ks_pass(cores), repeats)
    agreement = "same values as one thread" if threaded_values == one_thread_values else "VALUES DIFFER from one thread"
    report(f"KS every row {rows:,} x {COLUMNS}, {cores} threads vs 1", threaded, one_thread,
           f"speed-up {one_thread / threaded:.2f}x; {agreement}")
    ks_reference = {key: value for key, value in reference_values.items() if key[1] == "kolmogorov_smirnov"}
    ks_difference = largest_relative_difference(threaded_values, ks_reference)
    sample_rows = scaled(SAMPLE_ROWS, size_scale)
    sampled, _ = timed_runs(lambda: ks_on_sample(base_2d, comparison_2d, sample_rows), repeats)
    ks_verdict = "equal to 1e-12" if ks_difference <= 1e-12 else f"VALUES DIFFER (max relative {ks_difference:.2e})"
    report(f"KS every row vs SciPy on {min(sample_rows, rows):,}-row sample", threaded, sampled,
           f"target 2x; all rows {ks_verdict} to SciPy on all rows")
