"""Snapshots and the kinds of scans they run."""

from typing import TYPE_CHECKING

from ovix_vantrel.core.snapshot_stage import SnapshotStage, SnapshotStatus
from ovix_vantrel.core.snapshots.snapshots import Snapshot, SnapshotManager
from ovix_vantrel.core.snapshots.types import SnapshotScanType

if TYPE_CHECKING:  # type checkers read the classes; the interpreter loads them on first use
    from ovix_vantrel.core.snapshots.embeddings_snapshots import EmbeddingsSnapshot, EmbeddingsSnapshotManager
    from ovix_vantrel.core.snapshots.recommender_snapshots import RecommenderSnapshot, RecommenderSnapshotManager
    from ovix_vantrel.core.snapshots.timeseries_snapshot import TimeseriesSnapshot, TimeseriesSnapshotManager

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

# The side families load on first use: a road of plain snapshots never pays for them.
_LAZY = {
    "RecommenderSnapshotManager": "recommender_snapshots",
    "RecommenderSnapshot": "recommender_snapshots",
    "EmbeddingsSnapshotManager": "embeddings_snapshots",
    "EmbeddingsSnapshot": "embeddings_snapshots",
    "TimeseriesSnapshotManager": "timeseries_snapshot",
    "TimeseriesSnapshot": "timeseries_snapshot",
}


def __getattr__(name: str):
    if name not in _LAZY:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from importlib import import_module

    value = getattr(import_module(f"{__name__}.{_LAZY[name]}"), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted([*globals(), *_LAZY])
