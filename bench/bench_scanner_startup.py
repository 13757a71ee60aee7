"""Start-up of the code scanner: importing it and constructing it in a fresh interpreter, against
the bare interpreter's start-up, in one run. Every first scan, every daemon start and the demo pay
it. Goal: 0.5 s for the import and construction.

The two variants run in interleaved rounds, each in a new process, so that a change of machine load
hits both.
"""

from __future__ import annotations

import statistics
import subprocess
import sys
import time

from bench import report, scaled

ROUNDS = 7
GOAL_SECONDS = 0.5
SCANNER = "from ovix_vantrel.engine.implementations.scanner import DebuggerCodeScanner; DebuggerCodeScanner()"
BARE = "pass"


def _seconds(code: str) -> float:
    start = time.perf_counter()
    subprocess.run([sys.executable, "-c", code], check=True)
    return time.perf_counter() - start


def main(size_scale: float = 1.0) -> None:
    rounds = scaled(ROUNDS, size_scale, minimum=1)
    _seconds(SCANNER)  # warm-up: the file system's caches, compiled byte code
    scanner, bare = [], []
    for _ in range(rounds):
        scanner.append(_seconds(SCANNER))
        bare.append(_seconds(BARE))
    scanner_median, bare_median = statistics.median(scanner), statistics.median(bare)
    report("import and construct the scanner", scanner_median, bare_median,
           note=f"goal {GOAL_SECONDS:.1f} s; scanner's own share {scanner_median - bare_median:.2f} s")
