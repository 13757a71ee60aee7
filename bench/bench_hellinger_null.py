"""The Hellinger permutation null of the exploratory segment search, native against the NumPy
shuffle loop: 1000 random subsets for each of 200 candidate segments of a 10^5-row column with
20 categories. The NumPy loop takes about a second per segment, so it is timed on a few segments
and scaled to all of them (the per-segment cost does not depend on the other segments)."""

from __future__ import annotations

import numpy as np

from bench import median_seconds, report, scaled
from ovix_vantrel.core.pipelines.eda_pipeline import hellinger_null

ROWS = 100_000
CATEGORIES = 20
SEGMENTS = 200
SAMPLES = 1000
REFERENCE_SEGMENTS = 3


def make_column(rows: int):
    rng = np.random.default_rng(5)
    weights = rng.random(CATEGORIES) + 0.1
    column = rng.choice(CATEGORIES, size=rows, p=weights / weights.sum()).astype(np.int32)
    # Candidate segments of a tree over a large column: sizes spread over orders of magnitude.
    sizes = np.exp(rng.uniform(np.log(max(2, rows // 1000)), np.log(rows // 2), SEGMENTS)).astype(np.int64)
    return column, sizes


def numpy_null(column: np.ndarray, size: int, samples: int) -> np.ndarray:
    """The shuffle loop: one in-place shuffle of the selection flags per null sample."""
    population = np.bincount(column, minlength=CATEGORIES) / len(column)
    flags = np.zeros(len(column), dtype=bool)
    flags[:size] = True
    out = np.empty(samples)
    for i in range(samples):
        np.random.shuffle(flags)
        subset = np.bincount(column[flags], minlength=CATEGORIES) / size
        out[i] = np.sqrt(np.sum((np.sqrt(population) - np.sqrt(subset)) ** 2)) / np.sqrt(2)
    return out


def main(size_scale: float = 1.0) -> None:
    rows = scaled(ROWS, size_scale, minimum=2000)
    samples = scaled(SAMPLES, size_scale, minimum=20)
    column, sizes = make_column(rows)
    kernel = median_seconds(lambda: hellinger_null(column, sizes, samples, seed=1), 1)
    picked = sizes[:REFERENCE_SEGMENTS]
    np.random.seed(0)
    reference = median_seconds(lambda: [numpy_null(column, int(m), samples) for m in picked], 1)
    reference *= len(sizes) / len(picked)
    native = hellinger_null(column, picked, samples, seed=1)
    np.random.seed(0)
    numpy_values = np.array([numpy_null(column, int(m), samples) for m in picked])
    close = np.allclose(native.mean(axis=1), numpy_values.mean(axis=1), rtol=0.1)
    report(f"hellinger null {rows:>7,}x{len(sizes)}x{samples}", kernel, reference,
           ("null means agree" if close else "NULL MEANS DIFFER") + f" (reference scaled from {len(picked)} segments)")
