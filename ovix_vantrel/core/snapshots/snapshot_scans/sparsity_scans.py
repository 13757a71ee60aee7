"""Whether the base dataset is made mostly of empty (zero or missing) cells."""

from __future__ import annotations

from typing import Any

from ovix_vantrel.core.snapshots.snapshot_scans import _scan_steps as steps
from ovix_vantrel.core.snapshots.snapshot_scans._column_counts import empty_cell_density
from ovix_vantrel.core.snapshots.snapshot_scans.missing_data_scans import feature_and_target_cells
from ovix_vantrel.core.snapshots.snapshot_scans.scan_results import ScanResult
from ovix_vantrel.core.snapshots.types import SnapshotScanType

__all__ = ["SparsityScan"]

ISSUE_NAME = "sparsity_density_above_threshold"


class SparsityScan(steps.DataQualityScan):
    SCAN_NAME = "scan_sparsity"
    SCAN_TYPE = SnapshotScanType.SPARSITY
    DESCRIPTION = (
        "Scan for sparsity issues. This scans the base dataset for sparsity issues. An sparsity issue (failed "
        "non-sparsity test) is the result of the dataset having a sparsity above the specified threshold. "
    )

    @classmethod
    def execute(cls, *, snapshot: Any, threshold: float = 0.9, **kwargs: Any) -> ScanResult:
        steps.refuse_negative_threshold(threshold)
        cls.log.info(f"Calculating sparsity density for base dataset of snapshot {snapshot.name}.")
        density = cls.calculate_sparsity_density(snapshot=snapshot)
        cls.log.info(f"Sparsity density = {density}")
        result = steps.upper_bound_result(
            {None: density}, issue_name=ISSUE_NAME, threshold=threshold, bound=threshold, tags={"sparsity"},
            dataset=snapshot.dataset,
        )
        cls.log.info(f'Found {len(result.issues)} issues of type "sparsity density above threshold" where threshold = {threshold}.')
        return result

    @staticmethod
    def calculate_sparsity_density(snapshot: Any) -> float:
        """Share of the cells of every feature column and the target that are zero or missing."""
        dataset = snapshot.dataset
        handler = steps.backend_handler("sparsity", dataset)
        if handler is not None:
            return steps.checked_result(handler(dataset), float, "Sparsity density calculation must be a float.", handler)
        if not steps.is_pandas(dataset):
            raise TypeError(f"No sparsity calculation handler for {dataset.data_backend}.")
        return empty_cell_density(feature_and_target_cells(dataset))

