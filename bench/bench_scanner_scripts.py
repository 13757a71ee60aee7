"""The code scanner on example scripts of the usual kinds (bench/scanner_scripts/): importing the
scientific stack, a preprocessing pipeline, a grid search, a statsmodels formula model, a
plotting loop, a hot loop in a module of 300 globals and per-row callbacks over 60,000 rows (whose
scanned cost must stay linear in the rows), each run plainly and under the scanner in fresh
interpreters, so that imports cost what they cost a user. Scanner construction is timed apart.

Targets: a median scanned/plain ratio over the scripts of 1.3 or less, and construction under
0.5 s. The plain and scanned runs of a script alternate, so that a change of machine load hits
both. Each line also gives the ratio of processor times, which a busy machine disturbs less than
wall times (numeric libraries run on one thread here). At tiny sizes one interpreter per mode
runs every script once, to check they still run.
"""

from __future__ import annotations

import json
import os
import statistics
import subprocess
import sys
from collections import defaultdict
from pathlib import Path

from bench import report

SCRIPTS = sorted((Path(__file__).parent / "scanner_scripts").glob("*.py"))
CHILD = Path(__file__).parent / "_scan_child.py"
RATIO_TARGET = 1.3
CONSTRUCTION_TARGET = 0.5
ROUNDS = 3


def _run_child(mode: str, scripts: list[Path], size_scale: float) -> dict:
    environment = dict(os.environ, OVIX_BENCH_SIZE=str(size_scale), MPLBACKEND="Agg")
    # One thread per numeric library: the scripts' own threads would make the timings noisy.
    for variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        environment.setdefault(variable, "1")
    completed = subprocess.run(
        [sys.executable, str(CHILD), mode, *map(str, scripts)],
        capture_output=True, text=True, env=environment, check=False,
    )
    if completed.returncode != 0:
        raise RuntimeError(f"the {mode} run of {[script.name for script in scripts]} failed:\n{completed.stderr}")
    return json.loads(completed.stdout.strip().splitlines()[-1])


def main(size_scale: float = 1.0) -> None:
    tiny = size_scale < 0.05
    batches = [SCRIPTS] if tiny else [[script] for script in SCRIPTS]
    times: dict = defaultdict(lambda: defaultdict(list))
    constructions: list[float] = []
    errors: dict = {}
    for _ in range(1 if tiny else ROUNDS):
        for batch in batches:
            for mode in ("plain", "scanned"):
                timings = _run_child(mode, batch, size_scale)
                if "construction" in timings:
                    constructions.append(timings.pop("construction"))
                for script, timing in timings.items():
                    times[script][mode].append(timing["seconds"])
                    times[script][f"{mode}_cpu"].append(timing["cpu_seconds"])
                    if timing["error"]:
                        errors[script] = timing["error"]

    ratios, cpu_ratios = [], []
    for script in map(str, SCRIPTS):
        medians = {mode: statistics.median(values) for mode, values in times[script].items()}
        name = Path(script).stem
        if script in errors:
            print(f"{name}: FAILED under the scanner ({errors[script]}); left out of the median", flush=True)
            continue
        ratios.append(medians["scanned"] / medians["plain"])
        cpu_ratios.append(medians["scanned_cpu"] / medians["plain_cpu"])
        # "kernel" is the scanned run and "reference" the plain one: a ratio near 1 means a cheap scan.
        report(f"script {name}: scanned vs plain", medians["scanned"], medians["plain"],
               f"scanned/plain = {ratios[-1]:.2f}, processor time {cpu_ratios[-1]:.2f}")
    if ratios:
        print(f"median scanned/plain over {len(ratios)} scripts: {statistics.median(ratios):.2f} "
              f"(processor time {statistics.median(cpu_ratios):.2f}; target {RATIO_TARGET}), "
              f"worst {max(ratios):.2f}", flush=True)
    construction = statistics.median(constructions)
    print(f"scanner construction: median {construction * 1e3:.1f} ms over {len(constructions)} runs "
          f"(target under {CONSTRUCTION_TARGET * 1e3:.0f} ms)", flush=True)
