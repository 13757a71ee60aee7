"""Engine, connection string and per-thread sessions of the library database."""

from __future__ import annotations

import contextlib
import errno
import logging
import os
import re
import threading
from typing import Any, Callable, Iterator, Optional

import shortuuid
from sqlalchemy import Engine, create_engine, event
from sqlalchemy.engine import make_url
from sqlalchemy.exc import ArgumentError, NoSuchModuleError
from sqlalchemy.orm import scoped_session, sessionmaker

from ovix_vantrel.core.db.database_faults import read_only_message, tell_file_faults
from ovix_vantrel.core.db.location import (  # noqa: F401 - where the database lives, named here as before
    _APP_AUTHOR,
    _DSN_VARIABLE,
    BUSY_TIMEOUT_SECONDS,
    SQLITE_DB_PATH,
    USER_DATA_DIR,
    database_url_setting,
    library_database_path,
    library_dsn,
    library_opened,
    reading_again,
)
from ovix_vantrel.core.db.long_lived import long_lived_objects
from ovix_vantrel.core.db.serializer import json_serializer
from ovix_vantrel.core.db.stored_projects import stored_text

try:  # advisory file locks exist on POSIX only
    import fcntl
except ImportError:  # pragma: no cover - not reached on POSIX
    fcntl = None

log = logging.getLogger(__name__)

_dsn: str = library_dsn()
_engine: Optional[Engine] = None
_Session: Optional[scoped_session] = None
__migrated = False
# Several threads may ask for their first session at once; the schema must be
# created and migrated exactly once.
_migration_lock = threading.Lock()
# Why the open database can only be read (a read-only connection string, a folder that cannot be
# written); None while it can be written.
_read_only_reason: Optional[str] = None
# What opening the migration lock file fails with where the database's folder cannot be written.
_UNWRITABLE_FOLDER_ERRORS = {errno.EROFS, errno.EACCES, errno.EPERM}


def _generate_shortuuid() -> str:
    return shortuuid.uuid()


def get_dsn() -> str:
    return _dsn_now()


def _dsn_now() -> str:
    """The connection string; until the database is opened in a scan's worker, as `library_dsn` reads it
    now."""
    global _dsn
    if _engine is None and reading_again():
        _dsn = library_dsn()
    return _dsn


# What SQLite reads from a file URI's query; the driver passes them on only with uri=true in the URL.
_SQLITE_URI_OPTIONS = frozenset({"mode", "immutable", "cache", "vfs", "nolock", "psow", "modeof"})


def engine_url(dsn: str) -> Any:
    """The URL an engine is made with: a SQLite URL that gives SQLite's own options (``?mode=ro``) says
    ``uri=true`` too, so that the driver hands them to SQLite rather than dropping them with a warning."""
    url = make_url(dsn)
    if url.get_backend_name() != "sqlite" or "uri" in url.query or not _SQLITE_URI_OPTIONS & set(url.query):
        return dsn
    database = url.database or ""
    # SQLite reads a file name as a URI only when it starts with "file:".
    return url.set(database=database if database.startswith("file:") else f"file:{database}").update_query_dict(
        {"uri": "true"})


def checked_database_url(dsn: str, variable: str) -> str:
    """``dsn`` when SQLAlchemy reads it as a database URL of a kind it knows, with its driver installed, that
    keeps what is written to it; else a ValueError that names ``variable``, the setting it came from, and
    shows the form. The value itself is repeated only when it cannot hold a password (no "@" in it)."""
    try:
        url = make_url(dsn)
    except ArgumentError:
        raise ValueError(_not_a_url(dsn, variable)) from None
    kind = url.get_backend_name()
    try:
        dialect = url.get_dialect()
    except NoSuchModuleError:
        default_driver = _default_driver(url)
        if default_driver is not None:
            raise ValueError(
                f"{variable} names the driver {url.get_driver_name()!r} of the database kind {kind!r}: SQLAlchemy "
                f"knows the kind but not that driver. Name a driver it has for {kind}, or write {kind}:// for its "
                f"default driver ({default_driver}). A SQLite file's URL is {_URL_FORM}"
            ) from None
        hint = " (PostgreSQL's is postgresql://)" if kind == "postgres" else ""
        raise ValueError(
            f"{variable} names the database kind {kind!r}, which SQLAlchemy does not know{hint}. A SQLite file's "
            f"URL is {_URL_FORM}"
        ) from None
    try:
        dialect.import_dbapi()
    except ImportError as error:
        raise ValueError(
            f"{variable} names a {kind} database, whose driver is not installed ({error}): install the driver, or "
            f"use a SQLite file, whose URL is {_URL_FORM}"
        ) from None
    if kind == "sqlite" and not url.database:
        raise ValueError(
            f"{variable} names no database file: {dsn} would open a database in memory, and nothing written to it "
            f"would be kept. A SQLite file's URL is {_URL_FORM}"
        )
    return dsn


def _default_driver(url: Any) -> Optional[str]:
    """The default driver of the URL's database kind when SQLAlchemy knows the kind and the URL names
    another driver; else None."""
    if "+" not in url.drivername:
        return None
    try:
        return url.set(drivername=url.get_backend_name()).get_dialect().driver
    except NoSuchModuleError:
        return None


def checked_database_folder(dsn: str, variable: str) -> str:
    """``dsn`` unless it names a SQLite file in a folder that does not exist; then a ValueError that names
    ``variable``, the setting it came from, and the folder."""
    url = make_url(checked_database_url(dsn, variable))
    if url.get_backend_name() == "sqlite" and not _is_sqlite_uri(url):
        folder = os.path.dirname(os.path.abspath(url.database))
        if not os.path.isdir(folder):
            raise ValueError(
                f"{variable} names a database file in the folder {folder}, which does not exist: create the folder, "
                f"or name a file in a folder that exists. A SQLite file's URL is {_URL_FORM}"
            )
    return dsn


def _is_sqlite_uri(url: Any) -> bool:
    """Whether the driver reads the database part as a `file:` URI of its own rather than a path."""
    return str(url.query.get("uri", "")).lower() in ("true", "1") or url.database.startswith("file:")


_URL_FORM = (
    "sqlite:/// followed by the database file's path, for example sqlite:////home/me/ml/library.db (an absolute "
    "path gives four slashes in all) or sqlite:///library.db (a file in the current folder)."
)
# A URL's scheme, as "sqlite:" in "sqlite:/lib.db"; one letter is a Windows drive, as in "C:\\lib.db".
_SCHEME = re.compile(r"^([A-Za-z][A-Za-z0-9+.-]+):")


def _not_a_url(dsn: str, variable: str) -> str:
    message = f"{variable} must be a SQLAlchemy database URL, not a plain path: {_URL_FORM}"
    if "@" in dsn:
        return message
    scheme = _SCHEME.match(dsn)
    if scheme:
        return f"{message} In {dsn} the // after {scheme.group(1)}: is missing."
    if dsn and "://" not in dsn:
        return f"{message} For the file {dsn} that is sqlite:///{dsn}."
    return message


def checked_dsn(folder_exists: bool = False) -> str:
    """The library database's URL, refused (naming its setting) unless it is one to keep a library in; with
    ``folder_exists`` also when it names a file in a folder that does not exist."""
    dsn = _dsn_now()
    if folder_exists:
        return checked_database_folder(dsn, _DSN_VARIABLE)
    return checked_database_url(dsn, _DSN_VARIABLE)


def get_engine() -> Engine:
    global _engine
    if _engine is not None:
        return _engine
    checked_dsn()
    kwargs = {"json_serializer": json_serializer}
    if _dsn.startswith("sqlite:"):
        kwargs["connect_args"] = {"check_same_thread": False, "timeout": BUSY_TIMEOUT_SECONDS}
    _engine = create_engine(engine_url(_dsn), **kwargs)
    library_opened()

    @event.listens_for(_engine, "connect")
    def on_connect(dbapi_connection, _connection_record):
        if _dsn.startswith("sqlite://"):
            dbapi_connection.create_function("shortuuid", 0, _generate_shortuuid)
            # The journal is emptied, never removed: a scan of the engine's reaches it through a mount of the
            # file itself, which removing it would take away, and the journal with it if the scan dies mid-write.
            dbapi_connection.execute("PRAGMA journal_mode = TRUNCATE")
            if _read_only_reason is not None:
                # The driver drops mode=ro unless the string also says uri=true, and a file in a folder
                # that cannot be written may still open for writing: the connection itself refuses writes.
                dbapi_connection.execute("PRAGMA query_only = ON")

    if _engine.dialect.name == "sqlite":
        _make_sqlite_transactions_atomic(_engine)
        tell_file_faults(_engine, _database_name(_engine), lambda: _read_only_reason)
    event.listen(_engine, "before_cursor_execute", _escape_lone_surrogates, retval=True)
    return _engine


def _storable(parameters: Any) -> Any:
    """The parameters of a statement (a row, or rows of one) with every text storable."""
    if isinstance(parameters, str):
        return stored_text(parameters)
    if isinstance(parameters, dict):
        return {key: _storable(value) for key, value in parameters.items()}
    if isinstance(parameters, (list, tuple)):
        return type(parameters)(_storable(value) for value in parameters)
    return parameters


def _escape_lone_surrogates(_connection, _cursor, statement, parameters, _context, _executemany):
    """Texts holding lone surrogates are stored with those written as their escapes."""
    return statement, _storable(parameters)


def _make_sqlite_transactions_atomic(engine: Engine) -> None:
    """Let SQLAlchemy, not the sqlite3 module, open every transaction, and open it for writing.

    The sqlite3 module starts transactions only before data changes and runs
    schema statements outside them, so a migration file that fails half-way
    would leave its first tables behind while its record is rolled back.

    A transaction begun for reading that later writes must upgrade its lock,
    and SQLite refuses that at once, without waiting, while another process
    writes ("database is locked"). Beginning IMMEDIATE takes the write lock
    up front, where the busy timeout makes a second writer wait its turn.
    """

    @event.listens_for(engine, "connect")
    def _no_implicit_transactions(dbapi_connection, _connection_record):
        dbapi_connection.isolation_level = None

    @event.listens_for(engine, "begin")
    def _begin(connection):
        # A database open for reading only takes no write lock; it has no writes to wait for.
        connection.exec_driver_sql("BEGIN" if _read_only_reason is not None else "BEGIN IMMEDIATE")


def get_session_factory() -> scoped_session:
    global _Session
    if _Session is None:
        _Session = scoped_session(sessionmaker(bind=get_engine()))
    return _Session


def _database_name(engine: Engine) -> str:
    """The database as messages name it: the file's path for SQLite."""
    return _database_file(engine) or engine.url.database or str(engine.url)


def _database_file(engine: Engine) -> Optional[str]:
    """The path of the SQLite file; None for another back-end or a database in memory."""
    database = engine.url.database if engine.url.get_backend_name() == "sqlite" else None
    if not database or database == ":memory:":
        return None
    if database.startswith("file:"):
        path = database[len("file:"):].split("?", 1)[0]
        return path or None
    return database


def _url_read_only_reason(engine: Engine) -> Optional[str]:
    """Why the connection string itself opens the database for reading only, if it does."""
    if engine.url.get_backend_name() != "sqlite":
        return None
    database = engine.url.database or ""
    options = dict(engine.url.query)
    if database.startswith("file:") and "?" in database:
        options.update(option.split("=", 1) for option in database.split("?", 1)[1].split("&") if "=" in option)
    if options.get("mode") == "ro":
        return "the connection string opens it with mode=ro"
    if options.get("immutable") in ("1", "true"):
        return "the connection string opens it as immutable"
    return None


@contextlib.contextmanager
def migration_file_lock(engine: Engine) -> Iterator[None]:
    """Serialise the first migration of processes that share one SQLite file (the library's and the
    engine's databases alike)."""
    database = _database_file(engine)
    if fcntl is None or database is None:
        yield
        return
    lock_path = f"{database}.migrate-lock"
    # A lock file made by an earlier run is locked as it is: a lock needs no write, and its folder may no
    # longer be writable.
    try:
        lock_file = open(lock_path, "r" if os.path.exists(lock_path) else "a")
    except FileNotFoundError:
        if os.path.isdir(os.path.dirname(os.path.abspath(database))):
            raise
        # Its folder is gone: no process can make the database there to race over, and SQLite's open of it
        # names the folder, where a lock file would only be a path nobody asked for.
        yield
        return
    with lock_file:
        fcntl.flock(lock_file.fileno(), fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock_file.fileno(), fcntl.LOCK_UN)


def folder_read_only_reason(engine: Engine) -> Optional[str]:
    """Why an existing database file can only be read for its folder: SQLite writes its journal beside the
    file, so a folder made read-only after the first use leaves the file readable and every write failing."""
    database = _database_file(engine)
    if database is None or not os.path.exists(database):
        return None
    folder = os.path.dirname(os.path.abspath(database))
    if os.access(folder, os.W_OK):
        return None
    return f"its folder cannot be written: {os.strerror(errno.EACCES)}"


def migrate_unless_read_only(engine: Engine, migrate: Callable[[], None], reason: Optional[str]) -> Optional[str]:
    """Run `migrate` under the migration lock unless `reason` already says the database can only be read.

    Returns why the database can only be read, or None once it is up to date. Only a failure to create the
    lock file itself is taken as a folder that cannot be written; any other error is raised."""
    if reason is not None:
        return reason
    try:
        with migration_file_lock(engine):
            migrate()
        return None
    except OSError as error:
        if error.errno not in _UNWRITABLE_FOLDER_ERRORS or not str(error.filename or "").endswith(".migrate-lock"):
            raise
        return f"its folder cannot be written: {error.strerror}"


def _open_database(engine: Engine, registry: scoped_session) -> None:
    """Bring the database up to date under the migration lock; or, where it can only be read, check
    that this version can read it and open it without the lock, which could not be created."""
    from ovix_vantrel.core.db.migrate import migrate, require_readable_schema

    global _read_only_reason
    _read_only_reason = None
    reason = migrate_unless_read_only(engine, lambda: migrate(engine, registry),
                                      _url_read_only_reason(engine) or folder_read_only_reason(engine))
    if reason is None:
        return
    database = _database_file(engine)
    if database is not None and not os.path.exists(database):
        # Opening it would create it, empty, where nothing may be written.
        raise FileNotFoundError(f"The library database {database} does not exist, and it is open for reading only "
                                f"({reason}).")
    _read_only_reason = reason
    engine.dispose()  # connections opened before the database was known to be read-only may write
    require_readable_schema(registry, _database_name(engine), reason)
    log.warning(read_only_message(_database_name(engine), reason))


def _require_database_folder(engine: Engine) -> None:
    """SQLite creates a missing database file but not its folder; say which folder is missing
    rather than fail on the first file put beside the database."""
    database = engine.url.database if engine.url.get_backend_name() == "sqlite" else None
    if not database or database == ":memory:" or database.startswith("file:"):
        return
    folder = os.path.dirname(os.path.abspath(database))
    if not os.path.isdir(folder):
        raise FileNotFoundError(f"The folder of the library database {database} does not exist: {folder}")


def get_session() -> scoped_session:
    global __migrated
    registry = get_session_factory()
    if not __migrated:
        with _migration_lock:
            if not __migrated:
                _require_database_folder(_engine)
                # The mappers are configured and the first statements compiled here, once per process.
                with long_lived_objects():
                    _open_database(_engine, registry)
                __migrated = True
    return registry


def close_session() -> None:
    get_session().close()
