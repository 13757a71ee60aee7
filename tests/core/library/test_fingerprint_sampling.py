"""Fingerprint and relation verdicts beyond sampling: a random part of a real table is judged a part
of it at the sizes compared, a real change still fails, and a group-by whose groups miss some
combinations of their columns' values is an aggregate."""

from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder
from ovix_vantrel.core.pipelines.fingerprint import ValidationType, compare_datasets

DATA = Path(__file__).resolve().parents[1] / "data"
SEEDS = range(10)


def _table(name):
    return pd.read_csv(DATA / f"{name}.csv")


def _part(frame, seed, share=0.5):
    order = np.random.default_rng(seed).permutation(len(frame))
    return frame.iloc[np.sort(order[: int(len(frame) * share)])]


def _snapshot(project, name, frame, label):
    dataset = SimpleDatasetBuilder.datasets(training_features=frame, label=label, register_creation=False,
                                            cat_col=[c for c in frame.columns if frame[c].dtype == object])
    return project.snapshots.create(name=name, model=None, dataset=dataset)


@pytest.mark.parametrize("table, margin", [("wine", 0.99), ("diabetes", 0.99), ("compas", 0.9), ("patients", 0.9)])
@pytest.mark.parametrize("share", [0.5, 0.2])
def test_a_random_part_of_a_real_table_is_judged_a_part_of_it(table, margin, share):
    frame = _table(table)
    failed = []
    for seed in SEEDS:
        compared = compare_datasets(frame, _part(frame, seed, share), margin=margin)
        assert compared.type is ValidationType.SAMPLE
        failed.append(compared.failed)
    # The level holds for all the features of one comparison: about one part in twenty fails any.
    assert sum(count > 0 for count in failed) <= 1, failed


def test_a_random_half_passes_the_scan_and_a_moved_mean_fails_it(project):
    frame = _table("wine")
    reference = _snapshot(project, "wine", frame, "target")
    half = _part(frame, 0)
    _, issues, _ = _snapshot(project, "half", half, "target").scan_fingerprints(reference)
    assert issues.empty
    # One feature's mean moved by its spread: beyond the sampling of 89 of 178 rows and the margin.
    moved = half.assign(alcohol=half["alcohol"] + frame["alcohol"].std())
    _, issues, _ = _snapshot(project, "moved", moved, "target").scan_fingerprints(reference)
    assert list(issues[["name", "feature", "metric"]].itertuples(index=False, name=None)) == [
        ("sample", "alcohol", "mean")]


@pytest.mark.parametrize("as_index", [True, False], ids=["groups as index", "groups as columns"])
@pytest.mark.parametrize("margin", [0.99, 0.9])
def test_a_group_by_with_empty_combinations_is_an_aggregate(as_index, margin):
    frame = _table("compas")
    # Two sexes and six races make 12 combinations, of which the table holds 10.
    assert frame.groupby(["sex", "race"]).ngroups == 10 < frame["sex"].nunique() * frame["race"].nunique()
    means = frame.groupby(["sex", "race"], as_index=as_index).mean(numeric_only=True)
    assert compare_datasets(frame, means, margin=margin).type is ValidationType.PIVOT
    # A random sample of as many rows repeats some combinations: it stays a sample.
    assert compare_datasets(frame, frame.sample(len(means), random_state=1), margin=margin).type is ValidationType.SAMPLE


def standardised_diabetes():
    """The diabetes table with its features standardised, as a scaler leaves them (means zero), the
    target as it is."""
    frame = _table("diabetes").astype(float)
    features = frame.columns.drop("target")
    frame[features] = (frame[features] - frame[features].mean()) / frame[features].std()
    return frame


def test_a_sample_of_centred_columns_with_one_feature_moved_stays_a_sample():
    # A centred column sums to about zero in any part: its kept sum said "aggregate" as loudly as its
    # kept mean said "sample", and with one mean moved the vote tipped to an aggregate, whose comparison
    # then failed every feature.
    frame = standardised_diabetes()
    for seed in SEEDS:
        half = _part(frame, seed)
        moved = half.assign(bmi=half["bmi"] + 0.25)
        compared = compare_datasets(frame, moved)
        assert compared.type is ValidationType.SAMPLE, seed
        assert {r.feature for r in compared.results if not r.passed} <= {"bmi"}, seed


@pytest.mark.parametrize("table, columns", [
    ("wine", ["target", "flavanoids", "malic_acid"]),
    ("compas", ["juv_fel_count", "priors_count"]),
])
def test_four_fifths_of_the_rows_of_a_few_spread_columns_are_a_sample_not_an_aggregate(table, columns):
    # Four fifths of the rows hold about four fifths of each sum, which no aggregate of the table does; the
    # sums of widely spread columns came within the margin once widened by the sampling error of two
    # samples, the vote tied, and the part was taken for an aggregate failing every feature.
    frame = _table(table)[columns]
    failed = []
    for seed in SEEDS:
        compared = compare_datasets(frame, _part(frame, seed, 0.8))
        assert compared.type is ValidationType.SAMPLE, seed
        failed.append(compared.failed)
    assert sum(count > 0 for count in failed) <= 1, failed


SPREADS = ["min", "max", "median", "std"]


def _halves(frame, seed):
    order = np.random.default_rng(seed).permutation(len(frame))
    half = len(frame) // 2
    return frame.iloc[np.sort(order[:half])], frame.iloc[np.sort(order[half : 2 * half])]


@pytest.mark.parametrize("table, grouping", [("wine", None), ("diabetes", None), ("compas", None), ("patients", None),
                                             ("diabetes", "sex"), ("compas", "sex")])
def test_random_halves_and_parts_keep_their_extremes_median_and_spread(table, grouping):
    frame = _table(table)
    failed = {"halves": [], "part": []}
    for seed in range(20):
        first, second = _halves(frame, seed)
        halves = compare_datasets(first, second, margin=0.99, grouping=grouping, metrics=SPREADS + ["mean"])
        assert halves.type is ValidationType.REPLICA
        failed["halves"].append(sorted({(r.feature, r.metric) for r in halves.results if not r.passed}))
        part = compare_datasets(frame, _part(frame, seed, 0.2), margin=0.99, grouping=grouping, metrics=SPREADS)
        failed["part"].append(sorted({(r.feature, r.metric) for r in part.results if not r.passed}))
    # One level over all the features, groups and metrics of a comparison: about one in twenty fails any
    # (more than three of twenty by chance one time in sixty).
    for kind, found in failed.items():
        assert sum(bool(names) for names in found) <= 3, (kind, found)


def _spread(values, factor):
    return values.mean() + (values - values.mean()) * factor


@pytest.mark.parametrize("change, feature, metric", [
    (lambda half: half.assign(alcohol=_spread(half["alcohol"], 1.6)), "alcohol", "std"),
    # The greatest or least third of the values held at the rest's bound.
    (lambda half: half.assign(magnesium=half["magnesium"].clip(upper=half["magnesium"].quantile(2 / 3))),
     "magnesium", "max"),
    (lambda half: half.assign(hue=half["hue"].clip(lower=half["hue"].quantile(1 / 3))), "hue", "min"),
    (lambda half: half.assign(alcohol=half["alcohol"] + 2 * half["alcohol"].std()), "alcohol", "median"),
], ids=["spread x1.6", "greatest third clipped", "least third clipped", "shifted by two spreads"])
def test_a_planted_change_beyond_sampling_still_fails(change, feature, metric):
    first, second = _halves(_table("wine"), 0)
    found = compare_datasets(first, change(second), margin=0.99, metrics=SPREADS)
    assert (feature, metric) in {(r.feature, r.metric) for r in found.results if not r.passed}
    # Nothing else: the other features are random halves of one table.
    assert {r.feature for r in found.results if not r.passed} == {feature}
