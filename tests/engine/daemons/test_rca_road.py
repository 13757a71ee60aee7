"""Root-cause analysis over real sockets: a test fails on a frame, the RCA finds where the issue entered."""

from __future__ import annotations

import json
import re
from pathlib import Path

import pytest

from tests.engine.drift_scripts import write_drift_script

SCRIPTS = Path(__file__).resolve().parent / "scripts"
SCRIPT = SCRIPTS / "upstream_outlier.py"
PONG = {"type": "pong", "result": None}


@pytest.fixture
def failed_test(extension, fail_z_score):
    record, result = fail_z_score(extension)
    return extension, record, result


def rca_request(record, rca_config):
    return {"action": "rca", "test_id": record["test_id"], "path": str(SCRIPT), "test_config": record["content"],
            "rca_config": rca_config}


def test_a_failed_test_is_traced_two_steps_upstream(failed_test):
    extension, record, result = failed_test
    assert "age" in [issue["feature"] for issue in result["result"]["issues"]]
    assert result["rca_config"] is not None

    reply = extension.request(rca_request(record, result["rca_config"]))
    assert reply["type"] == "rca_result", reply
    assert reply["filename"] == str(SCRIPT)
    rca = reply["result"]
    assert list(rca) == ["result", "state", "test_id", "interpretation", "rca_subgraph"]
    assert rca["state"] == "completed" and rca["test_id"] == record["test_id"]
    steps = list(rca["result"])
    assert [step.split(" - ")[0] for step in steps] == ["A"] * len(steps)
    assert [step.split(", Base Label")[0] for step in steps][:4] == [
        "A - Base Dataset = selected", "A - Base Dataset = scaled", "A - Base Dataset = shifted",
        "A - Base Dataset = cleaned"]
    assert all(step["test_name"] == "z_score" for step in rca["result"].values())
    assert 'for feature "age" is at Dataset with variable names "shifted" (created on line 10)' \
        in rca["interpretation"]
    assert rca["interpretation"].startswith('Tested : Dataset with variable names "selected" (created on line 12)')
    subgraph = json.loads(rca["rca_subgraph"])
    drawn = json.dumps(subgraph)
    assert all(name in drawn for name in ("selected", "scaled", "shifted"))
    assert extension.request({"action": "ping"}) == PONG


@pytest.mark.parametrize("rca_config, message", [
    ({"tests": {"nodes": {"A": ["z_score"]}, "config": {}}, "rca": {"graph": [], "default_entrypoint": "A"}},
     "Empty DAG for RCA graph."),
    ({"tests": {"nodes": {"A": ["z_score"]}, "config": {}},
      "rca": {"graph": [["A", "B"], ["B", "A"]], "default_entrypoint": "A"}}, "The RCA graph cannot contain cycles."),
])
def test_an_invalid_configuration_gets_one_failure(failed_test, rca_config, message):
    extension, record, _ = failed_test
    reply = extension.request(rca_request(record, rca_config))
    assert reply["type"] == "rca_failure"
    assert list(reply["result"]) == ["state", "result", "test_id", "filename"]
    assert reply["result"]["state"] == "error" and message in reply["result"]["result"]
    assert reply["result"]["test_id"] == record["test_id"] and reply["result"]["filename"] == str(SCRIPT)
    extension.assert_silent()


def test_an_unscanned_file_gets_a_failure(extension):
    reply = extension.request({"action": "rca", "test_id": "t", "path": "never.py", "test_config": {},
                               "rca_config": {}})
    assert reply == {"type": "rca_failure",
                     "result": {"state": "error", "result": "The file never.py has not been scanned: scan it before running its tests",
                                "test_id": "t", "filename": "never.py"}}


class Replies(list):
    def send_json(self, obj, flags=0, **kwargs):
        self.append(obj)


def test_a_file_whose_scan_holds_nothing_still_gets_an_answer():
    from ovix_vantrel.engine.daemons.request_handlers import handle_run_rca
    from ovix_vantrel.engine.daemons.scan_store import ScanStore

    replies = Replies()
    handle_run_rca(action_json={"test_id": "t", "path": "a.py", "test_config": {}, "rca_config": {}},
                   scan_results_dict=ScanStore({"a.py": None}), publisher_socket=replies, telemetry=None)
    assert replies == [{"type": "rca_failure", "result": {
        "state": "error", "result": "The scan of a.py holds no results to analyse", "test_id": "t",
        "filename": "a.py"}}]


@pytest.mark.parametrize("script, api, plan, planted, split", [
    # `income` tripled in `recent` (line 11) after the split of `frame` (line 10): the split itself, two random
    # halves of one frame, does not drift.
    ("shifted_model.py", "ovix.model_feature_drift", None, '"recent" changed at line 11 (recent)', None),
    # Rows of one class mostly filtered out of the test half: its target drifts.
    ("filtered_target.py", "ovix.target_drift", None, '"kept" changed at line 11 (kept)', '"recent" (created on line 10)'),
    ("filtered_target.py", "ovix.target_drift", "target_drift_rca", '"kept" changed at line 11 (kept)',
     '"recent" (created on line 10)'),
    # The test half relabelled: same features, another relation to the target.
    ("flipped_concept.py", "ovix.concept_drift", None, '"relabelled" changed at line 11 (relabelled)',
     '"recent" (created on line 10)'),
    ("flipped_concept.py", "ovix.concept_drift", "concept_drift_rca", '"relabelled" changed at line 11 (relabelled)',
     '"recent" (created on line 10)'),
])
def test_a_models_drift_is_traced_up_the_lineage_of_its_data(extension, tmp_path, script, api, plan, planted, split):
    """`plan` names the packaged plan of a segment search to run instead of the one the test result came with."""
    script = write_drift_script(tmp_path, script)
    extension.send({"action": "scan", "path": {"file": str(script), "workspace": str(script.parent)}})
    assert extension.recv(timeout=120)["type"] == "df_lineage"
    records = extension.recv(timeout=120)["result"]
    record = next(record for record in records if record["ovix_api"] == api)
    reply = extension.request({"action": "test", "test_id": record["test_id"], "path": str(script),
                               "line_no": record["line_no"], "test_config": record["content"]}, timeout=120)
    assert reply["type"] == "test_result" and reply["result"]["rca_config"] is not None, reply
    # Both halves are as long: the test data's labels are still told from the training labels.
    assert reply["result"]["test_params"]["comparison_dataset_label"] == "y_test"
    rca_config = reply["result"]["rca_config"]
    if plan is not None:
        from ovix_vantrel.engine.rca import RCAConfigTestPool

        rca_config = RCAConfigTestPool()[plan].rca_config.model_dump(mode="json")
    rca = extension.request({"action": "rca", "test_id": record["test_id"], "path": str(script),
                             "test_config": record["content"], "rca_config": rca_config}, timeout=120)
    assert rca["type"] == "rca_result", rca
    # The analysis walks from the model's own data (x_train, x_test) up to the step that planted the drift,
    # and past it to the frame before it, which does not drift: the root cause is told at that step, not
    # at the model.
    tested, root_causes = rca["result"]["interpretation"].split("Root cause", 1)
    assert f"is at Dataset with variable names {planted}" in root_causes
    assert "is at Model" not in root_causes
    assert 'variable names "x_test"' not in root_causes
    if split is not None:
        assert f"compared with Dataset with variable names {split}" in tested and split not in root_causes


@pytest.mark.parametrize("api", ["ovix.feature_drift", "ovix.distribution_change", "ovix.unique_integers"])
def test_an_rca_runs_the_test_it_explains_with_that_tests_features(extension, api):
    script = Path(__file__).resolve().parents[1] / "scripts" / "filtered_drift.py"
    extension.send({"action": "scan", "path": {"file": str(script), "workspace": str(script.parent)}})
    assert extension.recv()["type"] == "df_lineage"
    record = next(record for record in extension.recv()["result"]
                  if record["ovix_api"] == api and record["code_line"].startswith("Line 8:"))
    features = record["content"]["parameters"]["features"]
    assert features
    reply = extension.run_recommended(script, record)
    assert reply["type"] == "test_result" and reply["result"]["result"]["issues"], reply
    rca = extension.run_rca(script, record, reply)
    assert rca["type"] == "rca_result", rca
    steps = list(rca["result"]["result"].values())
    assert len(steps) >= 2, "the walk goes up from `young` to the frames it was cut from"
    assert all(step["test_ran"] for step in steps)
    assert steps[0]["test_params"]["features"] == features
    # Further up, only the features whose issues led there.
    assert all(step["test_params"]["features"] and set(step["test_params"]["features"]) <= set(features)
               for step in steps)


def scanned_rca(extension, script: Path, api: str, where: str) -> dict:
    """The reply to the RCA of the failing `api` test recommended for the statement `where`."""
    records = extension.scan_script(script)
    record = next(record for record in records if record["ovix_api"] == api and where in record["code_line"])
    reply = extension.run_recommended(script, record)
    assert reply["type"] == "test_result" and reply["result"]["rca_config"] is not None, reply
    rca = extension.run_rca(script, record, reply)
    assert rca["type"] == "rca_result", rca
    return rca["result"]


def test_an_rca_names_only_the_features_its_test_flagged(extension):
    # `second` is cut from `first` without the outlier of `a`, and gets an outlier of its own in `b`
    # from the edit of line 8, which the test of its last state explains.
    rca = scanned_rca(extension, SCRIPTS / "second_outlier.py", "ovix.z_score", "second.loc")
    root_causes = rca["interpretation"].split("Root cause", 1)[1]
    assert 'for feature "b" is at Dataset with variable names "second" (created on line 8)' in root_causes
    assert 'feature "a"' not in root_causes


def test_rca_steps_show_the_scripts_names_of_what_they_ran_on(extension, tmp_path):
    script = write_drift_script(tmp_path, "shifted_model.py")
    rca = scanned_rca(extension, script, "ovix.model_feature_drift", "model")
    steps = rca["result"]
    assert len(steps) >= 2
    shown = set()
    for key, step in steps.items():
        assert "object_id" not in key and "uri=" not in key, key
        bound = {role: name for role, name in step["test_params"].items()
                 if role in ("model", "dataset", "dataset_label", "comparison_dataset", "comparison_dataset_label")}
        assert all(isinstance(name, str) for name in bound.values()), step["test_params"]
        shown.add((bound["model"], bound["dataset_label"]))
    # Up the lineage the labels are the column of the frames they were taken from.
    assert shown == {("model", "y_train"), ("model", "train"), ("model", "frame")}


# A frame made on line 5 and edited in place on line 8, which plants outliers in "spend" (or in the
# column it adds); line 9 adds a ratio of "spend", whose outliers that line makes. With 900 rows the
# normal "spend" of line 5 has outliers of its own, on other rows and of other values than the planted.
EDITED_CUSTOMERS = """\
import numpy as np
import pandas as pd
rng = np.random.default_rng(7)
planted = np.where(np.arange({rows}) < 12, 5000.0, 0.0)
customers = pd.DataFrame({{"spend": rng.normal(100.0, 5.0, {rows}).round(2){clip},
                          "calls": rng.integers(1, 9, {rows}).astype(float)}})
extra = pd.DataFrame({{"spend": np.full(12, 5000.0)}}, index=customers.index[:12])
{edit}
customers["{flagged}_per_call"] = customers["{flagged}"] / (customers["calls"] + 1)
"""


@pytest.fixture(scope="module")
def edits_extension(tmp_path_factory):
    from tests.engine.daemons.conftest import Extension

    client = Extension(tmp_path_factory.mktemp("edits") / "home")
    yield client
    client.close()


EDITS = [
    ('customers.loc[customers.index[:12], "spend"] = 5000.0', "spend"),
    ("customers.iloc[:12, 0] = 5000.0", "spend"),
    ('customers.at[3, "spend"] = 5000.0', "spend"),
    ("customers.iat[3, 0] = 5000.0", "spend"),
    ('customers["spend"] = customers["spend"] + planted', "spend"),
    ('customers["spend"] += planted', "spend"),
    ("customers.update(extra)", "spend"),
    ('customers.replace({{"spend": {{customers["spend"].iloc[0]: 5000.0}}}}, inplace=True)', "spend"),
    ('customers.insert(1, "bonus", rng.normal(10.0, 1.0, {rows}) + planted)', "bonus"),
    ('customers.drop(columns=["calls"], inplace=True); customers["calls"] = 1.0 + planted', "calls"),
]
EDIT_IDS = ["loc", "iloc", "at", "iat", "column", "augmented", "update", "inplace", "insert", "drop"]


@pytest.mark.parametrize("rows, clip", [(200, ""), (900, ""), (900, ".clip(90, 110)")],
                         ids=["200", "900-natural-outliers", "900-clipped"])
@pytest.mark.parametrize("edit, flagged", EDITS, ids=EDIT_IDS)
def test_outliers_an_edit_in_place_plants_have_the_edits_line_as_their_root_cause(
        edits_extension, tmp_path, edit, flagged, rows, clip):
    script = tmp_path / "edited.py"
    script.write_text(EDITED_CUSTOMERS.format(edit=edit.format(rows=rows), flagged=flagged, rows=rows, clip=clip))
    records = edits_extension.scan_script(script)
    record = next(record for record in records if record["ovix_api"] == "ovix.z_score" and record["line_no"] == 9)
    reply = edits_extension.run_recommended(script, record)
    assert reply["type"] == "test_result" and reply["result"]["rca_config"] is not None, reply
    flagged_features = {issue["feature"] for issue in reply["result"]["result"]["issues"]}
    assert {flagged, f"{flagged}_per_call"} <= flagged_features
    rca = edits_extension.run_rca(script, record, reply)
    assert rca["type"] == "rca_result", rca
    root_causes = rca["result"]["interpretation"].split("Root cause", 1)[1]
    assert f'for feature "{flagged}" is at Dataset with variable names "customers" (created on line 8)' \
        in root_causes, root_causes
    assert f'for feature "{flagged}_per_call" is at Dataset with variable names "customers" (created on line 9)' \
        in root_causes, root_causes
    if rows == 200 or clip:
        assert "created on line 5" not in root_causes
    else:
        # The natural outliers of the other features were made where the frame was.
        assert "created on line 5" not in root_cause_line(root_causes, flagged)


def root_cause_line(root_causes: str, feature: str) -> str:
    return next((line for line in root_causes.splitlines() if f'for feature "{feature}" is at' in line), "")


# (script, line and name of the tested data, flagged feature, line that planted its outliers)
PLANTED = [
    ("held_frame.py", 21, "train", "b", 13),  # a frame held by an object, edited in one method, split in another
    ("batches_by_name.py", 12, "joined", "temp", 10),  # parts kept in a dict, joined by `concat(d.values())`
    ("batches_by_name.py", 13, "listed", "temp", 10),  # ... and by a comprehension over the dict
    ("tuple_targets.py", 9, "test", "x", 6),  # each target of a tuple from its own expression
    ("tuple_targets.py", 8, "train", "w", 7),
    ("aggregated_orders.py", 9, "totals", "total", 8),  # a sum over amounts an edit multiplied
    ("aggregated_orders.py", 10, "spent", "amount", 8),  # ... keeping the column's name
    ("lognormal_incomes.py", 8, "df", "income", 7),  # skewed incomes with outliers of their own before the edit
]


@pytest.mark.parametrize("script, line, name, feature, planted", PLANTED,
                         ids=[f"{row[0][:-3]}-{row[2]}" for row in PLANTED])
def test_the_root_cause_of_planted_outliers_is_the_line_that_planted_them(
        edits_extension, script, line, name, feature, planted):
    path = SCRIPTS / script
    records = edits_extension.scan_script(path)
    record = next(record for record in records if record["ovix_api"] == "ovix.z_score"
                  and record["line_no"] == line
                  and name in record["content"]["metadata"]["parameters"]["dataset"]["names"])
    reply = edits_extension.run_recommended(path, record)
    assert reply["type"] == "test_result" and reply["result"]["rca_config"] is not None, reply
    assert feature in {issue["feature"] for issue in reply["result"]["result"]["issues"]}
    rca = edits_extension.run_rca(path, record, reply)
    assert rca["type"] == "rca_result", rca
    root_causes = rca["result"]["interpretation"].split("Root cause", 1)[1]
    assert f"(created on line {planted})" in root_cause_line("Root cause" + root_causes, feature), root_causes


def test_an_rca_keeps_every_value_of_a_name_bound_again(extension):
    # `ledger` takes five values; the outlier is written by the third and carried down to the last.
    rca = scanned_rca(extension, SCRIPTS / "rebound_ledger.py", "ovix.z_score", "ledger[[")
    steps = list(rca["result"])
    tested = [line for line in rca["interpretation"].splitlines() if line.startswith("Tested : ")]
    assert len(steps) == len(tested)
    bases = [step.split(", Base Label")[0].split("Base Dataset = ")[1] for step in steps]
    # Named as the lineage draws them: the last value (line 12) down to the one before the edit.
    assert bases == ["ledger`4", "ledger```", "ledger``", "ledger`"]
    assert 'for feature "amount" is at Dataset with variable names "ledger" (created on line 10)' \
        in rca["interpretation"]


@pytest.mark.parametrize("api, where", [("ovix.feature_drift", "fitted ="), ("ovix.distribution_change", "checked =")])
def test_a_notebooks_root_causes_name_the_cell_and_its_line(extension, api, where):
    # Cell 2 (after a text cell) converts one sensor's readings; cell 4 cuts the rows the drift is tested on.
    rca = scanned_rca(extension, SCRIPTS / "converted_cells.ipynb", api, where)
    root_causes = rca["interpretation"].split("Root cause", 1)[1]
    assert root_line_of(root_causes, "temp").endswith(
        'is at Dataset with variable names "readings" changed at line 2 of cell 2 (readings) '
        "against line 5 of cell 1 (readings).")
    # No line of the joined code, which no cell shows.
    assert re.findall(r"line \d+(?!\d| of cell)", root_causes) == []


def root_line_of(root_causes: str, feature: str) -> str:
    return next(line for line in ("Root cause" + root_causes).splitlines() if f'for feature "{feature}" is at' in line)


# (script, the line of the earlier step, the line of the step that only acted on what it made)
ACTING_STEPS = [
    # prices above 230,000 written with separators, coerced to gaps on line 10, dropped on line 11
    ("coerced_then_dropped.py", 10, 11),
    # a mask made on line 11 picks the rows the model is fitted on at line 12
    ("mask_picked_fit.py", 11, 12),
]


@pytest.mark.parametrize("script, made, acted", ACTING_STEPS, ids=[row[0][:-3] for row in ACTING_STEPS])
def test_a_drift_through_a_step_that_only_acts_on_what_an_earlier_step_made_is_rooted_at_the_earlier_step(
        extension, script, made, acted):
    path = SCRIPTS / script
    told = []
    for record in extension.scan_script(path):
        parameters = record["content"]["parameters"]
        # A drift of values (a concept drift, of how labels follow the values, is not one).
        if record["line_no"] < acted or "comparison_dataset" not in parameters or record["ovix_api"] == "ovix.concept_drift":
            continue
        reply = extension.run_recommended(path, record)
        assert reply["type"] == "test_result", reply
        if not reply["result"]["result"]["issues"] or reply["result"]["rca_config"] is None:
            continue
        rca = extension.run_rca(path, record, reply)
        assert rca["type"] == "rca_result", rca
        told += [(record["ovix_api"], line) for line in rca["result"]["interpretation"].splitlines()
                 if line.startswith("Root cause of issue")]
    assert told
    assert [(api, line) for api, line in told if f" changed at line {made} (" not in line.split(" against ")[0]] == []


def test_outliers_that_stand_out_only_in_a_part_are_rooted_where_their_values_were_written(extension):
    # Weights written as -1 on line 8 stand out in the held-out part of line 9 alone: the whole, with
    # more of them, has a spread they stay within.
    path = SCRIPTS / "picked_part_outliers.py"
    told = []
    for record in extension.scan_script(path):
        if record["ovix_api"] != "ovix.z_score" or record["line_no"] != 9:
            continue
        reply = extension.run_recommended(path, record)
        assert reply["type"] == "test_result", reply
        if "weight" not in {issue["feature"] for issue in reply["result"]["result"]["issues"]}:
            continue
        rca = extension.run_rca(path, record, reply)
        assert rca["type"] == "rca_result", rca
        told.append(root_line_of(rca["result"]["interpretation"], "weight"))
    assert told and all('"patients" (created on line 8)' in line for line in told), told
