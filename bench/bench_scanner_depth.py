"""The code scanner on a deep recursion (2,000 calls, one level each) and on one frame rebound
2,000 times (bench/scanner_depth_scripts/), each run plainly and under the scanner in this
interpreter, in interleaved rounds after a warm-up run (imports and parsers are not measured).

What the scanner adds must cost the same per call and per rebinding however deep the stack and
however long the history: each script is also run at a tenth of its size, and the scanner's cost
per unit (scanned minus plain, over the calls or rebindings) at full size is set against the one
at a tenth: a cost that grew with the depth or the history would put it well above 1, and the
scan's fixed cost, spread over ten times the units, puts a constant cost at or below 1. Targets,
at full size: scanned/plain within 1.5 for the recursion and 3 for the rebindings. Processor
times, which a shared machine disturbs less.
"""

from __future__ import annotations

import gc
import os
import statistics
import time
from pathlib import Path

from bench import report, scaled
from ovix_vantrel.engine.implementations.scanner import DebuggerCodeScanner

SCRIPTS = Path(__file__).parent / "scanner_depth_scripts"
# script, the variable that sizes it, its full size, the target of scanned/plain
CASES = (
    ("deep_recursion.py", "OVIX_BENCH_DEPTH", 2000, 1.5),
    ("many_rebindings.py", "OVIX_BENCH_REBINDINGS", 2000, 3.0),
)
ROUNDS = 3


def _processor_seconds(fn) -> float:
    gc.collect()
    gc.disable()
    try:
        start = time.process_time()
        fn()
        return time.process_time() - start
    finally:
        gc.enable()


def _medians(scanner: DebuggerCodeScanner, script: Path, rounds: int) -> tuple[float, float]:
    source = script.read_text()
    code = compile(source, str(script), "exec")

    def plain() -> None:
        exec(code, {"__name__": "__main__", "__file__": str(script)})

    def scanned() -> None:
        result = scanner.scan_code(source, scan_globals={"__file__": str(script)})
        if result.scan_errors is not None:
            raise RuntimeError(f"{script.name} failed under the scanner: {result.scan_errors}")

    plain()
    scanned()
    times: dict = {"plain": [], "scanned": []}
    for _ in range(rounds):
        times["plain"].append(_processor_seconds(plain))
        times["scanned"].append(_processor_seconds(scanned))
    return statistics.median(times["plain"]), statistics.median(times["scanned"])


def main(size_scale: float = 1.0) -> None:
    for variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ.setdefault(variable, "1")
    scanner = DebuggerCodeScanner()
    rounds = ROUNDS if size_scale >= 0.05 else 1
    for name, variable, full, target in CASES:
        costs = []
        full_size = scaled(full, size_scale, minimum=20)
        for size in (scaled(full // 10, size_scale, minimum=5), full_size):
            os.environ[variable] = str(size)
            plain, scanned = _medians(scanner, SCRIPTS / name, rounds)
            costs.append((scanned - plain) / size)
            # "kernel" is the scanned run and "reference" the plain one: a ratio near 1 means a cheap scan.
            goal = f" (target {target})" if size == full_size else ""
            report(f"{Path(name).stem} {size:,}: scanned vs plain", scanned, plain,
                   f"scanned/plain = {scanned / plain:.2f}{goal}")
        small, large = costs
        growth = large / small if small > 0 else float("inf")
        print(f"{Path(name).stem}: the scanner's cost per unit {small * 1e6:.0f} us at a tenth, "
              f"{large * 1e6:.0f} us at full size: ratio {growth:.2f} (constant: at most about 1)", flush=True)
