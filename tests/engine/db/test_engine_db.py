"""The engine database: its tables, identity, migrations, sessions and the JSON forms of its rows."""

from __future__ import annotations

import math
import os
import sqlite3
import subprocess
import sys
import threading
import uuid
from datetime import datetime, timezone

import numpy as np
import pytest
from sqlalchemy import inspect, text
from sqlalchemy.exc import IntegrityError

from ovix_vantrel.core.db.models import Base as LibraryBase
from ovix_vantrel.engine.db import migrate as migrate_module
from ovix_vantrel.engine.db.models import Base, Config, Migration, ModelTestLogs, SchemaVersion, TelemetryEvent
from ovix_vantrel.engine.db.serializer import json_serializer

ENGINE_TABLES = {"config", "migration", "schema_version", "telemetry_event", "test_logs"}


def test_the_engine_base_holds_its_own_five_tables():
    assert set(Base.metadata.tables) == ENGINE_TABLES
    assert Base.metadata is not LibraryBase.metadata
    with pytest.raises(TypeError):
        ModelTestLogs(no_such_column=1)


@pytest.mark.parametrize("value, stored", [
    ([1, 2, 3, math.nan, -math.inf, math.inf], '[1, 2, 3, "nan", "-inf", "inf"]'),
    ({1: "a", 2: math.nan}, '{"1": "a", "2": "nan"}'),
    ((np.int64(5), np.float32(1.5), np.uint64(2**64 - 1)), "[5, 1.5, 18446744073709551615]"),
])
def test_json_columns_hold_strict_json(value, stored):
    assert json_serializer(value) == stored


def test_a_fresh_database_is_created_identified_and_records_its_migrations_unrun(engine_db):
    session = engine_db.get_session()
    assert ENGINE_TABLES <= set(inspect(engine_db.get_engine()).get_table_names())
    identity = Config.get(session, Config.UUID)
    assert uuid.UUID(identity).version == 1 and len(identity) == 36
    files = [m.name for m in migrate_module.get_available_migrations(
        migrate_module._get_sample_data_path(migrate_module._MIGRATIONS_FOLDER))]
    assert files and [row.name for row in session.query(Migration)] == files
    assert "ovix_token" not in {column["name"] for column in inspect(engine_db.get_engine()).get_columns(
        "telemetry_event")}


def test_an_old_database_gets_its_migrations_run_and_loses_stored_tokens(tmp_path, engine_db):
    # An engine database of the earlier schema: a token column, a cached token, no migration records.
    path = tmp_path / "engine.db"
    with sqlite3.connect(path) as connection:
        connection.executescript("""
            CREATE TABLE config (key VARCHAR PRIMARY KEY, value JSON);
            CREATE TABLE telemetry_event (user_id BLOB NOT NULL, session_id BLOB NOT NULL,
                timestamp TIMESTAMP NOT NULL, event_type VARCHAR, label VARCHAR, ovix_token VARCHAR,
                PRIMARY KEY (user_id, session_id, timestamp));
            INSERT INTO telemetry_event VALUES (x'00', x'01', '2024-01-02 03:04:05', 'scan', 'l', 'secret-token');
        """)
    session = engine_db.get_session()
    columns = {column["name"] for column in inspect(engine_db.get_engine()).get_columns("telemetry_event")}
    assert "ovix_token" not in columns
    assert session.execute(text("SELECT event_type, label FROM telemetry_event")).all() == [("scan", "l")]
    assert b"secret-token" not in path.read_bytes()


def test_a_second_run_runs_nothing_and_keeps_the_identity(engine_db, monkeypatch):
    session = engine_db.get_session()
    identity = Config.get(session, Config.UUID)
    ran = []
    monkeypatch.setattr(migrate_module, "execute_sql_file", lambda session, name: ran.append(name))
    migrate_module.migrate(engine_db.get_engine(), engine_db.get_scoped_session())
    assert ran == [] and Config.get(session, Config.UUID) == identity


def test_legacy_schema_numbers_count_as_applied(tmp_path, engine_db, monkeypatch):
    folder = tmp_path / "migrations"
    folder.mkdir()
    for name in ("version1.sql", "version3.sql", "version4.sql", "0002_other.sql", "0005_api.webapi.sql"):
        (folder / name).write_text("SELECT 1;")
    session = engine_db.get_session()
    session.query(Migration).delete()
    session.add(SchemaVersion(version=3))
    session.commit()
    ran = []
    monkeypatch.setattr(migrate_module, "execute_sql_file", lambda session, name: ran.append(name))
    migrate_module.apply_migrations_in_folder(session, folder)
    assert ran == ["0002_other.sql", "version4.sql"]
    assert repr(SchemaVersion(version=3)) == "<OVIX:Schema version 3>"


def test_migration_files_order_by_their_first_number_and_need_one(tmp_path):
    folder = tmp_path / "m"
    folder.mkdir()
    for name in ("010_b.sql", "9_a2.sql", "3_x.webapi.sql", "3_x.sql"):
        (folder / name).write_text("")
    assert [m.name for m in migrate_module.get_available_migrations(folder)] == [
        "3_x.sql", "3_x.webapi.sql", "9_a2.sql", "010_b.sql"]
    (folder / "nodigits.sql").write_text("")
    with pytest.raises(migrate_module.MigrationVersionError, match="No matching version found for nodigits.sql"):
        migrate_module.get_available_migrations(folder)


def test_sessions_are_per_thread_and_shortuuid_is_a_sql_function(engine_db):
    first = engine_db.get_session()
    assert engine_db.get_session() is first
    other = []
    worker = threading.Thread(target=lambda: other.append(engine_db.get_session()))
    worker.start()
    worker.join()
    assert other[0] is not first
    one, two = (first.execute(text("SELECT shortuuid()")).scalar() for _ in range(2))
    assert len(one) == 22 and one != two
    engine_db.close_session()
    assert engine_db.get_session() is first


def test_a_failed_migration_is_retried_on_the_next_session(engine_db, monkeypatch):
    calls = []

    def failing(engine, registry):
        calls.append(1)
        raise RuntimeError("disk full")

    monkeypatch.setattr(engine_db, "migrate", failing)
    for _ in range(2):
        with pytest.raises(RuntimeError, match="disk full"):
            engine_db.get_session()
    assert len(calls) == 2


def test_config_items_and_a_failed_commit_leaves_the_session_usable(engine_db):
    session = engine_db.get_session()
    assert Config.get(session, "absent") is None and Config.get_current_project_id(session) is None
    for value in (0, False, "", {"a": [1]}):
        Config.set(session, "item", value)
        assert Config.get(session, "item") == value
    assert str(Config(key="uuid", value="abc")) == "<OVIX:Config uuid=abc>"
    session.add(Migration(name="0001_telemetry_event_keeps_no_access_token.sql"))  # a duplicate key
    with pytest.raises(IntegrityError):
        Config.set(session, "other", 1)
    Config.set(session, "other", 2)
    assert Config.get(session, "other") == 2


@pytest.mark.parametrize("raw, length", [
    (uuid.UUID("12345678-9abc-4def-8123-456789abcdef").bytes, 20),
    (bytes(4) + uuid.UUID("12345678-9abc-4def-8123-456789abcdef").bytes[4:], 16),
    (bytes(16), 4),
])
def test_row_ids_show_as_ascii85(raw, length):
    log = ModelTestLogs(run_id=raw, test_started=datetime(2024, 3, 5, 9, 7, 3),
                        test_finished=datetime(2024, 3, 5, 9, 7, 3, 5))
    shown = log.to_json()
    assert len(shown["run_id"]) == length and set(shown["run_id"]) <= {chr(c) for c in range(33, 118)} | {"z"}
    assert shown["test_started"] == "2024-03-05T09:07:03"
    assert shown["test_finished"] == "2024-03-05T09:07:03.000005"
    assert list(shown) == ["run_id", "test_name", "test_params", "test_started", "test_finished", "result",
                           "project", "pipeline"]


def test_cached_telemetry_events_keep_no_token(engine_db):
    session = engine_db.get_session()
    assert not hasattr(TelemetryEvent, "ovix_token")
    moment = datetime(2024, 1, 2, 3, 4, 5, tzinfo=timezone.utc)
    session.add(TelemetryEvent(user_id=bytes(16), session_id=uuid.uuid4().bytes, timestamp=moment,
                               event_type="test", label="z_score"))
    session.commit()
    stored = session.query(TelemetryEvent).one().to_json()
    assert list(stored) == ["userIndentifier", "sessionID", "eventType", "label", "timestamp", "accessToken"]
    assert stored["userIndentifier"] == "zzzz" and stored["timestamp"] == "2024-01-02T03:04:05"
    assert stored["accessToken"] is None
    session.add(TelemetryEvent(user_id=bytes(16), session_id=session.query(TelemetryEvent).one().session_id,
                               timestamp=moment.replace(tzinfo=None)))
    with pytest.raises(IntegrityError):
        session.commit()
    session.rollback()


def test_inserted_logs_without_an_id_get_fresh_ones(engine_db):
    session = engine_db.get_session()
    session.add_all([ModelTestLogs(test_name="a"), ModelTestLogs(test_name="b")])
    session.commit()
    ids = [row.run_id for row in session.query(ModelTestLogs)]
    assert len(set(ids)) == 2 and all(len(raw) == 16 for raw in ids)


def test_a_writer_waits_for_another_that_holds_the_database_longer_than_five_seconds(engine_db):
    session = engine_db.get_session()
    path = engine_db.get_dsn().removeprefix("sqlite:///")
    holder = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    holder.execute("BEGIN IMMEDIATE")
    holder.execute("INSERT INTO config (key, value) VALUES ('held', '1')")
    release = threading.Timer(6.0, holder.execute, args=("COMMIT",))
    release.start()
    try:
        Config.set(session, "after", 2)
    finally:
        release.join()
        holder.close()
    assert (Config.get(session, "held"), Config.get(session, "after")) == (1, 2)


_OPEN_ON_GO = """
import sys

from ovix_vantrel.engine.db import db
from ovix_vantrel.engine.db.models import Config

print("ready", flush=True)
sys.stdin.readline()
print(Config.get(db.get_session(), Config.UUID), flush=True)
"""


def test_processes_opening_a_fresh_engine_database_at_once_all_open_it_and_create_it_once(tmp_path):
    database = tmp_path / "engine.db"
    env = {**os.environ, "OVIX_DSN": f"sqlite:///{database}"}
    processes = [subprocess.Popen([sys.executable, "-c", _OPEN_ON_GO], env=env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(6)]
    try:
        # Every process has imported what it needs before any opens the database: they open it together.
        assert [process.stdout.readline() for process in processes] == ["ready\n"] * 6
        for process in processes:
            process.stdin.write("go\n")
            process.stdin.flush()
        outputs = [process.communicate(timeout=600) for process in processes]
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
                process.wait()
    assert [process.returncode for process in processes] == [0] * 6, [error for _, error in outputs]
    assert len({out for out, _ in outputs}) == 1  # one identity, made once
    with sqlite3.connect(database) as connection:
        assert connection.execute("SELECT count(*) FROM config").fetchone() == (1,)
        recorded = [name for (name,) in connection.execute("SELECT name FROM migration")]
    assert sorted(recorded) == sorted(migration.name for migration in migrate_module.get_available_migrations(
        migrate_module._get_sample_data_path(migrate_module._MIGRATIONS_FOLDER)))


_CREATE_THEN_WRITE = """
import sys

from ovix_vantrel.engine.db import db
from ovix_vantrel.engine.db.models import Config

session = db.get_session()
if sys.argv[1] == "create":
    Config.set(session, "kept", 7)
    sys.exit(0)
print(Config.get(session, "kept"), flush=True)
try:
    Config.set(session, "after", 8)
except Exception as error:
    print(type(error).__name__, error, flush=True)
"""
_AS_ORDINARY_USER = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="a folder closed to writing by its mode")
def test_a_database_in_a_folder_that_cannot_be_written_opens_for_reading_and_refuses_writes_saying_so():
    import shutil
    import tempfile

    # Root writes any folder whatever its mode: the engine then runs as an ordinary user.
    switch = _AS_ORDINARY_USER if os.geteuid() == 0 else []
    folder, home = tempfile.mkdtemp(prefix="ovix-read-only-"), tempfile.mkdtemp(prefix="ovix-home-")
    try:
        os.chmod(folder, 0o777)
        os.chmod(home, 0o777)  # the library's own data folder, which stays writable
        env = {**os.environ, "OVIX_DSN": f"sqlite:///{folder}/engine.db", "XDG_DATA_HOME": home}
        run = lambda step: subprocess.run([*switch, sys.executable, "-c", _CREATE_THEN_WRITE, step], env=env,
                                          cwd="/", capture_output=True, text=True, timeout=600)
        try:
            created = run("create")
        except OSError as error:
            pytest.skip(f"an ordinary user cannot run this interpreter here: {error}")
        assert created.returncode == 0, created.stderr
        for name in os.listdir(folder):
            os.chmod(os.path.join(folder, name), 0o444)
        os.chmod(folder, 0o555)
        opened = run("read")
        assert opened.returncode == 0, opened.stderr
        read, refusal = opened.stdout.splitlines()
        assert read == "7"
        assert refusal == (f"ReadOnlyDatabaseError The engine database {folder}/engine.db is open for reading only "
                           "(its folder cannot be written: Permission denied): writing is not possible. To keep test "
                           "results and logs, set OVIX_DSN to a database that can be written, or make its folder "
                           "writable.")
        assert "is open for reading only" in opened.stderr  # the log says so once opened
    finally:
        os.chmod(folder, 0o755)
        shutil.rmtree(folder)
        shutil.rmtree(home)


def _leave_no_room(engine_db):
    from sqlalchemy import event

    database = engine_db.get_engine().url.database
    with sqlite3.connect(database) as connection:
        pages = connection.execute("PRAGMA page_count").fetchone()[0]

    # SQLite's own limit on the file's size gives the error a full disk gives: "database or disk is full".
    @event.listens_for(engine_db.get_engine(), "connect")
    def _no_room_left(connection, _):
        connection.execute(f"PRAGMA max_page_count = {pages}")


def _take_the_folder_away(engine_db):
    import shutil

    shutil.rmtree(os.path.dirname(engine_db.get_engine().url.database))


@pytest.mark.parametrize("fault, named", [
    (_leave_no_room, 'SQLite reports "database or disk is full", so there is no space left on the device holding '
                     "{folder}. Nothing of the failed write was stored: free space on that device and run again, or "
                     "point OVIX_DSN at a database on another disk."),
    (_take_the_folder_away, 'SQLite reports "unable to open database file", so its folder {folder} no longer exists. '
                            "Nothing of the failed write was stored."),
], ids=["full disk", "folder gone"])
def test_a_write_the_disk_or_folder_refuses_names_them(engine_db, fault, named):
    from ovix_vantrel.core.db.database_faults import DatabaseDiskError

    session = engine_db.get_session()
    Config.set(session, "kept", 1)
    database = engine_db.get_engine().url.database
    fault(engine_db)
    engine_db.get_scoped_session().remove()
    engine_db.get_engine().pool.dispose()
    with pytest.raises(DatabaseDiskError) as raised:
        Config.set(engine_db.get_session(), "large", "x" * 200_000)
    assert str(raised.value).startswith(f"The engine database {database} could not be written: ")
    assert str(raised.value).endswith(named.format(folder=os.path.dirname(database))), raised.value
