"""Snapshots of time-series data (data and predictions): kept in memory, never stored."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Unpack

from ovix_vantrel.core.config import use_config_for_missing_args
from ovix_vantrel.core.issues.issues import DEFAULT_ISSUE_LIMIT
from ovix_vantrel.core.metrics.timeseries.metrics import (
    TIMESERIES_METRICS_REGISTRY,
    refuse_unusable_outlier_settings,
    require_values,
)

from ovix_vantrel.core.snapshots import _common
from ovix_vantrel.core.snapshots._common import *  # noqa: F403 (the result types, re-exported)
from ovix_vantrel.core.snapshots._parameter_docs import document_parameters
from ovix_vantrel.core.snapshots._side_scan_options import TimeseriesProfileOptions
from ovix_vantrel.core.snapshots._side_snapshots import InMemorySnapshotManager, SideSnapshot, refuse_unknown_options
from ovix_vantrel.core.snapshots.snapshot_scans._scan_support import select_by_name

__all__ = ["TimeseriesSnapshot", "TimeseriesSnapshotManager", *_common.__all__]


@document_parameters
@dataclass(eq=False)
class TimeseriesSnapshot(SideSnapshot):
    """A time-series dataset, and optionally a comparison one, of one project."""

    @use_config_for_missing_args
    def scan_timeseries_metrics(
        self,
        *,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        metric_filter: Optional[List[str]] = None,
        threshold_lookup: Optional[Dict[str, Dict[str, Any]]] = None,
        **kwargs: Unpack[TimeseriesProfileOptions],
    ) -> ScanResult:
        """The time-series profiles of the dataset, tested against their bounds."""
        refuse_unknown_options("scan_timeseries_metrics", kwargs, self.scan_timeseries_metrics, TimeseriesProfileOptions)
        select_by_name(TIMESERIES_METRICS_REGISTRY, metric_filter)
        refuse_unusable_outlier_settings(kwargs)
        require_values(self.dataset.data, "dataset")
        from ovix_vantrel.core.pipelines.identify_timeseries_pipeline import TimeseriesPipeline

        return self.run_pipeline(
            TimeseriesPipeline,
            issue_storage_limit=issue_storage_limit,
            metric_filter=metric_filter,
            threshold_lookup=threshold_lookup,
            **kwargs,
        )


class TimeseriesSnapshotManager(InMemorySnapshotManager[TimeseriesSnapshot]):
    snapshot_class = TimeseriesSnapshot
