"""Snapshots of item-embeddings data: kept in memory, never stored."""

from __future__ import annotations

from dataclasses import dataclass

from ovix_vantrel.core.snapshots._common import (
    AggregateIssuesType,
    IssuesType,
    ScanResult,
    SegmentsType,
    output_to_dataframe,
)
from ovix_vantrel.core.snapshots._side_snapshots import InMemorySnapshotManager, SideSnapshot

__all__ = ["EmbeddingsSnapshot", "EmbeddingsSnapshotManager", "output_to_dataframe"]
__all__ += ["ScanResult", "SegmentsType", "IssuesType", "AggregateIssuesType"]


@dataclass(eq=False)
class EmbeddingsSnapshot(SideSnapshot):
    """A base and a comparison embeddings dataset of one project."""


class EmbeddingsSnapshotManager(InMemorySnapshotManager[EmbeddingsSnapshot]):
    snapshot_class = EmbeddingsSnapshot
