"""The whole snapshot road as a user's script runs it, in this fresh interpreter, printing what each step
cost as one JSON line:

    python -m bench._road_child BASE.parquet COMPARISON.parquet DATABASE CORES

on the cores CORES names (comma-separated, as the process may use them): the package imported, both
frames read from Parquet, both datasets built, the project opened, the snapshot created and scanned for
drift. Per step its wall seconds and the cores it kept busy on average (the process's CPU seconds over its
wall seconds).
"""

from __future__ import annotations

import json
import os
import sys
import time

STARTED = time.perf_counter()


def _cpu_seconds() -> float:
    times = os.times()
    return times.user + times.system


def main(base_path: str, comparison_path: str, database: str, cores: str) -> None:
    os.sched_setaffinity(0, {int(core) for core in cores.split(",")})
    os.environ["OVIX_VANTREL_DSN"] = f"sqlite:///{database}"
    steps = {}
    clock = [time.perf_counter(), _cpu_seconds()]

    def step(name: str) -> None:
        wall, cpu = time.perf_counter(), _cpu_seconds()
        steps[name] = {"seconds": wall - clock[0], "cores": (cpu - clock[1]) / max(wall - clock[0], 1e-9)}
        clock[:] = [wall, cpu]

    import pandas as pd

    step("import pandas")
    from ovix_vantrel.core import projects
    from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder

    step("import the road")
    base, comparison = pd.read_parquet(base_path), pd.read_parquet(comparison_path)
    step("read Parquet")
    build = dict(label="y", register_creation=False)
    datasets = (SimpleDatasetBuilder.datasets(training_features=base, name="base", **build),
                SimpleDatasetBuilder.datasets(training_features=comparison, name="comparison", **build))
    step("build")
    # The first call that reads the library database loads SQLAlchemy and the records: a step of its own,
    # so that the snapshot's creation is timed apart from it.
    project = projects.open("road")
    step("open the project")
    snapshot = project.snapshots.create(name="road", dataset=datasets[0], comparison_dataset=datasets[1], model=None)
    step("create")
    _, issues, _ = snapshot.scan_drift_metrics()
    step("scan")
    print(json.dumps({"steps": steps, "issues": len(issues), "seconds": time.perf_counter() - STARTED}), flush=True)


if __name__ == "__main__":
    main(*sys.argv[1:])
