"""The snapshot road as a user meets it, each part in a fresh interpreter:

- the road's import (`ovix_vantrel`, projects, the dataset builders, snapshots, the drift scan) against
  `import pandas` alone, alternating, in the same run: the road at most 1.0 s on a quiet machine.
- the whole road at 10^6 rows x 20 (14 numbers, 5 text columns, a binary target; four planted shifts),
  fresh process to result: import, Parquet read, both datasets built, snapshot, drift scan; goal at most
  3.5 s on 10 cores.
- each step of that road at 4x10^6 rows on all the cores the process may use against the same step on
  one core, with the cores each step keeps busy (goal: at least 8 of 10, no step slower on one core).
- opening the road's project once its database exists against opening it in a new database, each in a
  fresh interpreter on one core after `import pandas` and the road's import: goal at most 0.1 s.
"""

from __future__ import annotations

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Dict, List, Sequence

import numpy as np
import pandas as pd

from bench import report, scaled

ROOT = Path(__file__).resolve().parents[1]
IMPORT_ROUNDS = 5
ROAD_ROUNDS = 3
ROWS = 1_000_000
LARGE_ROWS = 4_000_000
NUMBERS, TEXTS = 14, 5
IMPORT_GOAL_SECONDS = 1.0
ROAD_GOAL_SECONDS = 3.5
ROAD_IMPORTS = ("import ovix_vantrel; from ovix_vantrel.core import projects, snapshots; "
                "from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder; "
                "from ovix_vantrel.core.snapshots.snapshot_scans import drift_metrics_scan")
STEPS = ("build", "create", "scan")
OPEN_GOAL_SECONDS = 0.1
OPEN_PROJECT = ("import os, time; os.sched_setaffinity(0, {{{core}}}); import pandas; {imports}; "
                "start = time.perf_counter(); projects.open('road'); print(time.perf_counter() - start)")


def road_frames(rows: int, seed: int, shifted: bool) -> pd.DataFrame:
    """Numbers and words as a user's table holds them; the comparison shifts two numbers and two texts."""
    rng = np.random.default_rng(seed)
    data: Dict[str, Any] = {}
    for i in range(NUMBERS):
        shift = 0.3 if shifted and i in (0, 5) else 0.0
        data[f"n{i:02d}"] = (rng.integers(0, 1000, rows) + int(shift * 100) if i % 3 == 2
                             else rng.normal(shift, 1.0 + i / 10, rows))
    for i in range(TEXTS):
        words = np.array([f"word{value}" for value in range(20 + 40 * i)], dtype=object)
        weights = np.linspace(1.0, 3.0 if shifted and i in (1, 3) else 1.0, len(words))
        data[f"t{i:02d}"] = words[rng.choice(len(words), rows, p=weights / weights.sum())]
    data["y"] = rng.integers(0, 2, rows)
    return pd.DataFrame(data)


def _child_environment(folder: Path) -> Dict[str, str]:
    """The caller's environment, with the compiled modules kept (in ``folder``) as an installation keeps
    them, even where the caller's environment asks Python to write none: the import is timed as users
    meet it, not with every module compiled again."""
    environment = {**os.environ, "PYTHONPYCACHEPREFIX": str(folder / "pycache")}
    environment.pop("PYTHONDONTWRITEBYTECODE", None)
    return environment


def _fresh_seconds(code: str, environment: Dict[str, str]) -> float:
    """Wall seconds of a fresh interpreter that runs ``code``, from its start to its end."""
    start = time.perf_counter()
    subprocess.run([sys.executable, "-c", code], cwd=tempfile.gettempdir(), env=environment, check=True)
    return time.perf_counter() - start


def _road(folder: Path, cores: Sequence[int], run: int) -> Dict[str, Any]:
    """One road in a fresh interpreter on ``cores``; its steps, and its wall time from start to result."""
    start = time.perf_counter()
    completed = subprocess.run(
        [sys.executable, "-m", "bench._road_child", str(folder / "base.parquet"), str(folder / "comparison.parquet"),
         str(folder / f"road{run}.db"), ",".join(map(str, cores))],
        cwd=ROOT, env=_child_environment(folder), capture_output=True, text=True, check=True)
    result = json.loads(completed.stdout.strip().splitlines()[-1])
    result["wall"] = time.perf_counter() - start
    return result


def _open_seconds(database: Path, folder: Path, core: int) -> float:
    """Seconds ``projects.open`` takes in a fresh interpreter on ``core`` with that library database."""
    environment = {**_child_environment(folder), "OVIX_VANTREL_DSN": f"sqlite:///{database}"}
    code = OPEN_PROJECT.format(core=core, imports=ROAD_IMPORTS)
    completed = subprocess.run([sys.executable, "-c", code], cwd=ROOT, env=environment, capture_output=True,
                               text=True, check=True)
    return float(completed.stdout.strip().splitlines()[-1])


def _open_times(folder: Path, stored: Path, core: int, rounds: int) -> List[float]:
    """Median seconds of opening the stored project and of opening it in a new database, in turn."""
    stored_times, new_times = [], []
    for run in range(rounds):
        stored_times.append(_open_seconds(stored, folder, core))
        new_times.append(_open_seconds(folder / f"new{run}.db", folder, core))
    return [statistics.median(stored_times), statistics.median(new_times)]


def _write_frames(folder: Path, rows: int) -> None:
    road_frames(rows, 5, shifted=False).to_parquet(folder / "base.parquet")
    road_frames(rows, 6, shifted=True).to_parquet(folder / "comparison.parquet")


def _median_step(results: List[Dict[str, Any]], name: str, key: str) -> float:
    return statistics.median(result["steps"][name][key] for result in results)


def _rounds(rounds: int, size_scale: float) -> int:
    """Every round at a full size; one in the smoke run at a tiny size."""
    return rounds if size_scale >= 0.1 else 1


def _import_times(rounds: int) -> List[float]:
    """Median seconds of ``import pandas`` and of the road's import, each in fresh interpreters in turn,
    the interpreter's own start-up taken off; and that start-up."""
    with tempfile.TemporaryDirectory() as name:
        environment = _child_environment(Path(name))
        _fresh_seconds(f"import pandas; {ROAD_IMPORTS}", environment)  # the compiled modules written once
        empty = statistics.median(_fresh_seconds("pass", environment) for _ in range(rounds))
        pandas_times, road_times = [], []
        for _ in range(rounds):
            pandas_times.append(_fresh_seconds("import pandas", environment) - empty)
            road_times.append(_fresh_seconds(f"import pandas; {ROAD_IMPORTS}", environment) - empty)
    return [statistics.median(road_times), statistics.median(pandas_times), empty]


def main(size_scale: float = 1.0) -> None:
    road_import, pandas_import, empty = _import_times(_rounds(IMPORT_ROUNDS, size_scale))
    road_rounds = _rounds(ROAD_ROUNDS, size_scale)
    report("import of the road vs import pandas", road_import, pandas_import,
           f"fresh interpreters, start-up ({empty * 1e3:.0f} ms) taken off; the road's beyond pandas "
           f"{(road_import - pandas_import) * 1e3:.0f} ms; goal: the road at most {IMPORT_GOAL_SECONDS:g} s")

    cores = sorted(os.sched_getaffinity(0))
    with tempfile.TemporaryDirectory() as name:
        folder = Path(name)
        rows = scaled(ROWS, size_scale, minimum=400)
        _write_frames(folder, rows)
        _road(folder, cores, -1)  # the compiled modules written once, as an installation holds them
        results = [_road(folder, cores, run) for run in range(road_rounds)]
        walls = sorted(result["wall"] for result in results)
        steps = ", ".join(f"{step} {_median_step(results, step, 'seconds'):.2f} s on "
                          f"{_median_step(results, step, 'cores'):.1f}" for step in results[0]["steps"])
        print(f"{f'whole road {rows:,}x20 on {len(cores)} cores':<44} min / median / max "
              f"{walls[0]:.2f} / {statistics.median(walls):.2f} / {walls[-1]:.2f} s, fresh process to result "
              f"(goal at most {ROAD_GOAL_SECONDS:g} s on 10 cores); median steps: {steps}", flush=True)

        stored, new = _open_times(folder, folder / "road0.db", cores[0], road_rounds)
        report("open a stored project vs a new one, one core", stored, new,
               f"fresh interpreters, the database existing against a new file; goal: the stored project's "
               f"open at most {OPEN_GOAL_SECONDS:g} s")

        large_rows = scaled(LARGE_ROWS, size_scale, minimum=400)
        _write_frames(folder, large_rows)
        alone, spread = [], []
        for run in range(road_rounds):
            alone.append(_road(folder, cores[:1], 2 * run))
            spread.append(_road(folder, cores, 2 * run + 1))
    for step in STEPS:
        report(f"{step} at {large_rows:,} rows, {len(cores)} cores vs one", _median_step(spread, step, "seconds"),
               _median_step(alone, step, "seconds"),
               f"cores busy {_median_step(spread, step, 'cores'):.1f} of {len(cores)} (goal at least 8 of 10; "
               f"on one core {_median_step(alone, step, 'cores'):.2f})")
