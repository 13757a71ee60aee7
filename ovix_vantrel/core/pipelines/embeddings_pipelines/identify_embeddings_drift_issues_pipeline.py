"""Drift between a base and a comparison set of item embeddings, measured by the encoding metrics
and tested against their intervals."""

from __future__ import annotations

from typing import Any, List, Optional

from ovix_vantrel.core.issues.issues import DEFAULT_ISSUE_LIMIT
from ovix_vantrel.core.metrics.encodings.metrics import ENCODING_METRICS_REGISTRY
from ovix_vantrel.core.pipelines._modality_steps import RegistryMetricsStep, row_count
from ovix_vantrel.core.pipelines._threshold_steps import BOTH_IGNORED, MetricThresholdTest, SummaryScanPipeline
from ovix_vantrel.core.pipelines.pipeline import Step
from ovix_vantrel.core.store import Store

__all__ = ["EmbeddingsDriftScanPipeline", "CalculateEmbeddingsDriftMetrics", "TestMetricIssue"]


# Bounds under which a resample of one population of unit-length sentence embeddings passes and
# embeddings of another topic do not: on 200 cooking sentences against 200 others the overlap is
# 0.87 and the mean moves 0.004, against 200 finance sentences 0.67 and 0.035. A box's overlap
# falls as the sets shrink (0.76 for two resamples of 20), hence the margin below. The move of the
# mean is in the units of the components: vectors not of unit length need bounds of their own.
DEFAULT_METRIC_THRESHOLDS = {"encoding_drift": (0.0, 0.02), "hypercube_iou": (0.75, 1.0)}
DEFAULT_INTERVAL = (0.5, 1.0)


class TestMetricIssue(MetricThresholdTest):
    """The shared metric test. Unless a flag is given, a high `encoding_drift` (the mean embedding moved)
    is the issue, and a low value of any other metric (a small `hypercube_iou`: the sets barely overlap).

    Without a `threshold_interval` the built-in metrics have bounds of their own
    (``DEFAULT_METRIC_THRESHOLDS``) and other metrics (0.5, 1.0); a `threshold_interval` given applies
    to every metric that `metric_thresholds` does not name."""

    HIGH_VALUE_ISSUES = frozenset({"encoding_drift"})
    DEFAULT_IGNORED = (False, True)

    def __init__(self, threshold_interval=None, metric_thresholds=None, metrics_list=None,
                 ignore_lower_threshold: Optional[bool] = None, ignore_upper_threshold: Optional[bool] = None,
                 **kwargs: Any) -> None:
        if threshold_interval is None:
            threshold_interval = DEFAULT_INTERVAL
            metric_thresholds = {**DEFAULT_METRIC_THRESHOLDS, **(metric_thresholds or {})}
        super().__init__(threshold_interval, metric_thresholds, metrics_list, ignore_lower_threshold,
                         ignore_upper_threshold)


class CalculateEmbeddingsDriftMetrics(RegistryMetricsStep):
    REGISTRY = ENCODING_METRICS_REGISTRY
    COMPUTED = "Computed drift metrics for the encodings dataset"

    def __init__(self, base_embeddings: Any, comparison_embeddings: Any, index_feature: str,
                 metric_filter: Optional[List[str]] = None, **kwargs: Any) -> None:
        self.base_embeddings = base_embeddings
        self.comparison_embeddings = comparison_embeddings
        self.index_feature = index_feature
        self.metric_filter = metric_filter
        self.kwargs = kwargs

    def _value(self, metric: Any) -> Any:
        return metric(base_embedding=self.base_embeddings, comparison_embedding=self.comparison_embeddings,
                      index_feature=self.index_feature, **self.kwargs).value

    def _rows(self) -> int:
        return row_count(self.base_embeddings)


class EmbeddingsDriftScanPipeline(SummaryScanPipeline):
    TYPE = "embeddings-drift-metrics-issue"
    TAG = "Scan encodings drift pipeline."

    def __init__(self, *, dataset: Any, comparison_dataset: Any, issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
                 ignore_lower_threshold: Optional[bool] = None, ignore_upper_threshold: Optional[bool] = None,
                 metric_filter: Optional[List[str]] = None, **kwargs: Any) -> None:
        if ignore_lower_threshold and ignore_upper_threshold:
            raise ValueError(BOTH_IGNORED)
        store = Store()
        self.dataset = dataset
        self.comparison_dataset = comparison_dataset
        self.metric_filter = metric_filter
        self.ignore_lower_threshold = ignore_lower_threshold
        self.ignore_upper_threshold = ignore_upper_threshold
        self.kwargs = kwargs
        self._open(store, issue_storage_limit=issue_storage_limit, **kwargs)

    def _default_steps(self) -> List[Step]:
        return [
            CalculateEmbeddingsDriftMetrics(
                base_embeddings=self.dataset.embedding_values,
                comparison_embeddings=self.comparison_dataset.embedding_values,
                index_feature=self.dataset.item_identifier,
                metric_filter=self.metric_filter,
                **self.kwargs,
            ),
            TestMetricIssue(metrics_list=ENCODING_METRICS_REGISTRY, ignore_lower_threshold=self.ignore_lower_threshold,
                            ignore_upper_threshold=self.ignore_upper_threshold, **self.kwargs),
        ]
