"""Test result records, their JSON form, and the test-log storage with its filter grammar."""

from __future__ import annotations

import json
import uuid
from datetime import datetime, timezone

import numpy as np
import pandas as pd
import pytest
from sqlalchemy.exc import IntegrityError

from ovix_vantrel.engine.entities.results import EntityTestResult
from ovix_vantrel.engine.entities.test_config import EntityTest
from ovix_vantrel.engine.implementations.db import SQLiteStorageTestLogs

START = datetime(2024, 3, 5, 9, 7, 3, tzinfo=timezone.utc)


def metric_a():
    pass


def metric_b():
    pass


def entity_test() -> EntityTest:
    return EntityTest(name="scan_outliers", category="general", parameters={"dataset": 140231}, description="d",
                      number_of_datasets_required=1, number_of_models_required=0, feature_type=["numerical"],
                      version="2.0.0", active=True)


def tables(summary_metrics=(metric_a, metric_b), issues_rows=2):
    segments = pd.DataFrame({"name": ["global"], "mask": [[True]], "business_rule": ["all"]})
    issues = pd.DataFrame({"feature": ["age", "income", None][:issues_rows] or [], "value": [1.5, np.nan, 2][:issues_rows],
                           "threshold": [(0.0, 1.0)] * issues_rows})
    summary = pd.DataFrame({"name": ["outliers"] * len(summary_metrics), "metric": list(summary_metrics),
                            "measure": [None] * len(summary_metrics), "features": [{"age"}] * len(summary_metrics)})
    return segments, issues, summary


def result(**fields) -> EntityTestResult:
    base = dict(run_id=uuid.uuid4(), test_name="outliers", test_params={"dataset": 1}, test_started=START)
    base.update(fields)
    return EntityTestResult(**base)


def test_a_bare_result_serialises_with_empty_times_and_no_test():
    data = json.loads(result().to_json())
    assert list(data) == ["run_id", "test_name", "test_params", "test_started", "test_finished", "test_ran",
                          "result", "pipeline", "project", "rca_config"]
    assert data["test_started"] == "05032024090703" and data["test_finished"] == ""
    assert (data["test_ran"], data["result"], data["pipeline"], data["rca_config"]) == (False, None, None, None)


def test_tables_serialise_as_row_lists_without_the_mask_and_function_names():
    record = result(result=tables(), test_finished=START)
    first, second = record.to_json(), record.to_json()
    assert first == second
    data = json.loads(first)["result"]
    assert data["segments"] == [{"name": "global", "business_rule": "all"}]
    assert data["issues"][1] == {"feature": "income", "value": None, "threshold": [0.0, 1.0]}
    assert [row["metric"] for row in data["issue_summary"]] == ["metric_a", "metric_b"]
    assert json.loads(result(result=(None, pd.DataFrame(), 5)).to_json())["result"] == {
        "segments": {}, "issues": [], "issue_summary": {}}


def test_a_column_with_an_unnamed_cell_stays_unconverted():
    record = result(result=tables(summary_metrics=(metric_a, None)))
    record.format_issue_summary()
    assert record.result[2]["metric"].tolist() == [metric_a, None]


def test_features_issue_counts_and_summaries():
    record = result(result=tables(issues_rows=3), test=entity_test())
    assert record.get_results_features() == {"age", "income"}
    assert record.number_of_issues() == 3 and result().number_of_issues() == 0
    summary = record.get_test_results_summary()
    assert summary["results_summary"] == {"issue": "outliers", "features": ["age"], "measure": None,
                                          "value": 1.5, "thresholds": (0.0, 1.0)}
    assert summary["dataset_object_id"] == "140231" and summary["features_grouped"] is False
    assert result().get_test_results_summary() == {}
    assert result(result=(None, None, None), test=entity_test()).get_test_results_summary()[
        "results_summary"] == "No compatible results found"


def test_issues_without_value_or_threshold_columns_summarise_without_them():
    summary = pd.DataFrame({"name": ["z_score"], "features": [{"age"}], "measure": [None], "threshold": [3.0]})
    issues = pd.DataFrame({"name": ["z score outlier"], "feature": ["age"], "value": [[900.0]]})
    record = result(result=(None, issues, summary), test=entity_test())
    assert record.get_test_results_summary()["results_summary"] == {
        "issue": "z_score", "features": ["age"], "measure": None, "value": [900.0]}


def test_an_empty_summary_table_summarises_to_nothing():
    record = result(result=(None, pd.DataFrame(), pd.DataFrame()), test=entity_test())
    assert record.get_test_results_summary()["results_summary"] == {}
    assert hash(record) == hash(result(run_id=record.run_id)) == hash(record.run_id)


@pytest.fixture
def storage(engine_db):
    return SQLiteStorageTestLogs()


def stored(storage, *records):
    storage.store(list(records))
    return records


def names(rows):
    return sorted(row.test_name for row in rows)


def test_store_and_filter_by_the_grammar(storage):
    t1, t2, t3 = (datetime(2024, 1, day, tzinfo=timezone.utc) for day in (1, 2, 3))
    stored(storage, result(test_name="a", test_started=t1, project="p"),
           result(test_name="b", test_started=t2, project="q"),
           result(test_name="c", test_started=t3, pipeline="line", result=tables()))
    assert names(storage.get()) == ["a", "b", "c"] == names(storage.get("ignored"))
    assert names(storage.get(test_name="a")) == names(storage.get(test_name_eq="a")) == ["a"]
    assert names(storage.get(pipeline_eq=None)) == ["a", "b"]
    assert names(storage.get(project_in=["p", "q"])) == ["a", "b"] and storage.get(project_in=[]) == []
    assert names(storage.get(test_started_between=(t1.replace(tzinfo=None), t2.replace(tzinfo=None)))) == ["a", "b"]
    assert names(storage.get(test_started_ge=t2.replace(tzinfo=None), test_started_lt=t3.replace(tzinfo=None))) == ["b"]
    row = storage.get(test_name="c")[0].to_json()
    assert row["result"]["segments"] == [{"name": "global", "business_rule": "all"}]
    assert row["test_started"] == "2024-01-03T00:00:00"


@pytest.mark.parametrize("key", ["test_name__eq", "foo_eq", "in", "_test_name", "2name", "to_json"])
def test_bad_filter_keys_are_refused_naming_the_key(storage, key):
    with pytest.raises(TypeError, match=f"get\\(\\) got unexpected keyword argument '{key}'"):
        storage.get(**{key: 1})


def test_store_refuses_other_inputs_and_a_failed_commit_leaves_the_session_usable(storage):
    with pytest.raises(ValueError, match="'EntityTestResult' required as input, '<class 'tuple'>' provided"):
        storage.store((result(),))
    first = result(test_name="once")
    storage.store(first)
    with pytest.raises(IntegrityError):
        storage.store(first)
    storage.store(result(test_name="after"))
    assert names(storage.get()) == ["after", "once"]
    storage.store([])


def test_rows_sent_from_a_worker_are_stored_as_the_store_itself_would_and_damaged_ones_refused(storage):
    from ovix_vantrel.engine.implementations.db.storage_test_logs import store_test_log_rows, test_log_rows

    big = pd.DataFrame({"feature": ["age"] * 100_000, "value": np.arange(100_000) / 7})
    here, sent = result(test_name="here", result=(*tables()[:2], big)), result(test_name="sent", result=(*tables()[:2], big))
    storage.store(here)
    rows = test_log_rows(sent)
    store_test_log_rows(rows)
    by_name = {row.test_name: row.to_json() for row in storage.get()}
    assert {**by_name["sent"], "test_name": "here", "run_id": None} == {**by_name["here"], "run_id": None}
    for name, text in (("result", '{"cut": '), ("test_params", "[1] [2]")):
        with pytest.raises(ValueError, match=f"a test log row whose {name} is not JSON text"):
            store_test_log_rows([{**rows[0], name: text}])
