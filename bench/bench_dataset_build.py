"""The default road on frames as users bring them: two datasets built, a snapshot, a drift scan.

- building two 10^6 x 20 datasets (numbers and text) against the drift scan of their snapshot: the
  building should take at most 3x the scan (ratio at least 0.33x).
- peak resident memory of build, snapshot creation and drift scan at 10^6 x 30 (numbers and text, and
  numbers alone), the caller's frames counted and the interpreter's own memory not: at most 2x the
  frames (bench/_memory_child.py). Each dataset keeps a copy of its rows of its own, 1x of the frames
  of numbers by themselves, so there the floor is 2x and the line shows how far above it the road goes.
- the same road at 4x10^6 x 20 in an address space of 9 GiB (`ulimit -v`, as batch schedulers and
  some containers set it), three times: every run completes, within 2x the frames, and the address
  space it reserved is shown beside what was resident.

Each dataset's frame is drawn on its own (no column is the same in both), a third of the numeric
columns are whole numbers, and the text columns hold words of 20 to a few hundred values, each
cell its own object, as a frame read from a file holds them.
"""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path
from typing import Any, Dict, Tuple

import numpy as np
import pandas as pd

from bench import alternating_medians, report, report_memory, scaled

ROWS = 1_000_000
COLUMNS = 20
MEMORY_COLUMNS = 30
LARGE_ROWS = 4_000_000
ADDRESS_SPACE_GIB = 9
CAPPED_RUNS = 3
REPEATS = 3
BUILD_GOAL = 3.0
MEMORY_GOAL = 2.0
ROOT = Path(__file__).resolve().parents[1]


def make_user_frames(rows: int, columns: int, text_columns: int, seed: int = 11) -> Tuple[pd.DataFrame, pd.DataFrame]:
    """Base and comparison frames of ``columns`` features (``text_columns`` of them text) and a label
    ``y``, each drawn independently; the comparison's numbers are shifted a little."""
    return (_user_frame(rows, columns, text_columns, seed, shift=0.0),
            _user_frame(rows, columns, text_columns, seed + 1, shift=0.05))


def _user_frame(rows: int, columns: int, text_columns: int, seed: int, shift: float) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    data: Dict[str, Any] = {}
    for i in range(columns - text_columns):
        if i % 3 == 2:
            data[f"n{i:02d}"] = rng.integers(0, 1000, rows) + int(shift * 100)
        else:
            data[f"n{i:02d}"] = rng.normal(shift, 1.0 + i / 10, rows)
    for i in range(text_columns):
        codes = rng.integers(0, 20 + 40 * i, rows).astype(str)
        data[f"t{i:02d}"] = np.char.add("word", codes).astype(object)  # one object per cell
    data["y"] = rng.integers(0, 2, rows)
    return pd.DataFrame(data)


def run_child(*arguments: Any) -> Dict[str, Any]:
    """The JSON line of one run of bench/_memory_child.py with these arguments."""
    completed = subprocess.run(
        [sys.executable, "-m", "bench._memory_child", *map(str, arguments)],
        cwd=ROOT, capture_output=True, text=True, check=False,
    )
    if completed.returncode != 0:
        return {"failed": completed.stderr.strip().splitlines()[-1] if completed.stderr.strip() else "no output"}
    return json.loads(completed.stdout.strip().splitlines()[-1])


def build_two(base: pd.DataFrame, comparison: pd.DataFrame):
    from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder

    build = dict(label="y", register_creation=False)
    return (SimpleDatasetBuilder.datasets(training_features=base, name="base", **build),
            SimpleDatasetBuilder.datasets(training_features=comparison, name="comparison", **build))


def record_checksums(datasets) -> None:
    """The build's checksum step again, for both datasets: where the build time goes."""
    for dataset in datasets:
        dataset._record_part_checksums(is_algorithmic=False)


def main(size_scale: float = 1.0) -> None:
    from bench.bench_drift_scan import ScratchDatabase
    from ovix_vantrel.core import projects

    rows = scaled(ROWS, size_scale, minimum=400)
    base, comparison = make_user_frames(rows, COLUMNS, COLUMNS // 4)
    with ScratchDatabase():
        datasets = build_two(base, comparison)
        snapshot = projects.open("bench").snapshots.create(
            name="road", dataset=datasets[0], comparison_dataset=datasets[1], model=None)
        build_seconds, scan_seconds, checksum_seconds = alternating_medians(
            [lambda: build_two(base, comparison), snapshot.scan_drift_metrics, lambda: record_checksums(datasets)],
            REPEATS)
    report(f"build two {rows:,}x{COLUMNS} vs their drift scan", build_seconds, scan_seconds,
           f"project: SimpleDatasetBuilder.datasets of both frames; reference: scan_drift_metrics of their "
           f"snapshot; goal: building at most {BUILD_GOAL:g}x the scan (ratio at least {1 / BUILD_GOAL:.2f}x)")
    rest_seconds = max(build_seconds - checksum_seconds, 0.0)
    print(f"{'  of which the part checksums':<44} {checksum_seconds * 1e3:10.2f} ms, the rest of the build "
          f"{rest_seconds * 1e3:.2f} ms ({rest_seconds / scan_seconds:.2f}x the scan)", flush=True)

    memory_rows = scaled(ROWS, size_scale, minimum=400)
    for text_columns, kind in ((MEMORY_COLUMNS // 4, ""), (0, " numbers")):
        result = run_child("road", memory_rows, MEMORY_COLUMNS, text_columns, 0)
        case = f"road {memory_rows:,}x{MEMORY_COLUMNS}{kind} peak memory"
        if "failed" in result:
            print(f"{case} FAILED: {result['failed']}", flush=True)
        else:
            report_memory(case, result["peak_mib"] - result["baseline_mib"], result["frames_mib"], MEMORY_GOAL,
                          f"build + snapshot + drift scan, the caller's frames counted ({result['seconds']:.1f} s)")

    large_rows = scaled(LARGE_ROWS, size_scale, minimum=400)
    for run in range(1, CAPPED_RUNS + 1):
        result = run_child("road", large_rows, COLUMNS, COLUMNS // 4, ADDRESS_SPACE_GIB)
        case = f"road {large_rows:,}x{COLUMNS} in {ADDRESS_SPACE_GIB} GiB, run {run}"
        if "failed" in result:
            print(f"{case:<44} FAILED (goal: completes): {result['failed']}", flush=True)
        else:
            ratio = (result["peak_mib"] - result["baseline_mib"]) / result["frames_mib"]
            print(f"{case:<44} completed in {result['seconds']:.1f} s, peak {result['peak_mib'] / 1024:.2f} GiB "
                  f"resident and {result['address_space_peak_mib'] / 1024:.2f} GiB reserved for "
                  f"{result['frames_mib'] / 1024:.2f} GiB of frames, ratio {ratio:.2f}x the frames above the "
                  f"interpreter's own (goal: completes, within {MEMORY_GOAL:g}x)", flush=True)
