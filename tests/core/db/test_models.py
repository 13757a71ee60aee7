import enum
import sys
import types
from datetime import datetime, timedelta, timezone

import pytest
from sqlalchemy.exc import MultipleResultsFound

from ovix_vantrel.core.db import models
from ovix_vantrel.core.db.models import (
    ChartSubmission,
    Config,
    Contributor,
    Data,
    DataFeatureProfile,
    Project,
    Scan,
    ScanStatus,
    SchemaVersion,
    Segment,
    Snapshot,
    User,
)


def test_package_exports_exactly_its_records_and_session_functions():
    assert models.__all__[:4] == ["Base", "ChartSubmission", "DataFeatureProfile", "Config"]
    assert len(models.__all__) == 24 and "SCAN_TYPE_MAP" not in models.__all__
    assert len(models.Base.metadata.tables) == 19


def test_config_entries_read_back_and_replace(db):
    assert Config.get(db, "colour") is None
    assert Config.get_current_project_id(db) is None
    db.add(Config(key="pending", value=[1, 2]))
    Config.set(db, "colour", "blue")
    Config.set(db, "colour", {"nested": [1.5]})
    db.rollback()  # nothing left uncommitted by set
    assert Config.get(db, "colour") == {"nested": [1.5]}
    assert Config.get(db, "pending") == [1, 2]
    assert db.query(Config).filter_by(key="colour").count() == 1
    Config.set(db, Config.CURRENT_PROJECT, "p1")
    assert Config.get_current_project_id(db) == "p1"


def test_text_forms():
    assert str(Config(key="uuid", value="abc")) == "<OVIX:Config uuid=abc>"
    assert repr(SchemaVersion(version=3)) == "<OVIX:Schema version 3>"
    assert repr(User(id=1, username="demo")) == '<User [1] demo "None">'
    assert repr(Segment(business_rule="a > 1", volume_percent_total=0.25)) == (
        "<Segment None: None a > 1 0.25>"
    )


def test_default_user_is_created_once(db):
    user = User.get_current_user(db)
    assert (user.username, user.is_active, user.modified) == ("demo", True, None)
    assert user.created is not None
    assert User.get_current_user(db).id == user.id
    assert db.query(User).count() == 1
    user.full_name = "Demo User"
    db.commit()
    assert user.modified is not None
    db.add(User(username="demo"))
    db.commit()
    with pytest.raises(MultipleResultsFound):
        User.get_current_user(db)


@pytest.mark.parametrize(
    "roles, names",
    [(None, []), ("admin", ["admin"]), ("admin, dev", ["admin", " dev"]), ("", [""])],
)
def test_role_names(roles, names):
    assert User(roles=roles).rolenames == names


def test_no_clear_password_can_be_stored():
    with pytest.raises(ValueError, match="password"):
        User(username="demo", password="hunter2")
    user = User(username="demo")
    with pytest.raises(ValueError, match="password"):
        user.password = "hunter2"


def test_project_record_from_a_user_project(db):
    user_project = types.SimpleNamespace(name="churn", _selection_criteria=None)
    record = Project.to_db(db, user_project)
    db.add(record)
    db.commit()
    owner = User.get_current_user(db)
    assert record.owner_id == owner.id and record in owner.projects
    assert (record.deleted, record.modified, record.selection_criteria) == (False, None, None)
    assert len(record.id) == 22
    record.name = "churn v2"
    db.commit()
    assert record.modified is not None
    db.add(Contributor(project_id=record.id))
    db.commit()
    assert record.contributors[0].read_only is False


@pytest.mark.parametrize(
    "start, end, duration",
    [
        (None, None, 0),
        (datetime(2024, 1, 1), None, 0),
        (datetime(2024, 1, 1), datetime(2024, 1, 1, 0, 0, 1, 500000), 1.5),
        (datetime(2024, 1, 1, 0, 0, 1, 500000), datetime(2024, 1, 1), -1.5),
        # A start read back from the database is naive; a fresh end carries its zone.
        (datetime(2024, 1, 1), datetime(2024, 1, 1, 0, 0, 2, tzinfo=timezone.utc), 2.0),
    ],
)
def test_scan_duration(start, end, duration):
    value = Scan(start_time=start, end_time=end).duration
    assert value == duration and type(value) is type(duration)


@pytest.mark.parametrize("stored, names", [("", []), (None, []), ("a,b", ["a", "b"])])
def test_snapshot_significant_feature_names(stored, names):
    assert Snapshot(significant_features=stored).significant_feature_names == names


def test_snapshot_stage_and_status_are_stored_by_name(db, monkeypatch):
    stage_module = types.ModuleType("ovix_vantrel.core.snapshot_stage")
    stage_module.SnapshotStage = enum.Enum("SnapshotStage", {"PRE_PRODUCTION": 0, "PRODUCTION": 1})
    stage_module.SnapshotStatus = enum.Enum("SnapshotStatus", {"INITIAL": 0, "FINAL": 1})
    monkeypatch.setitem(sys.modules, "ovix_vantrel.core.snapshot_stage", stage_module)
    record = Snapshot(name="s", stage=stage_module.SnapshotStage.PRODUCTION, status=stage_module.SnapshotStatus.FINAL)
    db.add(record)
    db.commit()
    raw = db.connection().exec_driver_sql("SELECT stage, status FROM snapshot").fetchone()
    assert tuple(raw) == ("PRODUCTION", "FINAL")
    db.expire_all()
    assert record.stage is stage_module.SnapshotStage.PRODUCTION


def test_scan_status_is_stored_by_name_and_equals_its_text(db):
    record = Scan(name="Scan 1", status=ScanStatus.COMPLETED)
    db.add(record)
    db.commit()
    assert db.connection().exec_driver_sql("SELECT status FROM scan").scalar_one() == "COMPLETED"
    db.expire_all()
    assert record.status is ScanStatus.COMPLETED
    assert record.status == "completed" and record.status != "failed"


def test_chart_records_defaults_and_checksum_link(db):
    summary = ChartSubmission(hash="h1", summary={"age": [["0-10"], [3]], "bad": float("nan"), "big": [float("inf")]})
    profile = DataFeatureProfile(hash="h1", feature="age")
    orphan = DataFeatureProfile(hash="no-such-data", feature="x")
    data = Data(name="d", hash="h1")
    db.add_all([summary, profile, orphan, data])
    db.commit()
    db.expire_all()
    assert isinstance(summary.id, int) and summary.created is not None
    assert summary.summary["bad"] == "nan" and summary.summary["big"] == ["inf"]
    assert (profile.num_missing_values, profile.percentage_missing_values, profile.type) == (0, 0.0, None)
    assert data.feature_profiles == [profile] and profile.data is data
    assert orphan.data is None
    assert abs(summary.created - datetime.now()) < timedelta(minutes=5)
