"""The one way into the engine database: its location, engine and per-thread sessions."""

from __future__ import annotations

import logging
import os
import sqlite3
import threading

import shortuuid
from platformdirs import user_data_dir
from sqlalchemy import Engine, create_engine, event
from sqlalchemy.orm import Session, scoped_session, sessionmaker

from ovix_vantrel.core.db.database_faults import ReadOnlyDatabaseError, disk_fault
from ovix_vantrel.core.db.models.session import (
    BUSY_TIMEOUT_SECONDS,
    checked_database_folder,
    checked_database_url,
    engine_url,
    database_url_setting,
    folder_read_only_reason,
    migrate_unless_read_only,
)
from ovix_vantrel.engine.db.migrate import migrate, refuse_newer_schema
from ovix_vantrel.engine.db.serializer import json_serializer

log = logging.getLogger(__name__)

_APP_NAME = "ovix_vantrel"
_APP_AUTHOR = "ovix"
_DSN_VARIABLE = "OVIX_DSN"

USER_DATA_DIR: str = user_data_dir(appname=_APP_NAME, appauthor=_APP_AUTHOR)
if not os.environ.get(_DSN_VARIABLE):
    os.makedirs(USER_DATA_DIR, exist_ok=True)
SQLITE_DB_PATH: str = os.path.join(USER_DATA_DIR, "ovix_vantrel_engine.db")
_dsn: str = database_url_setting(_DSN_VARIABLE, f"sqlite:///{SQLITE_DB_PATH}")
_engine: Engine | None = None
_scoped_session: scoped_session | None = None
__migrated = False
# The first sessions of several threads, and of the workers of several scans, may ask at once: the
# tables are created by one of them, and the others find them made.
_migration_lock = threading.Lock()
# Why the open database can only be read (its folder cannot be written); None while it can be written.
_read_only_reason: str | None = None
_READ_ONLY_CODES = {"SQLITE_READONLY", "SQLITE_READONLY_DIRECTORY", "SQLITE_READONLY_CANTINIT",
                    "SQLITE_READONLY_CANTLOCK", "SQLITE_READONLY_ROLLBACK"}


def get_dsn() -> str:
    """Get the datasource name"""
    return _dsn


def _generate_shortuuid() -> str:
    """Generates a short uuid string"""
    return shortuuid.uuid()


def _on_connect(dbapi_connection, _connection_record) -> None:
    if _dsn.startswith("sqlite://"):
        dbapi_connection.create_function("shortuuid", 0, _generate_shortuuid)
        if _read_only_reason is not None:
            # A file in a folder that cannot be written may still open for writing: the connection
            # itself refuses writes, so that none fails half-way for want of its journal.
            dbapi_connection.execute("PRAGMA query_only = ON")


def read_only_message(database: str, reason: str) -> str:
    return (f"The engine database {database} is open for reading only ({reason}): writing is not possible. To "
            f"keep test results and logs, set {_DSN_VARIABLE} to a database that can be written, or make its "
            "folder writable.")


# SQLite's names for a wait on another writer: the file is sound, and nothing is to be opened again.
_BUSY_CODES = {"SQLITE_BUSY", "SQLITE_LOCKED"}


class _Reopen:
    # Whether the file has failed in a way a later request may find mended (moved away, its folder made
    # again): the connections of the failed file are let go of, and the database is opened afresh.
    due = False
    # The file opened, as (device, inode): one removed or replaced meanwhile would take writes still, kept
    # open by the connections, and lose them.
    opened: tuple[int, int] | None = None


def _file_identity() -> tuple[int, int] | None:
    database = _engine.url.database if _engine is not None and _engine.dialect.name == "sqlite" else None
    if not database or database == ":memory:" or database.startswith("file:"):
        return None
    try:
        status = os.stat(database)
    except OSError:
        return (-1, -1)
    return (status.st_dev, status.st_ino)


def _tell_read_only_writes(engine: Engine) -> None:
    """A write to the database open for reading only is refused saying so, and one its disk or folder
    refused names them, not as the driver's error."""

    @event.listens_for(engine, "handle_error")
    def _told(context) -> None:
        error = context.original_exception
        if not isinstance(error, sqlite3.DatabaseError):
            return
        if getattr(error, "sqlite_errorname", "") not in _BUSY_CODES:
            _Reopen.due = True
        told = disk_fault(error, engine.url.database or _dsn, "engine database", _DSN_VARIABLE)
        if told is not None:
            raise told from error
        if _read_only_reason is None:
            return
        if getattr(error, "sqlite_errorname", "") in _READ_ONLY_CODES or "readonly database" in str(error):
            raise ReadOnlyDatabaseError(read_only_message(engine.url.database or _dsn, _read_only_reason)) from error


class UnreadableHistoryError(ValueError):
    """A stored test log whose values no longer read as the engine wrote them."""


def unreadable_history_error(error: BaseException) -> UnreadableHistoryError:
    return UnreadableHistoryError(
        f"The test history in the engine database {_database()} cannot be read: a stored log is damaged "
        f"({type(error).__name__}: {error}). Move the damaged file away (the daemon makes a new one), or set "
        f"{_DSN_VARIABLE} to another database")


def _database() -> str:
    return (_engine.url.database if _engine is not None else None) or _dsn


def _place_fault(database: str) -> str | None:
    """What is wrong with the place of the database file, if anything: its folder gone, a folder in its place."""
    if not database or database == ":memory:" or database.startswith("file:"):
        return None
    folder = os.path.dirname(os.path.abspath(database))
    if not os.path.isdir(folder):
        return (f"The engine database {database} cannot be used: its folder {folder} no longer exists. Make the "
                f"folder again (the daemon makes a new database there), or set {_DSN_VARIABLE} to another database")
    if os.path.isdir(database):
        return (f"The engine database {database} cannot be used: a folder is in its place. Move the folder away "
                f"(the daemon makes a new database), or set {_DSN_VARIABLE} to another database")
    return None


def database_fault_text(error: BaseException) -> str:
    """What a reply says of a failure of the engine database: the fault and the database named, never the
    statement that met it nor its parameters (they hold the user's data)."""
    from sqlalchemy.exc import SQLAlchemyError, StatementError

    if not isinstance(error, (SQLAlchemyError, sqlite3.Error, OSError)):
        return str(error)  # already told (a read-only or damaged database, an unreadable log), or no database's
    database = _database()
    place = _place_fault(database) if _dsn.startswith("sqlite:") else None
    if place is not None:
        return place
    if not isinstance(error, (SQLAlchemyError, sqlite3.Error)):
        return str(error)  # a refused disk, told as such
    cause = error.orig if isinstance(error, StatementError) and error.orig is not None else error
    if isinstance(cause, sqlite3.Error):
        told = disk_fault(cause, database, "engine database", _DSN_VARIABLE) if isinstance(
            cause, sqlite3.DatabaseError) else None
        if told is not None:
            return str(told)
        return (f"The engine database {database} cannot be used ({cause}): move the damaged file away (the daemon "
                f"makes a new one), or set {_DSN_VARIABLE} to a database that can be used")
    return f"The engine database {database} cannot be used ({type(cause).__name__})"


def checked_dsn(folder_exists: bool = False) -> str:
    """The engine database's URL, refused (naming its setting) unless it is one to keep the engine's data in; with
    ``folder_exists`` also when it names a file in a folder that does not exist."""
    if folder_exists:
        return checked_database_folder(_dsn, _DSN_VARIABLE)
    return checked_database_url(_dsn, _DSN_VARIABLE)


def get_engine() -> Engine:
    global _engine
    if _engine is None:
        checked_dsn()
        if _dsn.startswith("sqlite:"):
            # The daemon's threads and other daemons write here too: on a busy machine a writer
            # can hold the file longer than sqlite's default 5 s, so wait as the library database does.
            engine = create_engine(engine_url(_dsn), json_serializer=json_serializer,
                                   connect_args={"check_same_thread": False, "timeout": BUSY_TIMEOUT_SECONDS})
        else:
            engine = create_engine(engine_url(_dsn), json_serializer=json_serializer)
        event.listen(engine, "connect", _on_connect)
        if engine.dialect.name == "sqlite":
            _tell_read_only_writes(engine)
        _engine = engine
    return _engine


def get_scoped_session() -> scoped_session:
    global _scoped_session
    if _scoped_session is None:
        _scoped_session = scoped_session(sessionmaker(bind=get_engine()))
    return _scoped_session


def get_session() -> Session:
    """Get a valid db session"""
    global _scoped_session, __migrated
    if _scoped_session is None:
        _scoped_session = get_scoped_session()
    if _engine is None:
        raise ValueError("Unable to find engine")
    if __migrated and _Reopen.opened is not None and _file_identity() != _Reopen.opened:
        _Reopen.due = True
    if _Reopen.due:
        with _migration_lock:
            if _Reopen.due:
                # Sessions and pooled connections of the failed file would reach it still, moved away or not.
                _Reopen.due, __migrated = False, False
                _scoped_session.remove()
                _engine.dispose()
    if not __migrated:
        with _migration_lock:
            if not __migrated:
                try:
                    _open_database(_engine, _scoped_session)
                except BaseException:
                    _Reopen.due = True
                    raise
                _Reopen.opened = _file_identity()
                __migrated = True
    return get_scoped_session()()


def _open_database(engine: Engine, registry: scoped_session) -> None:
    """Bring the database up to date under the migration lock; or, where its folder cannot be written
    (so no lock file can be made, and no other process can migrate it either), open it for reading:
    reads work, and each write is refused saying so."""
    global _read_only_reason
    _read_only_reason = None
    # A lock file left by an earlier run is locked without a write, so the folder is asked first.
    reason = migrate_unless_read_only(engine, lambda: migrate(engine, registry), folder_read_only_reason(engine))
    if reason is None:
        return
    database = engine.url.database
    if database and not os.path.exists(database):
        # Opening it would create it, empty, where nothing may be written.
        raise FileNotFoundError(f"The engine database {database} does not exist, and it cannot be created "
                                f"({reason}): set {_DSN_VARIABLE} to a database that can be written.")
    _read_only_reason = reason
    engine.dispose()  # connections opened before the database was known to be read-only may write
    with engine.connect() as connection:
        refuse_newer_schema(connection, engine)
    log.warning(read_only_message(database or _dsn, reason))


def close_session() -> None:
    get_session().close()
