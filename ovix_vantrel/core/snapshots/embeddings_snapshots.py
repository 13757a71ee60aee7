"""Snapshots of item-embeddings data: kept in memory, never stored."""

from __future__ import annotations

from dataclasses import dataclass
from typing import List, Optional, Unpack

from ovix_vantrel.core.config import use_config_section_for_missing_args
from ovix_vantrel.core.issues.issues import DEFAULT_ISSUE_LIMIT
from ovix_vantrel.core.metrics.encodings.metrics import ENCODING_METRICS_REGISTRY
from ovix_vantrel.core.snapshots import _common
from ovix_vantrel.core.snapshots._common import *  # noqa: F403 (the result types, re-exported)
from ovix_vantrel.core.snapshots._parameter_docs import document_parameters
from ovix_vantrel.core.snapshots._side_scan_options import EmbeddingsScanOptions
from ovix_vantrel.core.snapshots._side_snapshots import InMemorySnapshotManager, SideSnapshot, refuse_unknown_options
from ovix_vantrel.core.snapshots.snapshot_scans._scan_support import refuse_unusable_arguments, select_by_name

__all__ = ["EmbeddingsSnapshot", "EmbeddingsSnapshotManager", *_common.__all__]

# Its own section: the tabular drift scan, of the same operation name, has settings of its own
# ("ignore_upper_threshold: true" there would switch off the embeddings' drift of the mean).
CONFIG_SECTION = "scan_embeddings_drift_metrics"


@document_parameters
@dataclass(eq=False)
class EmbeddingsSnapshot(SideSnapshot):
    """A base and a comparison embeddings dataset of one project."""

    @use_config_section_for_missing_args(CONFIG_SECTION, spread_extras=True)
    def scan_drift_metrics(
        self,
        *,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        ignore_lower_threshold: Optional[bool] = None,
        ignore_upper_threshold: Optional[bool] = None,
        metric_filter: Optional[List[str]] = None,
        **kwargs: Unpack[EmbeddingsScanOptions],
    ) -> ScanResult:
        """Drift of the comparison embeddings from the base ones, by the encoding metrics.

        With neither flag given a high `encoding_drift` and a low `hypercube_iou` are issues; a flag
        given applies to both metrics. Arguments left out are read from the configuration section
        "scan_embeddings_drift_metrics"."""
        refuse_unknown_options("scan_drift_metrics", kwargs, self.scan_drift_metrics, EmbeddingsScanOptions)
        select_by_name(ENCODING_METRICS_REGISTRY, metric_filter)
        refuse_unusable_arguments(dict(kwargs, issue_storage_limit=issue_storage_limit),
                                  tested_names=[metric.__name__ for metric in ENCODING_METRICS_REGISTRY])
        if self.comparison_dataset is None:
            raise ValueError("This snapshot needs a comparison dataset in order to be able to run a drift metrics scan.")
        from ovix_vantrel.core.pipelines.embeddings_pipelines import EmbeddingsDriftScanPipeline

        return self.run_pipeline(
            EmbeddingsDriftScanPipeline,
            issue_storage_limit=issue_storage_limit,
            ignore_lower_threshold=ignore_lower_threshold,
            ignore_upper_threshold=ignore_upper_threshold,
            metric_filter=metric_filter,
            **kwargs,
        )


class EmbeddingsSnapshotManager(InMemorySnapshotManager[EmbeddingsSnapshot]):
    snapshot_class = EmbeddingsSnapshot
