"""Snapshot enumerations and package names, and the embeddings, recommender and time-series snapshots."""

import subprocess
import sys

import pytest

import ovix_vantrel.core.snapshots as package
from ovix_vantrel.core.config import PipelineDetails, ovix_pipeline_details
from ovix_vantrel.core.db.models import Snapshot as SnapshotRecord
from ovix_vantrel.core.snapshot_stage import SnapshotStage, SnapshotStatus
from ovix_vantrel.core.snapshots import (
    EmbeddingsSnapshot,
    RecommenderSnapshot,
    SnapshotScanType,
    TimeseriesSnapshot,
)

SCAN_TYPES = [
    ("ACCURACY_METRICS_RCA", "ACCURACY METRICS RCA"), ("ACCURACY_METRICS", "ACCURACY METRICS"),
    ("BIAS_METRICS_RCA", "BIAS METRICS RCA"), ("BIAS_METRICS", "BIAS METRICS"), ("BIAS_SOURCES", "BIAS SOURCES"),
    ("CONCEPT_DRIFT_METRICS_RCA", "CONCEPT DRIFT METRICS RCA"), ("CONCEPT_DRIFT_METRICS", "CONCEPT DRIFT METRICS"),
    ("DATA_ISSUES", "DATA ISSUES"), ("DRIFT_METRICS_RCA", "DRIFT METRICS RCA"), ("DRIFT_METRICS", "DRIFT METRICS"),
    ("LEAKAGE_SOURCES", "LEAKAGE SOURCES"), ("RECOMMENDER_METRICS", "RECOMMENDER METRICS"), ("SPARSITY", "SPARSITY"),
    ("MISSING_DATA", "MISSING DATA"), ("OUTLIER", "OUTLIER"), ("DISTRIBUTION_CHANGE", "DISTRIBUTION_CHANGE"),
    ("DUPLICATE_ROWS", "DUPLICATE_ROWS"), ("MIXED_DATATYPES", "MIXED_DATATYPES"),
]


def test_enumerations_are_plain_and_in_order():
    assert [(member.name, member.value) for member in SnapshotScanType] == SCAN_TYPES
    assert [(m.name, m.value) for m in SnapshotStage] == [("PRE_PRODUCTION", 0), ("PRODUCTION", 1)]
    assert [(m.name, m.value) for m in SnapshotStatus] == [("INITIAL", 0), ("FINAL", 1)]
    assert SnapshotScanType("DISTRIBUTION_CHANGE") is SnapshotScanType.DISTRIBUTION_CHANGE
    with pytest.raises(ValueError):
        SnapshotScanType("DISTRIBUTION CHANGE")
    assert SnapshotScanType.SPARSITY != "SPARSITY" and SnapshotScanType.SPARSITY.value == "SPARSITY"
    assert SnapshotStage(0) is SnapshotStage.PRE_PRODUCTION and SnapshotStatus(1) is SnapshotStatus.FINAL
    assert SnapshotStage.PRE_PRODUCTION != SnapshotStatus.INITIAL and SnapshotStage.PRODUCTION != 1


def test_package_exports_and_direct_import():
    assert package.__all__ == [
        "SnapshotStage", "SnapshotStatus", "SnapshotManager", "Snapshot", "RecommenderSnapshotManager",
        "RecommenderSnapshot", "EmbeddingsSnapshotManager", "EmbeddingsSnapshot", "TimeseriesSnapshotManager",
        "TimeseriesSnapshot", "SnapshotScanType",
    ]
    assert package.SnapshotStage is SnapshotStage
    code = "import ovix_vantrel.core.snapshots.snapshots as module; print(module.Snapshot.__name__)"
    assert subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout == "Snapshot\n"


@pytest.mark.parametrize("kind, manager", [(EmbeddingsSnapshot, "embeddings_snapshots"), (TimeseriesSnapshot, "timeseries_snapshots")])
def test_in_memory_snapshots_are_made_without_storing_anything(db, project, kind, manager):
    make = getattr(project, manager).create
    first = make(name="a", dataset="base")
    with ovix_pipeline_details("outer", run_id="r1"), ovix_pipeline_details("inner", run_id="r2"):
        inner = make(name="b", dataset="base", comparison_dataset="other")
        given = make(name="c", dataset="base", pipeline_details=PipelineDetails(name="mine", run_id="r3"))
    assert isinstance(first, kind) and (first.pipeline_id, first.run_id, first.status) == (None, None, SnapshotStatus.INITIAL)
    assert (inner.pipeline_id, inner.run_id, given.pipeline_id, given.run_id) == ("inner", "r2", "mine", "r3")
    assert first != first and hash(first) == hash(None)
    # Each snapshot keeps its own store.
    first.store.seen = 1
    assert inner.store.get("seen", None) is None
    rebuilt = kind.from_json({"id": "x", "name": "n", "status": "FINAL", "pipeline_id": None, "run_id": None}, project)
    assert rebuilt == kind.from_json({"id": "x", "name": "m", "status": 0, "pipeline_id": "p", "run_id": None}, project)
    assert rebuilt.status == "FINAL" and rebuilt.dataset is None
    assert db.query(SnapshotRecord).count() == 0


class _Recommendations:
    """A recommender dataset as the database handler sees it."""

    id, name, overall_checksum, user_identifier = "rec-1", "ratings", "c0ffee", "user"


def test_recommender_snapshots_are_stored(db, project):
    snapshot = project.recommender_snapshots.create(name="ranker", dataset=_Recommendations(), status=SnapshotStatus.FINAL)
    other = project.recommender_snapshots.create(name="other", dataset=_Recommendations())
    record = db.get(SnapshotRecord, snapshot.id)
    assert (record.name, record.project_id, record.status, record.data.hash) == (
        "ranker", project.id, SnapshotStatus.FINAL, "c0ffee"
    )
    assert snapshot != other and snapshot.store is not other.store
    assert snapshot != EmbeddingsSnapshot.from_json(
        {"id": snapshot.id, "name": "n", "status": 0, "pipeline_id": None, "run_id": None}, project
    )
    assert isinstance(snapshot, RecommenderSnapshot)
