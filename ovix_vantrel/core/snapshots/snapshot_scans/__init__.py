"""The snapshot scans: each runs one kind of test on a snapshot and records it."""

from ovix_vantrel.core.snapshots.snapshot_scans.abstract_scan import AbstractSnapshotScan
from ovix_vantrel.core.snapshots.snapshot_scans.accuracy_scans import AccuracyMetricScan
from ovix_vantrel.core.snapshots.snapshot_scans.bias_metrics_scans import BiasMetricScan
from ovix_vantrel.core.snapshots.snapshot_scans.concept_drift_metrics_scan import ConceptDriftMetricScan
from ovix_vantrel.core.snapshots.snapshot_scans.distribution_change_snapshot import DistributionChangeMetricScan
from ovix_vantrel.core.snapshots.snapshot_scans.drift_metrics_scan import DriftMetricScan, TargetDriftMetricScan
from ovix_vantrel.core.snapshots.snapshot_scans.duplicate_row_scans import DatasetDuplicateRowScan
from ovix_vantrel.core.snapshots.snapshot_scans.leakage_scans import DemographicLeakageScan, TargetLeakageScan
from ovix_vantrel.core.snapshots.snapshot_scans.missing_data_scans import MissingDataScan
from ovix_vantrel.core.snapshots.snapshot_scans.missing_unknown_feature_scan import MissingUnknownFeatureCategoryScan
from ovix_vantrel.core.snapshots.snapshot_scans.outlier_scans import OutlierScan
from ovix_vantrel.core.snapshots.snapshot_scans.sparsity_scans import SparsityScan
from ovix_vantrel.core.snapshots.snapshot_scans.mixed_datatypes_scan import MixedDatatypesMetricScan
from ovix_vantrel.core.snapshots.snapshot_scans.categorical_data_metrics_scan import CategoricalDataMetricsScan

__all__ = [
    "AbstractSnapshotScan",
    "AccuracyMetricScan",
    "BiasMetricScan",
    "CategoricalDataMetricsScan",
    "ConceptDriftMetricScan",
    "DatasetDuplicateRowScan",
    "DemographicLeakageScan",
    "DriftMetricScan",
    "MissingDataScan",
    "MissingUnknownFeatureCategoryScan",
    "OutlierScan",
    "TargetDriftMetricScan",
    "TargetLeakageScan",
    "SparsityScan",
    "DistributionChangeMetricScan",
    "MixedDatatypesMetricScan",
]
