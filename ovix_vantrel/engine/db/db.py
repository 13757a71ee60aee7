"""The one way into the engine database: its location, engine and per-thread sessions."""

from __future__ import annotations

import os
import threading

import shortuuid
from platformdirs import user_data_dir
from sqlalchemy import Engine, create_engine, event
from sqlalchemy.orm import Session, scoped_session, sessionmaker

from ovix_vantrel.core.db.models.session import (
    BUSY_TIMEOUT_SECONDS,
    checked_database_folder,
    checked_database_url,
    database_url_setting,
    migration_file_lock,
)
from ovix_vantrel.engine.db.migrate import migrate
from ovix_vantrel.engine.db.serializer import json_serializer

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


def get_dsn() -> str:
    """Get the datasource name"""
    return _dsn


def _generate_shortuuid() -> str:
    """Generates a short uuid string"""
    return shortuuid.uuid()


def _on_connect(dbapi_connection, _connection_record) -> None:
    if _dsn.startswith("sqlite://"):
        dbapi_connection.create_function("shortuuid", 0, _generate_shortuuid)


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
            engine = create_engine(_dsn, json_serializer=json_serializer,
                                   connect_args={"check_same_thread": False, "timeout": BUSY_TIMEOUT_SECONDS})
        else:
            engine = create_engine(_dsn, json_serializer=json_serializer)
        event.listen(engine, "connect", _on_connect)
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
    if not __migrated:
        if _engine is None:
            raise ValueError("Unable to find engine")
        with _migration_lock:
            if not __migrated:
                with migration_file_lock(_engine):
                    migrate(_engine, _scoped_session)
                __migrated = True
    return get_scoped_session()()


def close_session() -> None:
    get_session().close()
