"""Snapshots of recommender-system data, stored like the tabular snapshots."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Optional, Unpack

from ovix_vantrel.core.config import use_config_for_missing_args
from ovix_vantrel.core.db.events import Events, handle_event
from ovix_vantrel.core.db.handlers import store_created_snapshot
from ovix_vantrel.core.issues.issues import DEFAULT_ISSUE_LIMIT
from ovix_vantrel.core.metrics.recommender.metrics import RECOMMENDER_METRICS_REGISTRY, TOP_K, check_scan_arguments
from ovix_vantrel.core.snapshots import _common
from ovix_vantrel.core.snapshots._common import *  # noqa: F403 (the result types, re-exported)
from ovix_vantrel.core.snapshots._common import new_snapshot, pipeline_results
from ovix_vantrel.core.snapshots._parameter_docs import document_parameters
from ovix_vantrel.core.snapshots._side_scan_options import RELEVANCE_THRESHOLD, RecommenderScanOptions, Threshold
from ovix_vantrel.core.snapshots._side_snapshots import SideSnapshot, refuse_unknown_options
from ovix_vantrel.core.snapshots.snapshot_scans._scan_support import refuse_unusable_arguments, select_by_name
from ovix_vantrel.core.snapshots.snapshot_scans._tested_values import DEFAULT_METRIC_INTERVAL
from ovix_vantrel.core.snapshots.snapshot_scans.abstract_scan import recorded_scan
from ovix_vantrel.core.snapshots.types import SnapshotScanType

__all__ = ["RecommenderSnapshot", "RecommenderSnapshotManager", *_common.__all__]


@document_parameters
@dataclass(eq=False)
class RecommenderSnapshot(SideSnapshot):
    """A recommender dataset (recommendation and engagement scores, item metadata) of one project."""

    def __post_init__(self) -> None:
        # Stored when made, so that the scans recorded for it name their snapshot. Not through
        # the creation event: its other handlers chart tabular data, which this dataset is not.
        if self.id is None:
            store_created_snapshot(self)

    @use_config_for_missing_args
    def scan_accuracy_metrics(
        self,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        relevance_threshold: float = RELEVANCE_THRESHOLD,
        k: int = TOP_K,
        threshold_interval: Threshold = DEFAULT_METRIC_INTERVAL,
        **kwargs: Unpack[RecommenderScanOptions],
    ) -> ScanResult:
        """The recommender metrics of the dataset, tested against their intervals; the scan is recorded.

        A score at or above ``relevance_threshold`` counts as relevant; the ranking and diversity metrics
        look at each user's ``k`` best-scored items; ``threshold_interval`` is the (lower, upper) interval
        of every metric that ``metric_thresholds`` does not name.
        """
        from ovix_vantrel.core.pipelines.recommender_pipelines import RecommenderAccuracyMetricsScanPipeline

        refuse_unknown_options("scan_accuracy_metrics", kwargs, self.scan_accuracy_metrics, RecommenderScanOptions)
        select_by_name(RECOMMENDER_METRICS_REGISTRY, kwargs.get("metric_filter"))
        refuse_unusable_arguments(
            dict(kwargs, issue_storage_limit=issue_storage_limit, k=k, threshold_interval=threshold_interval),
            tested_names=[metric.__name__ for metric in RECOMMENDER_METRICS_REGISTRY],
        )
        check_scan_arguments(self.dataset.recommendation_scores, k, relevance_threshold)
        metric_kwargs = dict(relevance_threshold=relevance_threshold, k=k, threshold_interval=threshold_interval,
                             **kwargs)
        with recorded_scan(self, SnapshotScanType.RECOMMENDER_METRICS) as scan_record:
            pipeline = RecommenderAccuracyMetricsScanPipeline(
                dataset=self.dataset,
                issue_storage_limit=issue_storage_limit,
                index_col=self.dataset.user_identifier,
                metric_kwargs=metric_kwargs,
            )
            pipeline.run()
            handle_event(Events.SCAN_FINISHED, self, scan_record, [pipeline], "scan_accuracy_metrics")
        return pipeline_results(pipeline)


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
        """A new recommender snapshot of this project, stored in the library database.

        ``dataset`` is a recommender dataset (``PandasRecommenderDataset`` or ``SparkRecommenderDataset``:
        user-item scores and engagement, item metadata); ``comparison_dataset`` (optional) a later one.
        ``name`` names the snapshot; ``pipeline_id`` and ``pipeline_run_id`` tie it to a pipeline run
        (left None, they come from the pipeline context entered, if any); further keyword arguments are
        snapshot fields (``status``).
        """
        return new_snapshot(
            RecommenderSnapshot, self._project, pipeline_id, pipeline_run_id, name=name, dataset=dataset,
            comparison_dataset=comparison_dataset, **params,
        )
