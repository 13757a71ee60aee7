"""One cold Spark session, in this fresh interpreter, printing one JSON line:

    python -m bench._spark_road_child pass|road BASE.parquet COMPARISON.parquet CORES

``pass``: one aggregation over every feature of the base file (count and largest value), the reference.
``road``: both datasets built from the files as a user builds them, the snapshot created and scanned for
drift. Per step its wall seconds and the Spark jobs it ran. The session's start is no step of either, nor is
reading the files' schema.
"""

from __future__ import annotations

import json
import sys
import time

from bench.bench_spark_drift import FEATURES, LABEL, new_session


class Steps:
    """Each step's wall seconds and the jobs the session ran meanwhile, on any thread (the status
    store lists every job; a job group would miss those a step starts on threads of its own)."""

    def __init__(self, session) -> None:
        self.store = session.sparkContext._jsc.sc().statusStore()
        self.found: dict = {}

    def _jobs(self) -> int:
        return self.store.jobsList(None).length()

    def run(self, name: str, work):
        before, start = self._jobs(), time.perf_counter()
        try:
            return work()
        finally:
            self.found[name] = {"seconds": time.perf_counter() - start, "jobs": self._jobs() - before}


def main(mode: str, base_path: str, comparison_path: str, cores: str) -> None:
    session = new_session(f"local[{cores}]", "ovix-bench-spark-road")
    steps = Steps(session)
    from pyspark.sql import functions as F

    if mode == "pass":
        frame = session.read.parquet(base_path)
        steps.run("one aggregation pass", lambda: frame.agg(
            *[F.count(name) for name in FEATURES], *[F.max(name) for name in FEATURES]).collect())
    else:
        import ovix_vantrel.spark  # noqa: F401 - registers the Spark back-end
        from bench.bench_drift_scan import ScratchDatabase
        from bench.bench_spark_drift import CODES, TEXT
        from ovix_vantrel.core import projects
        from ovix_vantrel.spark.datasets import SimpleSparkDatasetBuilder

        frames = {path: session.read.parquet(path) for path in (base_path, comparison_path)}

        def build(path: str, name: str):
            return SimpleSparkDatasetBuilder.datasets(
                training_features=frames[path], label=LABEL, cat_col=TEXT + CODES, name=name,
                register_creation=False)

        with ScratchDatabase():
            base = steps.run("build the base dataset", lambda: build(base_path, "base"))
            comparison = steps.run("build the comparison dataset", lambda: build(comparison_path, "comparison"))
            snapshot = steps.run("create the snapshot", lambda: projects.open("road").snapshots.create(
                name="road", dataset=base, comparison_dataset=comparison, model=None))
            _, issues, _ = steps.run("drift scan", snapshot.scan_drift_metrics)
        steps.found["drift scan"]["issues"] = len(issues)
    session.stop()
    print(json.dumps(steps.found), flush=True)


if __name__ == "__main__":
    main(*sys.argv[1:])
