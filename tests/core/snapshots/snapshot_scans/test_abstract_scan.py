"""The scan template: events around execute, the three tables, the scan record."""

import json
import math
import threading

import pandas as pd
import pytest

from ovix_vantrel.core.config import ovix_config
from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder
from ovix_vantrel.core.db.events import Events, add_global_handler, remove_global_handler
from ovix_vantrel.core.db.models import Scan, ScanStatus
from ovix_vantrel.core.issues.issues import IssueAggregate, IssueBuilder, SegmentBuilder
from ovix_vantrel.core.snapshots import snapshot_scans
from ovix_vantrel.core.snapshots.snapshot_scans.abstract_scan import (
    DEFAULT_ISSUE_LIMIT,
    AbstractSnapshotScan,
    output_to_dataframe,
)
from ovix_vantrel.core.snapshots.snapshot_scans.scan_results import ScanResult
from ovix_vantrel.core.snapshots.types import SnapshotScanType

SEGMENT_COLUMNS = [
    "name", "business_rule", "mask", "tags", "is_global", "number_of_samples",
    "total_number_of_samples", "raw_business_rule", "parent_segment_business_rule",
]
ISSUE_COLUMNS = [
    "name", "feature", "segment", "measure", "measure_value", "metric", "metric_value", "threshold",
    "value", "record", "error_overview", "impact_analysis", "recommended_actions", "potential_causes",
    "noise_level", "family_level",
]
AGGREGATE_COLUMNS = [
    "name", "metric", "measure", "features", "segments", "total_issues_tested", "issues_found", "threshold",
]


def some_metric():
    return 0.0


def _result(n_issues):
    segment = (
        SegmentBuilder().add_name("all").add_business_rule("").add_tag({"t"}).add_global_tag(True)
        .add_number_of_samples(4).add_total_number_of_samples(4).build()
    )
    issues = [
        IssueBuilder().add_issue_name("x_below_threshold").add_feature_name(f"f{i}").add_segment("all")
        .add_metric(some_metric, 0.1 * i).add_threshold((0.5, 1.0)).build()
        for i in range(n_issues)
    ]
    aggregate = IssueAggregate(name="x_below_threshold", threshold=(0.5, 1.0))
    for issue in issues:
        aggregate.add_issue_found(issue)
    return ScanResult(segments=[segment], issues=issues, aggregate_issues=[aggregate], metrics={"m": 0.25})


class RecordingScan(AbstractSnapshotScan):
    SCAN_NAME = "scan_recording"
    calls: list = []
    result = None
    error = None

    @classmethod
    def execute(cls, *, snapshot, depth=1, **kwargs):
        cls.calls.append((snapshot, depth, kwargs))
        if cls.error is not None:
            raise cls.error
        return cls.result

    @classmethod
    def check_arguments(cls, *, depth, **arguments):
        if depth < 0:
            raise ValueError("depth must not be negative")

    @classmethod
    def get_scan_type(cls):
        return SnapshotScanType.DRIFT_METRICS

    @classmethod
    def get_scan_name(cls):
        return cls.SCAN_NAME


class InheritingScan(RecordingScan):
    SCAN_NAME = "scan_inheriting"


@pytest.fixture
def scan_class(monkeypatch):
    monkeypatch.setattr(RecordingScan, "calls", [])
    monkeypatch.setattr(RecordingScan, "error", None)
    monkeypatch.setattr(RecordingScan, "result", _result(2))
    return RecordingScan


@pytest.fixture
def events():
    seen = []
    recorder = lambda event, *args: seen.append((event, args))  # noqa: E731
    add_global_handler(recorder)
    yield seen
    remove_global_handler(recorder)


@pytest.fixture
def snapshot(make_snapshot):
    frame = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "y": [0, 1, 0, 1]})
    return make_snapshot(SimpleDatasetBuilder.datasets(training_features=frame, label="y", name="tiny"))


def test_scan_records_the_result_and_returns_the_three_tables(db, snapshot, scan_class, events):
    segments, issues, aggregates = scan_class.scan(snapshot=snapshot, depth=3, unknown="ignored")
    assert scan_class.calls == [(snapshot, 3, {"unknown": "ignored"})]
    assert [list(t.columns) for t in (segments, issues, aggregates)] == [
        SEGMENT_COLUMNS, ISSUE_COLUMNS, AGGREGATE_COLUMNS
    ]
    assert issues["feature"].tolist() == ["f0", "f1"] and issues["metric"][0] == "some_metric"
    assert aggregates.loc[0, "features"] == {"f0", "f1"} and segments.loc[0, "tags"] == {"t"}

    started, finished = [(e, a) for e, a in events if e in (Events.SCAN_STARTED, Events.SCAN_EXECUTION_FINISHED)]
    assert started[1][0] is snapshot and started[1][2] is SnapshotScanType.DRIFT_METRICS
    record = started[1][1]["scan"]
    assert finished[1] == (snapshot, record, scan_class.result, "scan_recording")

    db.expire_all()
    stored = db.get(Scan, record.id)
    assert stored.status is ScanStatus.COMPLETED and stored.end_time is not None
    assert stored.type.name == "DRIFT METRICS"
    assert sorted(i.feature for i in stored.issues) == ["f0", "f1"]
    assert [(m.name, m.value) for m in stored.metrics] == [("m", 0.25)]
    assert stored.issuesaggregate[0].issues_found_count == 2


def test_empty_result_keeps_the_tables_columns_and_still_stores_metrics(db, snapshot, scan_class):
    scan_class.result = ScanResult(segments=[], issues=[], aggregate_issues=[], metrics={"m": math.nan})
    tables = scan_class.scan(snapshot)
    # A scan that finds nothing answers tables that callers can still index by column.
    assert [list(t.columns) for t in tables] == [SEGMENT_COLUMNS, ISSUE_COLUMNS, AGGREGATE_COLUMNS]
    assert all(t.empty for t in tables) and tables[1]["name"].tolist() == []
    (stored,) = db.query(Scan).all()
    assert [m.name for m in stored.metrics] == ["m"]


@pytest.mark.parametrize("error, log", [
    (RuntimeError("boom"), "RuntimeError: boom"),
    (KeyError("age"), "KeyError: 'age'"),
    (MemoryError(), "MemoryError"),
    (ValueError("x" * 10_000), "ValueError: " + "x" * 3988 + "... (10012 characters)"),
], ids=["message", "key", "no-message", "long-message"])
@pytest.mark.parametrize("beside_record", [False, True], ids=["after-record", "beside-record"])
def test_failed_execute_marks_the_scan_failed_with_its_reason_and_raises_no_finish_event(
        db, snapshot, scan_class, events, error, log, beside_record, monkeypatch):
    monkeypatch.setattr(RecordingScan, "EXECUTES_BESIDE_RECORD", beside_record)
    scan_class.error = error
    with pytest.raises(type(error)):
        scan_class.scan(snapshot=snapshot)
    assert Events.SCAN_EXECUTION_FINISHED not in [e for e, _ in events]
    (stored,) = db.query(Scan).all()
    assert stored.status is ScanStatus.FAILED and stored.end_time is not None
    assert stored.log == log


def test_a_record_that_cannot_be_written_is_raised_once_the_execute_beside_it_has_ended(
        db, snapshot, scan_class, monkeypatch):
    monkeypatch.setattr(RecordingScan, "EXECUTES_BESIDE_RECORD", True)
    refused, ended = threading.Event(), []
    execute = RecordingScan.execute.__func__

    def slow_execute(cls, *, snapshot, depth=1, **kwargs):
        refused.wait()  # still measuring when the record's write fails
        ended.append(execute(cls, snapshot=snapshot, depth=depth, **kwargs))
        return ended[-1]

    def refuse_the_record(event, *args):
        if event is Events.SCAN_STARTED:
            refused.set()
            raise PermissionError("the project is read-only")

    monkeypatch.setattr(RecordingScan, "execute", classmethod(slow_execute))
    add_global_handler(refuse_the_record)
    try:
        with pytest.raises(PermissionError, match="read-only"):
            scan_class.scan(snapshot=snapshot)
    finally:
        remove_global_handler(refuse_the_record)
    assert ended == [scan_class.result]


@pytest.mark.parametrize("from_config", [False, True])
def test_refused_arguments_leave_no_scan_record(db, snapshot, scan_class, tmp_path, from_config):
    kwargs = {} if from_config else {"depth": -1}
    config_file = tmp_path / "config.json"
    config_file.write_text(json.dumps({"scan_recording": {"depth": -1 if from_config else 5}}))
    with ovix_config(config_file), pytest.raises(ValueError, match="depth must not be negative"):
        scan_class.scan(snapshot=snapshot, **kwargs)
    assert db.query(Scan).count() == 0 and scan_class.calls == []


def test_effective_arguments_fill_from_configuration_then_defaults(scan_class, tmp_path):
    config_file = tmp_path / "config.json"
    config_file.write_text(json.dumps({"scan_recording": {"depth": 7}}))
    assert scan_class.effective_arguments("snap", {"extra": 1}) == {"snapshot": "snap", "depth": 1, "extra": 1}
    with ovix_config(config_file):
        assert scan_class.effective_arguments("snap", {})["depth"] == 7
        assert scan_class.effective_arguments("snap", {"depth": 2})["depth"] == 2


@pytest.mark.parametrize(("scan", "depth"), [(RecordingScan, 5), (InheritingScan, 9)])
def test_an_execute_reads_the_section_of_the_scan_that_runs_it(db, snapshot, scan_class, tmp_path, scan, depth):
    config_file = tmp_path / "config.json"
    config_file.write_text(json.dumps({"scan_recording": {"depth": 5}, "scan_inheriting": {"depth": 9}}))
    with ovix_config(config_file):
        scan.scan(snapshot=snapshot)
    assert [call[1] for call in scan_class.calls] == [depth]
    assert scan.log.name == scan.get_scan_name()


def test_output_to_dataframe_keeps_masks_and_sets_as_held():
    mask = [True, False, True]
    segment = SegmentBuilder().add_name("s").add_mask(mask).build()
    segments, _, _ = output_to_dataframe(ScanResult(segments=[segment], issues=[], aggregate_issues=[], metrics={}))
    assert segments.loc[0, "mask"] is mask and segments.loc[0, "number_of_samples"] == 2


def test_package_exports_and_issue_limit():
    assert snapshot_scans.__all__[0] == "AbstractSnapshotScan"
    assert all(hasattr(snapshot_scans, name) for name in snapshot_scans.__all__)
    assert DEFAULT_ISSUE_LIMIT == 10000
