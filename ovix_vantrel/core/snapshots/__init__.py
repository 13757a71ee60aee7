"""Snapshots and the kinds of scans they run."""

from ovix_vantrel.core.snapshots.types import SnapshotScanType

__all__ = ["SnapshotScanType"]
