"""Models the script evaluates in one loop are shown apart, each measured as the script measured it."""

from __future__ import annotations

import copy
import runpy
from pathlib import Path

import pytest

SCRIPTS = Path(__file__).resolve().parents[1] / "scripts"


@pytest.mark.parametrize("script, shown", [
    # A literal list of estimators: told apart by their class (the script keys its scores so too).
    ("review_sentiment.py", lambda key: f"model ({key})"),
    ("models_list_loop.py", lambda key: f"clf ({key})"),
    # A dict of estimators: told apart by their key in it.
    ("models_dict.py", lambda key: f"m (models['{key}'])"),
])
def test_models_of_one_loop_are_named_apart(extension, script, shown):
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
    scores = runpy.run_path(str(path))["scores"]
    assert measured == pytest.approx({shown(key): score for key, score in scores.items()})
