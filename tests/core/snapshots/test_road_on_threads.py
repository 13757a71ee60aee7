"""The snapshot road (both datasets built, the snapshot created, the drift scan) gives the same tables
whether the process may use one core or many."""

from __future__ import annotations

import os

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core import projects
from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder
from ovix_vantrel.core.datasets.pandas.base_pandas_dataset import summary_histograms

# Enough rows that every per-column and per-row pass of the road spreads over threads.
ROWS = 30_000


def _frame(seed: int, shifted: bool) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    words = np.array(["north", "south", "east", "wést", "Ünder"], dtype=object)
    amount = rng.normal(0.5 if shifted else 0.0, 1.0, ROWS)
    amount[rng.random(ROWS) < 0.05] = np.nan
    region = words[rng.integers(0, len(words), ROWS)]
    region[rng.random(ROWS) < 0.03] = None
    plan = rng.choice(["gold", "basic", "free"], ROWS, p=[0.6, 0.3, 0.1] if shifted else [0.2, 0.3, 0.5])
    return pd.DataFrame({
        "amount": amount,
        "visits": rng.integers(0, 40, ROWS),
        "region": region,
        "plan": pd.Series(plan, dtype="category"),
        "member": rng.random(ROWS) < 0.4,
        "y": rng.integers(0, 2, ROWS),
    })


def _road(name: str) -> dict:
    build = dict(label="y", register_creation=False)
    base = SimpleDatasetBuilder.datasets(training_features=_frame(1, False), name="base", **build)
    comparison = SimpleDatasetBuilder.datasets(training_features=_frame(2, True), name="comparison", **build)
    snapshot = projects.open(name).snapshots.create(
        name="road", dataset=base, comparison_dataset=comparison, model=None)
    _, issues, aggregates = snapshot.scan_drift_metrics()
    features = list(base._all_data.columns)
    return {
        "frames": [dataset._all_data for dataset in (base, comparison)],
        "checksums": [(dataset.get_dataset_checksum(), dataset._checksum) for dataset in (base, comparison)],
        "histograms": [summary_histograms(dataset, features) for dataset in (base, comparison)],
        "issues": issues.drop(columns=[c for c in ("id", "scan_id", "created_at") if c in issues.columns]),
        "aggregates": aggregates.drop(columns=[c for c in ("id", "scan_id") if c in aggregates.columns]),
    }


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="the process may use one core only")
def test_the_road_gives_the_same_tables_on_one_core_and_on_many(db):
    cores = os.sched_getaffinity(0)
    try:
        os.sched_setaffinity(0, {min(cores)})
        alone = _road("alone")
    finally:
        os.sched_setaffinity(0, cores)
    spread = _road("spread")
    for left, right in zip(alone["frames"] + [alone["issues"], alone["aggregates"]],
                           spread["frames"] + [spread["issues"], spread["aggregates"]]):
        pd.testing.assert_frame_equal(left, right)
    assert alone["checksums"] == spread["checksums"]
    assert alone["histograms"] == spread["histograms"]
    assert len(alone["issues"]) > 0
