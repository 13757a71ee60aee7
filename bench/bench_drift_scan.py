"""DriftMetricScan over a 10^6 x 50 numeric snapshot, recorded in a scratch library database.

Project: the scan (it measures the features on all cores). Reference: the bare drift measures on
the same columns one after the other on one thread, as the scan used to run them; the ratio is the
scan's speed-up. The note gives what the scan machinery (feature choice, breakpoints, events,
issues, tables, database) adds to the bare measures run on the same cores.
"""

from __future__ import annotations

import tempfile
import time
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

from bench import alternating_medians, report, scaled
from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder
from ovix_vantrel.core.db import handlers
from ovix_vantrel.core.db.models import session as session_module
from ovix_vantrel.core.measures.columns import measure_columns
from ovix_vantrel.core.measures.drift_measures import DRIFT_MEASURES, SamplePair
from ovix_vantrel.core.projects import Project
from ovix_vantrel.core.snapshots.snapshot_scans import DriftMetricScan

ROWS = 1_000_000
COLUMNS = 50
REPEATS = 3


class BenchSnapshot:
    """What the scan and the database handlers read of a snapshot."""

    def __init__(self, project: Any, dataset: Any, comparison_dataset: Any) -> None:
        self.project, self.dataset, self.comparison_dataset = project, dataset, comparison_dataset
        self.model = self.bias_params = self.stage = self.status = None
        self.pipeline_id = self.run_id = self.id = None
        self.significant_features: list = []
        self.name = "bench"
        self.generate_data_profiles = False


def make_frames(rows: int, columns: int):
    rng = np.random.default_rng(7)
    base = pd.DataFrame({f"f{i:02d}": rng.normal(0.0, 1.0 + i / columns, rows) for i in range(columns)})
    comparison = base.copy()
    comparison["f00"] = comparison["f00"] * 1.5 + 1.0
    base["y"] = rng.integers(0, 2, rows)
    comparison["y"] = base["y"]
    return base, comparison


class ScratchDatabase:
    """Points the library database at a fresh file for the benchmark, and back afterwards."""

    NAMES = ("_dsn", "_engine", "_Session", "__migrated")

    def __enter__(self):
        self.folder = tempfile.TemporaryDirectory()
        self.saved = {name: getattr(session_module, name) for name in self.NAMES}
        session_module._dsn = f"sqlite:///{Path(self.folder.name) / 'bench.db'}"
        session_module._engine = session_module._Session = None
        setattr(session_module, "__migrated", False)
        return self

    def __exit__(self, *exc):
        if session_module._Session is not None:
            session_module._Session.remove()
        if session_module._engine is not None:
            session_module._engine.dispose()
        for name, value in self.saved.items():
            setattr(session_module, name, value)
        self.folder.cleanup()


def bare_measures(base: pd.DataFrame, comparison: pd.DataFrame, features, max_workers: int = 1) -> None:
    """Every registered drift measure on every feature, on ``max_workers`` threads (None: all cores)."""
    measure_columns(DRIFT_MEASURES, base, comparison, features, max_workers=max_workers,
                    is_categorical=False, breakpoints=None)


def best_of(fn, repeats: int) -> float:
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def report_against_measures(case: str, operation_seconds: float, one_thread: float, all_cores: float, note: str) -> None:
    overhead = operation_seconds / all_cores - 1.0
    report(case, operation_seconds, one_thread,
           f"reference: the bare measures one column after another; the {note} adds {overhead:+.0%} to the "
           f"bare measures on all cores ({all_cores:.2f} s; goal at most +20%)")


def main(size_scale: float = 1.0) -> None:
    rows = scaled(ROWS, size_scale)
    base, comparison = make_frames(rows, COLUMNS)
    features = [c for c in base.columns if c != "y"]
    with ScratchDatabase():
        build = dict(label="y", register_creation=False)
        dataset = SimpleDatasetBuilder.datasets(training_features=base, name="base", **build)
        comparison_dataset = SimpleDatasetBuilder.datasets(training_features=comparison, name="comparison", **build)
        project = Project("bench")
        snapshot = BenchSnapshot(project=project, dataset=dataset, comparison_dataset=comparison_dataset)
        handlers.store_created_snapshot(snapshot)

        found, by_bound = [], []
        scan_seconds, one_thread, all_cores, bound_seconds = alternating_medians(
            [lambda: found.append(DriftMetricScan.scan(snapshot=snapshot)),
             lambda: bare_measures(base, comparison, features),
             lambda: bare_measures(base, comparison, features, max_workers=None),
             lambda: by_bound.append(bound_alone_scan(snapshot))],
            REPEATS,
        )
        flagged = sorted(set(found[-1][1]["feature"])) if not found[-1][1].empty else []
        flagged_by_bound = sorted(set(by_bound[-1][1]["feature"])) if not by_bound[-1][1].empty else []
    report_against_measures(f"drift scan {rows:>9,}x{COLUMNS}", scan_seconds, one_thread, all_cores,
                            f"scan (flagged {flagged})")
    report(f"drift scan by bound alone {rows:>9,}x{COLUMNS}", scan_seconds, bound_seconds,
           f"reference: the same scan judging each value by its bound alone, as it did before noise levels "
           f"(flagged {flagged_by_bound}); goal: the scan at most 1.2x the reference (ratio at least 0.83)")


def bound_alone_scan(snapshot: Any) -> Any:
    """The drift scan with no noise level computed: each value judged by its bound alone."""
    saved = SamplePair.noise
    SamplePair.noise = lambda self, measure: None
    try:
        return DriftMetricScan.scan(snapshot=snapshot)
    finally:
        SamplePair.noise = saved
