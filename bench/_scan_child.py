"""Runs benchmark scripts in this fresh interpreter, plainly or under the code scanner, and prints
their timings as one JSON line: python bench/_scan_child.py plain|scanned SCRIPT...

The scanner's package is imported in both modes, so the modules it loads itself (pandas among
them) are loaded before either kind of run starts, as they are in the engine daemon.
"""

from __future__ import annotations

import json
import sys
import time
from pathlib import Path

from ovix_vantrel.engine.implementations.scanner import DebuggerCodeScanner


def _error_text(error: dict | None) -> str | None:
    return None if error is None else f"{error.get('type')}: {error.get('message')}".splitlines()[0]


def main(mode: str, scripts: list[str]) -> dict:
    timings: dict = {}
    if mode == "scanned":
        start = time.perf_counter()
        scanner = DebuggerCodeScanner()
        timings["construction"] = time.perf_counter() - start
    for script in scripts:
        source = Path(script).read_text()
        error = None
        start, start_cpu = time.perf_counter(), time.process_time()
        if mode == "plain":
            exec(compile(source, script, "exec"), {"__name__": "__main__", "__file__": script})
        else:
            error = scanner.scan_code(source, scan_globals={"__file__": script}).scan_errors
        timings[script] = {
            "seconds": time.perf_counter() - start,
            "cpu_seconds": time.process_time() - start_cpu,
            "error": _error_text(error),
        }
    return timings


if __name__ == "__main__":
    if len(sys.argv) < 3 or sys.argv[1] not in ("plain", "scanned"):
        sys.exit("usage: python bench/_scan_child.py plain|scanned SCRIPT...")
    print(json.dumps(main(sys.argv[1], sys.argv[2:])))
