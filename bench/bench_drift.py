"""Drift measures of the registry on every column of a frame against its shifted copy,
against the same computation written directly with NumPy and SciPy."""

from __future__ import annotations

import statistics
import time
from typing import Callable, Tuple

import numpy as np
import pandas as pd
from scipy import stats
from scipy.spatial.distance import jensenshannon

from bench import report, scaled
from ovix_vantrel.core.measures import DRIFT_MEASURES

ROWS = 1_000_000
COLUMNS = 50
SHIFT = 0.05


def make_frames(rows: int, columns: int) -> tuple[pd.DataFrame, pd.DataFrame]:
    rng = np.random.default_rng(2024)
    base = pd.DataFrame({f"f{i}": rng.normal(0.0, 1.0 + i / columns, size=rows) for i in range(columns)})
    return base, base + SHIFT


def measures_on_columns(base: pd.DataFrame, comparison: pd.DataFrame) -> dict:
    """What the drift scans do: every registered drift measure on every column."""
    return {
        (column, measure.__name__): measure(base[column], comparison[column], is_categorical=False, breakpoints=None).value
        for column in base.columns
        for measure in DRIFT_MEASURES
    }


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


def main(size_scale: float = 1.0) -> None:
    rows = scaled(ROWS, size_scale)
    base, comparison = make_frames(rows, COLUMNS)
    repeats = 3 if rows >= 100_000 else 5
    kernel, kernel_values = timed_runs(lambda: measures_on_columns(base, comparison), repeats)
    reference, reference_values = timed_runs(lambda: reference_on_columns(base, comparison), repeats)
    difference = largest_relative_difference(kernel_values, reference_values)
    verdict = "equal to 1e-12" if difference <= 1e-12 else f"VALUES DIFFER (max relative {difference:.2e})"
    report(f"drift measures {rows:,} x {COLUMNS} columns", kernel, reference, verdict)
