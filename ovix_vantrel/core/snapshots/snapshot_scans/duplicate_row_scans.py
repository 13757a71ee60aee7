"""Groups of identical rows in the base dataset, one issue per group."""

from __future__ import annotations

from typing import Any, List, Optional, Sequence

import pandas as pd

from ovix_vantrel.core.datasets.utils import hashable_cells
from ovix_vantrel.core.issues.issues import IssueAggregate, IssueBuilder
from ovix_vantrel.core.snapshots.snapshot_scans._scan_support import global_segment
from ovix_vantrel.core.snapshots.snapshot_scans._scan_steps import DataQualityScan
from ovix_vantrel.core.snapshots.snapshot_scans.scan_results import ScanResult
from ovix_vantrel.core.snapshots.types import SnapshotScanType

__all__ = ["DatasetDuplicateRowScan"]

ISSUE_NAME = "duplicate_row_issue"
RECORD_ID = "duplicate_record_id"
COUNT = "duplicate_count"


def _default_features(dataset: Any) -> List[str]:
    # A declared id is unique per row: comparing on it would make every row unique.
    ids = set(dataset.id_feature_names)
    return [name for name in dataset.all_feature_names if name not in ids] + [dataset.target_name]


def _duplicate_rows_table(pairs: Any, features: Sequence[str]) -> pd.DataFrame:
    rows = [row for _, row in pairs]
    if not rows:
        return pd.DataFrame(columns=list(features))
    return pd.DataFrame([row.to_numpy() for row in rows], columns=rows[0].index).infer_objects()


def _group_table(duplicates: pd.DataFrame, features: Sequence[str]) -> pd.DataFrame:
    # Missing values are a key like any other: rows missing in the same places form one group. Lists
    # and mappings in cells are grouped by their content.
    keyed = duplicates.apply(hashable_cells) if len(duplicates) else duplicates
    groups = keyed.groupby(list(features), dropna=False, sort=True)
    grouped = groups.count()
    # A group's size is its number of rows, whether or not the rows carry an identifier (a dataset
    # without id features may name its rows by none).
    grouped[RECORD_ID] = groups.size()
    return grouped.reset_index().rename(columns={RECORD_ID: COUNT})


def _record_text(row: pd.Series) -> str:
    return ", ".join(f"{name}={value}" for name, value in row.items())


class DatasetDuplicateRowScan(DataQualityScan):
    SCAN_NAME = "scan_duplicate_rows"
    SCAN_TYPE = SnapshotScanType.DUPLICATE_ROWS
    DESCRIPTION = "Scan for duplicate rows. This scans the base dataset for duplicate rows."

    @classmethod
    def execute(cls, snapshot: Any, features: Optional[Sequence[str]] = None, **kwargs: Any) -> ScanResult:
        dataset = snapshot.dataset
        features = _default_features(dataset) if features is None else list(dict.fromkeys(features))
        cls.log.info(f"Getting duplicate rows for the base dataset of snapshot {snapshot.name}.")
        pairs = dataset.check_duplicate_row_violations(duplicate_features_subset=tuple(features))
        segment = global_segment({"duplicate_rows"}, snapshot.dataset.number_of_samples)
        aggregate = IssueAggregate(name=ISSUE_NAME, threshold=(0, 1))
        builder = IssueBuilder()
        issues = []
        groups = _group_table(_duplicate_rows_table(pairs, features), features)
        cls.log.info(f"Found {len(groups)} case(s) of duplicate rows.")
        for _, row in groups.iterrows():
            issues.append(
                builder.reset()
                .add_issue_name(ISSUE_NAME)
                .add_segment("all")
                .add_value(int(row[COUNT]))
                .add_threshold((0, 1))
                .add_record(_record_text(row))
                .build()
            )
            aggregate.add_issue_found(issues[-1])
        aggregate.total_issues_tested = dataset.number_of_samples
        return ScanResult(segments=[segment], issues=issues, aggregate_issues=[aggregate], metrics={})

