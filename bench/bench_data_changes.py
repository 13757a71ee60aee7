"""The data-change scan of a snapshot against an earlier one, beside the plain scans of the same data.

- scan_data_changes of census records (532 and 80,000 rows) against the drift scan and the missing-data
  scan of the same snapshot: a small table should take well under a second, and the change scan no
  more than a few times the plain scans at either size.
- the first call in a fresh interpreter is printed too: it pays for what the scan loads on first use.
"""

from __future__ import annotations

import time

import pandas as pd

from bench import alternating_medians, report, scaled

SIZES = (532, 80_000)
REPEATS = 3


def census_rows(rows: int, seed: int) -> pd.DataFrame:
    from ovix_vantrel.core.utils import load_sample

    frame = pd.concat([load_sample("adult"), load_sample("adult_test")], ignore_index=True)
    return frame.sample(n=rows, replace=rows > len(frame), random_state=seed).reset_index(drop=True)


def snapshots(rows: int):
    from ovix_vantrel.core import projects
    from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder

    def dataset(seed: int, name: str):
        frame = census_rows(rows, seed)
        cut = len(frame) * 3 // 4
        return SimpleDatasetBuilder.datasets(training_features=frame.iloc[:cut], validation_features=frame.iloc[cut:],
                                             label="income-per-year", name=name, register_creation=False)

    project = projects.open("bench data changes")
    earlier, later = dataset(1, "earlier"), dataset(2, "later")
    return (project.snapshots.create(name="earlier", dataset=earlier, model=None),
            project.snapshots.create(name="later", dataset=later, comparison_dataset=earlier, model=None))


def main(size_scale: float = 1.0) -> None:
    from bench.bench_drift_scan import ScratchDatabase

    with ScratchDatabase():
        for index, size in enumerate(SIZES):
            rows = scaled(size, size_scale, minimum=200)
            earlier, later = snapshots(rows)
            if index == 0:
                start = time.perf_counter()
                later.scan_data_changes(earlier)
                print(f"{'first scan_data_changes in this interpreter':<44} {time.perf_counter() - start:10.2f} s "
                      f"({rows:,} rows)", flush=True)
            changes, drift, missing = alternating_medians(
                [lambda: later.scan_data_changes(earlier), later.scan_drift_metrics, later.scan_missing_data], REPEATS)
            report(f"data changes {rows:,} rows vs drift scan", changes, drift,
                   "project: scan_data_changes against the earlier snapshot; reference: scan_drift_metrics")
            report(f"data changes {rows:,} rows vs missing data", changes, missing,
                   "project: scan_data_changes; reference: scan_missing_data of the same snapshot")
