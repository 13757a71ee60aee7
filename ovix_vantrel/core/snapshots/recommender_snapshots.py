"""Snapshots of recommender-system data, stored like the tabular snapshots."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Optional

from ovix_vantrel.core.db.handlers import store_created_snapshot
from ovix_vantrel.core.snapshots._common import (
    AggregateIssuesType,
    IssuesType,
    ScanResult,
    SegmentsType,
    output_to_dataframe,
    pipeline_identifiers,
)
from ovix_vantrel.core.snapshots._side_snapshots import SideSnapshot

__all__ = ["RecommenderSnapshot", "RecommenderSnapshotManager", "output_to_dataframe"]
__all__ += ["ScanResult", "SegmentsType", "IssuesType", "AggregateIssuesType"]


@dataclass(eq=False)
class RecommenderSnapshot(SideSnapshot):
    """A recommender dataset (recommendation and engagement scores, item metadata) of one project."""

    def __post_init__(self) -> None:
        # Stored when made, so that the scans recorded for it name their snapshot. Not through
        # the creation event: its other handlers chart tabular data, which this dataset is not.
        if self.id is None:
            store_created_snapshot(self)


class RecommenderSnapshotManager:
    def __init__(self, aproject: Any) -> None:
        self._project = aproject

    def create(
        self,
        *,
        name: str,
        dataset: Any,
        comparison_dataset: Any = None,
        pipeline_id: Optional[str] = None,
        pipeline_run_id: Optional[str] = None,
        **params: Any,
    ) -> RecommenderSnapshot:
        pipeline_id, pipeline_run_id = pipeline_identifiers(pipeline_id, pipeline_run_id)
        return RecommenderSnapshot(
            id=None,
            name=name,
            dataset=dataset,
            comparison_dataset=comparison_dataset,
            project=self._project,
            pipeline_id=pipeline_id,
            run_id=pipeline_run_id,
            **params,
        )
