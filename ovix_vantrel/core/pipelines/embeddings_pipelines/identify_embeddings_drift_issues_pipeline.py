"""Drift between a base and a comparison set of item embeddings, measured by the encoding metrics
and tested against their intervals."""

from __future__ import annotations

from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

from ovix_vantrel.core.calculation_handlers import get_calculation_handler
from ovix_vantrel.core.issues.issues import DEFAULT_ISSUE_LIMIT
from ovix_vantrel.core.metrics.encodings import reference_bounds
from ovix_vantrel.core.metrics.encodings.metrics import ENCODING_METRICS_REGISTRY, embedding_matrix
from ovix_vantrel.core.pipelines._modality_steps import RegistryMetricsStep, row_count
from ovix_vantrel.core.pipelines._threshold_steps import BOTH_IGNORED, MetricThresholdTest, SummaryScanPipeline
from ovix_vantrel.core.pipelines.pipeline import Step
from ovix_vantrel.core.store import Store

__all__ = ["EmbeddingsDriftScanPipeline", "CalculateEmbeddingsDriftMetrics", "TestMetricIssue"]


DEFAULT_INTERVAL = (0.5, 1.0)
Bounds = Tuple[float, float]


def metrics_to_learn(threshold_interval: Optional[Bounds], metric_thresholds: Optional[Mapping[str, Bounds]],
                     metric_filter: Optional[Sequence[str]]) -> List[str]:
    """The built-in metrics whose bounds are learned from the base set: those scanned that neither
    a `threshold_interval` nor `metric_thresholds` bounds."""
    if threshold_interval is not None:
        return []
    given = metric_thresholds or {}
    return [name for name in reference_bounds.LEARNED_METRICS
            if name not in given and (metric_filter is None or name in metric_filter)]


class TestMetricIssue(MetricThresholdTest):
    """The shared metric test. Unless a flag is given, a high `encoding_drift` (the mean embedding moved)
    is the issue, and a low value of any other metric (a small `hypercube_iou`: the sets barely overlap).

    Without a `threshold_interval` the built-in metrics have the bounds learned from the base set
    (``reference_bounds``), kept in the run store's `learned_bounds`, and other metrics (0.5, 1.0); a
    `threshold_interval` given applies to every metric that `metric_thresholds` does not name."""

    HIGH_VALUE_ISSUES = frozenset({"encoding_drift"})
    DEFAULT_IGNORED = (False, True)

    def __init__(self, threshold_interval=None, metric_thresholds=None, metrics_list=None,
                 ignore_lower_threshold: Optional[bool] = None, ignore_upper_threshold: Optional[bool] = None,
                 **kwargs: Any) -> None:
        self.given_thresholds = dict(metric_thresholds or {})
        super().__init__(DEFAULT_INTERVAL if threshold_interval is None else threshold_interval, metric_thresholds,
                         metrics_list, ignore_lower_threshold, ignore_upper_threshold)

    def execute(self, log: Any, pipeline: Any, **kwargs: Any) -> None:
        learned: Dict[str, Bounds] = getattr(pipeline.store, "learned_bounds", None) or {}
        self.threshold_lookup = {**learned, **self.given_thresholds}
        super().execute(log, pipeline, **kwargs)


class CalculateEmbeddingsDriftMetrics(RegistryMetricsStep):
    REGISTRY = ENCODING_METRICS_REGISTRY
    COMPUTED = "Computed drift metrics for the encodings dataset"

    def __init__(self, base_embeddings: Any, comparison_embeddings: Any, index_feature: str,
                 metric_filter: Optional[List[str]] = None, learn_bounds_for: Sequence[str] = (),
                 **kwargs: Any) -> None:
        self.base_embeddings = base_embeddings
        self.comparison_embeddings = comparison_embeddings
        self.index_feature = index_feature
        self.metric_filter = metric_filter
        self.learn_bounds_for = list(learn_bounds_for)
        self.kwargs = kwargs

    def _value(self, metric: Any) -> Any:
        return metric(base_embedding=self.base_embeddings, comparison_embedding=self.comparison_embeddings,
                      index_feature=self.index_feature, **self.kwargs).value

    def _rows(self) -> int:
        return row_count(self.base_embeddings)

    def execute(self, log: Any, pipeline: Any, **kwargs: Any) -> None:
        super().execute(log, pipeline, **kwargs)
        if self.learn_bounds_for:
            pipeline.store.learned_bounds = self._learned_bounds()
            log.info(f"Bounds learned from splits of the base set {pipeline.store.learned_bounds}")

    def _learned_bounds(self) -> Dict[str, Bounds]:
        base, comparison = self.base_embeddings, self.comparison_embeddings
        base_rows, comparison_rows = row_count(base), row_count(comparison)
        reference_bounds.refuse_too_few_for_learning(base_rows)
        share = reference_bounds.comparison_share(base_rows, comparison_rows)
        column = next(name for name in base.columns if name != self.index_feature)
        # Another back-end registers its own way to the same statistics for its frames.
        handler = get_calculation_handler(reference_bounds.BOUNDS_STATISTICS, type(base))
        if handler is not None:
            parts, norms = handler(base, comparison, self.index_feature, column, share)
        else:
            matrices = [embedding_matrix(frame, column, role) for frame, role in
                        ((base, "base_embedding"), (comparison, "comparison_embedding"))]
            parts = reference_bounds.pandas_part_statistics(matrices[0], base[self.index_feature].tolist(), share)
            norms = [reference_bounds.pandas_norm_range(matrix) for matrix in matrices]
        for role, (smallest, largest) in zip(("base_embedding", "comparison_embedding"), norms):
            reference_bounds.note_scale(role, smallest, largest)
        return reference_bounds.learned_bounds(parts, base_rows, comparison_rows, self.learn_bounds_for)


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
        learned = metrics_to_learn(self.kwargs.get("threshold_interval"), self.kwargs.get("metric_thresholds"),
                                   self.metric_filter)
        return [
            CalculateEmbeddingsDriftMetrics(
                base_embeddings=self.dataset.embedding_values,
                comparison_embeddings=self.comparison_dataset.embedding_values,
                index_feature=self.dataset.item_identifier,
                metric_filter=self.metric_filter,
                learn_bounds_for=learned,
                **self.kwargs,
            ),
            TestMetricIssue(metrics_list=ENCODING_METRICS_REGISTRY, ignore_lower_threshold=self.ignore_lower_threshold,
                            ignore_upper_threshold=self.ignore_upper_threshold, **self.kwargs),
        ]
