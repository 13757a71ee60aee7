"""A process killed inside one of the library's transactions leaves a sound database behind."""

import json
import os
import selectors
import signal
import sqlite3
import subprocess
import sys
import time

import pytest

SCAN_STARTED_SCRIPT = r"""
import time
import types

from ovix_vantrel.core.db import handlers
from ovix_vantrel.core.db.events import Events, handle_event

ns = types.SimpleNamespace
project = ns(name="p", _selection_criteria=None, id=None, run_validated=False)
handle_event(Events.PROJECT_CREATED, project)
dataset = ns(name="d", id="d", overall_checksum="c", target_name="y")
snapshot = ns(project=project, dataset=dataset, comparison_dataset=None, model=None, name="s",
              pipeline_id=None, run_id=None, stage=None, status=None, significant_features=[], id=None)
handlers.store_created_snapshot(snapshot)
scan_ref = {}
handle_event(Events.SCAN_STARTED, snapshot, scan_ref, ns(value="DRIFT METRICS"))
"""

STALLING_SCRIPT = SCAN_STARTED_SCRIPT + r"""
handlers._config_module = lambda: ns(get_config=lambda: None, get_function_config=lambda: None)
handlers._find_segment_parent = lambda segment, segments: None

def stall(segments, issue):
    # Segments and metrics are written but not committed when the process dies.
    handlers.get_session().flush()
    print("FLUSHED", flush=True)
    time.sleep(600)

handlers.create_issue_record = stall
segment = ns(name="all", business_rule="r", tags=set(), volume=3, volume_percent_total=1.0)
result = ns(segments=[segment], issues=[ns()], aggregate_issues=[], metrics={"psi": 0.5})
handle_event(Events.SCAN_EXECUTION_FINISHED, snapshot, scan_ref["scan"], result, None)
"""


def _wait_for_line(process, expected, timeout):
    selector = selectors.DefaultSelector()
    selector.register(process.stdout, selectors.EVENT_READ)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if selector.select(timeout=deadline - time.monotonic()):
            line = process.stdout.readline()
            if line.strip() == expected or not line:
                return line.strip()
    return None


def _kill_on_line(database, script_and_arguments, line):
    """Run the script on ``database`` and SIGKILL it once it prints ``line``."""
    env = dict(os.environ, OVIX_VANTREL_DSN=f"sqlite:///{database}")
    process = subprocess.Popen(
        [sys.executable, "-c", *script_and_arguments], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    try:
        assert _wait_for_line(process, line, timeout=600) == line, process.stderr.read()
        os.kill(process.pid, signal.SIGKILL)
        process.wait(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait(timeout=30)


def test_killed_process_leaves_no_half_written_records(tmp_path, session_module, monkeypatch):
    database = tmp_path / "killed.db"
    _kill_on_line(database, [STALLING_SCRIPT], "FLUSHED")

    with sqlite3.connect(database) as connection:
        assert connection.execute("PRAGMA integrity_check").fetchone() == ("ok",)
        counts = {
            table: connection.execute(f"SELECT count(*) FROM {table}").fetchone()[0]
            for table in ("project", "snapshot", "scan", "segment", "metric", "issue", "scanconfig")
        }
        status, end_time = connection.execute("SELECT status, end_time FROM scan").fetchone()
    assert counts == {
        "project": 1, "snapshot": 1, "scan": 1, "segment": 0, "metric": 0, "issue": 0, "scanconfig": 0
    }
    assert (status, end_time) == ("STARTED", None)

    # The library opens the database again and can write to it.
    monkeypatch.setattr(session_module, "_dsn", f"sqlite:///{database}")
    from ovix_vantrel.core.db.models import Scan

    session = session_module.get_session()
    scan = session.query(Scan).one()
    assert scan.status.name == "FAILED" and scan.end_time is not None
    scan.log = "interrupted"
    session.commit()


def _start_on_line(database, script, line):
    env = dict(os.environ, OVIX_VANTREL_DSN=f"sqlite:///{database}")
    process = subprocess.Popen([sys.executable, "-c", script], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    assert _wait_for_line(process, line, timeout=600) == line, process.stderr.read()
    return process


def _scans(database):
    with sqlite3.connect(database) as connection:
        return connection.execute("SELECT id, status, end_time, log, meta FROM scan ORDER BY start_time").fetchall()


def test_opening_fails_the_scans_of_killed_processes_and_leaves_running_ones(tmp_path, session_module, monkeypatch):
    database = tmp_path / "scans.db"
    running = _start_on_line(database, SCAN_STARTED_SCRIPT + 'print("STARTED", flush=True)\ntime.sleep(600)\n',
                             "STARTED")
    try:
        _kill_on_line(database, [SCAN_STARTED_SCRIPT + 'print("STARTED", flush=True)\ntime.sleep(600)\n'],
                      "STARTED")
        (_, *alive), (_, *killed) = _scans(database)
        assert alive[:3] == killed[:3] == ["STARTED", None, None]

        monkeypatch.setattr(session_module, "_dsn", f"sqlite:///{database}")
        session_module.get_session()
        (_, *alive_after), (_, *killed_after) = _scans(database)
        assert alive_after == alive
        status, end_time, log, meta = killed_after
        pid = json.loads(meta)["process"]["pid"]
        assert (status, log) == ("FAILED", f"The process that ran this scan (pid {pid}) ended before the scan finished.")
        assert end_time is not None
    finally:
        running.kill()
        running.wait(timeout=30)


STALLING_FIRST_OPEN = r"""
import sys
import time

from ovix_vantrel.core.db import migrate
from ovix_vantrel.core.db.models import Base, session

owner, name = (Base.metadata, "create_all") if sys.argv[1] == "create_all" else (migrate, sys.argv[1])
real = getattr(owner, name)

def then_stall(*args, **kwargs):
    real(*args, **kwargs)
    print("STALLED", flush=True)
    time.sleep(600)

setattr(owner, name, then_stall)
session.get_session()
"""


@pytest.mark.parametrize("step", ["create_all", "apply_migrations_in_folder"])
def test_process_killed_during_the_first_open_leaves_an_openable_database(tmp_path, session_module, monkeypatch, step):
    database = tmp_path / "first-open.db"
    _kill_on_line(database, [STALLING_FIRST_OPEN, step], "STALLED")

    monkeypatch.setattr(session_module, "_dsn", f"sqlite:///{database}")
    session = session_module.get_session()  # once failed here: "duplicate column name: kpis"
    from ovix_vantrel.core.db.migrate import _migration_folder, get_available_migrations
    from ovix_vantrel.core.db.models import Config, Project

    session.add(Project(name="p", kpis={"auc": 1}))
    session.commit()
    assert Config.get(session, Config.UUID)
    with sqlite3.connect(database) as connection:
        assert connection.execute("PRAGMA integrity_check").fetchone() == ("ok",)
        recorded = [row[0] for row in connection.execute("SELECT name FROM migration")]
    assert sorted(recorded) == [m.name for m in get_available_migrations(_migration_folder())]


def _ended_pid():
    process = subprocess.Popen([sys.executable, "-c", "pass"])
    process.wait(timeout=60)
    return process.pid


def _this_process(**change):
    from ovix_vantrel.core.db.processes import current_process

    return {**current_process(), **change}


@pytest.mark.parametrize("recorded, status", [
    (lambda: _this_process(), "STARTED"),
    (lambda: _this_process(pid=_ended_pid()), "FAILED"),
    (lambda: _this_process(started="1"), "FAILED"),  # the id now belongs to a later process
    (lambda: _this_process(pid=_ended_pid(), host="elsewhere.invalid"), "STARTED"),
    (lambda: _this_process(pid=_ended_pid(), started=None), "FAILED"),
    (lambda: None, "STARTED"),  # recorded before scans named their process
    (lambda: "pid 12", "STARTED"),
    (lambda: {"pid": "12"}, "STARTED"),
], ids=["this-process", "ended", "id-reused", "other-host", "no-start-time", "unrecorded", "text", "pid-text"])
def test_opening_fails_a_started_scan_only_when_its_process_has_surely_ended(tmp_path, session_module, monkeypatch,
                                                                              recorded, status):
    database = tmp_path / "recorded.db"
    monkeypatch.setattr(session_module, "_dsn", f"sqlite:///{database}")
    session_module.get_session()
    process = recorded()
    meta = json.dumps(None if process is None else {"process": process})
    with sqlite3.connect(database) as connection:
        connection.execute("INSERT INTO scan (id, status, start_time, meta) VALUES ('s1', 'STARTED', '2026-01-01', ?)",
                           (meta,))
    session_module._Session.remove()
    session_module._engine.dispose()
    monkeypatch.setattr(session_module, "_engine", None)
    monkeypatch.setattr(session_module, "_Session", None)
    monkeypatch.setattr(session_module, "__migrated", False)
    session_module.get_session()
    ((_, found, end_time, log, _),) = _scans(database)
    assert found == status
    assert (end_time is None, log is None) == ((True, True) if status == "STARTED" else (False, False))
