"""The columns of arrays a transformer made are named as the transformer names its output."""

from __future__ import annotations

import copy
import runpy
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[1] / "scripts" / "scaled_reviews.py"


def flagged_features(extension, record: dict) -> set:
    reply = extension.run_recommended(SCRIPT, record)
    assert reply["type"] == "test_result" and reply["result"]["test_ran"], reply
    return {issue["feature"] for issue in reply["result"]["result"]["issues"]}


def test_a_scalers_and_a_vectorisers_arrays_take_their_output_names(extension):
    records = extension.scan_script(SCRIPT)
    vocabulary = set(runpy.run_path(str(SCRIPT))["vectorizer"].get_feature_names_out())
    drift = next(record for record in records if record["ovix_api"] == "ovix.model_feature_drift")
    drifted = flagged_features(extension, drift)
    assert drifted and drifted <= vocabulary, drifted
    z_score = copy.deepcopy(next(record for record in records if record["ovix_api"] == "ovix.z_score"
                                 and record["code_line"].startswith("Line 14:")))
    z_score["content"]["parameters"]["threshold"] = 0.0  # every value that is not the mean is flagged
    assert flagged_features(extension, z_score) == {"rooms", "area"}
