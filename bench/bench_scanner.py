"""The code scanner on an ML pipeline script (examples/pipeline_bench.py): plain run against the
scanned run, and the native trace dispatch against the reference Python dispatch, in one run.

As timeit does, the garbage collector is held off during each timed run: a full collection of the
process's heap lands at a random point of one variant or another and would swamp the differences.
The three variants run in interleaved rounds, so that a change of machine load hits all of them.
"""

from __future__ import annotations

import gc
import os
import statistics
import time
from pathlib import Path

from bench import report, scaled
from ovix_vantrel.engine.implementations.scanner import DebuggerCodeScanner

ROWS = 100_000
SCRIPT = Path(__file__).resolve().parents[1] / "examples" / "pipeline_bench.py"


def _run_plain(source: str) -> None:
    namespace = {"__name__": "__main__", "__file__": str(SCRIPT)}
    exec(compile(source, str(SCRIPT), "exec"), namespace)


def _run_scanned(scanner: DebuggerCodeScanner, source: str, native: bool) -> None:
    scanner.tracer_scanner.native_dispatch = native
    result = scanner.scan_code(source, scan_globals={"__file__": str(SCRIPT)})
    if result.scan_errors is not None:
        raise RuntimeError(f"the pipeline failed under the scanner: {result.scan_errors}")


def _seconds_without_gc(fn) -> float:
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        fn()
        return time.perf_counter() - start
    finally:
        gc.enable()


def _interleaved_medians(variants: dict, rounds: int) -> dict:
    for fn in variants.values():  # warm-up: imports, parsers, caches
        fn()
    times: dict = {name: [] for name in variants}
    for _ in range(rounds):
        for name, fn in variants.items():
            times[name].append(_seconds_without_gc(fn))
    return {name: statistics.median(values) for name, values in times.items()}


def main(size_scale: float = 1.0) -> None:
    rows = scaled(ROWS, size_scale, minimum=200)
    os.environ["OVIX_PIPELINE_ROWS"] = str(rows)
    os.environ["OVIX_PIPELINE_QUIET"] = "1"
    source = SCRIPT.read_text()
    repeats = 7 if rows >= ROWS else 3
    start = time.perf_counter()
    scanner = DebuggerCodeScanner()
    print(f"scanner construction (library file walk): {time.perf_counter() - start:.2f} s", flush=True)
    medians = _interleaved_medians(
        {
            "plain": lambda: _run_plain(source),
            "native": lambda: _run_scanned(scanner, source, native=True),
            "python": lambda: _run_scanned(scanner, source, native=False),
        },
        repeats,
    )
    plain, native, python = medians["plain"], medians["native"], medians["python"]
    # "kernel" is the scanned run and "reference" the plain one: a ratio near 1 means a cheap scan.
    report(f"pipeline {rows:,} rows: scanned vs plain", native, plain, f"scanned/plain = {native / plain:.2f}")
    report(f"pipeline {rows:,} rows: native vs python dispatch", native, python)
    native_cost, python_cost = native - plain, python - plain
    if native_cost > 0:
        print(f"dispatch cost over the plain run: native {native_cost * 1e3:.1f} ms, python {python_cost * 1e3:.1f} ms, "
              f"python/native = {python_cost / native_cost:.2f}", flush=True)
