"""Session-wide test isolation: no test touches the real user's data or configuration folders, and every
test that records gets a fresh library database."""

from __future__ import annotations

import os
import sys
import tempfile

import pytest

# Set before any package module asks platformdirs where the user's folders are.
_USER_HOME = tempfile.mkdtemp(prefix="ovix-test-home-")
for _var in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"):
    os.environ[_var] = os.path.join(_USER_HOME, _var.lower())
os.environ.setdefault("OVIX_LLM_ENABLED", "0")
# Spark starts its Python workers with `python3` from PATH unless told otherwise; a worker of another
# interpreter version (or without this environment's packages) fails every job that runs Python.
os.environ.setdefault("PYSPARK_PYTHON", sys.executable)


@pytest.fixture(scope="session")
def spark():
    """A local Spark session shared by the tests of one worker."""
    pyspark_sql = pytest.importorskip("pyspark.sql")
    session = (
        pyspark_sql.SparkSession.builder.master("local[1]")
        .appName("ovix-tests")
        .config("spark.ui.enabled", "false")
        .config("spark.sql.shuffle.partitions", "2")
        .getOrCreate()
    )
    yield session
    session.stop()


@pytest.fixture
def session_module(tmp_path, monkeypatch):
    """The library's session module pointed at an empty SQLite file, not yet migrated."""
    from ovix_vantrel.core.db.models import session as session_module

    monkeypatch.setattr(session_module, "_dsn", f"sqlite:///{tmp_path / 'library.db'}")
    monkeypatch.setattr(session_module, "_engine", None)
    monkeypatch.setattr(session_module, "_Session", None)
    monkeypatch.setattr(session_module, "__migrated", False)
    yield session_module
    if session_module._Session is not None:
        session_module._Session.remove()
    if session_module._engine is not None:
        session_module._engine.dispose()


@pytest.fixture
def db(session_module):
    """A migrated, empty library database per test; yields the session registry."""
    return session_module.get_session()
