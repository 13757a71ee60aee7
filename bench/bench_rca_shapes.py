"""Generated scripts through real daemons: the share of the tests that flag a planted fault whose root
cause names the planted line (goal: 0.95), per fault and in all, with the seed printed so that a run can
be repeated (`RCA_SHAPES_SEED=...`), through 3 daemons side by side (`RCA_SHAPES_DAEMONS=...`). 500 scripts
at size scale 1; each script is written from a vocabulary of ordinary steps around one planted edit (see
tests/engine/rca_shapes.py)."""

from __future__ import annotations

import collections
import os
import random
import threading
import time
from pathlib import Path

from tests.engine.daemons.conftest import REPO_ROOT, Extension
from tests.engine.rca_shapes import Verdict, check_script, generate

SCRIPTS = 500
DAEMONS = 3
GOAL = 0.95
SHOWN_MISSES = 3


def main(size_scale: float = 1.0) -> None:
    count = max(1, round(SCRIPTS * size_scale))
    seed = int(os.environ.get("RCA_SHAPES_SEED") or random.SystemRandom().randrange(10**6))
    print(f"rca_shapes: {count} scripts from seed {seed} (repeat with RCA_SHAPES_SEED={seed})", flush=True)
    folder = REPO_ROOT / "build" / "rca_shapes" / f"bench_{seed}"
    folder.mkdir(parents=True, exist_ok=True)
    seeds = list(range(seed, seed + count))
    verdicts: list[Verdict] = []
    failures: list[str] = []
    lock = threading.Lock()

    def work(index: int) -> None:
        started = 0
        extension = Extension(folder / f"home{index}_{started}")
        try:
            while True:
                with lock:
                    if not seeds:
                        return
                    script_seed = seeds.pop(0)
                shape = generate(script_seed)
                try:
                    verdict = check_script(extension, folder / f"shape_{script_seed}.py", shape)
                except AssertionError as error:  # a scan that failed is a finding too
                    with lock:
                        failures.append(f"seed {script_seed}: {str(error)[:300]}")
                    # Replies still on their way belong to the failed script: the next starts afresh.
                    extension.close()
                    started += 1
                    extension = Extension(folder / f"home{index}_{started}")
                    continue
                with lock:
                    verdicts.append(verdict)
        finally:
            extension.close()

    start = time.perf_counter()
    daemons = int(os.environ.get("RCA_SHAPES_DAEMONS") or DAEMONS)
    threads = [threading.Thread(target=work, args=(index,)) for index in range(min(daemons, count))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    seconds = time.perf_counter() - start
    _print_summary(verdicts, failures, folder, seconds)


def _print_summary(verdicts: list[Verdict], failures: list[str], folder: Path, seconds: float) -> None:
    by_fault: dict[str, list[int]] = collections.defaultdict(lambda: [0, 0, 0])
    for verdict in verdicts:
        counts = by_fault[verdict.shape.fault]
        counts[0] += len(verdict.flagging)
        counts[1] += verdict.named
        counts[2] += verdict.recommended
    flagging = sum(counts[0] for counts in by_fault.values())
    named = sum(counts[1] for counts in by_fault.values())
    for fault, (flagged, right, recommended) in sorted(by_fault.items()):
        scripts = sum(1 for verdict in verdicts if verdict.shape.fault == fault)
        print(f"  {fault:<18} {scripts:4d} scripts, {recommended:5d} recommended tests, {flagged:4d} flagging, "
              f"{right:4d} named right ({right / flagged if flagged else 1.0:.2f})")
    misses = [(verdict, miss) for verdict in verdicts for miss in verdict.misses()]
    shown: collections.Counter = collections.Counter()
    for verdict, (api, line, why) in misses:
        key = (verdict.shape.fault, api)
        if shown[key] < SHOWN_MISSES:
            shown[key] += 1
            print(f"  miss: {folder / f'shape_{verdict.shape.seed}.py'}: {verdict.shape.fault}, {api} on line {line}, "
                  f"edit on {sorted(verdict.shape.planted_lines)}: {' '.join(why.split())[:240]}")
    missed = collections.defaultdict(list)
    for verdict in verdicts:
        if verdict.misses():
            missed[verdict.shape.fault].append(verdict.shape.seed)
    for fault, seeds in sorted(missed.items()):
        print(f"  seeds whose {fault} a flagging test missed: {' '.join(map(str, sorted(seeds)))}")
    for failure in failures[:SHOWN_MISSES]:
        print(f"  scan failed: {failure}")
    share = named / flagging if flagging else 1.0
    print(f"rca_shapes: {len(verdicts)} scripts checked, {len(failures)} failed to scan, {flagging} flagging tests, "
          f"{named} named the planted line in {seconds:.0f} s; named right ratio {share:.3f} (goal {GOAL})",
          flush=True)
