"""Categories one dataset lacks, judged beyond what random splits of the same rows leave out: random
halves of criminal-risk screenings (case numbers, dates and charges, mostly rare values) are rarely an
issue, categories that came new in numbers are, and the level computed for many categories follows the
one drawn split by split."""

from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder
from ovix_vantrel.core.measures.split_noise import NOISE_LEVEL
from ovix_vantrel.core.snapshots.snapshot_scans import categorical_data_metrics_scan as scan_module
from ovix_vantrel.core.snapshots.snapshot_scans.categorical_data_metrics_scan import (
    CategoricalDataMetricsScan,
    new_categories_noise,
)

DATA = Path(__file__).resolve().parents[2] / "data"
CASES = ["c_case_number", "compas_screening_date", "dob", "c_charge_desc", "c_charge_degree", "sex", "race",
         "age_cat"]


def _snapshot(make_snapshot, base, comparison):
    datasets = [SimpleDatasetBuilder.datasets(training_features=frame, label="two_year_recid", cat_col=CASES,
                                              name=side, register_creation=False)
                for side, frame in (("base", base), ("comparison", comparison))]
    return make_snapshot(datasets[0], comparison_dataset=datasets[1])


def _issues(snapshot):
    _, issues, aggregates = CategoricalDataMetricsScan.scan(snapshot=snapshot, features=CASES)
    return issues, int(aggregates["total_issues_tested"].sum())


def test_random_halves_of_rare_values_are_rarely_new_categories(db, make_snapshot):
    frame = pd.read_csv(DATA / "compas_cases.csv")
    flagged = tested = 0
    for seed in range(8):
        order = np.random.default_rng(seed).permutation(len(frame))
        half = len(frame) // 2
        issues, count = _issues(_snapshot(make_snapshot, frame.iloc[order[:half]], frame.iloc[order[half:]]))
        flagged += len(issues)
        tested += count
    # Judged by the bound alone, each half lacks hundreds of the other's case numbers and dates.
    assert tested == 8 * len(CASES)
    assert flagged / tested <= 2 * NOISE_LEVEL


def test_categories_that_came_new_in_numbers_are_an_issue_with_their_noise_level(db, make_snapshot):
    rng = np.random.default_rng(4)
    base = pd.DataFrame({"shop": rng.choice(["north", "south", "east", "west"], 600),
                         "receipt": [f"r{n}" for n in range(600)], "two_year_recid": rng.integers(0, 2, 600)})
    comparison = pd.DataFrame({"shop": np.r_[rng.choice(["north", "south"], 540), ["harbour", "airport", "mall"] * 20],
                               "receipt": [f"r{n}" for n in range(600, 1200)],
                               "two_year_recid": rng.integers(0, 2, 600)})
    datasets = [SimpleDatasetBuilder.datasets(training_features=frame, label="two_year_recid", cat_col=["shop", "receipt"],
                                              name=side, register_creation=False)
                for side, frame in (("base", base), ("comparison", comparison))]
    snapshot = make_snapshot(datasets[0], comparison_dataset=datasets[1])
    _, issues, _ = CategoricalDataMetricsScan.scan(snapshot=snapshot, features=["shop", "receipt"])
    # Every receipt is new, as it would be in any split of distinct values: no issue of it.
    assert list(issues["feature"]) == ["shop"]
    assert issues["metric_value"].iloc[0] == 3
    assert 0 <= issues["noise_level"].iloc[0] < 3


@pytest.mark.parametrize("values", [
    lambda rng: rng.integers(0, 3000, 6000).astype(str),                   # dates of a few years
    lambda rng: rng.zipf(1.6, 8000).astype(str),                           # a long tail
    lambda rng: np.r_[rng.integers(0, 6000, 20000), 10**6 + np.arange(4)].astype(str),  # few rare among many
], ids=["dates", "long tail", "few rare among many"])
def test_the_computed_level_of_many_categories_follows_the_drawn_one(monkeypatch, values):
    rng = np.random.default_rng(9)
    column = pd.Series(values(rng))
    first = rng.random(len(column)) < 0.4
    drawn = new_categories_noise(column[first], column[~first])
    monkeypatch.setattr(scan_module, "_DRAWN_CATEGORIES", 0)
    computed = new_categories_noise(column[first], column[~first])
    # Taken as independent, the categories' count spreads a little more than drawn splits do.
    assert drawn <= computed <= drawn * 1.03 + 2
