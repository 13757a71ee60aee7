"""Models the script evaluates in one loop are shown apart, each measured as the script measured it."""

from __future__ import annotations

import copy
import runpy
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[1] / "scripts" / "review_sentiment.py"


def test_models_of_one_loop_are_named_apart_by_their_estimator(extension):
    records = [record for record in extension.scan_script(SCRIPT) if record["ovix_api"] == "ovix.accuracy_metrics"]
    measured = {}
    for record in records:
        record = copy.deepcopy(record)
        # A lower bound no accuracy reaches makes the test report the accuracy it measured.
        record["content"]["parameters"]["thresholds"] = {"accuracy": [1.01, 1.02]}
        reply = extension.run_recommended(SCRIPT, record)
        assert reply["type"] == "test_result", reply
        name = reply["result"]["test_params"]["model"]
        assert record["content"]["metadata"]["parameters"]["model"]["names"][0] == name
        measured[name] = next(issue["metric_value"] for issue in reply["result"]["result"]["issues"]
                              if issue["metric"] == "accuracy")
    scores = runpy.run_path(str(SCRIPT))["scores"]
    assert measured == pytest.approx({f"model ({estimator})": score for estimator, score in scores.items()})
