"""Session-wide test isolation: no test touches the real user's data or configuration folders, and every
test that records gets a fresh library database."""

from __future__ import annotations

import os
import tempfile
from dataclasses import dataclass
from typing import Optional

import pytest

from tests.user_session import USER_FOLDERS

# Set before any package module asks platformdirs where the user's folders are. A user's session may lack
# any of them: tests/user_session.py serves the tests that run without each.
_USER_HOME = tempfile.mkdtemp(prefix="ovix-test-home-")
for _var in USER_FOLDERS:
    os.environ[_var] = os.path.join(_USER_HOME, _var.lower())


_SPARK_SESSION = None


def _spark_alive(session) -> bool:
    try:
        return not session.sparkContext._jsc.sc().isStopped()
    except Exception:  # the JVM behind the session is gone: every call fails
        return False


def _forget_spark(session) -> None:
    """Drop a session whose JVM or context is lost, so that the next builder starts a new one."""
    from pyspark import SparkContext
    from pyspark.sql import SparkSession

    gateway_alive = True
    try:
        session.stop()
    except Exception:
        gateway_alive = False
    SparkSession._instantiatedSession = None
    SparkSession._activeSession = None
    SparkContext._active_spark_context = None
    if not gateway_alive:
        gateway = SparkContext._gateway
        SparkContext._gateway = None
        SparkContext._jvm = None
        if gateway is not None:
            try:
                gateway.shutdown()
            except Exception:
                pass
            process = getattr(gateway, "proc", None)
            if process is not None and process.poll() is None:
                process.kill()


def _healthy_spark_session():
    global _SPARK_SESSION
    if _SPARK_SESSION is not None and _spark_alive(_SPARK_SESSION):
        return _SPARK_SESSION
    if _SPARK_SESSION is not None:
        _forget_spark(_SPARK_SESSION)
    from pyspark.sql import SparkSession

    _SPARK_SESSION = (
        SparkSession.builder.master("local[1]")
        .appName("ovix-tests")
        .config("spark.ui.enabled", "false")
        .config("spark.sql.shuffle.partitions", "2")
        # On a loaded machine the Python side may reach the JVM's result socket after Spark's
        # 15 s default, which fails the collect with "Connection refused".
        .config("spark.python.authenticate.socketTimeout", "300s")
        .getOrCreate()
    )
    return _SPARK_SESSION


@pytest.fixture
def spark():
    """A local Spark session shared by the tests of one worker.

    A session whose JVM or Python workers were lost (a killed process on a busy machine) is replaced
    before the next test, so one loss fails one test rather than every later one. Frames built from the
    session are therefore made per test: a frame of a lost session cannot be read.
    """
    pytest.importorskip("pyspark.sql")
    return _healthy_spark_session()


def pytest_sessionfinish(session, exitstatus):
    if _SPARK_SESSION is not None:
        try:
            _SPARK_SESSION.stop()
        except Exception:
            pass


def _fresh_database(monkeypatch, module, path, sessions_attribute: str):
    """Point a database module at an empty SQLite file, not yet migrated; afterwards close the
    sessions and the engine the test opened on it."""
    monkeypatch.setattr(module, "_dsn", f"sqlite:///{path}")
    monkeypatch.setattr(module, "_engine", None)
    monkeypatch.setattr(module, sessions_attribute, None)
    monkeypatch.setattr(module, "__migrated", False)
    yield module
    sessions = getattr(module, sessions_attribute)
    if sessions is not None:
        sessions.remove()
    if module._engine is not None:
        module._engine.dispose()


@pytest.fixture
def session_module(tmp_path, monkeypatch):
    """The library's session module pointed at an empty SQLite file, not yet migrated."""
    from ovix_vantrel.core.db.models import session as session_module

    yield from _fresh_database(monkeypatch, session_module, tmp_path / "library.db", "_Session")


@pytest.fixture(scope="module")
def module_session_module(tmp_path_factory):
    """The library's session module pointed at an empty SQLite file shared by one test module's tests
    (for tables of tests that build their datasets and snapshots once)."""
    from ovix_vantrel.core.db.models import session as session_module

    with pytest.MonkeyPatch.context() as patch:
        yield from _fresh_database(patch, session_module, tmp_path_factory.mktemp("library") / "library.db", "_Session")


@pytest.fixture
def engine_db(tmp_path, monkeypatch):
    """An engine database of its own: a fresh file, engine, session registry and migration."""
    from ovix_vantrel.engine.db import db

    yield from _fresh_database(monkeypatch, db, tmp_path / "engine.db", "_scoped_session")


@pytest.fixture
def db(session_module):
    """A migrated, empty library database per test; yields the session registry."""
    return session_module.get_session()


@dataclass
class _ProjectStandIn:
    """What the database handlers read of a project."""

    _name: str
    _selection_criteria: Optional[str] = None
    id: Optional[str] = None
    run_validated: bool = False

    @property
    def name(self) -> str:
        return self._name


@pytest.fixture
def project_stand_in():
    """The class of a small project stand-in, made from its name."""
    return _ProjectStandIn


@pytest.fixture(scope="module")
def judged_by_bound_alone():
    """Drift values judged by their bounds alone, not also against what random splits give: for tests
    that read every measured value back from the issues a bound at the measure's edge makes."""
    import math

    from ovix_vantrel.core.snapshots.snapshot_scans import _drift_thresholds

    from ovix_vantrel.core.measures.family_level import FamilyVerdict

    patch = pytest.MonkeyPatch()
    patch.setattr(_drift_thresholds, "noise_of", lambda value: math.nan)
    # Nor against the other values of their scan.
    patch.setattr(_drift_thresholds, "judge_family",
                  lambda members, *arguments, **options: [FamilyVerdict(True, math.nan) for _ in members])
    yield
    patch.undo()
