"""A stored project read straight from the library's SQLite file, while nothing in the process has
loaded the database layer yet.

Opening a project that exists needs one row. Loading SQLAlchemy, declaring and configuring the
records and bringing the schema up to date take most of a second; the first call that writes (a
snapshot's creation, a new project) pays for them, and only an up-to-date database is read here.
Anything else (another back-end, a connection string with options, migrations this release would
apply or does not know, a damaged or busy file) is left to the database layer, which also tells
what is wrong.
"""

from __future__ import annotations

import json
import os
import re
import sys
from typing import TYPE_CHECKING, Any, Optional, Tuple

# Loaded, it holds the process's engine and sessions: they answer, and see what they wrote.
_DATABASE_LAYER = "ovix_vantrel.core.db.models.session"

if TYPE_CHECKING:
    import sqlite3

StoredProject = Tuple[str, Any, Optional[str]]

# A lone surrogate (a name or category read from a badly decoded file) is valid in a Python text but
# in no UTF-8 a database stores.
_LONE_SURROGATE = re.compile("[\ud800-\udfff]")


def stored_text(text: str) -> str:
    """The text as the library database keeps it: lone surrogates written as their escapes, so that a
    name read back is compared in the form it was stored in."""
    if _LONE_SURROGATE.search(text):
        return text.encode("utf-8", "backslashreplace").decode("utf-8")
    return text


def _database_file() -> Optional[str]:
    """The library's SQLite file when it exists and can be written, as the database layer would open it."""
    # Loaded by the first open, as the database layer was: the data folder is made and the connection
    # string read then, once a program has set its environment.
    from ovix_vantrel.core.db.location import library_database_file

    path = library_database_file()
    if path is None:
        return None
    if not os.path.isfile(path) or not os.access(path, os.W_OK):
        return None
    if not os.access(os.path.dirname(os.path.abspath(path)), os.W_OK):
        return None  # the database layer opens it for reading only, and says so
    return path


def _up_to_date(connection: sqlite3.Connection) -> bool:
    """Whether the file records exactly the migrations this release applies, and nothing newer."""
    from ovix_vantrel.core.db.migration_files import _WEB_API_MODULE, LIBRARY_MIGRATIONS, get_available_migrations

    if connection.execute("PRAGMA user_version").fetchone()[0]:
        return False
    tables = {row[0] for row in connection.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
    if not {"migration", "project", "schema_version"} <= tables:
        return False
    if connection.execute("SELECT 1 FROM schema_version LIMIT 1").fetchone() is not None:
        return False  # a numbered schema of earlier releases, which the migration steps read
    web = _WEB_API_MODULE in sys.modules
    shipped = {migration.name for migration in get_available_migrations(LIBRARY_MIGRATIONS) if web or not migration.webapi}
    return {row[0] for row in connection.execute("SELECT name FROM migration")} == shipped


def find_stored_project(name: str) -> Optional[StoredProject]:
    """The id, KPIs and selection criteria of the first stored project called ``name``, as the
    database layer reads them; None where that layer must answer (also for no such project)."""
    if _DATABASE_LAYER in sys.modules:
        return None
    path = _database_file()
    if path is None:
        return None
    import sqlite3

    from ovix_vantrel.core.db.location import BUSY_TIMEOUT_SECONDS

    try:
        connection = sqlite3.connect(path, timeout=BUSY_TIMEOUT_SECONDS, isolation_level=None)
        try:
            connection.execute("PRAGMA journal_mode = TRUNCATE")  # as the database layer keeps it
            if not _up_to_date(connection):
                return None
            rows = connection.execute("SELECT id, name, kpis, selection_criteria FROM project ORDER BY rowid")
            for project_id, stored_name, kpis, selection_criteria in rows:
                if project_id is None:
                    return None  # a damaged row, which the database layer reports
                if stored_name == stored_text(name):
                    return project_id, None if kpis is None else json.loads(kpis), selection_criteria
            return None
        finally:
            connection.close()
    except (sqlite3.Error, ValueError, UnicodeError, OSError):
        return None
