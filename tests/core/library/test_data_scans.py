"""Data-issue, expectation, data-change and fingerprint scans of snapshots, on the census data set."""

import os

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core import projects
from ovix_vantrel.core.datasets.builders import BiasDatasetBuilder
from ovix_vantrel.core.db.models import Scan as ScanRecord
from ovix_vantrel.core.db.models import ScanStatus
from ovix_vantrel.core.snapshots import Snapshot
from ovix_vantrel.core.utils import load_sample

from .conftest import BIAS, CATEGORICAL, CONTINUOUS, LABEL, bias_dataset_split, census_dataset, census_model

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::UserWarning")


def _snapshot(project, name, dataset, model, comparison=None):
    return project.snapshots.create(name=name, dataset=dataset, comparison_dataset=comparison, model=model,
                                    bias_params=BIAS)


def _scans(db, snapshot):
    return db.query(ScanRecord).filter_by(snapshot_id=snapshot.id).order_by(ScanRecord.start_time).all()


def test_data_issues_of_a_comparison_that_lost_a_category_and_gained_a_column(db, census_frames, census):
    base, _, model = census
    train, test = census_frames
    changed = test[test["race"] != "Amer-Indian-Eskimo"].assign(badge=1.0).reset_index(drop=True)
    cut = len(changed) * 3 // 4
    comparison = BiasDatasetBuilder.datasets(
        training_features=changed.iloc[:cut], validation_features=changed.iloc[cut:], label=LABEL,
        cat_col=CATEGORICAL, cont_col=CONTINUOUS + ["badge"], bias_params=BIAS, name="census changed",
        register_creation=False,
    )
    project = projects.open("census data issues")
    snapshot = _snapshot(project, "changed", base, model, comparison)
    segments, issues, aggregates = snapshot.scan_data_issues(identical_feature_filter=[])
    found = set(zip(issues["name"], issues["feature"].fillna("-"), issues["value"].astype(str)))
    assert ("missing_category", "race", "Amer-Indian-Eskimo") in found
    assert ("unrecognized_feature", "-", "badge") in found
    counts = dict(zip(aggregates["name"], zip(aggregates["total_issues_tested"], aggregates["issues_found"])))
    features = base.number_of_features + 1
    assert counts["unrecognized_feature"] == (features + 1, 1) and counts["missing_category"][0] == features
    assert counts["missing_category"][1] >= 1
    assert list(segments["name"]) == ["all"] and segments["number_of_samples"][0] == base.number_of_samples
    [scan] = _scans(db, snapshot)
    assert scan.status is ScanStatus.COMPLETED and len(scan.issues) == len(issues)


def test_data_issues_of_one_dataset(db, census):
    base, _, model = census
    project = projects.open("census solo")
    snapshot = _snapshot(project, "solo", base, model)
    segments, issues, aggregates = snapshot.scan_data_issues(
        orderings=[("education-num", "age")], duplicate_features_subset=["age", "race", "education"]
    )
    counts = dict(zip(aggregates["name"], zip(aggregates["total_issues_tested"], aggregates["issues_found"])))
    assert counts["order_violation"] == (base.number_of_samples, 0)
    assert counts["missing_id"] == (0, 0)
    assert counts["duplicate_record"][0] == base.number_of_samples and counts["duplicate_record"][1] > 0


def test_data_issues_need_a_base_dataset(db, census):
    _, comparison, model = census
    # As rebuilt from storage: a snapshot without a base dataset cannot be created anew.
    snapshot = Snapshot(id="stored", name="none", dataset=None, comparison_dataset=comparison, model=model,
                        project=projects.open("census none"))
    with pytest.raises(ValueError, match="The data scan requires at least a base dataset."):
        snapshot.scan_data_issues()
    assert db.query(ScanRecord).count() == 0


def test_expectation_suite_reports_its_failing_expectations(db, census):
    base, _, model = census
    snapshot = _snapshot(projects.open("census expectations"), "ge", base, model)
    suite = [
        {"expect_column_values_to_be_between": {"column": "age", "min_value": 18, "max_value": 60}},
        {"expect_column_values_to_be_in_set": {"column": "sex", "value_set": ["Male", "Female"]}},
        {"expect_column_values_to_not_be_null": "education"},
    ]
    _, issues, aggregates = snapshot.scan_expectations(json_suite=suite)
    frame = base.to_dataframe()
    too_old_or_young = int(((frame["age"] < 18) | (frame["age"] > 60)).sum())
    assert too_old_or_young > 0
    counts = {name: (tested, found) for name, tested, found in
              zip(aggregates["name"], aggregates["total_issues_tested"], aggregates["issues_found"])}
    rows = base.number_of_samples
    assert counts == {
        "expect_column_values_to_be_between": (rows, too_old_or_young),
        "expect_column_values_to_be_in_set": (rows, 0),
        "expect_column_values_to_not_be_null": (rows, 0),
    }
    assert set(issues["name"]) == {"expect_column_values_to_be_between"} and len(issues) == too_old_or_young
    [scan] = _scans(db, snapshot)
    assert scan.status is ScanStatus.COMPLETED


@pytest.mark.parametrize(
    "expectation, feature",
    [
        # A table-level expectation that fails: one test, one issue of no feature.
        ({"expect_table_row_count_to_be_between": {"min_value": 1, "max_value": 10}}, None),
        # A column the data does not have: the expectation could not run, which is a failure.
        ({"expect_column_values_to_not_be_null": "nope"}, "nope"),
    ],
)
def test_expectations_without_element_counts_fail_as_one_issue(db, census, expectation, feature):
    base, _, model = census
    snapshot = _snapshot(projects.open("census table"), "ge", base, model)
    _, issues, aggregates = snapshot.scan_expectations(json_suite=[expectation])
    assert list(zip(aggregates["total_issues_tested"], aggregates["issues_found"])) == [(1, 1)]
    assert issues["feature"].tolist() == [feature]
    [scan] = _scans(db, snapshot)
    # The library database keeps "no feature" as an empty name.
    assert scan.status is ScanStatus.COMPLETED and [issue.feature or None for issue in scan.issues] == [feature]


def test_expectation_suite_naming_another_method_is_refused(db, census):
    base, _, model = census
    snapshot = _snapshot(projects.open("census refused"), "ge", base, model)
    with pytest.raises(ValueError, match="Unable to find expectation"):
        snapshot.scan_expectations(json_suite=[{"save_expectation_suite": {"filepath": "/tmp/stolen.json"}}])
    [scan] = _scans(db, snapshot)
    assert scan.status is ScanStatus.FAILED and scan.end_time is not None


def test_expectations_need_a_source_before_any_scan_is_recorded(db, census):
    from ctypes import ArgumentError

    base, _, model = census
    snapshot = _snapshot(projects.open("census no source"), "ge", base, model)
    with pytest.raises(ArgumentError):
        snapshot.scan_expectations()
    assert _scans(db, snapshot) == []


def test_data_changes_against_an_earlier_snapshot(db, census):
    base, comparison, model = census
    project = projects.open("census changes")
    earlier = _snapshot(project, "earlier", base, model)
    later = _snapshot(project, "later", comparison, model)
    _, _, aggregates = later.scan_data_changes(earlier, margin=0.2, margin_per_field={"age": 0.0})
    assert set(aggregates["name"]) >= {"expect_column_values_to_be_between", "expect_column_values_to_not_be_null"}
    [scan] = _scans(db, later)
    assert scan.status is ScanStatus.COMPLETED


@pytest.mark.parametrize("named", [str, "position"], ids=["by text", "by number"])
def test_data_changes_of_columns_named_by_numbers_are_the_changes_of_the_same_columns_named_by_text(
        db, census_frames, named):
    from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder

    train, test = census_frames
    columns = ["age", "hours-per-week", "race", LABEL]
    # A table read without a header row names its columns 0, 1, 2, ...
    names = {column: (position if named == "position" else column) for position, column in enumerate(columns)}
    older = train[columns].head(600).rename(columns=names)
    newer = test[columns].head(400).assign(age=lambda frame: frame["age"] + 60).rename(columns=names)

    def snapshot(frame, name):
        dataset = SimpleDatasetBuilder.datasets(training_features=frame, label=names[LABEL], cat_col=[names["race"]],
                                                cont_col=[names["age"], names["hours-per-week"]], name=name)
        return projects.open(f"changes named {named}").snapshots.create(name=name, dataset=dataset, model=None)

    earlier, later = snapshot(older, "earlier"), snapshot(newer, "later")
    _, issues, aggregates = later.scan_data_changes(earlier)
    assert issues["error_overview"].isna().all()
    found = {(name, str(next(iter(features)))): (tested, count) for name, features, tested, count in
             aggregates[["name", "features", "total_issues_tested", "issues_found"]].itertuples(index=False)}
    # The ages moved 60 years: most of them leave the earlier range.
    assert found[("expect_column_values_to_be_between", str(names["age"]))][1] > 200
    assert found[("expect_column_values_to_be_between", str(names["hours-per-week"]))] == (400, 0)
    [scan] = _scans(db, later)
    assert scan.status is ScanStatus.COMPLETED


def test_fingerprints_call_a_thirty_percent_sample_a_sample(db, census_frames, census):
    base, _, model = census
    train, _ = census_frames
    sample_frame = train.sample(frac=0.3, random_state=7).reset_index(drop=True)
    sample = census_dataset(sample_frame, "census sample")
    project = projects.open("census fingerprints")
    whole = _snapshot(project, "whole", base, model)
    part = _snapshot(project, "sample", sample, model)
    segments, issues, aggregates = part.scan_fingerprints(whole)
    assert set(aggregates["name"]) == {"sample"} and set(aggregates["metric"]) == {"mean"}
    assert list(segments["name"]) == ["all"]
    [scan] = _scans(db, part)
    assert scan.status is ScanStatus.COMPLETED


def _with_gaps(frame, seed=5):
    """The census rows with the gaps real records have: hours and occupation left blank now and then."""
    rng = np.random.default_rng(seed)
    gappy = frame.copy()
    gappy.loc[rng.random(len(gappy)) < 0.2, "hours-per-week"] = np.nan
    gappy.loc[rng.random(len(gappy)) < 0.1, "occupation"] = None
    return gappy


def test_data_changes_of_a_snapshot_against_its_own_profile_find_nothing(db, census_frames, capsys):
    train, _ = census_frames
    project = projects.open("census own profile")
    snapshot = _snapshot(project, "gaps", census_dataset(_with_gaps(train), "census gaps"), census_model())
    _, issues, aggregates = snapshot.scan_data_changes(snapshot)
    # Great Expectations passes every expectation within its mostly margin: no issue, none per missing cell.
    assert issues.empty and {"name", "feature", "segment"} <= set(issues.columns)
    assert aggregates["issues_found"].sum() == 0 and aggregates["total_issues_tested"].sum() > 0
    assert "Calculating Metrics" not in capsys.readouterr().err


def test_fingerprints_of_a_dataset_with_infinities_against_itself_pass(db, census_frames):
    train, _ = census_frames
    frame = train.assign(**{"gain-per-hour": train["capital-gain"] / (train["hours-per-week"] - 40)})
    assert np.isinf(frame["gain-per-hour"]).any()
    dataset = bias_dataset_split(frame, "census ratios", label=LABEL, categorical=CATEGORICAL,
                                 continuous=CONTINUOUS + ["gain-per-hour"], bias_params=BIAS)
    snapshot = _snapshot(projects.open("census infinities"), "ratios", dataset, census_model())
    _, issues, aggregates = snapshot.scan_fingerprints(snapshot)
    assert issues.empty and aggregates["issues_found"].sum() == 0


def _tables_without_ids(result):
    _, issues, aggregates = result
    # Ids are drawn per run; what was tested and found must be the same.
    return [table.drop(columns=[name for name in table.columns if name == "id" or name.endswith("_id")])
            for table in (issues, aggregates)]


_EDGE_SUITE = [
    {"expect_column_values_to_be_between": {"column": "age", "min_value": 25, "max_value": 60, "mostly": 0.7}},
    {"expect_column_values_to_be_between": {"column": "age", "min_value": 17, "strict_min": True}},
    {"expect_column_values_to_be_between": {"column": "hours-per-week", "max_value": 40, "strict_max": True,
                                            "mostly": 0.5}},
    {"expect_column_values_to_be_between": {"column": "hours-per-week", "min_value": 0, "max_value": 99,
                                            "row_condition": "`age` > 200"}},
    {"expect_column_unique_value_count_to_be_between": {"column": "occupation", "min_value": 3, "max_value": 12}},
    {"expect_column_unique_value_count_to_be_between": {"column": "race", "max_value": 4,
                                                         "row_condition": "`workclass` == 'Private'"}},
    {"expect_column_values_to_not_be_null": {"column": "occupation", "mostly": 0.95}},
    {"expect_column_values_to_not_be_null": {"column": "hours-per-week", "mostly": 0.7,
                                             "row_condition": "`age` >= 40"}},
]


@pytest.mark.parametrize("scan", [
    lambda later, earlier: later.scan_data_changes(earlier, margin=0.05, margin_per_field={"age": 0.0}),
    lambda later, earlier: later.scan_data_changes(earlier, group_by="race"),
    lambda later, earlier: later.scan_expectations(json_suite=_EDGE_SUITE),
], ids=["changes", "grouped changes", "edge cases"])
def test_profile_expectations_counted_without_a_validator_agree_with_great_expectations(db, census_frames,
                                                                                       monkeypatch, scan):
    from ovix_vantrel.core.pipelines import ge_pipeline

    train, test = census_frames
    project = projects.open("census counted")
    earlier = _snapshot(project, "earlier", census_dataset(train, "census train"), census_model())
    shifted = _with_gaps(test).assign(age=test["age"] + 5)
    later = _snapshot(project, "later", census_dataset(shifted, "census later"), census_model())
    counted = _tables_without_ids(scan(later, earlier))
    monkeypatch.setattr(ge_pipeline, "counted_suite_results", lambda frame, entries: None)
    for mine, theirs in zip(counted, _tables_without_ids(scan(later, earlier))):
        pd.testing.assert_frame_equal(mine, theirs)
    assert counted[1]["issues_found"].sum() > 0


_CHANGES_IN_A_FRESH_INTERPRETER = """
import sys
from ovix_vantrel.core import projects
from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder
from ovix_vantrel.core.utils import load_sample

frame = load_sample("adult").head(532)
project = projects.open("fresh")
earlier, later = (project.snapshots.create(name=name, model=None, dataset=SimpleDatasetBuilder.datasets(
    training_features=part, label="income-per-year", register_creation=False))
    for name, part in (("earlier", frame.iloc[:266]), ("later", frame.iloc[266:])))
later.scan_data_changes(earlier)
print("great_expectations" in sys.modules)
"""


def test_a_data_changes_scan_needs_no_validator_and_so_does_not_load_great_expectations(tmp_path):
    # Loading Great Expectations and running a checkpoint cost seconds, however small the table.
    import subprocess
    import sys

    environment = {**os.environ, "OVIX_VANTREL_DSN": f"sqlite:///{tmp_path / 'library.db'}"}
    completed = subprocess.run([sys.executable, "-c", _CHANGES_IN_A_FRESH_INTERPRETER], capture_output=True,
                               text=True, env=environment, timeout=300, check=True)
    assert completed.stdout.strip().splitlines()[-1] == "False"


def _census_draw(seed: int) -> pd.DataFrame:
    frame = load_sample("adult").sample(2000, random_state=seed).reset_index(drop=True)
    frame[LABEL] = (frame[LABEL] == ">50K").astype(int)
    return frame


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_grouped_data_changes_of_an_unchanged_population_find_nothing_however_small_the_group(db, seed):
    """Two draws of the census records, grouped by race: groups of a dozen to two hundred rows and one
    of seventeen hundred. Only a real change is an issue."""
    project = projects.open("census grouped changes")
    reference = _snapshot(project, "reference", census_dataset(_census_draw(10 * seed), "reference"), census_model())
    drawn = _census_draw(10 * seed + 1)
    groups = drawn["race"].value_counts()
    assert groups.min() < 50 and groups.max() > 1000
    unchanged = _snapshot(project, "unchanged", census_dataset(drawn, "unchanged"), census_model())
    _, issues, aggregates = unchanged.scan_data_changes(reference, group_by="race")
    assert issues.empty and aggregates["total_issues_tested"].sum() > 0
    changed = drawn.assign(age=drawn["age"] + 60)
    changed.loc[changed.sample(frac=0.4, random_state=seed).index, "occupation"] = None
    moved = _snapshot(project, "changed", census_dataset(changed, "changed"), census_model())
    _, issues, _ = moved.scan_data_changes(reference, group_by="race")
    found = set(zip(issues["name"], issues["feature"], issues["segment"]))
    assert {segment for name, feature, segment in found if feature == "age"} == {
        f'"race" = "{race}"' for race in groups.index}
    assert ("expect_column_values_to_not_be_null", "occupation", '"race" = "White"') in found
