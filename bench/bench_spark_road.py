"""The Spark road at 10^6 rows x 20 columns as a user walks it (two datasets built from Parquet files,
the snapshot created, the drift scan), against one aggregation pass over one of the files, each in a
cold session of its own (a fresh interpreter and JVM on the same cores), with the Spark jobs each step
ran and the machine's load.

Goals: the road within 3x the cold pass; building a dataset reads its frame in at most two passes (and
counts the cached rows once for the summary a snapshot records); the snapshot runs no Spark job.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Dict

from bench import report, scaled
from bench.bench_spark_drift import write_parquet

ROWS = 1_000_000
CORES = "2"
# Per dataset: the builder's reading pass and the pass that fills the cache and checksums it, each an
# aggregation of two or three jobs (a distinct count adds one), and one count of the cached rows.
BUILD_JOBS = 9


def _child(mode: str, base: Path, comparison: Path) -> Dict[str, dict]:
    found = subprocess.run([sys.executable, "-m", "bench._spark_road_child", mode, str(base), str(comparison), CORES],
                           cwd=Path(__file__).resolve().parents[1], check=True, capture_output=True, text=True)
    return json.loads(found.stdout.strip().splitlines()[-1])


def main(size_scale: float = 1.0) -> None:
    rows = scaled(ROWS, size_scale, minimum=1000)
    with tempfile.TemporaryDirectory(prefix="ovix-bench-spark-road-") as folder:
        base = write_parquet(Path(folder) / "base.parquet", rows, 1, 0.0)
        comparison = write_parquet(Path(folder) / "comparison.parquet", rows, 2, 0.1)
        before = os.getloadavg()[0]
        reference = _child("pass", base, comparison)["one aggregation pass"]
        road = _child("road", base, comparison)
        load = f"load {before:.1f} to {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores"
    total = sum(step["seconds"] for step in road.values())
    for name, step in road.items():
        goal = ""
        if name.startswith("build"):
            goal = f"; goal: at most {BUILD_JOBS} jobs"
        elif name == "create the snapshot":
            goal = "; goal: no job"
        report(f"spark road {rows:,}x20: {name}", step["seconds"], reference["seconds"],
               f"{step['jobs']} Spark jobs{goal}")
    jobs = sum(step["jobs"] for step in road.values())
    report(f"spark road {rows:,}x20, cold, vs one cold pass", total, reference["seconds"],
           f"goal: at most 3x (ratio >= 0.33x); {jobs} Spark jobs against the pass's {reference['jobs']}; "
           f"{road['drift scan']['issues']} drift issues; local[{CORES}]; {load}")
