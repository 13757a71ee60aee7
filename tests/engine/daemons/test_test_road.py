"""The test road over real sockets: scan a script, run recommended tests, read the test log."""

from __future__ import annotations

import copy

import pytest

from tests.engine.drift_scripts import write_drift_script

PONG = {"type": "pong", "result": None}


@pytest.fixture
def script(tmp_path):
    return write_drift_script(tmp_path, "drift_pipeline.py")


@pytest.fixture
def scanned(extension, script):
    extension.send({"action": "scan", "path": {"file": str(script), "workspace": str(script.parent)}})
    assert extension.recv()["type"] == "df_lineage"
    recommendations = extension.recv()
    assert recommendations["type"] == "recommendations", recommendations
    return extension, recommendations["result"]


def pick(records, api, line_start):
    return next(record for record in records
                if record["ovix_api"] == api and record["code_line"].startswith(line_start))


def run(extension, script, record, config=None):
    return extension.request({"action": "test", "test_id": record["test_id"], "path": str(script),
                              "line_no": record["line_no"], "test_config": config or record["content"]})


def test_recommended_tests_run_and_their_logs_come_back_filtered(scanned, script):
    extension, records = scanned
    # The frame as line 10 edited it, with the outlier of `age` that edit planted.
    univariate = pick(records, "ovix.z_score", "Line 10:")
    drift = pick(records, "ovix.distribution_change", "Line 15:")
    pattern_config = copy.deepcopy(univariate["content"])
    pattern_config.update(name="pandas_logic_test", alias="pandas_logic_test", category="data_patterns",
                          parameters={"dataset": univariate["content"]["parameters"]["dataset"],
                                      "rule_logic": "age < 100 and (income > -1000 or label == 1)"})
    pattern = dict(univariate, test_id="pattern-1")

    replies = {"z_score": run(extension, script, univariate),
               "pandas_logic_test": run(extension, script, pattern, pattern_config),
               "distribution_change": run(extension, script, drift)}
    for name, reply in replies.items():
        assert reply["type"] == "test_result", reply
        assert reply["filename"] == str(script)
        result = reply["result"]
        assert result["test_name"] == name and result["test_ran"] is True
        assert list(result) == ["run_id", "test_name", "test_params", "test_started", "test_finished",
                                "test_ran", "result", "pipeline", "project", "rca_config", "test_id"]
        assert len(result["test_started"]) == 14 and result["test_started"].isdigit()

    z_score = replies["z_score"]["result"]["result"]
    assert z_score["segments"] == {}
    assert "age" in [issue["feature"] for issue in z_score["issues"]]
    # The 0/1 label holds classes, which no z-score judges.
    assert [row["features"] for row in z_score["issue_summary"]] == [["age"], ["income"]]
    pattern_result = replies["pandas_logic_test"]["result"]["result"]
    assert len(pattern_result["issues"]) == 1 and pattern_result["issues"][0]["record"].startswith("(3, ")
    assert pattern_result["issue_summary"][0]["issues_found"] == 1
    assert replies["distribution_change"]["result"]["result"]["issue_summary"] != {}

    logs = extension.request({"action": "get_logs", "query_args": {}})
    assert logs["type"] == "test_logs"
    assert sorted(log["test_name"] for log in logs["result"]) == ["distribution_change", "pandas_logic_test", "z_score"]
    assert all(len(log["run_id"]) <= 20 for log in logs["result"])
    only_z = extension.request({"action": "get_logs", "query_args": {"test_name_eq": "z_score"}})
    assert [log["test_name"] for log in only_z["result"]] == ["z_score"]
    assert only_z["result"][0]["result"] == z_score
    two = extension.request({"action": "get_logs", "query_args": {"test_name_in": ["z_score", "distribution_change"],
                                                                  "project": None}})
    assert sorted(log["test_name"] for log in two["result"]) == ["distribution_change", "z_score"]
    refused = extension.request({"action": "get_logs", "query_args": {"test_name__eq": "z_score"}})
    assert refused["type"] == "get_logs_failure"
    assert refused["result"].startswith("get() got unexpected keyword argument 'test_name__eq' (did you mean "
                                        "'test_name_eq'?): a filter key is a test-log field (run_id, test_name, ")
    # A run is found by the run id its test reply gave, and by the one the log gives back.
    for name, reply in replies.items():
        by_reply = extension.request({"action": "get_logs", "query_args": {"run_id": reply["result"]["run_id"]}})
        assert [log["test_name"] for log in by_reply["result"]] == [name], by_reply
        by_log = extension.request({"action": "get_logs", "query_args": {"run_id_in": [by_reply["result"][0]["run_id"]]}})
        assert by_log == by_reply
    not_an_id = extension.request({"action": "get_logs", "query_args": {"run_id": "not-a-run"}})
    assert not_an_id["type"] == "get_logs_failure" and "'not-a-run' is not a run id" in not_an_id["result"], not_an_id


@pytest.mark.parametrize("name", ["get_validator", "__class__", "save", "no_such_scan"])
def test_a_test_naming_no_scan_operation_fails_and_the_daemon_goes_on(scanned, script, name):
    extension, records = scanned
    drift = pick(records, "ovix.feature_drift", "Line 15:")
    config = dict(drift["content"], name=name)
    reply = run(extension, script, drift, config)
    assert reply == {"type": "test_failure", "result": 'Unable to find appropriate test for "feature_drift"',
                     "test_id": drift["test_id"], "filename": str(script)}
    assert extension.request({"action": "ping"}) == PONG
    logs = extension.request({"action": "get_logs", "query_args": {}})
    assert logs == {"type": "test_logs", "result": []}


def test_requests_for_unscanned_files_and_bad_configs_fail(scanned, script):
    extension, records = scanned
    univariate = pick(records, "ovix.z_score", "Line 7:")
    reply = extension.request({"action": "test", "test_id": "t", "path": "never.py", "line_no": 1,
                               "test_config": univariate["content"]})
    assert reply == {"type": "test_failure", "result": "The file never.py has not been scanned: scan it before "
                     "running its tests", "test_id": "t", "filename": "never.py"}
    bad = dict(univariate["content"], parameters={"dataset": univariate["content"]["parameters"]["dataset"],
                                                  "threshold": 3.0, "extra": 1})
    reply = run(extension, script, univariate, bad)
    assert reply["type"] == "test_failure" and "extra" in reply["result"]
    assert extension.request({"action": "ping"}) == PONG


@pytest.mark.parametrize("flaw, reason", [
    (lambda request: request.pop("line_no"), 'The "test" request has no "line_no"'),
    (lambda request: request.pop("test_config"), 'The "test" request has no "test_config"'),
    # Ids the scan never issued: the test would otherwise run on the model's validation data.
    (lambda request: request["test_config"]["parameters"].update(dataset=12345),
     'The test\'s "dataset" names the object 12345, which the scan of this file never recorded'),
    (lambda request: request["test_config"]["parameters"].update(dataset="x_test"),
     'The test\'s "dataset" names the object \'x_test\', which the scan of this file never recorded'),
    (lambda request: request["test_config"]["parameters"].update(model=7),
     'The test\'s "model" names the object 7, which the scan of this file never recorded'),
])
def test_a_test_request_missing_a_part_or_naming_an_unknown_object_is_refused(scanned, script, flaw, reason):
    extension, records = scanned
    model_test = next(record for record in records if record["content"]["parameters"].get("model"))
    request = {"action": "test", "test_id": "t", "path": str(script), "line_no": model_test["line_no"],
               "test_config": copy.deepcopy(model_test["content"])}
    flaw(request)
    reply = extension.request(request)
    assert reply["type"] == "test_failure" and reply["result"].startswith(reason), reply
    assert extension.request({"action": "ping"}) == PONG
    logs = extension.request({"action": "get_logs", "query_args": {}})
    assert logs == {"type": "test_logs", "result": []}


def test_an_rca_request_without_its_configuration_is_refused(scanned, script):
    extension, records = scanned
    record = pick(records, "ovix.z_score", "Line 7:")
    reply = extension.request({"action": "rca", "test_id": "t", "path": str(script), "test_config": record["content"]})
    assert reply == {"type": "rca_failure", "result": {"state": "error", "result": 'The "rca" request has no "rca_config"',
                                                       "test_id": "t", "filename": str(script)}}
