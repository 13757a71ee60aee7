"""Session-wide test isolation: no test touches the real user's data or configuration folders."""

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
