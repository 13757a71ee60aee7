"""The feature-drift root-cause scan of a Spark snapshot (scan_drift_metrics_rca, every default measure)
at 10^5 and 10^6 rows x 10 numeric columns read from Parquet, in which one feature drifts inside one
segment, against the plain drift scan of the same snapshot (scan_drift_metrics, the same measures).

Goal: the root-cause scan takes at most 10x the plain scan (ratio at least 0.10x). The note gives the
Spark jobs each ran: the trees' own work runs on the driver, so the root-cause scan's jobs do not grow
with the trees' depth or their number of nodes and candidates.
"""

from __future__ import annotations

import tempfile
import time
from pathlib import Path
from typing import Callable, Tuple

import pyarrow as pa
import pyarrow.parquet as pq

from bench import report, scaled
from bench.bench_drift_rca import FEATURES, make_frames
from bench.bench_drift_scan import ScratchDatabase
from bench.bench_spark_drift import ROW_GROUP, _session

SIZES = (100_000, 1_000_000)
GOAL = 10.0


def write_frames(folder: Path, rows: int) -> Tuple[Path, Path]:
    paths = folder / f"base-{rows}.parquet", folder / f"new-{rows}.parquet"
    for path, frame in zip(paths, make_frames(rows)):
        pq.write_table(pa.Table.from_pandas(frame, preserve_index=False), path, row_group_size=ROW_GROUP)
    return paths


def _timed_jobs(session, group: str, run: Callable[[], object]) -> Tuple[float, int]:
    context = session.sparkContext
    context.setJobGroup(group, group)
    try:
        start = time.perf_counter()
        run()
        seconds = time.perf_counter() - start
    finally:
        context.setLocalProperty("spark.jobGroup.id", None)
    return seconds, len(context.statusTracker().getJobIdsForGroup(group))


def spark_snapshot(session, base: Path, comparison: Path):
    import ovix_vantrel.spark  # noqa: F401 - registers the Spark back-end
    from ovix_vantrel.core import projects
    from ovix_vantrel.spark.datasets import SimpleSparkDataset

    roles = dict(feature_names=FEATURES, continuous_features=FEATURES, target_name="y")
    base_dataset, comparison_dataset = (SimpleSparkDataset(session.read.parquet(str(path)), None, None, name=name,
                                                           **roles)
                                        for path, name in ((base, "base"), (comparison, "comparison")))
    return projects.open("bench").snapshots.create(
        name="spark drift", dataset=base_dataset, comparison_dataset=comparison_dataset, model=None)


def main(size_scale: float = 1.0) -> None:
    session, started = _session()
    try:
        with tempfile.TemporaryDirectory(prefix="ovix-bench-spark-rca-") as folder:
            for rows in sorted({scaled(size, size_scale, minimum=400) for size in SIZES}):
                base, comparison = write_frames(Path(folder), rows)
                with ScratchDatabase():
                    snapshot = spark_snapshot(session, base, comparison)
                    plain, plain_jobs = _timed_jobs(session, f"plain-{rows}", snapshot.scan_drift_metrics)
                    results = []
                    rca, rca_jobs = _timed_jobs(
                        session, f"rca-{rows}", lambda: results.append(snapshot.scan_drift_metrics_rca()))
                segments, issues, _ = results[-1]
                drifted = sorted({feature for feature in issues["feature"]}) if len(issues) else []
                report(f"spark drift RCA {rows:>9,}x{len(FEATURES)} vs plain scan", rca, plain,
                       f"goal: at most {GOAL:.0f}x the plain scan (ratio >= {1 / GOAL:.2f}x); Spark jobs "
                       f"{rca_jobs} (plain scan {plain_jobs}); {len(segments)} segments, issues on {drifted}")
                session.catalog.clearCache()
    finally:
        if started:
            session.stop()
