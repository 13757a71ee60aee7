"""The model tests of a scanned script measure the data its models really used, and every model
fitted in the script gets them."""

from __future__ import annotations

import copy
import re
import runpy
from collections import Counter
from pathlib import Path

import pytest

SCRIPTS = Path(__file__).resolve().parents[1] / "scripts"
MODEL_TESTS = {"ovix.accuracy_metrics", "ovix.model_feature_drift", "ovix.target_drift", "ovix.concept_drift"}


def model_records(records: list[dict]) -> list[dict]:
    return [record for record in records if record["ovix_api"] in MODEL_TESTS]


def reported_accuracy(extension, script: Path, record: dict) -> float:
    """The accuracy the engine measures for an accuracy test, whatever its value: with a lower
    bound no accuracy reaches, the test reports it."""
    record = copy.deepcopy(record)
    record["content"]["parameters"]["thresholds"] = {"accuracy": [1.01, 1.02]}
    reply = extension.run_recommended(script, record)
    assert reply["type"] == "test_result", reply
    issues = reply["result"]["result"]["issues"]
    return next(issue["metric_value"] for issue in issues if issue["metric"] == "accuracy")


def run_all(extension, script: Path, records: list[dict]) -> dict[str, list[dict]]:
    """Every recommended test run, by API; a reply that is no test result fails the test."""
    replies: dict[str, list[dict]] = {}
    for record in records:
        reply = extension.run_recommended(script, record)
        assert reply["type"] == "test_result" and reply["result"]["test_ran"], (record["code_line"], reply)
        replies.setdefault(record["ovix_api"], []).append(reply["result"])
    return replies


@pytest.mark.parametrize(("script", "params", "accuracy_name"), [
    # Rows picked by an array of positions: the positions are no labels, `y[test_idx]` is.
    ("index_split.py", {"model": "clf", "dataset": "X_test", "dataset_label": "y_test"}, "accuracy"),
    # Trained batch by batch on scaled data and scored on the scaled new rows.
    ("partial_fit_stream.py", {"model": "sgd", "dataset": "scaler.transform(X_new)", "dataset_label": "y_new"},
     "accuracy"),
    # The model the search refitted, reached only as an attribute of the search.
    ("grid_best.py", {"model": "grid.best_estimator_", "dataset": "X_te", "dataset_label": "y_te"}, "accuracy"),
    # A model held by an object, handed back with its test rows in a tuple, and scored by the caller.
    ("trainer_class.py", {"model": "clf", "dataset": "Xte", "dataset_label": "yte"}, "accuracy"),
    # Split by a function that returns the split as it is; the caller predicts and scores apart.
    ("split_in_function.py", {"model": "model", "dataset": "X_test", "dataset_label": "y_test"}, "accuracy"),
    # A model whose `score` hands the data on to its base class's `score`: measured once.
    ("neighbors_score.py", {"model": "knn", "dataset": "X_te", "dataset_label": "y_te"}, "accuracy"),
    # A hand-written classifier that indexes the arrays it was given (`X[:, column]`).
    ("own_classifier.py", {"model": "clf", "dataset": "X_test", "dataset_label": "y_test"}, "accuracy"),
    # A pipeline whose ColumnTransformer one-hot encodes text columns, one of them digit codes ("1", "2").
    ("coded_survey.py", {"model": "model", "dataset": "X_test", "dataset_label": "y_test"}, "accuracy"),
])
def test_the_accuracy_test_measures_what_the_script_measured(extension, script, params, accuracy_name):
    path = SCRIPTS / script
    records = extension.scan_script(path)
    accuracy = next(record for record in records if record["ovix_api"] == "ovix.accuracy_metrics")
    replies = run_all(extension, path, model_records(records))
    assert replies["ovix.accuracy_metrics"][0]["test_params"] == params
    assert reported_accuracy(extension, path, accuracy) == pytest.approx(runpy.run_path(str(path))[accuracy_name])
    # The drift tests compare the data the model was given with the data it was trained on.
    for api in ("ovix.model_feature_drift", "ovix.target_drift", "ovix.concept_drift"):
        assert [reply["test_params"]["comparison_dataset_label"] for reply in replies[api]] == \
            [params["dataset_label"]], api


def test_a_value_held_by_several_variables_is_shown_as_each_models_own_calls_wrote_it(extension):
    path = SCRIPTS / "rebound_names.py"
    records = model_records(extension.scan_script(path))
    shown = set()
    for record in records:
        reply = extension.run_recommended(path, record)
        assert reply["type"] == "test_result", reply
        params = {key: value for key, value in reply["result"]["test_params"].items()
                  if key in record["content"]["metadata"]["parameters"]}
        # The IDE reads the first of the names the recommendation lists.
        assert params == {key: record["content"]["metadata"]["parameters"][key]["names"][0] for key in params}
        shown.add((record["ovix_api"], *params.values()))
    assert shown == {
        ("ovix.accuracy_metrics", "ridge_named", "X_test", "ridge_named_y"),
        ("ovix.accuracy_metrics", "lin_c", "X_test", "y_test"),
        *((api, "ridge_named", "X_train", "y_train", "X_test", "ridge_named_y")
          for api in ("ovix.model_feature_drift", "ovix.target_drift", "ovix.concept_drift")),
        *((api, "lin_c", "X_train", "y_train", "X_test", "y_test")
          for api in ("ovix.model_feature_drift", "ovix.target_drift", "ovix.concept_drift")),
        # Scored by a helper function: its parameters stand for what the caller passed.
        ("ovix.accuracy_metrics", "forest", "X_hold", "y_hold"),
        *((api, "forest", "X_train", "y_train", "X_hold", "y_hold")
          for api in ("ovix.model_feature_drift", "ovix.target_drift", "ovix.concept_drift")),
    }


def test_a_model_an_object_holds_keeps_the_names_of_where_it_was_made_after_the_callers_own(extension):
    path = SCRIPTS / "trainer_class.py"
    record = next(record for record in extension.scan_script(path) if record["ovix_api"] == "ovix.accuracy_metrics")
    bound = record["content"]["metadata"]["parameters"]
    assert {key: (bound[key]["names"][0], set(bound[key]["names"])) for key in ("model", "dataset_label")} == {
        "model": ("clf", {"clf", "self.model"}), "dataset_label": ("yte", {"yte", "test_part[self.label]"})}


@pytest.mark.parametrize(("script", "params", "accuracy_name"), [
    # Out-of-fold predictions kept in an array; the fold's rows and labels held by variables.
    ("oof_folds.py", {"model": "m", "dataset": "X_va", "dataset_label": "y_va"}, None),
    # `accuracy_score(y.iloc[va], model.predict(X.iloc[va]))`: no variable holds the fold's rows or labels.
    ("fold_scores.py", {"model": "model", "dataset": "X.iloc[va]", "dataset_label": "y.iloc[va]"}, "fold_accuracy"),
])
def test_each_model_of_a_fold_loop_gets_its_model_tests(extension, script, params, accuracy_name):
    path = SCRIPTS / script
    records = model_records(extension.scan_script(path))
    replies = run_all(extension, path, records)
    # A new model of one kind for each fold: told apart by the order of their fits.
    shown = sorted((reply["test_params"] for reply in replies["ovix.accuracy_metrics"]),
                   key=lambda bound: bound["model"])
    assert shown == [dict(params, model=f"{params['model']} (fit {fold})") for fold in (1, 2, 3)]
    assert len(replies["ovix.concept_drift"]) == 3
    if accuracy_name is not None:
        accuracies = [reported_accuracy(extension, path, record) for record in records
                      if record["ovix_api"] == "ovix.accuracy_metrics"]
        assert accuracies == pytest.approx(runpy.run_path(str(path))[accuracy_name])


@pytest.mark.parametrize("script", [
    # `KNeighborsClassifier.score` calls its base's `score`, which calls `predict`: calls the model
    # makes on itself give it no data of their own.
    "models_dict.py",
    # The loop variable holds a different model in each iteration.
    "models_list_loop.py",
    # A function called in a loop builds a new model on each call and hands it back with its test rows.
    "built_in_loop.py",
])
def test_each_model_trained_in_a_loop_gets_its_model_tests_once(extension, script):
    path = SCRIPTS / script
    records = model_records(extension.scan_script(path))
    scores = runpy.run_path(str(path))["scores"]
    assert Counter(record["ovix_api"] for record in records) == {api: len(scores) for api in MODEL_TESTS}
    run_all(extension, path, records)
    accuracies = [reported_accuracy(extension, path, record) for record in records
                  if record["ovix_api"] == "ovix.accuracy_metrics"]
    assert sorted(accuracies) == pytest.approx(sorted(scores.values()))


def test_a_model_taken_out_of_a_search_or_a_cross_validation_gets_its_model_tests(extension):
    # `search.best_estimator_` was refitted on the data the search was given; the models
    # `cross_validate` hands back were fitted on folds the script never names: accuracy alone.
    path = SCRIPTS / "held_models.py"
    records = model_records(extension.scan_script(path))
    replies = run_all(extension, path, records)
    assert Counter(result["test_params"]["model"] for results in replies.values() for result in results) == \
        {"best": len(MODEL_TESTS), "first": 1}
    assert replies["ovix.model_feature_drift"][0]["test_params"]["dataset"] == "X_train"
    accuracies = {result["test_params"]["model"]: reported_accuracy(extension, path, record) for record, result
                  in zip([record for record in records if record["ovix_api"] == "ovix.accuracy_metrics"],
                         replies["ovix.accuracy_metrics"])}
    namespace = runpy.run_path(str(path))
    assert accuracies == pytest.approx({"best": namespace["best_accuracy"], "first": namespace["first_accuracy"]})


def test_a_loaded_model_is_measured_on_the_labels_the_script_scores_its_predictions_with(extension):
    # A model loaded from a file brings no training labels to guess by: the metric call says
    # which column of the test frame the predictions are measured against.
    path = SCRIPTS / "loaded_model.py"
    records = [record for record in extension.scan_script(path) if record["ovix_api"] == "ovix.accuracy_metrics"]
    replies = run_all(extension, path, records)["ovix.accuracy_metrics"]
    loaded = [(record, reply) for record, reply in zip(records, replies) if reply["test_params"]["model"] == "model"]
    assert [reply["test_params"]["dataset_label"] for _, reply in loaded] == ["test['target']"]
    assert reported_accuracy(extension, path, loaded[0][0]) == pytest.approx(runpy.run_path(str(path))["accuracy"])


def test_the_columns_of_arrays_are_named_as_the_user_reads_them(extension):
    path = SCRIPTS / "index_split.py"  # NumPy arrays only
    replies = run_all(extension, path, model_records(extension.scan_script(path)))
    features = {issue["feature"] for results in replies.values() for result in results
                for issue in result["result"]["issues"] if issue["feature"] is not None}
    assert features and all(re.fullmatch(r"col\d+|label", feature) for feature in features), features


def test_a_model_trained_by_partial_fit_gets_its_training_data_tests(extension):
    path = SCRIPTS / "partial_fit_stream.py"
    replies = run_all(extension, path, model_records(extension.scan_script(path)))
    assert replies["ovix.model_feature_drift"][0]["test_params"] == {
        "model": "sgd", "dataset": "batch", "dataset_label": "y_stream.iloc[start:start + 500]",
        "comparison_dataset": "scaler.transform(X_new)", "comparison_dataset_label": "y_new"}


def test_a_regressor_that_fits_itself_again_gets_the_tests_of_a_regressor_on_its_frames(extension):
    path = SCRIPTS / "ridge_fit.py"
    records = model_records(extension.scan_script(path))
    # Accuracy compares classes; a regressor's other model tests run on the frames `fit` was given,
    # not on the arrays Ridge made of them for its own inner fit.
    assert {record["ovix_api"] for record in records} == MODEL_TESTS - {"ovix.accuracy_metrics"}
    replies = run_all(extension, path, records)
    for api, results in replies.items():
        assert [result["test_params"] for result in results] == [{
            "model": "ridge", "dataset": "train[features]", "dataset_label": "train['price']",
            "comparison_dataset": "test[features]", "comparison_dataset_label": "test['price']"}], api


def test_a_notebook_names_the_cell_and_its_line_beside_the_line_of_the_joined_code(extension):
    notebook = SCRIPTS / "failing_cell.ipynb"
    extension.send({"action": "scan", "path": {"file": str(notebook), "workspace": str(notebook.parent)}})
    lineage = extension.recv()
    error = lineage["scan_error"]
    # The second code cell is the notebook's fourth cell; it starts on line 4 of the joined code.
    assert (error["type"], error["line_number"], error["cell_index"], error["cell_line_number"]) == \
        ("KeyError", 5, 3, 2)
    records = extension.recv()["result"]
    positions = {(record["line_no"], record["cell_index"], record["cell_line_number"]) for record in records}
    assert {(2, 1, 2), (4, 3, 1)} <= positions


def test_models_fitted_by_a_function_that_joblib_threads_run_get_their_training_data_tests(extension):
    # joblib calls `fit_one` once per model from one place: a training function, not a per-row callback.
    path = SCRIPTS / "threaded_fits.py"
    records = model_records(extension.scan_script(path))
    replies = run_all(extension, path, records)
    assert len(replies["ovix.accuracy_metrics"]) == 3
    for api in ("ovix.model_feature_drift", "ovix.target_drift", "ovix.concept_drift"):
        assert [(result["test_params"]["dataset"], result["test_params"]["dataset_label"],
                 result["test_params"]["comparison_dataset"]) for result in replies[api]] == \
            [("X_train", "y_train", "X_val")] * 3, api


def test_a_column_a_model_cannot_predict_is_not_taken_for_its_labels(extension):
    # Fitted on `train["income"] == ">50K"`: the test frame's text column of that name shares no
    # value with the model's classes, and an accuracy measured against it would be 0.
    path = SCRIPTS / "compared_labels.py"
    records = model_records(extension.scan_script(path))
    assert [record for record in records
            if "test['income']" in record["content"]["metadata"]["parameters"].get("dataset_label", {})
            .get("names", [])] == []


def test_a_model_a_wrapper_hands_arrays_is_tested_on_data_of_one_kind(extension):
    # The wrapper converts the frames it gets with `np.asarray` for the booster's `fit` and, inside
    # a `return`, its `predict`: both arrays stand for the frames they were made of.
    path = SCRIPTS / "wrapped_booster.py"
    records = model_records(extension.scan_script(path))
    replies = run_all(extension, path, records)
    booster = {api: [result for result in results if result["test_params"]["model"] == "self._booster"]
               for api, results in replies.items()}
    assert all(len(results) == 1 for results in booster.values()) and set(booster) == MODEL_TESTS
    accuracy = next(record for record in records if record["ovix_api"] == "ovix.accuracy_metrics"
                    and record["content"]["metadata"]["parameters"]["model"]["names"][0] == "self._booster")
    assert reported_accuracy(extension, path, accuracy) == pytest.approx(runpy.run_path(str(path))["accuracy"])
    for api in ("ovix.model_feature_drift", "ovix.concept_drift"):
        [result] = booster[api]
        assert (result["test_params"]["dataset"], result["test_params"]["comparison_dataset"]) == ("X", "X")
        assert not re.search("no features in common|Unknown feature", str(result)), result


def test_only_a_model_fitted_with_labels_gets_the_tests_that_need_them(extension):
    # A detector's `fit_predict` and a clustering's `predict` never saw the class labels beside them.
    path = SCRIPTS / "unsupervised.py"
    records = model_records(extension.scan_script(path))
    replies = run_all(extension, path, records)
    assert {result["test_params"]["model"] for results in replies.values() for result in results} == {"clf"}
    accuracy = next(record for record in records if record["ovix_api"] == "ovix.accuracy_metrics")
    assert reported_accuracy(extension, path, accuracy) == pytest.approx(runpy.run_path(str(path))["accuracy"])


@pytest.mark.parametrize(("script", "accuracy_name"), [
    # One estimator fitted fold after fold: on training folds of growing size, then on test folds
    # of 143 and 142 rows; each fold's labels are written inline beside the predictions' name.
    ("time_folds.py", "fold_accuracy"),
    # Arrays, two folds of 300 rows each: a fold's test rows are as many as the training rows.
    ("array_folds.py", "fold_accuracy"),
    # A new model per fold, given arrays that variables hold (`X_va = X[test_idx]`).
    ("array_fold_vars.py", "fold_accuracy"),
    # Fitted, scored, given other settings, fitted and scored again on the same rows.
    ("refit_params.py", "scores"),
])
def test_each_fit_the_script_scores_is_measured_as_it_was_then(extension, script, accuracy_name):
    path = SCRIPTS / script
    records = model_records(extension.scan_script(path))
    replies = run_all(extension, path, records)
    expected = runpy.run_path(str(path))[accuracy_name]
    assert len(set(expected)) > 1
    assert [len(replies[api]) for api in sorted(MODEL_TESTS)] == [len(expected)] * len(MODEL_TESTS)
    accuracies = [reported_accuracy(extension, path, record) for record in records
                  if record["ovix_api"] == "ovix.accuracy_metrics"]
    assert sorted(accuracies) == pytest.approx(sorted(expected))


def test_the_labels_of_rows_taken_by_an_indexer_are_those_rows_of_the_labels_the_model_learnt_from(extension):
    # `ridge.predict(X.iloc[test_idx])`, scored against `y.iloc[test_idx]` written only in the metric
    # call; a new frame numbered from 0 has no labels anywhere.
    path = SCRIPTS / "ridge_rows.py"
    replies = run_all(extension, path, model_records(extension.scan_script(path)))
    assert set(replies) == MODEL_TESTS - {"ovix.accuracy_metrics"}
    for api, results in replies.items():
        assert [(result["test_params"]["comparison_dataset"], result["test_params"]["comparison_dataset_label"])
                for result in results] == [("X.iloc[test_idx]", "y.iloc[test_idx]")], api


def test_the_fitted_members_of_an_ensemble_the_script_scores_get_their_model_tests(extension):
    path = SCRIPTS / "voting_members.py"
    records = model_records(extension.scan_script(path))
    replies = run_all(extension, path, records)
    scores = runpy.run_path(str(path))["scores"]
    # The loop variable holds each member in turn: told apart by their estimators' classes.
    assert Counter(result["test_params"]["model"] for result in replies["ovix.concept_drift"]) == \
        {"vote": 1, "member (LogisticRegression)": 1, "member (DecisionTreeClassifier)": 1}
    # The members were fitted by the ensemble on its own training data.
    assert {result["test_params"]["dataset"] for result in replies["ovix.model_feature_drift"]} == {"X_train"}
    accuracies = [reported_accuracy(extension, path, record) for record in records
                  if record["ovix_api"] == "ovix.accuracy_metrics"]
    assert sorted(accuracies) == pytest.approx(sorted(scores.values()))


def test_a_model_of_several_outputs_is_measured_output_by_output_or_not_at_all(extension):
    path = SCRIPTS / "multi_output.py"
    records = model_records(extension.scan_script(path))
    replies = run_all(extension, path, records)
    namespace = runpy.run_path(str(path))
    accuracies = {result["test_params"]["dataset_label"]: reported_accuracy(extension, path, record)
                  for record, result in zip([record for record in records
                                             if record["ovix_api"] == "ovix.accuracy_metrics"],
                                            replies["ovix.accuracy_metrics"])}
    assert accuracies == pytest.approx({f"Y_test[{column!r}]": accuracy
                                        for column, accuracy in namespace["output_accuracy"].items()})
    assert {result["test_params"]["model"] for results in replies.values() for result in results} == \
        {"router.estimators_[0]", "router.estimators_[1]"}
    assert [result["test_params"]["dataset_label"] for result in replies["ovix.concept_drift"]] == \
        ["Y_train['malignant']", "Y_train['large']"]
    assert "The model forest of line 18 predicts 2 outputs at once and holds no estimator per output" in \
        extension.daemon.stderr()
