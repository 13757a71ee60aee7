"""Random-split controls: a model fitted on a random part of a real table and applied to the rest has
nothing drifting, so the train/test drift tests the engine recommends for it report no issue, whatever
the number of features and measures they weigh."""

from __future__ import annotations

import shutil
from pathlib import Path

import pytest

DATA = Path(__file__).resolve().parents[2] / "core" / "data"
DRIFT_TESTS = ("ovix.model_feature_drift", "ovix.target_drift", "ovix.concept_drift")

_SCRIPT = """\
from pathlib import Path

import pandas as pd
from sklearn.linear_model import {model}
from sklearn.model_selection import train_test_split

frame = pd.read_csv(Path(__file__).parent / "{table}.csv")
features = frame.drop(columns=["target"])
labels = frame["target"]
x_train, x_test, y_train, y_test = train_test_split(features, labels, test_size={test_size}, random_state={seed})
model = {model}({arguments})
model.fit(x_train, y_train)
predictions = model.predict(x_test)
"""


@pytest.mark.parametrize("table, model, arguments, test_size, seed", [
    # Wines in three classes (178 rows, 13 features), a fifth held out.
    ("wine", "LogisticRegression", "max_iter=5000", 0.2, 4),
    # A cohort of 442 diabetes patients with a continuous target, split 75/25.
    ("diabetes", "Ridge", "", 0.25, 0),
    ("diabetes", "Ridge", "", 0.25, 7),
])
def test_a_random_split_of_a_real_table_passes_every_drift_test(extension, tmp_path, table, model, arguments,
                                                                 test_size, seed):
    shutil.copy(DATA / f"{table}.csv", tmp_path / f"{table}.csv")
    script = tmp_path / "control.py"
    script.write_text(_SCRIPT.format(table=table, model=model, arguments=arguments, test_size=test_size, seed=seed))
    extension.send({"action": "scan", "path": {"file": str(script), "workspace": str(script.parent)}})
    assert extension.recv(timeout=300)["type"] == "df_lineage"
    records = [record for record in extension.recv(timeout=300)["result"] if record["ovix_api"] in DRIFT_TESTS]
    assert {record["ovix_api"] for record in records} >= {"ovix.model_feature_drift", "ovix.concept_drift"}
    flagged = {}
    for record in records:
        reply = extension.request({"action": "test", "test_id": record["test_id"], "path": str(script),
                                   "line_no": record["line_no"], "test_config": record["content"]}, timeout=300)
        assert reply["type"] == "test_result", reply
        issues = reply["result"]["result"]["issues"]
        if issues:
            flagged[record["ovix_api"], record["line_no"]] = [(issue["feature"], issue["measure"]) for issue in issues]
    assert flagged == {}
