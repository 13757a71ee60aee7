"""A user's sequence at scale, each step in a fresh child interpreter (bench/_memory_child.py):
open a project, create a snapshot of a 10^6-row pair of datasets, scan it for feature drift. The two
frames are drawn independently and 10 of their 50 columns are text, as users' frames are.

- snapshot create 10^6 x 50 against the drift scan of the same snapshot: creation (storing the
  summary histograms of every column of both datasets) should take at most twice the scan.
- drift scan of every row, on all cores, against the plain NumPy/SciPy drift check (PSI,
  Jensen-Shannon, KS) on a 100,000-row sample of each column, the usual way to keep such a check
  affordable: the scan of all rows should still be the faster.
- peak resident memory of snapshot creation and of the drift scan (above the interpreter's own,
  frames and datasets included) against the frames read: at most 2.5x.
- cores busy on average during snapshot creation and during the drift scan (processor time of all
  threads over wall time): more than 4.

Times are medians over repeats in which the steps take turns.
"""

from __future__ import annotations

import json
import statistics
import subprocess
import sys
from pathlib import Path
from typing import Any, Dict, List

from bench import report, report_memory, scaled
from ovix_vantrel.core.measures.columns import available_cores

ROWS = 1_000_000
COLUMNS = 50
REPEATS = 3
MEMORY_GOAL = 2.5
CORES_GOAL = 4.0
ROOT = Path(__file__).resolve().parents[1]


def run_child(*arguments: Any) -> Dict[str, Any]:
    """The JSON line of one run of bench/_memory_child.py with these arguments."""
    completed = subprocess.run(
        [sys.executable, "-m", "bench._memory_child", *map(str, arguments)],
        cwd=ROOT, capture_output=True, text=True, check=False,
    )
    if completed.returncode != 0:
        raise RuntimeError(f"bench/_memory_child.py {arguments} failed:\n{completed.stderr[-4000:]}")
    return json.loads(completed.stdout.strip().splitlines()[-1])


def median_of(steps: List[Dict[str, float]], key: str) -> float:
    return statistics.median(step[key] for step in steps)


def peak_above_baseline(result: Dict[str, Any], step: str) -> float:
    return max(entry["peak_mib"] for entry in result["steps"][step]) - result["baseline_mib"]


def main(size_scale: float = 1.0) -> None:
    rows = scaled(ROWS, size_scale, minimum=400)
    repeats = REPEATS if size_scale >= 0.1 else 1
    result = run_child("snapshot", rows, COLUMNS, repeats)
    steps = result["steps"]
    create, scan = median_of(steps["create"], "seconds"), median_of(steps["scan"], "seconds")
    sampled = median_of(steps["sampled_reference"], "seconds")
    size = f"{rows:,}x{COLUMNS}"
    report(f"snapshot create {size} vs drift scan", create, scan,
           "project: snapshots.create; reference: scan_drift_metrics of that snapshot; "
           "goal: creation at most 2x the scan (ratio at least 0.50x)")
    report(f"drift scan all {size} vs {min(rows, 100_000):,}-row samples", scan, sampled,
           f"project: scan_drift_metrics on every row, all cores; reference: NumPy/SciPy PSI, Jensen-Shannon "
           f"and ks_2samp on a sample of each numeric column; goal: above 1.00x; flagged {result['flagged']}")
    frames = result["frames_mib"]
    report_memory(f"snapshot create {size} peak memory", peak_above_baseline(result, "create"), frames, MEMORY_GOAL)
    report_memory(f"drift scan {size} peak memory", peak_above_baseline(result, "scan"), frames, MEMORY_GOAL)
    for step, name in (("create", "snapshot create"), ("scan", "drift scan")):
        cores = median_of(steps[step], "cores")
        verdict = "above" if cores > CORES_GOAL else "NOT above"
        print(f"{name + ' ' + size + ' cores busy':<44} project {cores:6.2f} cores on average ({verdict} the goal of "
              f"more than {CORES_GOAL:g}; {available_cores()} available)", flush=True)
