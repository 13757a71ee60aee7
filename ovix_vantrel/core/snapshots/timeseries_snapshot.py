"""Snapshots of time-series data (data and predictions): kept in memory, never stored."""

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

__all__ = ["TimeseriesSnapshot", "TimeseriesSnapshotManager", "output_to_dataframe"]
__all__ += ["ScanResult", "SegmentsType", "IssuesType", "AggregateIssuesType"]


@dataclass(eq=False)
class TimeseriesSnapshot(SideSnapshot):
    """A time-series dataset, and optionally a comparison one, of one project."""


class TimeseriesSnapshotManager(InMemorySnapshotManager[TimeseriesSnapshot]):
    snapshot_class = TimeseriesSnapshot
