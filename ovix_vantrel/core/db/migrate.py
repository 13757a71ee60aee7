"""Bring the library database up to date: tables, identity and packaged SQL migrations."""

from __future__ import annotations

import logging
import re
import sys
import uuid
from pathlib import Path
from typing import Callable, Optional

from sqlalchemy import Connection, Engine, inspect, select, text
from sqlalchemy.orm import Session

from ovix_vantrel.core.db.database_faults import ReadOnlyDatabaseError, read_only_message
from ovix_vantrel.core.db.migration_files import (  # noqa: F401 - named here for the engine database too
    _WEB_API_MODULE,
    LIBRARY_MIGRATIONS,
    Migration,
    MigrationVersionError,
    get_available_migrations,
)
from ovix_vantrel.core.db.models import Base, Config, SchemaVersion
from ovix_vantrel.core.db.models import Migration as MigrationRecord

log = logging.getLogger(__name__)


class NewerSchemaError(RuntimeError):
    """The database was written by a newer release, whose schema this release does not know."""


def _migration_folder() -> Path:
    return LIBRARY_MIGRATIONS


def execute_sql_file(session: Session, filename: str, migration_path: Optional[Path] = None) -> None:
    """Execute a SQL file from the db/migrations folder"""
    folder = _migration_folder() if migration_path is None else Path(migration_path)
    sql = (folder / filename).read_text()
    for statement in sql.split(";"):
        if statement.strip():
            session.execute(text(statement))


# The record classes a database keeps its history in: (migration record, schema version record).
# The engine database has its own pair; the steps are the same.
LIBRARY_RECORDS = (MigrationRecord, SchemaVersion)


def get_applied_migrations(session: Session, all_migrations: list[Migration], is_web: bool,
                           records: tuple = LIBRARY_RECORDS) -> set[str]:
    """Which migrations have been applied already?"""
    migration_record, schema_version = records
    all_applied: set[str] = set()
    legacy = session.query(schema_version).first()
    if legacy is not None:
        max_numbered_schema = legacy.version
        for migration in all_migrations:
            if migration.webapi and not is_web:
                continue
            if migration.name.startswith("version") and migration.version <= max_numbered_schema:
                all_applied.add(migration.name)
    all_applied.update(session.scalars(select(migration_record.name)))
    return all_applied


def apply_migrations_in_folder(
    session: Session, migration_path: Path, is_new_install: Optional[bool] = None,
    records: tuple = LIBRARY_RECORDS, execute: Optional[Callable[[Session, str, Path], None]] = None,
) -> None:
    """Apply all migrations missing from folder

    ``is_new_install`` says whether the schema was just created from the
    records; without it a database that records no migration counts as new.
    A new schema already holds what every migration does: its files are all
    recorded in one commit, which also commits the schema if the session
    created it, so no process can stop between the two.
    """
    migration_record = records[0]
    execute = execute or execute_sql_file
    migrations = get_available_migrations(migration_path)
    is_web_api = _WEB_API_MODULE in sys.modules
    applied_migrations = get_applied_migrations(session, migrations, is_web_api, records)
    if is_new_install is None:
        is_new_install = not applied_migrations
    for migration in migrations:
        if migration.webapi and not is_web_api:
            continue
        if migration.name in applied_migrations:
            continue
        if is_new_install:
            session.add(migration_record(name=migration.name))
            continue
        if is_web_api:
            log.info("Applying %s", migration.name)
        execute(session, migration.name, migration_path)
        # Each file commits with its record: a failing file leaves the files before it applied.
        session.add(migration_record(name=migration.name))
        session.commit()
    session.commit()


def _schema_exists(connection: Connection) -> bool:
    return _holds_library_tables(set(inspect(connection).get_table_names()))


def _holds_library_tables(tables: set[str]) -> bool:
    return any(table in tables for table in Base.metadata.tables)


def refuse_newer_schema(connection: Connection, migrations: list[Migration], database: str,
                        records: tuple = LIBRARY_RECORDS, role: str = "library database",
                        dsn_variable: str = "OVIX_VANTREL_DSN") -> None:
    """Raise `NewerSchemaError` when the database says it comes from a newer release: a recorded
    migration this release does not ship numbered above every migration it does, a legacy
    schema version above that number, or a SQLite user version (this release sets none). Its
    tables may lack or rename columns that the first query of this release would fail on.
    `records` are the database's (migration record, schema version record) classes; `role` and
    `dsn_variable` name the database and its setting in the refusal."""
    newest = max((migration.version for migration in migrations), default=0)
    found = _newer_schema_mark(connection, migrations, newest, records)
    if found is not None:
        raise NewerSchemaError(
            f"The {role} {database} comes from a newer version of ovix_vantrel: it records "
            f"{found}, and this version knows migrations up to number {newest}. "
            f"Open it with the newer version, or point {dsn_variable} at another database.")


def _newer_schema_mark(connection: Connection, migrations: list[Migration], newest: int,
                       records: tuple) -> Optional[str]:
    """What marks the database as newer than ``newest``, in words; None when nothing does."""
    migration_record, schema_version = records
    if connection.dialect.name == "sqlite":
        user_version = connection.exec_driver_sql("PRAGMA user_version").scalar() or 0
        if user_version > 0:
            return f"the SQLite user version {user_version}"
    tables = set(inspect(connection).get_table_names())
    if schema_version.__tablename__ in tables:
        legacy = connection.execute(select(schema_version.version)).scalars().first()
        if legacy is not None and legacy > newest:
            return f"the schema version {legacy}"
    if migration_record.__tablename__ in tables:
        known = {migration.name for migration in migrations}
        for name in connection.execute(select(migration_record.name)).scalars():
            digits = re.findall(r"\d+", name)
            if name not in known and digits and int(digits[0]) > newest:
                return f"the schema migration {name}"
    return None


def require_readable_schema(SessionClass: Session, database: str, reason: str) -> None:
    """For a database open for reading only, which nothing can create or migrate: refuse one from a
    newer release, one without the library's tables, and one missing migrations this release would
    apply, whose tables may lack what its queries read."""
    folder = _migration_folder()
    migrations = get_available_migrations(folder)
    with SessionClass() as session:
        connection = session.connection()
        refuse_newer_schema(connection, migrations, database)
        if not _schema_exists(connection):
            raise ReadOnlyDatabaseError(read_only_message(
                database, reason, "it holds no library tables yet, and they cannot be created"))
        applied = get_applied_migrations(session, migrations, _WEB_API_MODULE in sys.modules)
        pending = [migration.name for migration in migrations
                   if migration.name not in applied and (not migration.webapi or _WEB_API_MODULE in sys.modules)]
        if pending:
            raise ReadOnlyDatabaseError(read_only_message(
                database, reason, f"it needs the migrations {', '.join(pending)}, which cannot be applied"))
        session.rollback()


def migrate(engine: Engine, SessionClass: Session) -> None:
    """Connect to the db and ensure the tables are current"""
    folder = _migration_folder()
    with SessionClass() as session:
        # The tables are created inside the session's transaction, so that a new schema
        # and the records of the migrations it makes unnecessary commit together.
        connection = session.connection()
        refuse_newer_schema(connection, get_available_migrations(folder), engine.url.database or str(engine.url))
        # Tables that predate this run may be older than the records: only a schema
        # created right now from the records can skip the migration files.
        existing = set(inspect(connection).get_table_names())
        is_new_install = not _holds_library_tables(existing)
        missing = [table for name, table in Base.metadata.tables.items() if name not in existing]
        if missing:
            # They were just found missing in this transaction: not asked after again one by one.
            Base.metadata.create_all(bind=connection, tables=missing, checkfirst=False)
        if is_new_install:
            # The schema, the installation's identity and the records of the migrations it makes unnecessary
            # commit together: a first open writes the file once, and holds no scan left running.
            session.add(Config(key=Config.UUID, value=str(uuid.uuid1())))
            apply_migrations_in_folder(session, folder, is_new_install=True)
            return
        if Config.get(session, Config.UUID) is None:
            Config.set(session, Config.UUID, str(uuid.uuid1()))
        session.commit()
        apply_migrations_in_folder(session, folder, is_new_install=False)
        # Scans that a killed process left started would otherwise show as running for ever.
        from ovix_vantrel.core.db.handlers import fail_scans_of_ended_processes

        fail_scans_of_ended_processes(session)
