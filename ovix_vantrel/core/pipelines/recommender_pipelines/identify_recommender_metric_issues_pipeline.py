"""The recommender metrics of one recommender dataset, tested against their intervals."""

from __future__ import annotations

import math
from typing import Any, List, Mapping, Optional

from ovix_vantrel.core.issues.issues import DEFAULT_ISSUE_LIMIT
from ovix_vantrel.core.metrics.recommender.metrics import RECOMMENDER_METRICS_REGISTRY
from ovix_vantrel.core.pipelines._modality_steps import RegistryMetricsStep, lacks_inputs, row_count
from ovix_vantrel.core.pipelines._threshold_steps import BOTH_IGNORED, MetricThresholdTest, SummaryScanPipeline
from ovix_vantrel.core.pipelines.pipeline import Step
from ovix_vantrel.core.snapshots._side_scan_options import RELEVANCE_THRESHOLD
from ovix_vantrel.core.store import Store

__all__ = ["RecommenderAccuracyMetricsScanPipeline", "CalculateRecommenderAccuracyMetrics", "TestMetricIssue"]


class TestMetricIssue(MetricThresholdTest):
    """The shared metric test, under the name this scan has always exported. Unless a flag is given, the
    errors and the drift metrics are issues when high only; the other metrics, scores where high is
    good, on both sides."""

    HIGH_VALUE_ISSUES = frozenset({"mae", "rmse", "concept_drift", "prediction_drift", "reconstruction_loss"})


class CalculateRecommenderAccuracyMetrics(RegistryMetricsStep):
    REGISTRY = RECOMMENDER_METRICS_REGISTRY
    COMPUTED = "Computed accuracy metrics for the recommender dataset"

    def __init__(self, pred: Any = None, label: Any = None, item_metadata: Any = None,
                 relevance_threshold: float = RELEVANCE_THRESHOLD,
                 metric_filter: Optional[List[str]] = None, **kwargs: Any) -> None:
        self.pred = pred
        self.label = label
        self.item_metadata = item_metadata
        self.relevance_threshold = relevance_threshold
        self.metric_filter = metric_filter
        self.kwargs = kwargs
        if pred is None:
            raise ValueError("Input dataset needs to have recommendation predictions.")
        if label is None:
            raise ValueError("Output labels/values need to be specified in order to calculate accuracy metrics.")

    def _value(self, metric: Any) -> Any:
        arguments = dict(pred=self.pred, label=self.label, item_metadata=self.item_metadata,
                         relevance_threshold=self.relevance_threshold, **self.kwargs)
        # A metric whose inputs the scan does not have (the test period of the drift metrics,
        # item metadata) is not computable here, rather than the end of the scan.
        if lacks_inputs(metric, arguments):
            return math.nan
        return metric(**arguments).value

    def _rows(self) -> int:
        return row_count(self.pred)


class RecommenderAccuracyMetricsScanPipeline(SummaryScanPipeline):
    TYPE = "recommender-accuracy-metrics-issue"
    TAG = "scan recommender accuracy metrics pipeline"

    def __init__(self, dataset: Any, issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
                 metric_kwargs: Optional[Mapping[str, Any]] = None, **kwargs: Any) -> None:
        options = metric_kwargs if metric_kwargs is not None else {}
        # Absent flags are false here as in the test step, so the check judges what will run.
        if options.get("ignore_lower_threshold", False) and options.get("ignore_upper_threshold", False):
            raise ValueError(BOTH_IGNORED)
        if dataset is None:
            raise ValueError(f"A {type(self).__name__} object needs a Dataset object to read data from.")
        store = Store()
        self.metric_kwargs = metric_kwargs
        store.dataset = dataset
        self._open(store, issue_storage_limit=issue_storage_limit, **kwargs)

    def _default_steps(self) -> List[Step]:
        dataset = self.store.dataset
        pred, label, metadata = dataset.recommendation_scores, dataset.engagement_scores, dataset.item_metadata
        options = dict(self.metric_kwargs or {})
        return [
            CalculateRecommenderAccuracyMetrics(pred=pred, label=label, item_metadata=metadata,
                                                item_col=dataset.item_identifier, user_col=dataset.user_identifier,
                                                **options),
            TestMetricIssue(metrics_list=RECOMMENDER_METRICS_REGISTRY, **options),
        ]
