"""A user function applied by pandas to every group of a frame, plain against scanned.

The library calls the user's function once per group from one place; the scanner traces the
first call only and keeps none of what it makes, so the scan grows with the number of groups, not
with its square, and its lineage not at all. Target: 4,000 groups scanned within 3x of the plain run.
"""

from __future__ import annotations

import statistics
import textwrap
import time

from bench import report, scaled
from ovix_vantrel.engine.implementations.scanner import DebuggerCodeScanner

GROUPS = 4_000
TARGET = 3.0
PAIRS = 5

SCRIPT = textwrap.dedent(
    """\
    import numpy as np
    import pandas as pd
    frame = pd.DataFrame({{"group": np.arange({rows}) % {groups}, "value": np.arange({rows}, dtype=float)}})
    def centre(part):
        centred = part - part.mean()
        return centred
    result = frame.groupby("group")["value"].apply(centre)
    """
)


def _seconds(fn) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main(size_scale: float = 1.0) -> None:
    groups = scaled(GROUPS, size_scale, minimum=20)
    source = SCRIPT.format(rows=2 * groups, groups=groups)
    code = compile(source, "groupby_apply.py", "exec")
    scanner = DebuggerCodeScanner()
    lineage_sizes = []

    def scanned() -> None:
        result = scanner.scan_code(source)
        if result.scan_errors is not None:
            raise RuntimeError(f"the script failed under the scanner: {result.scan_errors}")
        lineage_sizes.append(len(result.create_full_lineage_graph(graph_format="json")))

    def plain_run() -> None:
        exec(code, {"__name__": "__main__"})

    # Plain and scanned runs alternate, each pair timed back to back, so that a slow spell of a
    # shared machine weighs on both sides of a ratio instead of on one side's median.
    plain_run()
    scanned()
    plains, scans, ratios = [], [], []
    for _ in range(PAIRS):
        plains.append(_seconds(plain_run))
        scans.append(_seconds(scanned))
        ratios.append(scans[-1] / plains[-1])
    plain, scan, ratio = statistics.median(plains), statistics.median(scans), statistics.median(ratios)
    # "kernel" is the scanned run and "reference" the plain one: a ratio near 1 means a cheap scan.
    report(f"groupby apply, {groups:,} groups: scanned vs plain", scan, plain,
           f"scanned/plain = {ratio:.2f}, median of {PAIRS} pairs (target {TARGET:.0f}x, {'met' if ratio <= TARGET else 'missed'}); "
           f"lineage {lineage_sizes[-1]:,} bytes")
