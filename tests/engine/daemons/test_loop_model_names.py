"""Models the script evaluates in one loop are shown apart, each measured as the script measured it."""

from __future__ import annotations

import copy
import runpy
from pathlib import Path

import pytest

SCRIPTS = Path(__file__).resolve().parents[1] / "scripts"


@pytest.mark.parametrize("script, variable, shown", [
    # A literal list of estimators: told apart by their class (the script keys its scores so too).
    ("review_sentiment.py", "scores", lambda key: f"model ({key})"),
    ("models_list_loop.py", "scores", lambda key: f"clf ({key})"),
    # A dict of estimators: told apart by their key in it.
    ("models_dict.py", "scores", lambda key: f"m (models['{key}'])"),
    # One estimator fitted, scored, given other settings and fitted again: told apart by its fits.
    ("refit_params.py", "scores", lambda index: f"model (fit {index + 1})"),
    # One estimator fitted fold after fold, over two splitters.
    ("time_folds.py", "fold_accuracy", lambda index: f"model (fit {index + 1})"),
    # A new model of one kind made for each fold.
    ("array_fold_vars.py", "fold_accuracy", lambda index: f"model (fit {index + 1})"),
])
def test_models_of_one_loop_are_named_apart(extension, script, variable, shown):
    path = SCRIPTS / script
    records = [record for record in extension.scan_script(path) if record["ovix_api"] == "ovix.accuracy_metrics"]
    measured = {}
    for record in records:
        record = copy.deepcopy(record)
        # A lower bound no accuracy reaches makes the test report the accuracy it measured.
        record["content"]["parameters"]["thresholds"] = {"accuracy": [1.01, 1.02]}
        reply = extension.run_recommended(path, record)
        assert reply["type"] == "test_result", reply
        name = reply["result"]["test_params"]["model"]
        assert record["content"]["metadata"]["parameters"]["model"]["names"][0] == name
        measured[name] = next(issue["metric_value"] for issue in reply["result"]["result"]["issues"]
                              if issue["metric"] == "accuracy")
        # The analysis of the failed test names the model as the test did.
        rca = extension.run_rca(path, record, reply)
        assert rca["type"] == "rca_result", rca
        # Every step of it (up the labels' own lineage too) tests that model.
        assert {step["test_params"]["model"] for step in rca["result"]["result"].values()} == {name}
        assert f'"{name}"' in rca["result"]["interpretation"] or f", {name}\"" in rca["result"]["interpretation"]
    scores = runpy.run_path(str(path))[variable]
    scores = scores if isinstance(scores, dict) else dict(enumerate(scores))
    assert measured == pytest.approx({shown(key): score for key, score in scores.items()})


def test_each_model_scored_on_one_line_is_tested_under_its_own_name(extension):
    path = SCRIPTS / "two_models_one_line.py"
    ran = runpy.run_path(str(path))
    expected = {"wide": ran["wide"].score(ran["a_te"], ran["b_te"]),
                "narrow": ran["narrow"].score(ran["a_te"][["texture", "smooth"]], ran["b_te"])}
    measured, bound = {}, {}
    for record in extension.scan_script(path):
        if "model" not in record["content"]["parameters"]:
            continue
        record = copy.deepcopy(record)
        if record["ovix_api"] == "ovix.accuracy_metrics":
            record["content"]["parameters"]["thresholds"] = {"accuracy": [1.01, 1.02]}
        reply = extension.run_recommended(path, record)
        assert reply["type"] == "test_result", reply
        params = reply["result"]["test_params"]
        assert record["content"]["metadata"]["parameters"]["model"]["names"][0] == params["model"]
        bound.setdefault(params["model"], set()).add(params.get("comparison_dataset", params["dataset"]))
        if record["ovix_api"] == "ovix.accuracy_metrics":
            measured[params["model"]] = next(issue["metric_value"] for issue in reply["result"]["result"]["issues"]
                                             if issue["metric"] == "accuracy")
    assert measured == pytest.approx(expected)
    assert bound == {"wide": {"a_te"}, "narrow": {"a_te[['texture', 'smooth']]"}}
