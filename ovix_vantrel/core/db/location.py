"""Where the library database lives: its connection string, read from the environment or the
per-user data folder, worked out without loading the database layer."""

from __future__ import annotations

import logging
import os
import re

import platformdirs

# Messages about the database's place are the session's, as they were before this module held them.
log = logging.getLogger("ovix_vantrel.core.db.models.session")

_APP_NAME = "ovix_vantrel"
# The author folder of the daemon's database, `.env` and login data (Windows keeps data under it), so
# that the library database lives beside them.
_APP_AUTHOR = "ovix"
# Earlier releases named the author after the package: a library kept there is still the one opened.
_EARLIER_APP_AUTHOR = "ovix_vantrel"
_DSN_VARIABLE = "OVIX_VANTREL_DSN"
_DATABASE_FILE = "ovix_vantrel_core.db"


def library_database_path(data_dir: str, earlier_data_dir: str) -> str:
    """The library database file in ``data_dir``, unless only ``earlier_data_dir`` holds one."""
    path = os.path.join(data_dir, _DATABASE_FILE)
    earlier = os.path.join(earlier_data_dir, _DATABASE_FILE)
    if os.path.normcase(earlier) != os.path.normcase(path) and not os.path.exists(path) and os.path.exists(earlier):
        log.info("The library database is read at its earlier place %s; move it to %s to keep it beside the "
                 "other data", earlier, path)
        return earlier
    return path


def _make_data_folder(folder: str) -> None:
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as error:
        raise type(error)(
            f"The per-user data folder {folder}, where the library database is kept by default, cannot be created "
            f"({error.strerror or error}): make its parent folder writable (it follows XDG_DATA_HOME where that "
            f"is set), or set {_DSN_VARIABLE} to a database elsewhere, e.g. sqlite:///$HOME/ml/library.db."
        ) from error


USER_DATA_DIR: str = platformdirs.user_data_dir(appname=_APP_NAME, appauthor=_APP_AUTHOR)
if not os.path.exists(USER_DATA_DIR) and not os.environ.get(_DSN_VARIABLE):
    _make_data_folder(USER_DATA_DIR)
SQLITE_DB_PATH: str = library_database_path(
    USER_DATA_DIR, platformdirs.user_data_dir(appname=_APP_NAME, appauthor=_EARLIER_APP_AUTHOR))


# A shell fills in the home folder of `sqlite:///$HOME/ml/library.db` (the README's form); a value read
# from the daemon's `.env` file, or given by a program, comes as written.
_HOME_PREFIX = re.compile(r"^(sqlite(?:\+\w+)?:///)(~|\$HOME|\$\{HOME\})(?=/|$)")


def database_url_setting(variable: str, default: str) -> str:
    """The database URL the setting ``variable`` holds, else ``default``; a SQLite file's path may begin
    with the home folder written as ``~``, ``$HOME`` or ``${HOME}``."""
    dsn = os.environ.get(variable)
    if dsn is None:
        return default
    home = _HOME_PREFIX.match(dsn)
    if home is None:
        return dsn
    return home.group(1) + os.path.expanduser("~") + dsn[home.end():]


# How long a writer waits for another process's write transaction before giving up.
BUSY_TIMEOUT_SECONDS = 60.0
# The connection string as first read: the process keeps to one database however its environment
# changes later.
_first_read: list = []


# What names the library's place: its own setting, and the folders the per-user data folder follows.
_PLACE_VARIABLES = (_DSN_VARIABLE, "XDG_DATA_HOME", "HOME")
# What named the library's place when it was last read, while a scan's script may still name a library of
# its own (see `read_again_if_changed`).
_given: list = []


def _place_settings() -> tuple:
    return tuple(os.environ.get(name) for name in _PLACE_VARIABLES)


def read_again_if_changed() -> None:
    """Until the library first opens its database, a change of what names its place (its setting, the
    folders the per-user data folder follows) is read afresh: a scan's worker is forked from a process that
    read them already, and the script it runs may name a library of its own before its first library call,
    as it does when it runs alone."""
    _given[:] = [_place_settings()]


def reading_again() -> bool:
    """Whether a change of the library's place is still read afresh (see `read_again_if_changed`)."""
    return bool(_given)


def library_opened() -> None:
    """The library opened its database, or the script that could name another has run: the process
    keeps to the one read."""
    _given.clear()


def _read_afresh() -> str:
    data_dir = platformdirs.user_data_dir(appname=_APP_NAME, appauthor=_APP_AUTHOR)
    if not os.path.exists(data_dir) and not os.environ.get(_DSN_VARIABLE):
        _make_data_folder(data_dir)
    earlier = platformdirs.user_data_dir(appname=_APP_NAME, appauthor=_EARLIER_APP_AUTHOR)
    path = library_database_path(data_dir, earlier)
    return database_url_setting(_DSN_VARIABLE, f"sqlite:///{path}")


def library_dsn() -> str:
    """The library database's connection string, read from the environment at the first call."""
    if _given and _place_settings() != _given[0]:
        _given[0] = _place_settings()
        _first_read[:] = [_read_afresh()]
    if not _first_read:
        _first_read.append(database_url_setting(_DSN_VARIABLE, f"sqlite:///{SQLITE_DB_PATH}"))
    return _first_read[0]


_SQLITE_PREFIXES = ("sqlite:///", "sqlite+pysqlite:///")
# The files SQLite and the migration keep beside a database, by what they add to its path.
_BESIDE_DATABASE = ("-journal", ".migrate-lock")


def library_database_file() -> str | None:
    """The path of the library's SQLite file as its connection string names it; None for another back-end,
    a database in memory, or a URI or options, which are the driver's to read."""
    dsn = library_dsn()
    path = next((dsn[len(prefix):] for prefix in _SQLITE_PREFIXES if dsn.startswith(prefix)), None)
    if not path or path == ":memory:" or path.startswith("file:") or any(mark in path for mark in "?%"):
        return None
    return path


def library_files() -> list[str]:
    """The library's SQLite file and the files kept beside it, each made empty where missing (an empty file
    is an empty database, which its first open brings up to date): all of them, or none where the library
    is no such file or one of them cannot be made."""
    database = library_database_file()
    if database is None:
        return []
    files = [database, *(database + suffix for suffix in _BESIDE_DATABASE)]
    try:
        for path in files:
            # As SQLite and the migration lock make them: the user's umask decides who may read them.
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT, 0o666))
    except OSError:
        return []
    return files
