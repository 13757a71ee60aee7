"""The context-aware runner on real scanned states, built-in tests and library snapshots."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

from ovix_vantrel.engine.entities.scanner import DataframeState, ModelState
from ovix_vantrel.engine.entities.test_config import EntityTest
from ovix_vantrel.engine.implementations.runners import OvixV1ContextAwareRunner
from ovix_vantrel.engine.implementations.runners import ovix_test_runner
from ovix_vantrel.engine.implementations.runners.ovix_test_runner import TestFormatError
from ovix_vantrel.engine.implementations.scanner.scan_results import CodeScannerResult

RNG = np.random.default_rng(5)
FRAME = pd.DataFrame({"a": RNG.normal(size=60), "b": RNG.normal(size=60), "c": RNG.normal(size=60)})
LABELS = pd.DataFrame({"y": RNG.integers(0, 2, 60), "z": RNG.integers(0, 2, 60)})


def frame_state(frame, name="frame", line_no=3):
    return DataframeState(line_no=line_no, value=frame, names={name})


def scan_of(*states):
    scan = CodeScannerResult()
    for state in states:
        scan.add_result(state)
    return scan


def make(name="z_score", category="univariate", parameters=None, metadata=None, alias=None):
    fields = dict(name=name, category=category, parameters=parameters or {}, description="d",
                  number_of_datasets_required=1, number_of_models_required=0, feature_type=["numerical"],
                  version="2.0.0", active=True, metadata=metadata or {})
    if alias:
        fields["alias"] = alias
    return EntityTest(**fields)


class Recorder:
    def __init__(self):
        self.calls = []

    def store(self, result):
        self.calls.append(("store", result.result[2]["metric"].tolist() if result.result[2] is not None
                           and "metric" in result.result[2] else None))

    def event(self, event_type, label):
        self.calls.append(("event", event_type, label))

    def recommend(self, result):
        self.calls.append(("recommend", result.test_name))
        return None


def test_built_in_runs_leave_the_callers_test_alone_and_report_in_order():
    state = frame_state(FRAME)
    test = make(parameters={"dataset": state.object_id, "threshold": 1.0})
    recorder = Recorder()
    result = OvixV1ContextAwareRunner(scan_of(state), rca_recommender=recorder, telemetry=recorder).run(
        test, line_no=99, logs_storage=recorder)
    assert result.test is test and result.test_params is test.parameters
    assert test.parameters == {"dataset": state.object_id, "threshold": 1.0}
    assert result.test_ran and result.test_finished >= result.test_started
    assert result.result[0] is None and result.number_of_issues() == 3
    assert [call[0] for call in recorder.calls] == ["store", "event", "recommend"]
    assert recorder.calls[1] == ("event", "test", "z_score")


def test_built_in_runs_need_a_dataset_parameter():
    recorder = Recorder()
    with pytest.raises(KeyError, match="dataset"):
        OvixV1ContextAwareRunner(scan_of(), telemetry=recorder).run(make(parameters={"threshold": 2.0}),
                                                                    logs_storage=recorder)
    assert recorder.calls == []


@pytest.mark.parametrize("features, columns", [
    (["c", "a"], ["a", "c"]),
    (["absent"], []),
    (("a",), ["a", "b", "c"]),
    ("a", ["a", "b", "c"]),
])
def test_the_column_filter_keeps_listed_columns_in_frame_order(features, columns):
    cut = OvixV1ContextAwareRunner._get_filtered_dataframe_or_series(
        {"dataset": {"features": features}}, frame_state(FRAME), "dataset")
    assert list(cut.columns) == columns and len(cut) == len(FRAME)


def test_each_target_is_cut_by_its_own_metadata_entry():
    features, labels = frame_state(FRAME), frame_state(LABELS, name="labels")
    parameters = {"comparison_dataset": features.object_id, "comparison_dataset_label": labels.object_id}
    metadata = {"dataset_label": {"features": ["y"]}, "comparison_dataset_label": {"features": ["z"]}}
    dataset = OvixV1ContextAwareRunner._construct_v1_dataset(
        scan_of(features, labels), "comparison_dataset", "comparison_dataset_label", parameters, metadata)
    assert dataset.target_name == "z"


@pytest.mark.parametrize("parameters, message", [
    ({"dataset": "STATE", "label": 3}, r"Failed to parse dataset to ovix 1\.x format: Dataset label \(name\) has unknown type '<class 'int'>'"),
    ({"dataset": "STATE", "label": "nope"}, "Dataset issue with the raw dataset"),
])
def test_datasets_the_library_cannot_take_fail_with_the_format_error(parameters, message):
    state = frame_state(FRAME)
    parameters = {key: state.object_id if value == "STATE" else value for key, value in parameters.items()}
    with pytest.raises(TestFormatError, match=message):
        OvixV1ContextAwareRunner._construct_v1_dataset(scan_of(state), "dataset", "dataset_label", parameters, None)


def fitted_model_scan():
    x_train, x_val = frame_state(FRAME.iloc[:40], "x_train"), frame_state(FRAME.iloc[40:], "x_val")
    y_train = frame_state(LABELS[["y"]].iloc[:40], "y_train")
    y_val = frame_state(LABELS[["y"]].iloc[40:], "y_val")
    model = LogisticRegression().fit(FRAME.iloc[:40], LABELS["y"].iloc[:40])
    state = ModelState(line_no=9, value=model, names={"model"}, training_dataset=x_train, training_labels=y_train,
                       validation_dataset=[x_val], validation_labels=[y_val])
    return state, scan_of(x_train, y_train, x_val, y_val, state)


def test_a_drift_scan_with_a_model_alone_compares_training_with_validation_data():
    model, scan = fitted_model_scan()
    test = make(name="scan_drift_metrics", category="model", alias="engine_runner_drift",
                parameters={"model": model.object_id})
    result = OvixV1ContextAwareRunner(scan).run(test)
    assert result.test_ran and result.test_name == "engine_runner_drift"
    assert isinstance(result.result[2], pd.DataFrame)
    from ovix_vantrel.core import projects

    project = projects.open(name="engine_runner_drift", create_if_missing=False)
    assert project is not None


@pytest.mark.parametrize("name", ["get_validator", "save", "__init__", "scan_no_such_thing"])
def test_names_that_are_no_scan_operation_are_refused(name):
    model, scan = fitted_model_scan()
    test = make(name=name, category="model", alias="engine_runner_refusal", parameters={"model": model.object_id})
    with pytest.raises(ValueError, match='Unable to find appropriate test for "engine_runner_refusal"'):
        OvixV1ContextAwareRunner(scan).run(test)


def test_a_model_the_scan_does_not_hold_builds_no_fallback():
    test = make(name="scan_drift_metrics", category="model", parameters={"model": 12345})
    with pytest.raises(Exception) as caught:
        OvixV1ContextAwareRunner(scan_of()).run(test)
    assert not isinstance(caught.value, TestFormatError)


@pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::UserWarning")
def test_an_expectation_test_runs_through_the_snapshots_expectation_scan():
    from ovix_vantrel.core import expectations

    if expectations.gx is expectations.NO_GE_MODULE:
        pytest.skip("Great Expectations is not installed")
    state = frame_state(FRAME)
    test = make(name="expect_column_values_to_be_between", category="great_expectations",
                alias="expect_column_values_to_be_between",
                parameters={"dataset": state.object_id, "column": "a", "min_value": -1.0, "max_value": 1.0})
    result = OvixV1ContextAwareRunner(scan_of(state)).run(test)
    outside = int(((FRAME["a"] < -1.0) | (FRAME["a"] > 1.0)).sum())
    segments, issues, aggregates = result.result
    assert result.test_ran and outside > 0
    assert len(issues) == outside and set(issues["feature"]) == {"a"}
    assert aggregates[["name", "total_issues_tested", "issues_found"]].values.tolist() == [
        ["expect_column_values_to_be_between", len(FRAME), outside]
    ]
    assert list(segments["name"]) == ["all"]


def test_the_tests_of_one_scan_build_each_dataset_once(monkeypatch):
    from ovix_vantrel.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder

    built = []
    original = SimpleDatasetBuilder.dataset.__func__

    def counted(cls, *args, **kwargs):
        built.append(kwargs["features"].columns.tolist())
        return original(cls, *args, **kwargs)

    monkeypatch.setattr(SimpleDatasetBuilder, "dataset", classmethod(counted))
    gappy = FRAME.mask(np.random.default_rng(0).random(FRAME.shape) < 0.8)
    state = frame_state(gappy)
    scan = scan_of(state)

    def run(name, features=None, on=scan):
        metadata = {"parameters": {"dataset": {"features": features}}} if features else None
        test = make(name=name, category="general", alias=name, metadata=metadata,
                    parameters={"dataset": state.object_id})
        return OvixV1ContextAwareRunner(on).run(test).result

    _, issues, summary = run("scan_missing_data")
    run("scan_duplicate_rows")
    _, issues_again, summary_again = run("scan_missing_data")  # from the dataset built before: the same
    pd.testing.assert_frame_equal(issues, issues_again)
    pd.testing.assert_frame_equal(summary, summary_again)
    assert len(built) == 1
    run("scan_missing_data", features=["a", "b"])  # other columns: a dataset of their own
    run("scan_missing_data", on=scan_of(state))  # another scan: its own datasets
    assert [columns[:-1] for columns in built] == [["a", "b", "c"], ["a", "b"], ["a", "b", "c"]]
    # Only the most recently used few are kept: with room for two, a column set is built again once two others came after it.
    monkeypatch.setattr(ovix_test_runner, "KEPT_DATASETS_PER_SCAN", 2)
    for features in (["a"], ["b"], ["c"], ["a"], ["b", "c"]):
        run("scan_missing_data", features=features)
    assert [columns[:-1] for columns in built[3:]] == [["a"], ["b"], ["c"], ["a"], ["b", "c"]]



@pytest.mark.parametrize(("columns", "target", "expected"), [
    # A label computed from a feature keeps that feature's name.
    (["f1", "f2"], pd.Series([0, 1], name="f1"), ["label"]),
    (["f1", "f2"], pd.DataFrame({"f1": [0, 1]}), ["label"]),
    # "label" itself taken by a feature: a name no feature has.
    (["f1", "label"], pd.Series([0, 1], name="label"), ["label_"]),
    # A name of its own stays.
    (["f1", "f2"], pd.Series([0, 1], name="churned"), ["churned"]),
])
def test_labels_join_the_features_under_a_name_no_feature_has(columns, target, expected):
    from ovix_vantrel.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder

    features = pd.DataFrame([[0.5, 1.0], [-0.5, 2.0]], columns=columns)
    named = ovix_test_runner.labels_apart(features, target)
    assert ([named.name] if isinstance(named, pd.Series) else list(named.columns)) == expected
    assert list(features.columns) == columns
    # The library takes the pair, where the clash made it refuse the data.
    SimpleDatasetBuilder.datasets(validation_features=features, validation_target=named)


@pytest.mark.parametrize("name, alias, value, runs", [
    ("scan_outliers", "outliers", pd.Series(RNG.choice(["low", "mid", "high"], 60), name="band"), False),
    ("scan_duplicate_rows", "duplicate_rows", pd.Series(RNG.integers(0, 5, 60), name="visits"), False),
    ("scan_duplicate_rows", "duplicate_rows", FRAME.round(0), True),
    ("scan_missing_data", "missing_data", FRAME.iloc[:0], False),
    ("scan_outliers", "outliers", pd.DataFrame({"score": [np.nan] * 30, "rank": [np.nan] * 29 + [4.0]}), False),
    ("z_score", "z_score", FRAME.iloc[:0], False),
    ("z_score", "z_score", pd.DataFrame({"score": [np.nan] * 30, "band": ["a"] * 30}), False),
    ("z_score", "z_score", FRAME.assign(a=np.nan), True),
], ids=["outliers of text", "repeated rows of one column", "repeated rows of a table", "a table without rows",
        "outliers of numbers never given", "z-scores without rows", "z-scores of numbers never given",
        "z-scores of one given column"])
def test_a_test_that_would_check_nothing_reports_that_it_could_not_run(name, alias, value, runs):
    state = frame_state(value)
    category = "univariate" if name == "z_score" else "general"
    test = make(name=name, category=category, alias=alias, parameters={"dataset": state.object_id})
    if name in ("scan_duplicate_rows", "scan_missing_data"):
        test.feature_type = []
    result = OvixV1ContextAwareRunner(scan_of(state)).run(test)
    assert result.test_ran is runs
    assert (result.result is None) is not runs
