"""Snapshots and the kinds of scans they run."""

from ovix_vantrel.core.snapshots.embeddings_snapshots import EmbeddingsSnapshot, EmbeddingsSnapshotManager
from ovix_vantrel.core.snapshots.recommender_snapshots import RecommenderSnapshot, RecommenderSnapshotManager
from ovix_vantrel.core.snapshot_stage import SnapshotStage, SnapshotStatus
from ovix_vantrel.core.snapshots.snapshots import Snapshot, SnapshotManager
from ovix_vantrel.core.snapshots.timeseries_snapshot import TimeseriesSnapshot, TimeseriesSnapshotManager
from ovix_vantrel.core.snapshots.types import SnapshotScanType

__all__ = [
    "SnapshotStage",
    "SnapshotStatus",
    "SnapshotManager",
    "Snapshot",
    "RecommenderSnapshotManager",
    "RecommenderSnapshot",
    "EmbeddingsSnapshotManager",
    "EmbeddingsSnapshot",
    "TimeseriesSnapshotManager",
    "TimeseriesSnapshot",
    "SnapshotScanType",
]
