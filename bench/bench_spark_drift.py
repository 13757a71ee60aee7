"""Snapshot creation and the default drift scan on Spark (local[*], Parquet input, 2g of driver
memory) at 10^6 and 10^7 rows x 20 columns, against the same on pandas at 10^6 rows.

Goals: 10^7 rows complete within the driver memory; at 10^6 rows Spark takes at most 3x the
pandas time; Spark's time grows no faster than its rows.

The drift scan counts its own bins with Spark's own expressions in any session; a plain session, whose
executors' Python lacks NumPy or PyArrow, differs only in the counts that need them (none on the default
edges). Its drift scan at 10^6 rows is measured against one Spark aggregation pass over the same Parquet
file (goal: at most 5x), and against one pass over both files the scan reads.
"""

from __future__ import annotations

import os
import sys
import tempfile
import time
from pathlib import Path
from typing import Dict, Tuple

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq

from bench import report, scaled
from bench.bench_drift_scan import ScratchDatabase

SPARK_ROWS = (1_000_000, 10_000_000)
PANDAS_ROWS = 1_000_000
CHUNK = 1_000_000
# Row groups of the size Spark's own writer leaves when eight tasks write 10^6 rows: Spark reads a
# Parquet file in parallel only across row groups, and one row group of 10^6 rows is one task.
ROW_GROUP = 125_000
CONTINUOUS = [f"x{i:02d}" for i in range(14)]
TEXT = ["city", "plan", "channel"]
CODES = ["grade", "region", "tier"]
FEATURES = CONTINUOUS + TEXT + CODES
LABEL = "label"
WORDS = np.array(["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"])


# The scan reads both datasets, so one pass over both files is the least any scan of them costs.
_BOTH_FILES = "the same scan against one aggregation pass over both files it reads"


def _chunk(rng: np.random.Generator, rows: int, shift: float) -> pa.Table:
    columns: Dict[str, pa.Array] = {}
    for i, name in enumerate(CONTINUOUS):
        values = rng.normal(shift * (i % 3), 1.0 + i / 10, rows) if i % 2 else rng.gamma(2.0 + shift, 1.5, rows)
        if i % 5 == 0:
            values[rng.random(rows) < 0.01] = np.nan  # a few missing values
        columns[name] = pa.array(values, from_pandas=True)
    for i, name in enumerate(TEXT):
        weights = np.linspace(1.0, 2.0 + shift * i, len(WORDS))
        codes = rng.choice(len(WORDS), rows, p=weights / weights.sum()).astype(np.int32)
        columns[name] = pa.DictionaryArray.from_arrays(pa.array(codes), pa.array(WORDS))
    for i, name in enumerate(CODES):
        columns[name] = pa.array(rng.integers(0, 4 + i + int(shift > 0), rows))
    columns[LABEL] = pa.array(rng.integers(0, 2, rows))
    return pa.table(columns)


def write_parquet(path: Path, rows: int, seed: int, shift: float) -> Path:
    """``rows`` rows written chunk by chunk, so the generator never holds the whole table."""
    rng = np.random.default_rng(seed)
    writer = None
    try:
        for start in range(0, rows, CHUNK):
            table = _chunk(rng, min(CHUNK, rows - start), shift)
            if writer is None:
                writer = pq.ParquetWriter(path, table.schema)
            writer.write_table(table, row_group_size=ROW_GROUP)
    finally:
        if writer is not None:
            writer.close()
    return path


def new_session(master: str, app_name: str):
    """A Spark session of the benches: 2g of driver memory, no UI or progress bars, quiet logs."""
    from pyspark.sql import SparkSession

    # The drift scan counts on the executors' Python workers, which need NumPy and PyArrow: the
    # local workers run this interpreter, not whichever `python3` comes first on the path.
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    session = (
        SparkSession.builder.master(master)
        .appName(app_name)
        .config("spark.driver.memory", "2g")
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.sql.shuffle.partitions", "16")
        .getOrCreate()
    )
    session.sparkContext.setLogLevel("ERROR")
    return session


def _session():
    from pyspark.sql import SparkSession

    active = SparkSession.getActiveSession()
    if active is not None:  # under the test runner: its session, whatever it was started with
        return active, False
    return new_session("local[*]", "ovix-bench-spark-drift"), True


def _roles(name: str) -> dict:
    return dict(feature_names=FEATURES, categorical_features=TEXT + CODES, continuous_features=CONTINUOUS,
                target_name=LABEL, name=name)


def _timed_snapshot(make_datasets, name: str) -> Tuple[float, float, int]:
    """(seconds to build the datasets and create the snapshot, seconds of the drift scan, issues)."""
    from ovix_vantrel.core import projects

    with ScratchDatabase():
        start = time.perf_counter()
        dataset, comparison = make_datasets()
        snapshot = projects.open(name).snapshots.create(
            name=name, dataset=dataset, comparison_dataset=comparison, model=None)
        created = time.perf_counter() - start
        start = time.perf_counter()
        _, issues, _ = snapshot.scan_drift_metrics()
        scanned = time.perf_counter() - start
    return created, scanned, len(issues)


def pandas_run(base: Path, comparison: Path) -> Tuple[float, float, int]:
    from ovix_vantrel.core.datasets.pandas import SimplePandasDataset

    def make():
        made = []
        for path, name in ((base, "base"), (comparison, "comparison")):
            frame = pd.read_parquet(path)
            frame[TEXT] = frame[TEXT].astype(object)
            made.append(SimplePandasDataset(x_train=frame[FEATURES], y_train=frame[LABEL], **_roles(name)))
        return made

    return _timed_snapshot(make, "pandas")


def spark_run(session, base: Path, comparison: Path) -> Tuple[float, float, int]:
    import ovix_vantrel.spark  # noqa: F401 - registers the Spark back-end
    from ovix_vantrel.spark.datasets import SimpleSparkDataset

    def make():
        return [SimpleSparkDataset(session.read.parquet(str(path)), None, None, **_roles(name))
                for path, name in ((base, "base"), (comparison, "comparison"))]

    try:
        return _timed_snapshot(make, "spark")
    finally:
        session.catalog.clearCache()


def one_pass_seconds(session, *paths: Path, repeats: int = 2) -> float:
    """The best time of one aggregation over every feature of the Parquet files, one after the other
    (count and largest value)."""
    from functools import reduce

    from pyspark.sql import functions as F

    frame = reduce(lambda left, right: left.unionByName(right), (session.read.parquet(str(path)) for path in paths))
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        frame.agg(*[F.count(name) for name in FEATURES], *[F.max(name) for name in FEATURES]).collect()
        times.append(time.perf_counter() - start)
    return min(times)


def plain_session_run(session, base: Path, comparison: Path) -> Tuple[float, float, int]:
    """`spark_run` as a plain session makes it: every count by Spark's expressions, as once its
    executors were found without NumPy or PyArrow."""
    import ovix_vantrel.spark.drift.workers as drift_workers

    application = session.sparkContext.applicationId
    before = drift_workers._PYTHON_COUNTING.get(application)
    drift_workers._PYTHON_COUNTING[application] = False
    try:
        return spark_run(session, base, comparison)
    finally:
        if before is None:
            drift_workers._PYTHON_COUNTING.pop(application, None)
        else:
            drift_workers._PYTHON_COUNTING[application] = before


def plain_session_only(session, size_scale: float) -> None:
    """The plain-session line alone (OVIX_BENCH_PLAIN_SESSION_ONLY=1): the same files, floor and scan."""
    rows = scaled(SPARK_ROWS[0], size_scale, minimum=200)
    with tempfile.TemporaryDirectory(prefix="ovix-bench-spark-") as folder:
        folder = Path(folder)
        files = (write_parquet(folder / f"base-{rows}.parquet", rows, 1, 0.0),
                 write_parquet(folder / f"new-{rows}.parquet", rows, 2, 0.1))
        floor, both = one_pass_seconds(session, files[0]), one_pass_seconds(session, *files)
        _, plain, plain_issues = plain_session_run(session, *files)
        report(f"spark drift scan, plain session {rows:>10,}x20 vs one pass", plain, floor,
               f"goal: at most 5x one aggregation pass over the file (ratio >= 0.20x); {plain_issues} issues")
        report(f"spark drift scan, plain session {rows:>10,}x20 vs one pass over both", plain, both,
               _BOTH_FILES)


def main(size_scale: float = 1.0) -> None:
    session, started = _session()
    if os.environ.get("OVIX_BENCH_PLAIN_SESSION_ONLY") == "1":
        try:
            plain_session_only(session, size_scale)
        finally:
            if started:
                session.stop()
        return
    try:
        with tempfile.TemporaryDirectory(prefix="ovix-bench-spark-") as folder:
            folder = Path(folder)
            sizes = sorted({scaled(rows, size_scale, minimum=200) for rows in (PANDAS_ROWS, *SPARK_ROWS)})
            files = {rows: (write_parquet(folder / f"base-{rows}.parquet", rows, 1, 0.0),
                            write_parquet(folder / f"new-{rows}.parquet", rows, 2, 0.1)) for rows in sizes}
            pandas_rows = scaled(PANDAS_ROWS, size_scale, minimum=200)
            reference = pandas_run(*files[pandas_rows])
            per_row = None
            for rows in (scaled(size, size_scale, minimum=200) for size in SPARK_ROWS):
                created, scanned, issues = spark_run(session, *files[rows])
                growth = ""
                if per_row is not None:
                    growth = f"; time per row {(created + scanned) / rows / per_row:.2f}x that at the smaller size"
                per_row = per_row or (created + scanned) / rows
                note = f"{issues} issues on Spark, {reference[2]} on pandas{growth}"
                report(f"spark snapshot {rows:>10,}x20 vs pandas {pandas_rows:,}", created, reference[0])
                report(f"spark drift scan {rows:>10,}x20 vs pandas {pandas_rows:,}", scanned, reference[1], note)
                if rows == scaled(SPARK_ROWS[0], size_scale, minimum=200):
                    floor, both = one_pass_seconds(session, files[rows][0]), one_pass_seconds(session, *files[rows])
                    _, plain, plain_issues = plain_session_run(session, *files[rows])
                    report(f"spark drift scan, plain session {rows:>10,}x20 vs one pass", plain, floor,
                           f"goal: at most 5x one aggregation pass over the file (ratio >= 0.20x); {plain_issues} "
                           f"issues, {issues} where the executors' Python can count")
                    report(f"spark drift scan, plain session {rows:>10,}x20 vs one pass over both", plain, both,
                           _BOTH_FILES)
    finally:
        if started:
            session.stop()
