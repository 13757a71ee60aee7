"""Runs a user's sequence on frames of a given size in this fresh interpreter and prints what each
step cost as one JSON line:

    python bench/_memory_child.py snapshot ROWS COLUMNS REPEATS
        on two independently drawn frames (10 of the columns text), per repeat, in a fresh library
        database: snapshots.create, then scan_drift_metrics on the snapshot, then the NumPy/SciPy
        measures on 100,000-row samples of every numeric column
    python bench/_memory_child.py road ROWS COLUMNS TEXT_COLUMNS ADDRESS_SPACE_GIB
        the default road on two independently drawn frames of numbers and text: both datasets built,
        the snapshot created and scanned for drift, as one step (the caller's frames resident);
        within an address space of that many GiB when it is not 0
    python bench/_memory_child.py build ROWS COLUMNS KIND
        SimpleDatasetBuilder.datasets of one frame of numbers with a tenth of its columns held as KIND
        ("category" or "object"), as bench/bench_category_build.py draws it
    python bench/_memory_child.py drift_rca ROWS
        scan_drift_metrics_rca (population stability index) on the root-cause benchmark's frames, and
        how much of the result is the segments table's row masks

The interpreter's own resident set is read once everything is imported, before any frame exists.
Before each step the peak of the resident set is reset (Linux keeps it as VmHWM in
/proc/self/status), so the peak read after the step is that step's own, with the frames and the
datasets it reads included.
"""

from __future__ import annotations

import ctypes
import gc
import json
import resource
import sys
import time
from pathlib import Path
from typing import Any, Callable, Dict, List

import numpy as np
import pandas as pd
from scipy import stats

from bench.bench_drift import _numpy_jensen_shannon, _numpy_psi
from bench.bench_drift_rca import make_frames as make_rca_frames
from bench.bench_drift_rca import make_snapshot as make_rca_snapshot
from bench.bench_dataset_build import build_two, make_user_frames
from bench.bench_drift_scan import ScratchDatabase
from ovix_vantrel.core import projects
from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder

MiB = 2**20
# Text columns among the snapshot sequence's columns, as users' frames have them.
TEXT_COLUMNS = 10
SAMPLE_ROWS = 100_000


def _status_mib(field: str) -> float:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024 / MiB
    raise RuntimeError(f"/proc/self/status has no {field}")


def _cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)  # every thread of this process
    return usage.ru_utime + usage.ru_stime


def measured(step: Callable[[], Any]) -> Dict[str, float]:
    """Wall time, peak resident memory (MiB) of one step, what was resident when it began, and how
    many cores it kept busy on average (processor time of all its threads over wall time)."""
    Path("/proc/self/clear_refs").write_text("5")
    resident = _status_mib("VmRSS")
    start, cpu = time.perf_counter(), _cpu_seconds()
    step()
    seconds = time.perf_counter() - start
    return {"seconds": seconds, "peak_mib": _status_mib("VmHWM"), "resident_before_mib": resident,
            "cores": (_cpu_seconds() - cpu) / seconds if seconds > 0 else 0.0}


def sampled_reference(base: pd.DataFrame, comparison: pd.DataFrame, features: List[str], rows: int) -> None:
    """The plain NumPy/SciPy drift check on a sample of rows: PSI, Jensen-Shannon and KS per column."""
    rng = np.random.default_rng(7)
    size = min(rows, len(base))
    expected_rows = rng.choice(len(base), size=size, replace=False)
    new_rows = rng.choice(len(comparison), size=size, replace=False)
    for name in features:
        expected, new = base[name].to_numpy()[expected_rows], comparison[name].to_numpy()[new_rows]
        _numpy_psi(expected, new)
        _numpy_jensen_shannon(expected, new)
        stats.ks_2samp(expected, new)


def frames_mib(*frames: pd.DataFrame) -> float:
    return sum(frame.memory_usage(deep=True).sum() for frame in frames) / MiB


def snapshot_sequence(rows: int, columns: int, repeats: int) -> Dict[str, Any]:
    base_frame, comparison_frame = make_user_frames(rows, columns, TEXT_COLUMNS)
    # The NumPy/SciPy check measures numbers; the text columns are left to the scan.
    numeric = [name for name in base_frame.columns if name != "y" and base_frame[name].dtype != object]
    build = dict(label="y", register_creation=False)
    base = SimpleDatasetBuilder.datasets(training_features=base_frame, name="base", **build)
    comparison = SimpleDatasetBuilder.datasets(training_features=comparison_frame, name="comparison", **build)
    steps: Dict[str, List[Dict[str, float]]] = {"create": [], "scan": [], "sampled_reference": []}
    flagged: List[str] = []
    for _ in range(repeats):
        # A fresh database each time: a dataset's summaries are stored once per checksum.
        with ScratchDatabase():
            created: List[Any] = []
            project = projects.open("bench")
            steps["create"].append(measured(lambda: created.append(
                project.snapshots.create(name="drift", dataset=base, comparison_dataset=comparison, model=None))))
            found: List[Any] = []
            steps["scan"].append(measured(lambda: found.append(created[0].scan_drift_metrics())))
            flagged = sorted(set(found[0][1]["feature"]))
        steps["sampled_reference"].append(
            measured(lambda: sampled_reference(base_frame, comparison_frame, numeric, SAMPLE_ROWS)))
    return {"frames_mib": frames_mib(base_frame, comparison_frame), "steps": steps, "flagged": flagged}


def rca_sequence(rows: int) -> Dict[str, Any]:
    base_frame, comparison_frame = make_rca_frames(rows)
    with ScratchDatabase():
        _, _, snapshot = make_rca_snapshot(base_frame, comparison_frame)
        found: List[Any] = []
        step = measured(lambda: found.append(snapshot.scan_drift_metrics_rca(drift_measures=["psi"])))
    # The segments table returned holds a boolean row mask per segment: part of the step's peak.
    masks = [mask for mask in found[0][0].get("mask", []) if isinstance(mask, np.ndarray)]
    return {
        "frames_mib": frames_mib(base_frame, comparison_frame),
        "steps": {"drift_rca": [step]},
        "segments": len(found[0][0]),
        "result_masks_mib": sum(mask.nbytes for mask in masks) / MiB,
    }


def road_sequence(rows: int, columns: int, text_columns: int) -> Dict[str, Any]:
    base_frame, comparison_frame = make_user_frames(rows, columns, text_columns)
    flagged: List[str] = []

    def road() -> None:
        base, comparison = build_two(base_frame, comparison_frame)
        snapshot = projects.open("bench").snapshots.create(
            name="road", dataset=base, comparison_dataset=comparison, model=None)
        flagged.extend(sorted(set(snapshot.scan_drift_metrics()[1]["feature"])))

    with ScratchDatabase():
        step = measured(road)
    return {"frames_mib": frames_mib(base_frame, comparison_frame), **step, "flagged": flagged}


def _release_free_memory() -> None:
    """Hand the allocator's free memory back to the system: drawing a frame column by column leaves
    the columns' own arrays freed but resident, which the step's peak would otherwise count as its own
    or not, as the allocator happens to reuse them."""
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass  # not glibc: the peak then holds what the allocator kept


def build_sequence(rows: int, columns: int, kind: str) -> Dict[str, Any]:
    from bench.bench_category_build import build, make_frame

    frame = make_frame(rows, columns, kind)
    _release_free_memory()
    step = measured(lambda: build(frame))
    return {"frames_mib": frames_mib(frame), **step}


def main(argv: List[str]) -> Dict[str, Any]:
    if len(argv) == 5 and argv[0] == "road" and int(argv[4]) > 0:
        limit = int(argv[4]) * 2**30
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    baseline = _status_mib("VmRSS")
    if len(argv) == 4 and argv[0] == "snapshot":
        result = snapshot_sequence(int(argv[1]), int(argv[2]), int(argv[3]))
    elif len(argv) == 5 and argv[0] == "road":
        result = road_sequence(int(argv[1]), int(argv[2]), int(argv[3]))
    elif len(argv) == 4 and argv[0] == "build":
        result = build_sequence(int(argv[1]), int(argv[2]), argv[3])
    elif len(argv) == 2 and argv[0] == "drift_rca":
        result = rca_sequence(int(argv[1]))
    else:
        raise SystemExit(__doc__)
    # The address space's peak cannot be reset per step, so it is the whole run's.
    return {"baseline_mib": baseline, **result, "address_space_peak_mib": _status_mib("VmPeak")}


if __name__ == "__main__":
    print(json.dumps(main(sys.argv[1:])))
