"""Default histogram handler (native kernels) against the same shares computed with numpy."""

from __future__ import annotations

import numpy as np

from bench import median_seconds, report, scaled
from ovix_vantrel.core.calculation_handlers import default_histogram_handler

SIZES = (1_000_000, 10_000_000)


def numpy_shares(expected: np.ndarray, new: np.ndarray, bucket_type: str):
    """The handler's definition written with numpy.histogram / numpy.percentile.

    bucket_type "quantiles" takes one percentile per edge, as the handler is defined;
    "quantiles-vectorised" takes all edges in one numpy.percentile call, numpy's best.
    """
    combined = np.concatenate([expected, new])
    number_of_bins = max(10, int(np.round(1 + 3.322 * np.log10(len(combined)))))
    grid = np.arange(number_of_bins + 1) / number_of_bins * 100
    if bucket_type == "bins":
        low, high = combined.min(), combined.max()
        edges = grid * ((high - low) / 100) + low
    elif bucket_type == "quantiles":
        edges = np.stack([np.percentile(combined, g) for g in grid])
    else:
        edges = np.percentile(combined, grid)
    return np.histogram(expected, edges)[0] / len(expected), np.histogram(new, edges)[0] / len(new)


def main(size_scale: float = 1.0) -> None:
    rng = np.random.default_rng(12345)
    for size in SIZES:
        total = scaled(size, size_scale)
        expected = rng.normal(0.0, 1.0, size=total // 2)
        new = rng.normal(0.3, 1.2, size=total - total // 2)
        repeats = 3 if total > 2_000_000 else 5
        for case in ("bins", "quantiles", "quantiles-vectorised"):
            bucket_type = "bins" if case == "bins" else "quantiles"
            kernel_shares = default_histogram_handler(expected, new, bucket_type=bucket_type)
            reference_shares = numpy_shares(expected, new, case)
            same = all(np.array_equal(k, r) for k, r in zip(kernel_shares, reference_shares))
            kernel = median_seconds(lambda: default_histogram_handler(expected, new, bucket_type=bucket_type), repeats)
            reference = median_seconds(lambda: numpy_shares(expected, new, case), repeats)
            report(f"histogram {case:<20} n={total:>10,}", kernel, reference, "same shares" if same else "SHARES DIFFER")
