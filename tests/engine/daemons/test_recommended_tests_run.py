"""Every test the engine recommends for an ordinary training script runs on what it was bound to."""

from __future__ import annotations

from pathlib import Path

import pytest

SCRIPTS = Path(__file__).resolve().parents[1] / "scripts"


# own_classifier.py: a hand-written classifier on NumPy arrays, whose `fit` sees the labels as `y`.
@pytest.mark.parametrize("script", ["breast_cancer.py", "breast_cancer_columns.py", "own_classifier.py"])
def test_every_recommendation_of_a_training_script_runs(extension, script):
    path = SCRIPTS / script
    records = extension.scan_script(path)
    apis = {record["ovix_api"] for record in records}
    # A test that used to fail on every frame of such scripts is among those recommended.
    assert "ovix.feature_drift" in apis
    failures = []
    for record in records:
        reply = extension.run_recommended(path, record)
        if reply["type"] != "test_result":
            failures.append((record["ovix_api"], record["code_line"], reply["result"]))
            continue
        assert reply["result"]["test_ran"] is True
    assert failures == []


def test_a_reply_names_the_objects_its_test_was_bound_to(extension):
    path = SCRIPTS / "breast_cancer.py"
    records = extension.scan_script(path)
    # `labels = frame["target"]` holds the frame's column in every row, which no test compares with
    # the frame; the labels of the split's rows are compared with it.
    assert not [record for record in records
                if record["ovix_api"] == "ovix.feature_drift" and record["code_line"].startswith("Line 14:")]
    drift = next(record for record in records if record["ovix_api"] == "ovix.feature_drift"
                 and record["content"]["metadata"]["parameters"]["dataset"]["names"][0] == "y_train")
    reply = extension.run_recommended(path, drift)
    assert reply["type"] == "test_result", reply
    params = reply["result"]["test_params"]
    assert (params["dataset"], params["comparison_dataset"]) == ("y_train", "frame")
    assert params["features"] == ["target"]
    accuracy = next(record for record in records if record["ovix_api"] == "ovix.accuracy_metrics")
    params = extension.run_recommended(path, accuracy)["result"]["test_params"]
    assert (params["model"], params["dataset"], params["dataset_label"]) == ("model", "x_test", "y_test")


def test_a_model_fitted_and_scored_on_expressions_gets_its_model_tests_on_the_right_labels(extension):
    import runpy

    path = SCRIPTS / "expression_fit.py"
    records = extension.scan_script(path)
    model_records = [record for record in records if record["code_line"].startswith("Line 16:")]
    assert {"ovix.accuracy_metrics", "ovix.model_feature_drift", "ovix.concept_drift"} <= \
        {record["ovix_api"] for record in model_records}
    replies = {record["ovix_api"]: extension.run_recommended(path, record) for record in model_records}
    assert all(reply["type"] == "test_result" and reply["result"]["test_ran"] for reply in replies.values()), replies
    accuracy = replies["ovix.accuracy_metrics"]["result"]
    # Bound to the labels the script scored against, not the filter's mask or the predicted probabilities.
    assert accuracy["test_params"] == {"model": "model", "dataset": "current[features]", "dataset_label": "y_cur"}
    found = {issue["name"]: issue["metric_value"] for issue in accuracy["result"]["issues"]}
    assert found["accuracy_below_threshold"] == pytest.approx(runpy.run_path(str(path))["accuracy"])
    concept = replies["ovix.concept_drift"]["result"]
    assert concept["test_params"]["dataset"] == "reference[features]"
    assert concept["result"]["issues"], "the relation of the target to x1 and x2 was changed on purpose"


def test_a_model_fitted_on_named_columns_and_given_a_bare_array_gets_its_model_tests_on_that_array(extension):
    # The estimator reads an array by position, as the script's own call did; a frame the test builds
    # of it has no names of the estimator's, which the estimator refuses outright.
    import runpy

    path = SCRIPTS / "frame_fitted_array_scored.py"
    records = [record for record in extension.scan_script(path) if record["code_line"].startswith("Line 7:")]
    assert "ovix.accuracy_metrics" in {record["ovix_api"] for record in records}
    replies = {record["ovix_api"]: extension.run_recommended(path, record) for record in records}
    assert all(reply["type"] == "test_result" and reply["result"]["test_ran"] for reply in replies.values()), replies
    accuracy = next(record for record in records if record["ovix_api"] == "ovix.accuracy_metrics")
    # A bound no model reaches has the test report the accuracy it measured.
    accuracy["content"]["parameters"]["thresholds"] = {"accuracy": [1.5, 2.0]}
    issues = extension.run_recommended(path, accuracy)["result"]["result"]["issues"]
    found = {issue["metric"]: issue["metric_value"] for issue in issues}
    assert found["accuracy"] == pytest.approx(runpy.run_path(str(path))["accuracy"])


def test_a_spark_script_that_stops_its_session_gets_tests_that_run(extension):
    pytest.importorskip("pyspark.sql")
    path = SCRIPTS / "spark_stopped.py"
    records = extension.scan_script(path)
    assert records and {record["code_line"].split(":")[0] for record in records} == {"Line 12"}
    for record in records:
        reply = extension.run_recommended(path, record)
        assert reply["type"] == "test_result" and reply["result"]["test_ran"] is True, reply
    said = "\n".join(extension.daemon.lines) + extension.daemon.stderr()
    assert "setCallSite" not in said
    assert "adults of line 11 is left out of the tests: the script stopped its Spark session" in said


# Labels rebuilt as a new Series (under another name, or none and a fresh index), a column parsed from
# text in place after a melt, nullable integer columns: each test runs, and so does the root-cause
# analysis of each that flags something.
@pytest.mark.parametrize("script, ran_api, analysed_api", [
    ("rebuilt_labels_indexed.py", "ovix.target_drift", "ovix.concept_drift"),
    ("rebuilt_labels_bare.py", "ovix.target_drift", "ovix.concept_drift"),
    ("parsed_in_place.py", "ovix.feature_drift", "ovix.model_feature_drift"),
    ("nullable_columns.py", "ovix.target_drift", "ovix.z_score"),
])
def test_every_test_and_root_cause_runs_on_what_users_write(extension, script, ran_api, analysed_api):
    path = SCRIPTS / script
    failures, ran, analysed = [], set(), set()
    for record in extension.scan_script(path):
        reply = extension.run_recommended(path, record)
        if reply["type"] != "test_result":
            failures.append((record["ovix_api"], record["code_line"], reply["result"]))
            continue
        result = reply["result"]
        ran.add(record["ovix_api"])
        if not result["result"]["issues"] or result.get("rca_config") is None:
            continue
        rca = extension.run_rca(path, record, reply)
        if rca["type"] != "rca_result":
            failures.append((record["ovix_api"], record["code_line"], rca["result"]))
        analysed.add(record["ovix_api"])
    assert failures == []
    assert ran_api in ran and analysed_api in analysed, (ran, analysed)


def test_missing_categories_compares_the_columns_of_classes_and_finds_the_code_a_part_lost(extension):
    # Text, a pandas category, truth values and whole-number codes are compared as categories (codes the
    # library alone would read as measured numbers and refuse); the amounts and the ages, whole numbers of
    # many values that repeat in two thousand rows, are measures, and are never bound.
    path = SCRIPTS / "lost_categories.py"
    records = [record for record in extension.scan_script(path) if record["ovix_api"] == "ovix.missing_categories"]
    assert [sorted(record["content"]["parameters"]["features"]) for record in records] == [
        ["active", "plan", "region", "tier"]]
    reply = extension.run_recommended(path, records[0])
    assert reply["type"] == "test_result", reply
    assert {issue["feature"] for issue in reply["result"]["result"]["issues"]} == {"tier"}
