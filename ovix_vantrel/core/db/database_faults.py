"""Faults of the library database file itself, told as such: a file that cannot be written, a file
that is damaged, and a disk that is full or fails. SQLite reports them as bare driver errors, or, for a
damaged index, not at all: a lookup simply finds nothing."""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, Callable, Optional

# The errors are importable on their own: SQLAlchemy and the driver load with the first engine built.
if TYPE_CHECKING:
    from sqlalchemy import Engine
    from sqlalchemy.orm import Session

# SQLite's names for a file whose pages or header are not what it wrote.
_DAMAGE_CODES = {"SQLITE_CORRUPT", "SQLITE_NOTADB"}
_READ_ONLY_CODES = {"SQLITE_READONLY", "SQLITE_READONLY_DIRECTORY", "SQLITE_READONLY_DBMOVED",
                    "SQLITE_READONLY_CANTINIT", "SQLITE_READONLY_RECOVERY", "SQLITE_READONLY_CANTLOCK",
                    "SQLITE_READONLY_ROLLBACK"}
# A write the disk refused: no room left (or a size limit reached), or the disk failed it. SQLite names the
# failed step after SQLITE_IOERR (SQLITE_IOERR_WRITE, SQLITE_IOERR_FSYNC, ...).
_FULL_CODES = {"SQLITE_FULL"}
_DISK_FAULT_PREFIX = "SQLITE_IOERR"
# The file (or its journal) could not be opened: its folder may have gone.
_CANNOT_OPEN_CODES = {"SQLITE_CANTOPEN"}
# Lines of an integrity report kept in a message; a badly damaged file reports one per fault.
_REPORTED_PROBLEMS = 3


class DamagedDatabaseError(RuntimeError):
    """The library database file is damaged: SQLite finds pages, indexes or a header it did not write."""


class ReadOnlyDatabaseError(PermissionError):
    """A write to a library database that is open for reading only."""


class DatabaseDiskError(OSError):
    """A write to the library database that its disk refused: the disk is full, or failed the write."""


def damaged_message(database: str, problem: str) -> str:
    return (f"The library database {database} is damaged: SQLite reports \"{problem}\". Restore the file from a "
            "backup, or point OVIX_VANTREL_DSN at another database.")


def read_only_message(database: str, reason: str, problem: str = "writing is not possible") -> str:
    return (f"The library database {database} is open for reading only ({reason}): {problem}. To store "
            "projects, snapshots and scans, open a database that can be written.")


def disk_fault_message(database: str, problem: str, full: bool, what: str = "library database",
                       setting: str = "OVIX_VANTREL_DSN") -> str:
    folder = os.path.dirname(os.path.abspath(database))
    cause = (f"there is no space left on the device holding {folder}" if full
             else f"the device holding {folder} may be full or failing")
    return (f"The {what} {database} could not be written: SQLite reports \"{problem}\", so {cause}. "
            f"Nothing of the failed write was stored: free space on that device and run again, or point "
            f"{setting} at a database on another disk.")


def disk_fault(error: BaseException, database: str, what: str = "library database",
               setting: str = "OVIX_VANTREL_DSN") -> Optional[OSError]:
    """The error that names the device or folder behind the driver's `error`, where a write or an open
    failed for the disk's sake: a full or failing device, a folder that went away, a file that cannot be
    opened for writing; None for any other error."""
    code = getattr(error, "sqlite_errorname", "")
    if code in _FULL_CODES or code.startswith(_DISK_FAULT_PREFIX):
        return DatabaseDiskError(disk_fault_message(database, str(error), code in _FULL_CODES, what, setting))
    if code in _CANNOT_OPEN_CODES:
        folder = os.path.dirname(os.path.abspath(database))
        cause = (f"its folder {folder} no longer exists" if not os.path.isdir(folder)
                 else f"the file or its journal beside it in {folder} cannot be opened for writing")
        return DatabaseDiskError(f"The {what} {database} could not be written: SQLite reports \"{error}\", so "
                                 f"{cause}. Nothing of the failed write was stored.")
    return None


def tell_file_faults(engine: Engine, database: str, read_only_reason: Callable[[], Optional[str]]) -> None:
    """Raise `DamagedDatabaseError`, `ReadOnlyDatabaseError` and `DatabaseDiskError` in place of the
    driver's errors that mean a damaged, an unwritable file or a disk that refused a write.
    ``read_only_reason`` says why the database was opened for reading only, when it was."""
    import sqlite3

    from sqlalchemy import event

    @event.listens_for(engine, "handle_error")
    def _told(context: Any) -> None:
        error = context.original_exception
        if not isinstance(error, sqlite3.DatabaseError):
            return
        code = getattr(error, "sqlite_errorname", "")
        if code in _DAMAGE_CODES:
            raise DamagedDatabaseError(damaged_message(database, str(error))) from error
        if code in _READ_ONLY_CODES or "readonly database" in str(error):
            reason = read_only_reason() or "SQLite could open the file for reading only"
            raise ReadOnlyDatabaseError(read_only_message(database, reason)) from error
        told = disk_fault(error, database)
        if told is not None:
            raise told from error


def refuse_if_damaged(session: Session) -> None:
    """Raise `DamagedDatabaseError` when SQLite's quick check finds the file damaged. Called where a
    record that should be there is not, or comes back empty: a damaged index hides rows, and a damaged
    table page can give a row without its key, without any error."""
    from sqlalchemy import text

    bind = session.get_bind()
    if bind.dialect.name != "sqlite":
        return
    database = bind.url.database or str(bind.url)
    report = [str(row[0]) for row in session.execute(text("PRAGMA quick_check")).fetchmany(_REPORTED_PROBLEMS + 1)]
    if report and report != ["ok"]:
        # The report heads its lines with the schema's name ("*** in database main ***").
        problems = [line for entry in report for line in entry.splitlines() if line and not line.startswith("***")]
        raise DamagedDatabaseError(damaged_message(database, "; ".join(problems[:_REPORTED_PROBLEMS])))
