"""Bring the engine database up to date: tables, identity and packaged SQL migrations."""

from __future__ import annotations

import logging
import sys
import uuid
from pathlib import Path

from sqlalchemy import Connection, Engine, inspect, select, text
from sqlalchemy.orm import Session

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
]

log = logging.getLogger(__name__)

# Beside this module: the folder name is taken relative to the engine package.
_MIGRATIONS_FOLDER = "db/migrations"
_WEB_API_MODULE = "ovix_web_api"


def execute_sql_file(session: Session, filename: str) -> None:
    """Execute a SQL file from the db/migrations folder"""
    sql = (Path(_get_sample_data_path(_MIGRATIONS_FOLDER)) / filename).read_text()
    for statement in sql.split(";"):
        if statement.strip():
            session.execute(text(statement))


def get_applied_migrations(session: Session, all_migrations: list[Migration], is_web: bool) -> set[str]:
    """Which migrations have been applied already?"""
    all_applied: set[str] = set()
    old_schema = session.query(SchemaVersion).first()
    if old_schema is not None:
        max_numbered_schema = old_schema.version
        for migration in all_migrations:
            if (not migration.webapi or is_web) and migration.name.startswith("version") \
                    and migration.version <= max_numbered_schema:
                all_applied.add(migration.name)
    all_applied.update(session.scalars(select(MigrationRecord.name)))
    return all_applied


def apply_migrations_in_folder(session: Session, migration_path: Path | str,
                               is_new_install: bool | None = None) -> None:
    """Apply all migrations missing from folder

    ``is_new_install`` says whether the tables were just created from the records, which
    already hold what every file does; without it, a database that records no migration
    counts as new.
    """
    migrations = get_available_migrations(Path(migration_path))
    is_web_api = _WEB_API_MODULE in sys.modules
    applied_migrations = get_applied_migrations(session, migrations, is_web_api)
    if is_new_install is None:
        is_new_install = not applied_migrations
    for migration in migrations:
        if migration.webapi and not is_web_api:
            continue
        if migration.name in applied_migrations:
            continue
        if not is_new_install:
            if is_web_api:
                log.info("Applying %s", migration.name)
            execute_sql_file(session, migration.name)
        session.add(MigrationRecord(name=migration.name))
        session.commit()


def _engine_tables_exist(connection: Connection) -> bool:
    existing = set(inspect(connection).get_table_names())
    return any(table in existing for table in Base.metadata.tables)


def migrate(engine: Engine, SessionClass) -> None:
    """Connect to the db and ensure the tables are current"""
    # Tables that were there before this run may be older than the records: only a schema
    # created right now from the records may skip the migration files.
    with engine.connect() as connection:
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
