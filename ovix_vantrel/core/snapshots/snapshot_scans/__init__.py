"""The snapshot scans: each runs one kind of test on a snapshot and records it."""

from ovix_vantrel.core.snapshots.snapshot_scans.abstract_scan import AbstractSnapshotScan
from ovix_vantrel.core.snapshots.snapshot_scans.accuracy_scans import AccuracyMetricScan
from ovix_vantrel.core.snapshots.snapshot_scans.bias_metrics_scans import BiasMetricScan
from ovix_vantrel.core.snapshots.snapshot_scans.concept_drift_metrics_scan import ConceptDriftMetricScan
from ovix_vantrel.core.snapshots.snapshot_scans.drift_metrics_scan import DriftMetricScan, TargetDriftMetricScan

__all__ = [
    "AbstractSnapshotScan",
    "AccuracyMetricScan",
    "BiasMetricScan",
    "ConceptDriftMetricScan",
    "DriftMetricScan",
    "TargetDriftMetricScan",
]
