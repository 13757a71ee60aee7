"""Every test the engine recommends for an ordinary training script runs on what it was bound to."""

from __future__ import annotations

from pathlib import Path

import pytest

SCRIPTS = Path(__file__).resolve().parents[1] / "scripts"


def scan(extension, script: Path) -> list[dict]:
    extension.send({"action": "scan", "path": {"file": str(script), "workspace": str(script.parent)}})
    lineage = extension.recv()
    assert lineage["type"] == "df_lineage" and lineage["scan_error"] is None, lineage
    recommendations = extension.recv()
    assert recommendations["type"] == "recommendations", recommendations
    return recommendations["result"]


def run(extension, script: Path, record: dict) -> dict:
    return extension.request({"action": "test", "test_id": record["test_id"], "path": str(script),
                              "line_no": record["line_no"], "test_config": record["content"]})


@pytest.mark.parametrize("script", ["breast_cancer.py", "breast_cancer_columns.py"])
def test_every_recommendation_of_a_training_script_runs(extension, script):
    path = SCRIPTS / script
    records = scan(extension, path)
    apis = {record["ovix_api"] for record in records}
    # A test that used to fail on every frame of such scripts is among those recommended.
    assert "ovix.feature_drift" in apis
    failures = []
    for record in records:
        reply = run(extension, path, record)
        if reply["type"] != "test_result":
            failures.append((record["ovix_api"], record["code_line"], reply["result"]))
            continue
        assert reply["result"]["test_ran"] is True
    assert failures == []


def test_a_reply_names_the_objects_its_test_was_bound_to(extension):
    path = SCRIPTS / "breast_cancer.py"
    records = scan(extension, path)
    drift = next(record for record in records
                 if record["ovix_api"] == "ovix.feature_drift" and record["code_line"].startswith("Line 14:"))
    reply = run(extension, path, drift)
    assert reply["type"] == "test_result", reply
    params = reply["result"]["test_params"]
    assert (params["dataset"], params["comparison_dataset"]) == ("labels", "frame")
    assert params["features"] == ["target"]
    accuracy = next(record for record in records if record["ovix_api"] == "ovix.accuracy_metrics")
    params = run(extension, path, accuracy)["result"]["test_params"]
    assert (params["model"], params["dataset"], params["dataset_label"]) == ("model", "x_test", "y_test")
