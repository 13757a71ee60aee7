"""Benchmarks: each bench_*.py module times a kernel against its reference in one run.

Every module defines ``main(size_scale: float = 1.0) -> None`` and prints, per case, the
project's median time, the reference's median time and their ratio (use ``report``); memory
cases print the operation's peak and the frames it reads (use ``report_memory``).
``python -m bench [NAME ...] [--size-scale S]`` runs them all or those whose name contains
one of the NAMEs; the smoke test runs each at a tiny ``size_scale``.
"""

from __future__ import annotations

import statistics
import time
from typing import Callable, List, Sequence

__all__ = ["READING", "alternating_medians", "median_seconds", "report", "report_memory", "scaled"]

READING = (
    "Each line: the project's time, the reference's time (what the project is compared with, named in the\n"
    "line or its module) and ratio = reference / project: above 1.00x the project is faster. Memory lines:\n"
    "the operation's peak resident memory above the interpreter's own, the frames it reads, and their\n"
    "ratio: lower is better."
)


def scaled(size: int, size_scale: float, minimum: int = 16) -> int:
    """A problem size multiplied by ``size_scale``, never below ``minimum``."""
    return max(minimum, int(size * size_scale))


def alternating_medians(runs: Sequence[Callable[[], object]], repeats: int) -> List[float]:
    """Median wall time of each of ``runs``, called in turn ``repeats`` times, so that load on a
    shared machine falls on all of them alike."""
    times = [[] for _ in runs]
    for _ in range(repeats):
        for slot, run in zip(times, runs):
            start = time.perf_counter()
            run()
            slot.append(time.perf_counter() - start)
    return [statistics.median(slot) for slot in times]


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
    """One result line: the project's median, the reference's median and how many times faster the
    project is (reference / project)."""
    ratio = reference_seconds / kernel_seconds if kernel_seconds > 0 else float("inf")
    verdict = "faster" if ratio >= 1.0 else "slower"
    line = (
        f"{case:<44} project {kernel_seconds * 1e3:10.2f} ms   reference {reference_seconds * 1e3:10.2f} ms   "
        f"ratio {ratio:7.2f}x ({verdict})"
    )
    print(f"{line}   {note}" if note else line, flush=True)


def report_memory(case: str, peak_mib: float, frames_mib: float, goal: float, note: str = "") -> None:
    """One memory line: the operation's peak above the interpreter's own, the frames it reads, and
    their ratio against its goal (lower is better)."""
    ratio = peak_mib / frames_mib if frames_mib > 0 else float("inf")
    verdict = "within" if ratio <= goal else "OVER"
    line = (
        f"{case:<44} project {peak_mib:10.1f} MiB  frames    {frames_mib:10.1f} MiB  "
        f"ratio {ratio:7.2f}x ({verdict} the goal of at most {goal}x)"
    )
    print(f"{line}   {note}" if note else line, flush=True)
