import json
import os
import sqlite3
import subprocess
import sys

import pytest
from sqlalchemy import inspect, text

from ovix_vantrel.core.db.migrate import _migration_folder, get_available_migrations
from tests.user_session import MISSING, folder_settings, user_folder

OPEN_DATABASE = """
from ovix_vantrel.core.db.models import Config, session
registry = session.get_session()
print(session.get_dsn())
print(Config.get(registry, Config.UUID))
"""


def _run(code, env_changes, tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "OVIX_VANTREL_DSN"}
    env.update(env_changes)
    result = subprocess.run(
        [sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=600, cwd=tmp_path
    )
    assert result.returncode == 0, result.stderr
    return result.stdout.split("\n")


def _migration_rows(path):
    with sqlite3.connect(path) as connection:
        return connection.execute("SELECT name, date FROM migration").fetchall()


def test_fresh_user_data_folder_gets_the_database_and_reopening_changes_nothing(tmp_path):
    data_home = tmp_path / "data"
    env = {"XDG_DATA_HOME": str(data_home)}
    dsn, identity, _ = _run(OPEN_DATABASE, env, tmp_path)
    database = data_home / "ovix_vantrel" / "ovix_vantrel_core.db"
    assert dsn == f"sqlite:///{database}"
    assert database.is_file() and len(identity) == 36
    with sqlite3.connect(database) as connection:
        tables = {row[0] for row in connection.execute("SELECT name FROM sqlite_master WHERE type='table'")}
    assert {"config", "migration", "project", "snapshot", "scan", "datafeatureprofile"} <= tables
    rows = _migration_rows(database)
    _, identity_again, _ = _run(OPEN_DATABASE, env, tmp_path)
    assert identity_again == identity
    assert _migration_rows(database) == rows


USER_ROAD = """
import numpy as np, pandas as pd
from ovix_vantrel.core import projects
from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder
from ovix_vantrel.core.db.models import session
rng = np.random.default_rng(3)
def frame(shift):
    return pd.DataFrame({"x": rng.normal(shift, 1, 300), "c": rng.choice(["a", "b"], 300), "y": rng.integers(0, 2, 300)})
base, comparison = (SimpleDatasetBuilder.datasets(training_features=frame(s), label="y", name=n)
                    for s, n in ((0.0, "base"), (2.0, "comparison")))
snapshot = projects.open("road").snapshots.create(name="s", dataset=base, comparison_dataset=comparison, model=None)
print(sorted(set(snapshot.scan_drift_metrics()[1]["feature"])))
from ovix_vantrel.engine.db import db
db.get_session().close()
print(session.get_dsn())
print(db.get_dsn())
"""


@pytest.mark.parametrize("missing", MISSING)
def test_a_user_session_keeps_the_library_in_its_home_folder(tmp_path, missing):
    # Only what a login shell has: none of the agent or Spark settings the suite sets for every test, and
    # of the folder settings the suite sets, one missing (or all), as a user's session may lack any of them.
    home = tmp_path / "home"
    home.mkdir()
    env = {name: os.environ[name] for name in ("PATH", "LANG") if name in os.environ}
    folders = folder_settings(tmp_path, missing)
    result = subprocess.run([sys.executable, "-c", USER_ROAD], env={**env, **folders, "HOME": str(home)},
                            capture_output=True, text=True, timeout=600, cwd=tmp_path)
    assert result.returncode == 0, result.stderr[-3000:]
    drifted, dsn, engine_dsn = result.stdout.strip().splitlines()[-3:]
    assert drifted == "['x']"
    # The library's records and the engine's, side by side where the data folder setting, or its default, says.
    data = user_folder("XDG_DATA_HOME", folders, home) / "ovix_vantrel"
    for got, name in ((dsn, "ovix_vantrel_core.db"), (engine_dsn, "ovix_vantrel_engine.db")):
        assert got == f"sqlite:///{data / name}" and (data / name).is_file()


OPEN_ENGINE_DATABASE = """
from ovix_vantrel.engine.db import db
db.get_session()
"""


@pytest.mark.parametrize("variable, code", [("OVIX_VANTREL_DSN", OPEN_DATABASE), ("OVIX_DSN", OPEN_ENGINE_DATABASE)])
@pytest.mark.parametrize("value, repeated", [("{folder}/library.db", True), ("library.db", True),
                                             ("postgresql:/user:secret@host/db", False)])
def test_a_connection_string_that_is_no_url_is_refused_naming_its_variable_and_the_form(
        tmp_path, variable, code, value, repeated):
    value = value.format(folder=tmp_path)
    env = {"PATH": os.environ["PATH"], "XDG_DATA_HOME": str(tmp_path / "data"), variable: value}
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=600,
                            cwd=tmp_path)
    assert result.returncode == 1
    message = result.stderr.strip().splitlines()[-1]
    assert message.startswith(f"ValueError: {variable} must be a SQLAlchemy database URL, not a plain path: "
                              "sqlite:/// followed by the database file's path, for example "
                              "sqlite:////home/me/ml/library.db"), message
    assert "Could not parse" not in result.stderr
    assert (f"For the file {value} that is sqlite:///{value}." in message) is repeated
    assert "secret" not in result.stderr
    assert not (tmp_path / "library.db").exists()


@pytest.mark.parametrize("variable, code", [("OVIX_VANTREL_DSN", OPEN_DATABASE), ("OVIX_DSN", OPEN_ENGINE_DATABASE)])
@pytest.mark.parametrize("value, said", [
    ("sqlite:/library.db", "In sqlite:/library.db the // after sqlite: is missing."),
    ("http://127.0.0.1:8080/library", "names the database kind 'http', which SQLAlchemy does not know. A SQLite "
                                      "file's URL is sqlite:/// followed by the database file's path"),
    ("postgres://user:secret@127.0.0.1/ml", "names the database kind 'postgres', which SQLAlchemy does not know "
                                            "(PostgreSQL's is postgresql://)"),
    # The kind is known, the driver is not: the message says which of the two to mend.
    ("mysql+nodriver://user:secret@127.0.0.1/ml", "names the driver 'nodriver' of the database kind 'mysql': "
                                                  "SQLAlchemy knows the kind but not that driver. Name a driver it "
                                                  "has for mysql, or write mysql:// for its default driver (mysqldb)"),
    ("sqlite:///", "names no database file: sqlite:/// would open a database in memory, and nothing written to it "
                   "would be kept. A SQLite file's URL is sqlite:/// followed by"),
])
def test_a_connection_string_that_cannot_keep_the_data_is_refused_naming_its_variable_and_why(
        tmp_path, variable, code, value, said):
    env = {"PATH": os.environ["PATH"], "XDG_DATA_HOME": str(tmp_path / "data"), variable: value}
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=600,
                            cwd=tmp_path)
    assert result.returncode == 1
    message = result.stderr.strip().splitlines()[-1]
    assert message.startswith(f"ValueError: {variable} ") and said in message, message
    assert "sqlite:///sqlite:" not in message and "secret" not in result.stderr
    assert "NoSuchModuleError" not in result.stderr
    assert list(tmp_path.glob("*.db")) == []


def test_connection_string_variable_points_the_library_elsewhere(tmp_path):
    data_home = tmp_path / "data"
    other = tmp_path / "elsewhere.db"
    dsn, _, _ = _run(
        OPEN_DATABASE, {"XDG_DATA_HOME": str(data_home), "OVIX_VANTREL_DSN": f"sqlite:///{other}"}, tmp_path
    )
    assert dsn == f"sqlite:///{other}"
    assert other.is_file()
    assert not data_home.exists()


def test_sqlite_connections_offer_shortuuid(db):
    first, second = (db.execute(text("SELECT shortuuid()")).scalar() for _ in range(2))
    assert first != second and len(first) == 22


def test_engine_alone_never_migrates(session_module):
    engine = session_module.get_engine()
    session_module.get_session_factory()
    assert inspect(engine).get_table_names() == []
    assert session_module.get_session() is session_module.get_session_factory()
    assert "config" in inspect(engine).get_table_names()


def test_failed_migration_is_retried_by_the_next_session(session_module, monkeypatch):
    from ovix_vantrel.core.db import migrate as migrate_module

    attempts = []

    def failing_once(engine, registry):
        attempts.append(1)
        if len(attempts) == 1:
            raise OSError("disk on fire")

    monkeypatch.setattr(migrate_module, "migrate", failing_once)
    with pytest.raises(OSError):
        session_module.get_session()
    session_module.get_session()
    session_module.get_session()
    assert len(attempts) == 2


def test_processes_opening_a_new_database_together_migrate_it_once(tmp_path):
    database = tmp_path / "shared.db"
    env = {k: v for k, v in os.environ.items() if k != "OVIX_VANTREL_DSN"}
    env["OVIX_VANTREL_DSN"] = f"sqlite:///{database}"
    processes = [
        subprocess.Popen([sys.executable, "-c", OPEN_DATABASE], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for _ in range(4)
    ]
    outputs = [process.communicate(timeout=600) for process in processes]
    assert [process.returncode for process in processes] == [0] * 4, [err for _, err in outputs]
    identities = {out.split("\n")[1] for out, _ in outputs}
    assert len(identities) == 1
    with sqlite3.connect(database) as connection:
        assert connection.execute("SELECT count(*) FROM config").fetchone() == (1,)
        recorded = connection.execute("SELECT count(*) FROM migration").fetchone()[0]
    assert recorded == len(get_available_migrations(_migration_folder()))


WRITER = """
import sys
import time

from ovix_vantrel.core.db.models import Config, session

registry = session.get_session()
writer, writes, start = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
time.sleep(max(0.0, start - time.time()))
for number in range(writes):
    # Read, then write, in one transaction: the pattern of every handler.
    Config.get(registry, "shared")
    Config.set(registry, f"{writer}-{number}", number)
print("DONE", flush=True)
"""


def test_processes_writing_at_once_wait_for_each_other_and_lose_nothing(tmp_path):
    import time

    database = tmp_path / "busy.db"
    env = {k: v for k, v in os.environ.items() if k != "OVIX_VANTREL_DSN"}
    env["OVIX_VANTREL_DSN"] = f"sqlite:///{database}"
    _run(OPEN_DATABASE, {"OVIX_VANTREL_DSN": env["OVIX_VANTREL_DSN"]}, tmp_path)  # migrated before the race
    writers, writes, start = 4, 60, time.time() + 5
    processes = [
        subprocess.Popen(
            [sys.executable, "-c", WRITER, str(writer), str(writes), str(start)],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        for writer in range(writers)
    ]
    outputs = [process.communicate(timeout=600) for process in processes]
    assert [process.returncode for process in processes] == [0] * writers, [err[-2000:] for _, err in outputs]
    with sqlite3.connect(database) as connection:
        keys = {row[0] for row in connection.execute("SELECT key FROM config")}
    assert keys == {"uuid"} | {f"{w}-{n}" for w in range(writers) for n in range(writes)}


def _from_a_newer_release(tmp_path):
    database = tmp_path / "newer.db"
    _run(OPEN_DATABASE, {"OVIX_VANTREL_DSN": f"sqlite:///{database}"}, tmp_path)
    with sqlite3.connect(database) as connection:
        connection.execute("INSERT INTO migration (name) VALUES ('0099_scan_renamed_columns.sql')")
        connection.execute("ALTER TABLE scan RENAME COLUMN log TO message")
    return database


def _with_a_newer_schema_version(tmp_path):
    database = tmp_path / "newer.db"
    _run(OPEN_DATABASE, {"OVIX_VANTREL_DSN": f"sqlite:///{database}"}, tmp_path)
    known = max(migration.version for migration in get_available_migrations(_migration_folder()))
    with sqlite3.connect(database) as connection:
        connection.execute("INSERT INTO schema_version (version) VALUES (?)", (known + 1,))
    return database


def _with_a_user_version(tmp_path):
    database = tmp_path / "newer.db"
    with sqlite3.connect(database) as connection:
        connection.execute("PRAGMA user_version = 7")
    return database


_NEWER = ("NewerSchemaError: The library database {database} comes from a newer version of ovix_vantrel: it records "
          "%s, and this version knows migrations up to number {known}. "
          "Open it with the newer version, or point OVIX_VANTREL_DSN at another database.")


@pytest.mark.parametrize("make, error", [
    (lambda tmp_path: tmp_path / "missing" / "folder" / "library.db",
     "FileNotFoundError: The folder of the library database {database} does not exist: {folder}"),
    (_from_a_newer_release, _NEWER % "the schema migration 0099_scan_renamed_columns.sql"),
    (_with_a_newer_schema_version, _NEWER % "the schema version {newer}"),
    (_with_a_user_version, _NEWER % "the SQLite user version 7"),
], ids=["missing-folder", "newer-schema", "newer-schema-version", "sqlite-user-version"])
def test_a_database_that_cannot_be_opened_is_refused_at_open_saying_why(tmp_path, make, error):
    database = make(tmp_path)
    env = {k: v for k, v in os.environ.items() if k != "OVIX_VANTREL_DSN"}
    env["OVIX_VANTREL_DSN"] = f"sqlite:///{database}"
    result = subprocess.run([sys.executable, "-c", OPEN_DATABASE], env=env, capture_output=True, text=True,
                            timeout=600, cwd=tmp_path)
    assert result.returncode == 1
    known = max(migration.version for migration in get_available_migrations(_migration_folder()))
    assert result.stderr.rstrip().splitlines()[-1].endswith(
        error.format(database=database, folder=database.parent, known=known, newer=known + 1))
    assert not (tmp_path / "missing").exists()


@pytest.mark.parametrize("written, expected", [
    ("sqlite:///$HOME/ml/library.db", "sqlite:///{home}/ml/library.db"),
    ("sqlite:///${HOME}/library.db", "sqlite:///{home}/library.db"),
    ("sqlite:///~/library.db", "sqlite:///{home}/library.db"),
    ("sqlite+pysqlite:///~/library.db", "sqlite+pysqlite:///{home}/library.db"),
    ("sqlite:///$HOMEWORK/library.db", "sqlite:///$HOMEWORK/library.db"),
    ("sqlite:///data/~/library.db", "sqlite:///data/~/library.db"),
    ("postgresql://me@127.0.0.1/~", "postgresql://me@127.0.0.1/~"),
])
def test_a_database_file_in_the_home_folder_is_found_however_the_home_is_written(monkeypatch, tmp_path, written,
                                                                                  expected):
    from ovix_vantrel.core.db.models.session import database_url_setting

    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("OVIX_TEST_DSN", written)
    assert database_url_setting("OVIX_TEST_DSN", "default") == expected.format(home=tmp_path)
    monkeypatch.delenv("OVIX_TEST_DSN")
    assert database_url_setting("OVIX_TEST_DSN", "default") == "default"


def test_a_database_file_in_a_missing_folder_is_refused_naming_the_setting(tmp_path):
    from ovix_vantrel.core.db.models.session import checked_database_folder

    missing = tmp_path / "missing"
    with pytest.raises(ValueError, match=f"^OVIX_TEST_DSN names a database file in the folder {missing}, which does "
                                         "not exist: create the folder"):
        checked_database_folder(f"sqlite:///{missing}/library.db", "OVIX_TEST_DSN")
    with pytest.raises(ValueError, match="^OVIX_TEST_DSN must be a SQLAlchemy database URL"):
        checked_database_folder(f"{tmp_path}/library.db", "OVIX_TEST_DSN")
    assert checked_database_folder(f"sqlite:///{tmp_path}/library.db", "OVIX_TEST_DSN")
    assert checked_database_folder(f"sqlite:///file:{missing}/library.db?mode=ro&uri=true", "OVIX_TEST_DSN")


@pytest.mark.parametrize("held, opened", [
    ((), "current"), (("earlier",), "earlier"), (("current", "earlier"), "current"), (("current",), "current"),
])
def test_the_library_database_is_read_at_its_earlier_place_only_while_the_current_one_holds_none(
        tmp_path, held, opened):
    folders = {name: tmp_path / name for name in ("current", "earlier")}
    for name in held:
        folders[name].mkdir()
        (folders[name] / "ovix_vantrel_core.db").write_bytes(b"")
    from ovix_vantrel.core.db.models import session

    path = session.library_database_path(str(folders["current"]), str(folders["earlier"]))
    assert path == str(folders[opened] / "ovix_vantrel_core.db")


def test_the_library_database_lives_in_the_folder_of_the_other_data():
    # On Windows the author names a folder of its own: one author keeps every file in one place.
    from ovix_vantrel import authenticate
    from ovix_vantrel.core.db.models import session
    from ovix_vantrel.engine.daemons import utils as daemon_utils
    from ovix_vantrel.engine.db import db as engine_db

    assert session._APP_AUTHOR == engine_db._APP_AUTHOR == daemon_utils.APP_AUTHOR == authenticate.APP_AUTHOR


COLLECTOR_AFTER_FIRST_OPEN = """
import gc, json, sqlite3, sys
setup, newer = sys.argv[1], sys.argv[2] == "newer"
if newer:
    with sqlite3.connect("library.db") as connection:
        connection.execute("PRAGMA user_version = 7")
held = [[] for _ in range(1000)]
for item in held:
    item.append(item)  # cycles the caller made before the open, garbage once dropped
if setup == "frozen":
    gc.freeze()
elif setup == "disabled":
    gc.disable()
before = [gc.isenabled(), gc.get_freeze_count()]
from ovix_vantrel.core import projects
try:
    projects.open("road")
except Exception as error:
    print(type(error).__name__, file=sys.stderr)
after = [gc.isenabled(), gc.get_freeze_count()]
del held, item
gc.enable()
print(json.dumps({"before": before, "after": after, "collected": gc.collect()}))
"""


@pytest.mark.parametrize("newer", ["fresh", "newer"], ids=["opened", "refused"])
@pytest.mark.parametrize("setup", ["collecting", "frozen", "disabled"])
def test_the_first_open_leaves_the_callers_collector_as_it_found_it(tmp_path, setup, newer):
    env = {k: v for k, v in os.environ.items() if k != "OVIX_VANTREL_DSN"}
    env["OVIX_VANTREL_DSN"] = f"sqlite:///{tmp_path / 'library.db'}"
    result = subprocess.run([sys.executable, "-c", COLLECTOR_AFTER_FIRST_OPEN, setup, newer], env=env,
                            capture_output=True, text=True, timeout=600, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert ("NewerSchemaError" in result.stderr) == (newer == "newer"), result.stderr
    state = json.loads(result.stdout.strip().splitlines()[-1])
    (enabled_before, frozen_before), (enabled_after, frozen_after) = state["before"], state["after"]
    assert enabled_after == enabled_before
    # The caller's frozen objects stay frozen (some may have died since); nothing else joins them.
    assert (0 < frozen_after <= frozen_before) if setup == "frozen" else frozen_after == 0
    # What the caller held stays collectable: dropped, its cycles are found by the next collection.
    assert state["collected"] >= (0 if setup == "frozen" else 1000)
