"""A library database that can only be read, and one whose file is damaged: each is told as such."""

import contextlib
import errno
import os
import sqlite3
import subprocess
import sys

import pytest

from ovix_vantrel.core import projects
from ovix_vantrel.core.db.database_faults import DamagedDatabaseError, ReadOnlyDatabaseError

KEEP_A_PROJECT = """
from ovix_vantrel.core import projects
projects.open("kept")
"""

READ_THEN_WRITE = """
from ovix_vantrel.core import projects
print(sorted(project.name for project in projects.get_all_projects()), flush=True)
projects.open("new")
"""

READ_ONLY = ("ReadOnlyDatabaseError: The library database {database} is open for reading only ({reason}): writing "
             "is not possible. To store projects, snapshots and scans, open a database that can be written.")


def _run(code, dsn, cwd):
    env = {**{k: v for k, v in os.environ.items() if k != "OVIX_VANTREL_DSN"}, "OVIX_VANTREL_DSN": dsn}
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=600, cwd=cwd)


def _project_names(database):
    with sqlite3.connect(database) as connection:
        return sorted(row[0] for row in connection.execute("SELECT name FROM project"))


@pytest.mark.parametrize("dsn", [
    "sqlite:///{database}?mode=ro",
    "sqlite:///file:{database}?mode=ro&uri=true",
])
def test_a_database_opened_read_only_is_read_without_the_lock_and_refuses_writes_saying_so(tmp_path, dsn):
    database = tmp_path / "library.db"
    assert _run(KEEP_A_PROJECT, f"sqlite:///{database}", tmp_path).returncode == 0
    lock = tmp_path / "library.db.migrate-lock"
    lock.unlink()

    result = _run(READ_THEN_WRITE, dsn.format(database=database), tmp_path)
    assert result.stdout.splitlines() == ["['kept']"]
    assert result.returncode == 1
    assert result.stderr.rstrip().splitlines()[-1] == "ovix_vantrel.core.db.database_faults." + READ_ONLY.format(
        database=database, reason="the connection string opens it with mode=ro")
    assert not lock.exists() and not list(tmp_path.glob("file:*"))
    assert _project_names(database) == ["kept"]
    # SQLite itself reads mode=ro: the driver is told so rather than dropping it with a warning.
    assert "not accepted by the pysqlite driver" not in result.stderr, result.stderr


def _reopen(session_module):
    """Let the next session open the database afresh, as a new process would."""
    session_module._Session.remove()
    session_module._engine.dispose()
    session_module.__migrated = False


def test_a_database_in_a_folder_that_cannot_be_written_opens_for_reading(session_module, monkeypatch):
    projects.open("kept")
    database = session_module._engine.url.database
    _reopen(session_module)

    def read_only_file_system(path, *args, **kwargs):
        if str(path).endswith(".migrate-lock"):
            raise OSError(errno.EROFS, "Read-only file system", str(path))
        return open(path, *args, **kwargs)

    monkeypatch.setattr(session_module, "open", read_only_file_system, raising=False)
    assert [project.name for project in projects.get_all_projects()] == ["kept"]
    with pytest.raises(ReadOnlyDatabaseError) as raised:
        projects.open("new")
    assert "ReadOnlyDatabaseError: " + str(raised.value) == READ_ONLY.format(
        database=database, reason="its folder cannot be written: Read-only file system")
    assert _project_names(database) == ["kept"]


@pytest.mark.parametrize("lock_left", [True, False])
def test_a_folder_made_read_only_after_first_use_opens_for_reading_without_a_new_lock_file(
        session_module, monkeypatch, lock_left):
    projects.open("kept")
    database = session_module._engine.url.database
    folder = os.path.dirname(os.path.abspath(database))
    lock = database + ".migrate-lock"
    if not lock_left:
        os.unlink(lock)
    _reopen(session_module)
    # The folder's permissions as a user without write access sees them (the tests may run as root).
    access = os.access
    monkeypatch.setattr(os, "access", lambda path, mode, **kw: False if os.path.abspath(path) == folder and
                        mode & os.W_OK else access(path, mode, **kw))
    assert [project.name for project in projects.get_all_projects()] == ["kept"]
    with pytest.raises(ReadOnlyDatabaseError) as raised:
        projects.open("new")
    assert "ReadOnlyDatabaseError: " + str(raised.value) == READ_ONLY.format(
        database=database, reason="its folder cannot be written: Permission denied")
    assert os.path.exists(lock) is lock_left and _project_names(database) == ["kept"]


def test_a_data_folder_that_cannot_be_made_names_the_setting_for_another_database(tmp_path):
    # A file where the data folder's parent belongs: it cannot be made, whoever runs.
    blocked = tmp_path / "data"
    blocked.write_text("")
    env = {**{k: v for k, v in os.environ.items() if k != "OVIX_VANTREL_DSN"}, "XDG_DATA_HOME": str(blocked)}
    # The library database's module is loaded, and the folder made, by the first call that stores.
    result = subprocess.run([sys.executable, "-c", "from ovix_vantrel.core import projects; projects.open('p')"],
                            env=env, capture_output=True, text=True, timeout=600, cwd=tmp_path)
    assert result.returncode == 1
    last = result.stderr.rstrip().splitlines()[-1]
    assert last.startswith(f"NotADirectoryError: The per-user data folder {blocked}/ovix_vantrel, where the library "
                           "database is kept by default, cannot be created")
    assert "set OVIX_VANTREL_DSN to a database elsewhere" in last


def _zero_page_of(database, table_or_index):
    """Overwrite the cell pointers of the first page of a table or index, as a torn write leaves them."""
    with sqlite3.connect(database) as connection:
        page = connection.execute("SELECT rootpage FROM sqlite_master WHERE name = ?", (table_or_index,)).fetchone()[0]
        page_size = connection.execute("PRAGMA page_size").fetchone()[0]
    with open(database, "r+b") as file:
        file.seek((page - 1) * page_size + 8)
        file.write(bytes(200))


def _rename(project):
    project.name = "renamed"


def _reopen_projects(project):
    projects.open("kept")


@pytest.mark.parametrize("damaged, action, problem", [
    # A damaged index hides the row: the lookup by id found nothing and said so as a missing project.
    ("sqlite_autoindex_project_1", _rename, "On tree page {page} cell 0: Offset 0 out of range"),
    # A damaged table page gives rows without their key.
    ("project", _reopen_projects, "On tree page {page} cell 0: Offset 0 out of range"),
    # A damaged header: SQLite's own error.
    (None, _reopen_projects, "file is not a database"),
], ids=["index-page", "table-page", "header"])
def test_a_damaged_database_file_is_told_as_damaged(session_module, damaged, action, problem):
    project = projects.open("kept")
    database = session_module._engine.url.database
    with sqlite3.connect(database) as connection:
        pages = dict(connection.execute("SELECT name, rootpage FROM sqlite_master"))
    _reopen(session_module)
    if damaged is None:
        with open(database, "r+b") as file:
            file.write(b"not a database!!")
    else:
        _zero_page_of(database, damaged)
    with pytest.raises(DamagedDatabaseError) as raised:
        action(project)
    message = str(raised.value)
    assert message.startswith(f'The library database {database} is damaged: SQLite reports "')
    assert message.endswith('". Restore the file from a backup, or point OVIX_VANTREL_DSN at another database.')
    assert problem.format(page=pages.get(damaged)) in message


@pytest.mark.parametrize("commits", ["each write", "the writes of one event together"])
def test_a_disk_that_refuses_a_write_is_told_as_full_and_nothing_of_the_write_is_stored(session_module, commits):
    from sqlalchemy import event

    from ovix_vantrel.core.db.database_faults import DatabaseDiskError
    from ovix_vantrel.core.db.handlers import one_commit

    projects.open("kept")
    database = session_module._engine.url.database
    with sqlite3.connect(database) as connection:
        pages = connection.execute("PRAGMA page_count").fetchone()[0]

    # SQLite's own limit on the file's size gives the error a full disk gives: "database or disk is full".
    @event.listens_for(session_module._engine, "connect")
    def _no_room_left(connection, _):
        connection.execute(f"PRAGMA max_page_count = {pages}")

    session_module._Session.remove()
    session_module._engine.pool.dispose()
    with pytest.raises(DatabaseDiskError) as raised:
        # Written in a savepoint of the shared transaction, which SQLite ends whole on a full disk.
        with one_commit() if commits != "each write" else contextlib.nullcontext():
            projects.open("x" * 200_000)
    assert str(raised.value) == (
        f'The library database {database} could not be written: SQLite reports "database or disk is full", so there '
        f"is no space left on the device holding {os.path.dirname(database)}. Nothing of the failed write was stored: "
        "free space on that device and run again, or point OVIX_VANTREL_DSN at a database on another disk.")
    event.remove(session_module._engine, "connect", _no_room_left)
    session_module._Session.remove()
    session_module._engine.pool.dispose()
    assert _project_names(database) == ["kept"]
