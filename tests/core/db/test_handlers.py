import math
import types

import numpy as np
import pytest

from ovix_vantrel.core.db import handlers
from ovix_vantrel.core.issues import Issue, IssueAggregate, SegmentBuilder
from ovix_vantrel.core.measures import psi
from ovix_vantrel.core.db.events import Events, handle_event
from ovix_vantrel.core.db.models import (
    Contributor,
    Data,
    DataConfig,
    Metric,
    Model,
    Project,
    Scan,
    ScanStatus,
    ScanType,
    Segment,
    Snapshot,
    User,
)

FAILED_STATE = types.SimpleNamespace(name="FAILED")


@pytest.fixture
def project(db, fakes):
    user_project = fakes.Project("churn")
    handle_event(Events.PROJECT_CREATED, user_project)
    return user_project


@pytest.fixture
def snapshot(db, fakes, project):
    snap = fakes.Snapshot(project=project, dataset=fakes.Dataset("train", "c1"))
    handlers.store_created_snapshot(snap)
    return snap


def _start_scan(snapshot, scan_type):
    scan_ref = {}
    handle_event(Events.SCAN_STARTED, snapshot, scan_ref, scan_type)
    return scan_ref["scan"]


# ---------------------------------------------------------------- projects


def test_new_project_is_stored_and_updated(db, project):
    record = db.get(Project, project.id)
    assert record.name == "churn" and record.owner.username == "demo"
    project._name, project._selection_criteria = "churn v2", "age > 30"
    handle_event(Events.PROJECT_UPDATED, project)
    db.expire_all()
    assert (record.name, record.selection_criteria) == ("churn v2", "age > 30")


def test_kpis_and_final_pipeline_reach_the_database(db, project):
    handle_event(Events.PROJECT_KPIS_UPDATED, project, {"nr_issues": np.int64(3), "ratio": float("nan")})
    handlers.assign_final_pipeline(types.SimpleNamespace(id="pipe-7", project_id=project.id))
    row = db.connection().exec_driver_sql("SELECT kpis, final_pipeline_id FROM project").fetchone()
    assert row == ('{"nr_issues": 3, "ratio": "nan"}', "pipe-7")


def test_failed_handler_leaves_the_session_usable(db, fakes, project):
    ghost = fakes.Project("ghost", id="no-such-id")
    with pytest.raises(LookupError, match="no-such-id"):
        handle_event(Events.PROJECT_UPDATED, ghost)
    # A flush that fails inside a handler must not poison the thread's session.
    with pytest.raises(Exception, match="not JSON serializable"):
        handle_event(Events.PROJECT_KPIS_UPDATED, project, {"bad": {1, 2}})
    handle_event(Events.PROJECT_CREATED, fakes.Project("next"))
    assert db.query(Project).count() == 2


# ---------------------------------------------------------------- datasets


def test_dataset_is_stored_once_with_its_latest_configuration(db, fakes, config_state):
    config_state.config = {"dataset": {"train_valid_test_splits": [0.8, 0.2, 0.0]}, "other": 1}
    dataset = fakes.Dataset("", "c1", id="ds-1", target_name="income")
    handle_event(Events.DATASET_CREATED, dataset)
    config_state.function_config = {"dataset": {"label": "given"}}
    handle_event(Events.DATASET_CREATED, dataset)
    (record,) = db.query(Data).all()
    assert (record.name, record.hash) == ("ds-1", "c1")
    assert record.config.config_details == {"dataset": {"label": "given"}}
    assert db.query(DataConfig).filter(DataConfig.data_id.is_(None)).one().config_details == {
        "dataset": {"train_valid_test_splits": [0.8, 0.2, 0.0], "label": "income"},
        "other": 1,
    }
    # The label went into the stored copy, never into the live configuration.
    assert "label" not in config_state.config["dataset"]


def test_loaded_configuration_is_not_changed_by_storing_a_dataset(db, fakes, tmp_path):
    from ovix_vantrel.core import config

    path = tmp_path / "config.json"
    path.write_text('{"dataset": {"random_seed": 5}}')
    with config.ovix_config(path):
        handle_event(Events.DATASET_CREATED, fakes.Dataset("named", "c3", target_name="churned"))
        assert config.get_config() == {"dataset": {"random_seed": 5}}
    assert db.query(Data).one().config.config_details == {"dataset": {"random_seed": 5, "label": "churned"}}


def test_dataset_without_configuration_stores_null(db, fakes, config_state):
    handle_event(Events.DATASET_CREATED, fakes.Dataset("named", "c2"))
    assert db.query(Data).one().config.config_details is None


# ---------------------------------------------------------------- rights


def _foreign_project(db, fakes, contributor_rows):
    owner = User(username="someone-else")
    record = Project(name="shared", owner=owner)
    db.add(record)
    db.commit()
    user = User.get_current_user(db)
    for read_only in contributor_rows:
        db.add(Contributor(user_id=user.id, project_id=record.id, read_only=read_only))
    db.commit()
    return fakes.Project("shared", id=record.id)


@pytest.mark.parametrize(
    "rows, validated",
    [([], 0), ([True], 0), ([False], 1), ([False, True], 1)],
)
def test_permission_check_counts_write_access(db, fakes, rows, validated):
    user_project = _foreign_project(db, fakes, rows)
    handle_event(Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE, user_project)
    assert user_project.run_validated == validated


def test_owner_may_run_and_a_project_without_id_is_left_alone(db, fakes, project):
    handle_event(Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE, project)
    assert project.run_validated is True
    unsaved = fakes.Project("unsaved", run_validated="untouched")
    handle_event(Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE, unsaved)
    assert unsaved.run_validated == "untouched"


def test_a_handler_that_only_reads_leaves_the_database_free_for_other_writers(db, fakes, session_module):
    import sqlite3

    user_project = _foreign_project(db, fakes, [False])
    handle_event(Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE, user_project)
    # Write transactions begin IMMEDIATE; an idle session must not keep that lock.
    other = sqlite3.connect(session_module.get_engine().url.database, timeout=0, isolation_level=None)
    try:
        other.execute("BEGIN IMMEDIATE")
        other.execute("ROLLBACK")
    finally:
        other.close()


def test_read_only_contributor_cannot_start_a_scan(db, fakes):
    user_project = _foreign_project(db, fakes, [True])
    snap = fakes.Snapshot(project=user_project, dataset=fakes.Dataset("d", "c"), id="snap-1")
    with pytest.raises(PermissionError, match="'shared'"):
        handle_event(Events.SCAN_STARTED, snap, {}, fakes.DATA_ISSUES)
    assert db.query(Scan).count() == 0


# ---------------------------------------------------------------- snapshots


def test_snapshots_share_dataset_and_model_records(db, fakes, project):
    model = fakes.Model("v1")
    first = fakes.Snapshot(
        project=project, dataset=fakes.Dataset("train", "c1"), model=model, significant_features=["a", "b"]
    )
    second = fakes.Snapshot(
        project=project,
        dataset=fakes.Dataset("train", "c1"),
        comparison_dataset=fakes.Dataset("", "c2", id="cmp-id"),
        model=fakes.Model("v1"),
    )
    handlers.store_created_snapshot(first)
    handlers.store_created_snapshot(second)
    one, two = db.get(Snapshot, first.id), db.get(Snapshot, second.id)
    assert one.data is two.data and one.model is two.model
    assert (one.comparison_data, two.comparison_data.name) == (None, "cmp-id")
    assert (one.significant_features, two.significant_features) == ("a,b", "")
    assert db.query(Model).count() == 1 and db.query(Data).count() == 2
    assert [s.id for s in db.get(Project, project.id).snapshots] == [first.id, second.id]


def test_comparison_equal_to_the_base_dataset_reuses_its_record(db, fakes, project):
    snap = fakes.Snapshot(
        project=project, dataset=fakes.Dataset("d", "same"), comparison_dataset=fakes.Dataset("d", "same")
    )
    handlers.store_created_snapshot(snap)
    handlers.store_created_snapshot(snap)
    record = db.get(Snapshot, snap.id)
    assert record.data is record.comparison_data
    assert db.query(Data).count() == 1


def test_snapshot_without_base_dataset_is_refused(db, fakes, project):
    snap = fakes.Snapshot(project=project, dataset=None)
    with pytest.raises(ValueError, match="no base dataset"):
        handlers.store_created_snapshot(snap)
    assert snap.id is None and db.query(Snapshot).count() == 0


@pytest.mark.parametrize("profiles", [False, True])
@pytest.mark.parametrize("with_comparison", [False, True])
def test_snapshot_event_requests_histograms_and_profiles(db, fakes, project, monkeypatch, caplog, profiles, with_comparison):
    calls = []
    charting = types.SimpleNamespace(
        generate_summary_histograms=lambda d: calls.append(("hist", d.name)),
        generate_data_profile=lambda d: calls.append(("profile", d.name)),
    )
    monkeypatch.setattr(handlers, "_charting_module", lambda: charting)
    snap = fakes.Snapshot(
        project=project,
        dataset=fakes.Dataset("base", "c1"),
        comparison_dataset=fakes.Dataset("cmp", "c2") if with_comparison else None,
        generate_data_profiles=profiles,
    )
    with caplog.at_level("INFO", logger="ovix_vantrel.core.db.handlers"):
        handle_event(Events.SNAPSHOT_CREATED, snap)
    names = ["base", "cmp"] if with_comparison else ["base"]
    expected = [("hist", n) for n in names] + ([("profile", n) for n in names] if profiles else [])
    assert sorted(calls) == sorted(expected)
    assert snap.id is not None
    logged = "Generating profile for comparison dataset" in caplog.text
    assert logged == (profiles and with_comparison)


# ---------------------------------------------------------------- scans


def test_scans_are_numbered_per_snapshot_and_share_their_type(db, fakes, project, snapshot):
    other = fakes.Snapshot(project=project, dataset=fakes.Dataset("train", "c1"))
    handlers.store_created_snapshot(other)
    first = _start_scan(snapshot, fakes.DATA_ISSUES)
    second = _start_scan(snapshot, fakes.DATA_ISSUES)
    third = _start_scan(snapshot, fakes.DRIFT_METRICS)
    elsewhere = _start_scan(other, fakes.DATA_ISSUES)
    assert [s.name for s in (first, second, third, elsewhere)] == ["Scan 1", "Scan 2", "Scan 3", "Scan 1"]
    assert first.id and first.status is ScanStatus.STARTED and first.start_time is not None
    assert first.type is second.type and db.query(ScanType).count() == 2


def test_pipeline_scan_stores_every_result_and_fails_on_an_unfinished_pipeline(
    db, fakes, snapshot, config_state
):
    config_state.config = {"whole": True}
    config_state.function_config = {"scan": {"threshold": 0.1}}
    root = fakes.Segment("all", "rule-root", tags=frozenset({"drift"}))
    child = fakes.Segment("young", "rule-young", parent_segment_business_rule="rule-root")
    first = fakes.Pipeline(name="p1", segments=[root, child])
    first.store["metrics"] = {"rows": 100.0}
    first.store["computed_metrics"] = {"p1": [{"accuracy": 0.8}]}
    first.store["protected_metrics"] = {"p1": [{"eo": ("privileged", 0.7, "unprivileged", 0.5)}]}
    orphan = fakes.Segment("lonely", "rule-lonely", parent_segment_business_rule="rule-root")
    second = fakes.Pipeline(
        name="p2",
        state=FAILED_STATE,
        segments=[orphan],
        issues=[fakes.Issue("drift", segment="young", value=0)],
        aggregates=[fakes.Aggregate("drift", features={"a", "b"}, segments={"young"})],
    )
    scan = _start_scan(snapshot, fakes.DATA_ISSUES)
    handle_event(Events.SCAN_FINISHED, snapshot, scan, [first, second], "scan_data_issues")
    db.expire_all()
    stored = db.get(Scan, scan.id)
    assert stored.status is ScanStatus.FAILED and stored.end_time is not None
    by_name = {s.name: s for s in stored.segments}
    assert by_name["young"].parent is by_name["all"]
    assert by_name["lonely"].parent is None  # parents never cross pipelines
    assert by_name["all"].metric_tag == ":drift:" and by_name["young"].metric_tag == "::"
    (issue,) = stored.issues
    assert issue.segment is by_name["young"] and issue.value == "0"
    (aggregate,) = stored.issuesaggregate
    assert (aggregate.feature_count, sorted(aggregate.params)) == (2.0, ["a", "b"])
    metrics = {(m.name, m.value, m.privileged, m.unprivileged) for m in stored.metrics}
    assert metrics == {("rows", 100.0, None, None), ("accuracy", 0.8, None, None), ("eo", None, 0.7, 0.5)}
    assert stored.config.config == {"scan": {"threshold": 0.1}}


def test_scan_without_pipelines_completes_with_the_whole_configuration(db, fakes, snapshot, config_state):
    config_state.config = {"whole": True}
    scan = _start_scan(snapshot, fakes.DATA_ISSUES)
    handle_event(Events.SCAN_FINISHED, snapshot, scan, [])
    stored = db.get(Scan, scan.id)
    assert stored.status is ScanStatus.COMPLETED
    assert (stored.segments, stored.metrics, stored.issues) == ([], [], [])
    assert stored.config.config == {"whole": True}


def test_scan_class_result_is_stored_and_completed(db, fakes, snapshot, config_state):
    root = fakes.Segment("all", "r0")
    child = fakes.Segment("old", "r1", parent_segment_business_rule="r0")
    result = fakes.ScanResult(
        segments=[root, child],
        issues=[fakes.Issue("missing", segment="old")],
        metrics={"psi": 0.12, "eo": ("privileged", 0.9, "unprivileged", 0.4)},
    )
    scan = _start_scan(snapshot, fakes.DRIFT_METRICS)
    handle_event(Events.SCAN_EXECUTION_FINISHED, snapshot, scan, result, "DriftScan")
    db.expire_all()
    stored = db.get(Scan, scan.id)
    assert stored.status is ScanStatus.COMPLETED and stored.duration >= 0
    assert {s.name: s.parent.name if s.parent else None for s in stored.segments} == {"all": None, "old": "all"}
    assert stored.issues[0].segment.name == "old"
    assert sorted(m.name for m in stored.metrics) == ["eo", "psi"]
    assert stored.config is not None and stored.config.config is None


def test_scan_result_with_integer_and_numpy_numbers_completes(db, fakes, snapshot, config_state):
    whole = SegmentBuilder().add_name("all").add_business_rule("").add_global_tag(True).add_number_of_samples(9).build()
    issue = Issue("drift", "age", "all", measure=psi, measure_value=np.float32(0.5), threshold=(np.int64(0), 1))
    aggregate = IssueAggregate(name="drift", measure=psi, threshold=(np.float32(0.25), np.int64(1)))
    result = fakes.ScanResult(segments=[whole], issues=[issue], aggregate_issues=[aggregate],
                              metrics={"rows": 120, "psi": np.float32(0.25), "found": np.int64(2)})
    scan = _start_scan(snapshot, fakes.DRIFT_METRICS)
    handle_event(Events.SCAN_EXECUTION_FINISHED, snapshot, scan, result, None)
    db.expire_all()
    stored = db.get(Scan, scan.id)
    assert stored.status is ScanStatus.COMPLETED
    assert {m.name: m.value for m in stored.metrics} == {"rows": 120.0, "psi": 0.25, "found": 2.0}
    (stored_issue,) = stored.issues
    assert (stored_issue.measure_value, stored_issue.lower_threshold, stored_issue.upper_threshold) == (0.5, 0.0, 1.0)
    assert (stored.issuesaggregate[0].lower_threshold, stored.issuesaggregate[0].upper_threshold) == (0.25, 1.0)
    assert (stored.segments[0].volume, stored.segments[0].volume_percent_total) == (9, 1.0)


def test_failed_finish_writes_nothing_and_the_scan_can_be_marked_failed(db, fakes, snapshot, config_state):
    scan = _start_scan(snapshot, fakes.DRIFT_METRICS)
    result = fakes.ScanResult(segments=[], metrics={"psi": 0.1, "broken": "3"})
    with pytest.raises(ValueError, match="Metric broken has unknown value: '3'"):
        handle_event(Events.SCAN_EXECUTION_FINISHED, snapshot, scan, result, None)
    assert db.query(Metric).count() == 0
    handlers.mark_scan_failed(scan)
    db.expire_all()
    stored = db.get(Scan, scan.id)
    assert stored.status is ScanStatus.FAILED and stored.end_time is not None
    # The thread's session still serves the next scan.
    assert _start_scan(snapshot, fakes.DRIFT_METRICS).name == "Scan 2"


# ---------------------------------------------------------------- builders and look-ups


@pytest.mark.parametrize(
    "metric_dict, fields",
    [
        ({"accuracy": 0.8}, (0.8, None, None)),
        ({"accuracy": np.float64(0.25)}, (0.25, None, None)),
        ({"count": 1}, (1.0, None, None)),
        ({"count": np.int64(3)}, (3.0, None, None)),
        ({"ratio": np.float32(0.5)}, (0.5, None, None)),
        ({"eo": ("privileged", np.float32(0.5), "unprivileged", np.int64(0))}, (None, 0.5, 0.0)),
        ({"equal_opportunity": ("privileged", 0.7, "unprivileged", 0.5)}, (None, 0.7, 0.5)),
        ({"first": 0.1, "second": 0.2}, (0.1, None, None)),
    ],
)
def test_metric_record(metric_dict, fields):
    record = handlers.create_metric_record(metric_dict)
    assert record.name == next(iter(metric_dict))
    assert (record.value, record.privileged, record.unprivileged) == fields
    # The Float columns get plain floats, whatever kind of number the metric returned.
    assert all(type(v) is float for v in (record.value, record.privileged, record.unprivileged) if v is not None)


def test_nan_metric_is_kept():
    assert math.isnan(handlers.create_metric_record({"m": float("nan")}).value)


@pytest.mark.parametrize(
    "value, message",
    [
        ("0.5", r"Metric m has unknown value: '0.5' \(expected float or tuple\)"),
        (True, "Metric m has unknown value: True"),
        ((1, 2, 3), r"Metric m has unknown value: \(1, 2, 3\)"),
        ([0.1], r"Metric m has unknown value: \[0.1\]"),
        (None, "Metric m has unknown value: None"),
    ],
)
def test_metric_record_refuses_other_values(value, message):
    with pytest.raises(ValueError, match=message):
        handlers.create_metric_record({"m": value})


def test_empty_metric_mapping_is_refused():
    with pytest.raises(ValueError, match="Empty Metric: {}"):
        handlers.create_metric_record({})


def accuracy():
    pass


@pytest.mark.parametrize("metric, name", [(None, ""), ("", ""), ("accuracy", "accuracy"), (accuracy, "accuracy")])
def test_metric_name(metric, name):
    assert handlers.metric_name(metric) == name


def test_issue_links_to_the_first_segment_of_that_name(fakes):
    first, second = Segment(name="7"), Segment(name="7")
    issue = handlers.create_issue_record([Segment(name="x"), first, second], fakes.Issue("i", segment=7, feature=None))
    assert issue.segment is first and issue.feature == "" and issue.value == ""
    assert handlers.create_issue_record([], fakes.Issue("i", segment="none")).segment is None


def test_metrics_of_a_pipeline_store():
    pipeline = types.SimpleNamespace(name="p", store={"diff_metrics": {"p": [{"a": 1.0}]}, "protected_metrics": {}})
    assert handlers.get_metric_from_pipeline(None, "diff") == []
    assert handlers.get_metric_from_pipeline(pipeline, "diff") == [{"a": 1.0}]
    assert handlers.get_metric_from_pipeline(pipeline, "protected") == []
    assert handlers.get_metric_from_pipeline(pipeline, "computed") == []


def test_get_or_create_and_get_record(db):
    built = handlers.get_or_create(db, Model, architecture="a", label="l")
    assert built.id is None and built not in db
    assert handlers.get_or_create(db, Model, architecture="a", label="l") is not built
    assert handlers.get_record(db, Model, architecture="a") is None
    db.add_all([Model(architecture="a", label="l"), Model(architecture="a", label="m")])
    db.commit()
    assert handlers.get_or_create(db, Model, architecture="a", label="l").label == "l"
    with pytest.raises(Exception, match="Multiple"):
        handlers.get_record(db, Model, architecture="a")


@pytest.mark.parametrize("status, text", [(ScanStatus.STARTED, "started"), (ScanStatus.COMPLETED, "completed"),
                                          (ScanStatus.FAILED, "failed")])
def test_a_scan_status_prints_as_its_text(status, text):
    assert (str(status), f"{status}", status) == (text, text, text)
