"""Columns of the base dataset with too large a share of missing cells."""

from __future__ import annotations

from typing import Any, Dict, Optional, Sequence

import pandas as pd

from ovix_vantrel.core.snapshots.snapshot_scans import _scan_steps as steps
from ovix_vantrel.core.snapshots.snapshot_scans._column_counts import missing_fractions
from ovix_vantrel.core.snapshots.snapshot_scans.scan_results import ScanResult
from ovix_vantrel.core.snapshots.types import SnapshotScanType

__all__ = ["MissingDataScan"]

ISSUE_NAME = "missing_data_above_threshold"


def feature_and_target_cells(dataset: Any) -> pd.DataFrame:
    """The feature columns and the target: identifiers name rows, they are no data of them."""
    identifiers = [name for name in dataset.id_feature_names if name in dataset.all_features.columns]
    return pd.concat([dataset.all_features.drop(columns=identifiers), dataset.target], axis=1)


def _examined_frame(dataset: Any, features: Optional[Sequence[str]]) -> pd.DataFrame:
    if features is None:
        return feature_and_target_cells(dataset)
    target_name = dataset.target_name
    frame = dataset.all_features[[name for name in features if name != target_name]]
    if target_name in features:
        frame = pd.concat([frame, dataset.target], axis=1)
    return frame


class MissingDataScan(steps.DataQualityScan):
    SCAN_NAME = "scan_missing_data"
    SCAN_TYPE = SnapshotScanType.MISSING_DATA
    DESCRIPTION = (
        "Scan for missing data issues. This scans the base dataset for missing data issues. An missing data "
        "issue is the result of the dataset having a feature with missing data fraction above the specified "
        "threshold. "
    )
    DEFAULT_MISSING_THRESHOLD = 0.6

    @classmethod
    def execute(
        cls, *, snapshot: Any, threshold: float = DEFAULT_MISSING_THRESHOLD, features: Optional[Sequence[str]] = None, **kwargs: Any
    ) -> ScanResult:
        return cls.run(snapshot, threshold, features)

    @classmethod
    def run(cls, snapshot: Any, threshold: float, features: Optional[Sequence[str]]) -> ScanResult:
        steps.refuse_negative_threshold(threshold)
        cls.log.info(f"Calculating missing data statistics for the base dataset of snapshot {snapshot.name}.")
        fractions = cls.calculate_missing_data_statistics(snapshot=snapshot, features=features)
        cls.log.info(f"Missing data fraction map = {fractions}")
        result = steps.upper_bound_result(
            fractions, issue_name=ISSUE_NAME, threshold=threshold, bound=threshold, tags={"missing_data"},
            dataset=snapshot.dataset,
        )
        cls.log.info(f'Found {len(result.issues)} issues of type "{ISSUE_NAME.replace("_", " ")}" where threshold = {threshold}.')
        return result

    @staticmethod
    def calculate_missing_data_statistics(snapshot: Any, features: Optional[Sequence[str]] = None) -> Dict[str, float]:
        """Column name -> share of its cells that are missing (NA). Zeros are values, not missing."""
        dataset = snapshot.dataset
        handler = steps.backend_handler("missing_data", dataset)
        if handler is not None:
            return steps.checked_result(
                handler(dataset), dict, "Missing data calculation must return a dictionary.", handler
            )
        if not steps.is_pandas(dataset):
            raise TypeError(f"No missing calculation handler for {dataset.data_backend}.")
        return missing_fractions(_examined_frame(dataset, features))
