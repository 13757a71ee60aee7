"""Opening a stored project in a fresh process: read from an up-to-date library file without loading
the database layer, the same project the database layer gives; anything else left to that layer."""

import json
import os
import shutil
import sqlite3
import subprocess
import sys

import pytest

STORE_PROJECTS = """
from ovix_vantrel.core import projects
churn = projects.open("churn")
churn.update_kpis(nr_issues_found=3, types_pipeline_run=["drift"], data_pipeline_kpis={
    "percentage_fn_privileged": float("nan"), "percentage_fn_unprivileged": 0.3, "diff_priv_unpriv_due_mislabel": 0.2,
    "additional_good_customers_potential_gain": 12})
churn.selection_criteria = "age > 30"
projects.open("other")
"""
OPEN_PROJECT = """
import json, sys
if sys.argv[2] == "database layer first":
    import ovix_vantrel.core.db.models
from ovix_vantrel.core import projects
project = projects.open(sys.argv[1])
print(json.dumps({"id": project.id, "kpis": project.kpis, "selection_criteria": project.selection_criteria}))
print(json.dumps("sqlalchemy" in sys.modules))
"""


def _run(code, database, *arguments, succeeds=True):
    env = {**os.environ, "OVIX_VANTREL_DSN": f"sqlite:///{database}"}
    result = subprocess.run([sys.executable, "-c", code, *arguments], env=env, capture_output=True, text=True,
                            timeout=600, cwd=database.parent)
    assert (result.returncode == 0) == succeeds, result.stderr
    return result


def _open(database, name, first="as a script does"):
    project, database_layer = map(json.loads, _run(OPEN_PROJECT, database, name, first).stdout.splitlines()[-2:])
    return project, database_layer


@pytest.fixture(scope="module")
def stored_library(tmp_path_factory):
    database = tmp_path_factory.mktemp("stored") / "library.db"
    _run(STORE_PROJECTS, database)
    return database


@pytest.fixture
def library(stored_library, tmp_path):
    copy = tmp_path / "library.db"
    shutil.copy(stored_library, copy)
    return copy


def test_a_stored_project_opens_without_the_database_layer_as_that_layer_gives_it(library):
    quick, database_layer = _open(library, "churn")
    assert not database_layer
    assert quick["kpis"]["nr_issues_found"] == 3 and quick["kpis"]["percentage_fn_unprivileged"] == 0.3
    assert quick["selection_criteria"] == "age > 30"
    assert _open(library, "churn", "database layer first") == (quick, True)


def _record_a_newer_migration(database):
    with sqlite3.connect(database) as connection:
        connection.execute("INSERT INTO migration (name) VALUES ('0099_renamed_columns.sql')")


def test_a_library_from_a_newer_release_is_still_refused_at_open(library):
    _record_a_newer_migration(library)
    result = _run(OPEN_PROJECT, library, "churn", "as a script does", succeeds=False)
    assert "NewerSchemaError: The library database" in result.stderr
    assert "0099_renamed_columns.sql" in result.stderr


def test_a_new_name_is_created_by_the_database_layer_and_then_opened_without_it(library):
    created, database_layer = _open(library, "fresh")
    assert database_layer and created["id"] is not None
    assert _open(library, "fresh") == (created, False)
