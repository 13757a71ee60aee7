"""The packaged migration files of a database, read from their folder: what the first open of a
library checks before the database layer loads, and what the migration steps apply."""

from __future__ import annotations

import re
from dataclasses import dataclass
from pathlib import Path

_WEB_API_MODULE = "ovix_web_api"
_WEB_API_SUFFIX = ".webapi.sql"
LIBRARY_MIGRATIONS = Path(__file__).resolve().parent / "migrations"


class MigrationVersionError(ValueError):
    """A migration file whose name holds no version number."""


@dataclass(frozen=True)
class Migration:
    name: str
    version: int
    webapi: bool


def get_available_migrations(migration_path: Path) -> list[Migration]:
    """Find a list of migration files ordered by (version, webapi)"""
    migrations = []
    for entry in Path(migration_path).glob("*.sql"):
        digits = re.findall(r"\d+", entry.name)
        if not digits:
            raise MigrationVersionError(f"No matching version found for {entry.name}")
        migrations.append(
            Migration(name=entry.name, version=int(digits[0]), webapi=entry.name.endswith(_WEB_API_SUFFIX))
        )
    migrations.sort(key=lambda migration: (migration.version, migration.webapi))
    return migrations
