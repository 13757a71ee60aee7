"""Columns of the base dataset with too large a share of missing cells."""

from __future__ import annotations

import logging
from typing import Any, Dict, Optional, Sequence

import pandas as pd

from ovix_vantrel.core.config import use_config_section_for_missing_args
from ovix_vantrel.core.issues.issues import IssueAggregate, IssueBuilder
from ovix_vantrel.core.snapshots.snapshot_scans import _scan_steps as steps
from ovix_vantrel.core.snapshots.snapshot_scans._scan_support import global_segment
from ovix_vantrel.core.snapshots.snapshot_scans._column_counts import missing_fractions
from ovix_vantrel.core.snapshots.snapshot_scans.abstract_scan import AbstractSnapshotScan
from ovix_vantrel.core.snapshots.snapshot_scans.scan_results import ScanResult
from ovix_vantrel.core.snapshots.types import SnapshotScanType

__all__ = ["MissingDataScan"]

ISSUE_NAME = "missing_data_above_threshold"


def _examined_frame(dataset: Any, features: Optional[Sequence[str]]) -> pd.DataFrame:
    if features is None:
        return pd.concat([dataset.all_features, dataset.target], axis=1)
    target_name = dataset.target_name
    frame = dataset.all_features[[name for name in features if name != target_name]]
    if target_name in features:
        frame = pd.concat([frame, dataset.target], axis=1)
    return frame


class MissingDataScan(AbstractSnapshotScan):
    SCAN_NAME = "scan_missing_data"
    DEFAULT_MISSING_THRESHOLD = 0.6
    log = logging.getLogger(SCAN_NAME)

    @classmethod
    def check_arguments(cls, **arguments: Any) -> None:
        steps.refuse_negative_threshold(arguments.get("threshold"))

    @classmethod
    @use_config_section_for_missing_args(SCAN_NAME)
    def execute(
        cls,
        *,
        snapshot: Any,
        threshold: float = DEFAULT_MISSING_THRESHOLD,
        features: Optional[Sequence[str]] = None,
        **kwargs: Any,
    ) -> ScanResult:
        steps.refuse_negative_threshold(threshold)
        cls.log.info(f"Calculating missing data statistics for  the base dataset of snapshot {snapshot.name}.")
        fractions = cls.calculate_missing_data_statistics(snapshot=snapshot, features=features)
        cls.log.info(f"Missing data fraction map = {fractions}")
        segment = global_segment({"missing_data"}, snapshot.dataset.number_of_samples)
        builder = IssueBuilder()
        aggregate = IssueAggregate(name=ISSUE_NAME, threshold=(0, threshold))
        issues = []
        for column, fraction in fractions.items():
            if steps.above(fraction, threshold):
                issue = (
                    builder.reset()
                    .add_feature_name(column)
                    .add_measure(None, fraction)
                    .add_issue_name(ISSUE_NAME)
                    .add_segment("all")
                    .add_threshold((0, threshold))
                    .build()
                )
                issues.append(issue)
                aggregate.add_issue_found(issue)
            else:
                aggregate.add_issue_tested()
        cls.log.info(f'Found {len(issues)} issues of type "{ISSUE_NAME.replace("_", " ")}" where threshold = {threshold}.')
        return ScanResult(segments=[segment], issues=issues, aggregate_issues=[aggregate], metrics={})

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

    @classmethod
    def get_scan_type(cls) -> SnapshotScanType:
        return SnapshotScanType.MISSING_DATA

    @classmethod
    def get_scan_name(cls) -> str:
        return cls.SCAN_NAME

    @classmethod
    def get_description(cls) -> str:
        return (
            "Scan for missing data issues. This scans the base dataset for missing data issues. An missing data "
            "issue is the result of the dataset having a feature with missing data fraction above the specified "
            "threshold. "
        )

    @classmethod
    def get_scan_parameters(cls) -> Dict[str, Any]:
        return {"threshold": cls.DEFAULT_MISSING_THRESHOLD, "features": None}
