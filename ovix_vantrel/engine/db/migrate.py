"""Bring the engine database up to date: tables, identity and packaged SQL migrations."""

from __future__ import annotations

import logging
import uuid
from pathlib import Path

from sqlalchemy import Connection, Engine, inspect, text
from sqlalchemy.orm import Session

from ovix_vantrel.core.db import migrate as library_migrate
from ovix_vantrel.core.db.migrate import Migration, MigrationVersionError, get_available_migrations
from ovix_vantrel.engine.db.models import Base, Config, SchemaVersion
from ovix_vantrel.engine.db.models import Migration as MigrationRecord
from ovix_vantrel.engine.utils.get_sample_data_path import _get_sample_data_path

__all__ = [
    "Migration",
    "MigrationVersionError",
    "apply_migrations_in_folder",
    "execute_sql_file",
    "get_applied_migrations",
    "get_available_migrations",
    "migrate",
    "refuse_newer_schema",
]

log = logging.getLogger(__name__)
_RECORDS = (MigrationRecord, SchemaVersion)

# Beside this module: the folder name is taken relative to the engine package.
_MIGRATIONS_FOLDER = "db/migrations"


def execute_sql_file(session: Session, filename: str) -> None:
    """Execute a SQL file from the db/migrations folder"""
    sql = (Path(_get_sample_data_path(_MIGRATIONS_FOLDER)) / filename).read_text()
    for statement in sql.split(";"):
        if statement.strip():
            session.execute(text(statement))


def get_applied_migrations(session: Session, all_migrations: list[Migration], is_web: bool) -> set[str]:
    """Which migrations have been applied already?"""
    return library_migrate.get_applied_migrations(session, all_migrations, is_web, _RECORDS)


def apply_migrations_in_folder(session: Session, migration_path: Path | str,
                               is_new_install: bool | None = None) -> None:
    """Apply all migrations missing from folder

    ``is_new_install`` says whether the tables were just created from the records, which
    already hold what every file does; without it, a database that records no migration
    counts as new.
    """
    library_migrate.apply_migrations_in_folder(
        session, Path(migration_path), is_new_install, records=_RECORDS,
        # Looked up at each call: the engine's files are read from its own folder.
        execute=lambda session, name, _folder: execute_sql_file(session, name))


def _engine_tables_exist(connection: Connection) -> bool:
    existing = set(inspect(connection).get_table_names())
    return any(table in existing for table in Base.metadata.tables)


def refuse_newer_schema(connection: Connection, engine: Engine) -> None:
    """A newer release's tables may lack or rename what this one reads and writes: refused, saying so."""
    library_migrate.refuse_newer_schema(
        connection, get_available_migrations(_get_sample_data_path(_MIGRATIONS_FOLDER)),
        engine.url.database or str(engine.url), records=_RECORDS, role="engine database", dsn_variable="OVIX_DSN")


def migrate(engine: Engine, SessionClass) -> None:
    """Connect to the db and ensure the tables are current"""
    # Tables that were there before this run may be older than the records: only a schema
    # created right now from the records may skip the migration files.
    with engine.connect() as connection:
        refuse_newer_schema(connection, engine)
        is_new_install = not _engine_tables_exist(connection)
    Base.metadata.create_all(bind=engine)
    session = SessionClass()
    try:
        if Config.get(session, Config.UUID) is None:
            Config.set(session, Config.UUID, str(uuid.uuid1()))
        apply_migrations_in_folder(session, _get_sample_data_path(_MIGRATIONS_FOLDER),
                                   is_new_install=is_new_install)
    finally:
        session.close()
