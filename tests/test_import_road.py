"""The snapshot road loads what it uses: importing it, and running it on a small frame, leaves the model
library, the statistics families, the side snapshot kinds, the agents, Spark and the engine unloaded,
while every name they provide still resolves from where it is imported today."""

import json
import os
import subprocess
import sys

import pytest

ROAD_IMPORTS = (
    "import ovix_vantrel\n"
    "from ovix_vantrel.core import projects\n"
    "from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder\n"
    "from ovix_vantrel.core import snapshots\n"
    "from ovix_vantrel.core.snapshots.snapshot_scans import drift_metrics_scan\n"
)
ROAD_RUN = (
    "import numpy as np, pandas as pd\n"
    "rng = np.random.default_rng(3)\n"
    "def frame(shift):\n"
    "    return pd.DataFrame({'x': rng.normal(shift, 1, 3000), 'n': rng.integers(0, 9, 3000),\n"
    "                         'word': rng.choice(['a', 'b', None], 3000).astype(object),\n"
    "                         'kind': pd.Categorical(rng.choice(['u', 'v'], 3000)), 'y': rng.integers(0, 2, 3000)})\n"
    "build = dict(label='y', cat_col=['word', 'kind', 'n'], cont_col=['x'])\n"
    "base = SimpleDatasetBuilder.datasets(training_features=frame(0.0), name='base', **build)\n"
    "other = SimpleDatasetBuilder.datasets(training_features=frame(0.5), name='other', **build)\n"
    "snapshot = projects.open('road').snapshots.create(name='s', dataset=base, comparison_dataset=other, model=None)\n"
    "segments, issues, aggregates = snapshot.scan_drift_metrics()\n"
    "assert 'x' in set(issues['feature']), issues\n"
)
# Loaded on first need only: never by the road's imports, nor by the road itself.
NOT_ON_THE_ROAD = (
    "sklearn", "statsmodels", "matplotlib", "pyspark", "pydantic_ai", "langchain_core", "langgraph",
    "great_expectations", "ovix_vantrel.agent", "ovix_vantrel.spark", "ovix_vantrel.engine",
    "ovix_vantrel.core.snapshots.embeddings_snapshots", "ovix_vantrel.core.snapshots.timeseries_snapshot",
    "ovix_vantrel.core.snapshots.recommender_snapshots",
)
# Loaded by a call that needs them (a drift scan's p-value on large samples; the library database, its
# mapped records and the charts stored with a snapshot), not by an import.
NOT_IMPORTED = ("scipy.stats", "sqlalchemy", "sqlite3", "ovix_vantrel.core.db.models", "ovix_vantrel.core.charting")


def _loaded_after(source: str, tmp_path) -> set:
    """The top modules loaded (each name and its packages) after ``source`` runs in a fresh interpreter."""
    program = source + "import json, sys\nprint(json.dumps(sorted(sys.modules)))\n"
    environment = {**os.environ, "OVIX_VANTREL_DSN": f"sqlite:///{tmp_path / 'road.db'}"}
    completed = subprocess.run([sys.executable, "-c", program], cwd=tmp_path, env=environment,
                               capture_output=True, text=True, check=False)
    assert completed.returncode == 0, completed.stderr
    return set(json.loads(completed.stdout.strip().splitlines()[-1]))


def _heavy_loaded(modules: set, heavy) -> list:
    return sorted(name for name in heavy if any(module == name or module.startswith(name + ".") for module in modules))


@pytest.mark.parametrize("source, heavy", [
    (ROAD_IMPORTS, NOT_ON_THE_ROAD + NOT_IMPORTED),
    (ROAD_IMPORTS + ROAD_RUN, NOT_ON_THE_ROAD),
], ids=["import", "build-snapshot-drift-scan"])
def test_the_road_loads_only_what_it_uses(source, heavy, tmp_path):
    modules = _loaded_after(source, tmp_path)
    assert "ovix_vantrel.core.snapshots.snapshots" in modules  # what the check reads: the road did load
    assert _heavy_loaded(modules, heavy) == []


@pytest.mark.parametrize("module, name", [
    ("ovix_vantrel.core.snapshots", "EmbeddingsSnapshotManager"),
    ("ovix_vantrel.core.snapshots", "EmbeddingsSnapshot"),
    ("ovix_vantrel.core.snapshots", "TimeseriesSnapshotManager"),
    ("ovix_vantrel.core.snapshots", "TimeseriesSnapshot"),
    ("ovix_vantrel.core.snapshots", "RecommenderSnapshotManager"),
    ("ovix_vantrel.core.snapshots", "RecommenderSnapshot"),
])
def test_a_name_loaded_on_first_use_resolves_where_it_was(module, name):
    import importlib

    package = importlib.import_module(module)
    home = importlib.import_module(getattr(package, name).__module__)
    assert getattr(package, name) is getattr(home, name)
    assert name in dir(package) and name in package.__all__


def test_a_project_opens_its_side_families_on_first_use(tmp_path):
    modules = _loaded_after(
        ROAD_IMPORTS
        + "project = projects.Project('side')\n"
        + "assert type(project.embeddings_snapshots).__name__ == 'EmbeddingsSnapshotManager'\n"
        + "assert project.timeseries_snapshots is project.timeseries_snapshots\n",
        tmp_path)
    assert "ovix_vantrel.core.snapshots.embeddings_snapshots" in modules
    assert "ovix_vantrel.core.snapshots.recommender_snapshots" not in modules


def test_an_unknown_snapshot_name_is_an_attribute_error():
    from ovix_vantrel.core import snapshots

    with pytest.raises(AttributeError, match="has no attribute 'Nope'"):
        snapshots.Nope  # noqa: B018


@pytest.mark.parametrize("name, record", [("get_session", "get_session"), ("ProjectRecord", "Project"), ("Scan", "Scan")])
def test_a_record_name_the_handlers_offered_resolves_there(name, record):
    from ovix_vantrel.core.db import handlers, models

    assert getattr(handlers, name) is getattr(models, record)
    with pytest.raises(AttributeError, match="has no attribute 'Nope'"):
        handlers.Nope  # noqa: B018
