"""Benchmarks: each bench_*.py module times a kernel against its reference in one run.

Every module defines ``main(size_scale: float = 1.0) -> None`` and prints, per case, the
kernel's median time, the reference's median time and their ratio (use ``report``).
``python -m bench [NAME ...] [--size-scale S]`` runs them all or those whose name contains
one of the NAMEs; the smoke test runs each at a tiny ``size_scale``.
"""

from __future__ import annotations

import statistics
import time
from typing import Callable

__all__ = ["median_seconds", "report", "scaled"]


def scaled(size: int, size_scale: float, minimum: int = 16) -> int:
    """A problem size multiplied by ``size_scale``, never below ``minimum``."""
    return max(minimum, int(size * size_scale))


def median_seconds(fn: Callable[[], object], repeats: int = 5) -> float:
    """Median wall time of ``repeats`` calls of ``fn`` after one warm-up call."""
    fn()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def report(case: str, kernel_seconds: float, reference_seconds: float, note: str = "") -> None:
    """One result line: kernel median, reference median and how many times faster the kernel is."""
    ratio = reference_seconds / kernel_seconds if kernel_seconds > 0 else float("inf")
    line = f"{case:<44} kernel {kernel_seconds * 1e3:10.2f} ms   reference {reference_seconds * 1e3:10.2f} ms   ratio {ratio:7.2f}x"
    print(f"{line}   {note}" if note else line, flush=True)
