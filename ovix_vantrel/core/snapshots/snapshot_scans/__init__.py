"""The snapshot scans: each runs one kind of test on a snapshot and records it."""

from ovix_vantrel.core.snapshots.snapshot_scans.abstract_scan import AbstractSnapshotScan

__all__ = [
    "AbstractSnapshotScan",
]
