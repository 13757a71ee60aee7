"""Continuous columns of the base dataset with values far from their mean, by z-score."""

from __future__ import annotations

from typing import Any, Dict, Optional, Sequence

import numpy as np

from ovix_vantrel.core.datasets.time_values import measured_apart, measured_numbers
from ovix_vantrel.core.measures._arrays import unit_scaled_series
from ovix_vantrel.core.snapshots.snapshot_scans import _scan_steps as steps
from ovix_vantrel.core.snapshots.snapshot_scans._scan_support import (
    CONTINUOUS_ONLY,
    refuse_unless_number_from_zero,
    role_features,
)
from ovix_vantrel.core.snapshots.snapshot_scans._column_counts import (
    population_spread,
    without_infinities,
    zscore_outlier_count,
)
from ovix_vantrel.core.snapshots.snapshot_scans.scan_results import ScanResult
from ovix_vantrel.core.snapshots.types import SnapshotScanType

__all__ = ["OutlierScan", "calculate_outliers_per_feature"]

ISSUE_NAME = "zscore_above_threshold"


def calculate_outliers_per_feature(dataset: Any, threshold: float, features: Optional[Sequence[str]] = None) -> Dict[str, int]:
    """Column name -> number of its values whose absolute z-score lies strictly above the threshold,
    over the continuous features and a continuous target."""
    examined = role_features(dataset, dataset.continuous_features)
    if dataset.is_target_continuous():
        examined.append(dataset.target_name)
    if features is not None:
        wanted = set(features)
        # Kept in the dataset's order, so that the map and the issues read the same on every run.
        examined = [name for name in dict.fromkeys(examined) if name in wanted]
    handler = steps.backend_handler("get_outliers_by_zscore", dataset)
    if handler is not None:
        return steps.checked_result(
            handler(dataset, threshold, features=examined), dict, "Outlier calculation must return a dictionary.", handler
        )
    if not steps.is_pandas(dataset):
        raise TypeError(f"No feature outlier handler for {dataset.data_backend}.")
    target_name = dataset.target_name
    columns = {name: dataset.target if name == target_name else dataset.feature(name) for name in examined}
    counts: Dict[str, int] = {}
    for name, values in columns.items():
        infinite = 0
        if measured_apart(values.dtype):
            # Dates are far from their mean by their nanoseconds; the dataset's mean of them is a date.
            values = measured_numbers(values)
            mean = values.mean()
        else:
            values, infinite = without_infinities(values)
            # A z-score does not change with the scale of the values: those whose sums or squares overflow
            # (near 1e300 and the largest double) or vanish (near 1e-300) are scored brought near 1.
            values, exponent = unit_scaled_series(values)
            mean = (dataset.mean(name) if exponent == 0 and not infinite
                    else float(np.nanmean(values.to_numpy(dtype=np.float64, na_value=np.nan))))
        spread = population_spread(values)
        counts[name] = infinite + (zscore_outlier_count(values, mean, spread, threshold) if spread > 0 else 0)
    return counts


class OutlierScan(steps.DataQualityScan):
    SCAN_NAME = "outlier_scan"
    SCAN_TYPE = SnapshotScanType.OUTLIER
    DESCRIPTION = (
        "Scan for outliers using zscore. This scans the base dataset for features which have outliers. An outlier "
        "is defined as a feature sample which has a zscore above the specified threshold."
    )
    DEFAULT_OUTLIER_THRESHOLD = 3.0
    FEATURES_READ = CONTINUOUS_ONLY

    @classmethod
    def argument_rules(cls) -> Dict[str, Any]:
        # A z-score, not a share of cells: any finite distance from the mean.
        return {"threshold": refuse_unless_number_from_zero}

    @classmethod
    def execute(
        cls, *, snapshot: Any, threshold: float = DEFAULT_OUTLIER_THRESHOLD, features: Optional[Sequence[str]] = None, **kwargs: Any
    ) -> ScanResult:
        return cls.run(snapshot, threshold, features)

    @classmethod
    def run(cls, snapshot: Any, threshold: float, features: Optional[Sequence[str]]) -> ScanResult:
        steps.refuse_negative_threshold(threshold)
        cls.log.info(f"Calculating number of outliers (using zscore) for the base dataset of snapshot {snapshot.name}.")
        counts = calculate_outliers_per_feature(dataset=snapshot.dataset, threshold=threshold, features=features)
        cls.log.info(f"Number of outliers per feature = {counts}")
        result = steps.upper_bound_result(
            counts, issue_name=ISSUE_NAME, threshold=threshold, bound=0, tags={ISSUE_NAME}, dataset=snapshot.dataset
        )
        cls.log.info(f"Found {len(result.issues)} features with outliers using zscore with threshold {threshold}.")
        return result
