"""Accuracy metrics of predictions against labels."""

from __future__ import annotations

import math
from typing import Any

from ovix_vantrel.core.metrics._family import MetricFamily, MetricRecord, equal_elements, paired_vectors, share
from ovix_vantrel.core.metrics.utils import with_handler


class AccuracyMetric(MetricRecord[float]):
    __slots__ = ()


_family = MetricFamily("ACCURACY_METRICS", AccuracyMetric)
(ACCURACY_METRICS_REGISTRY, __ACCURACY_METRIC_HANDLER_REGISTRY, proxy_accuracy_metric, get_proxy_metric_handler,
 register_accuracy_metric, accuracy_metric, reset_accuracy_metric_registry) = _family.names()


_with_accuracy_handler = with_handler(get_proxy_function=get_proxy_metric_handler)


@accuracy_metric
@_with_accuracy_handler
def accuracy(pred: Any, label: Any, **kwargs: Any) -> float:
    """Share of positions where the prediction equals the label."""
    predictions, labels = paired_vectors(pred, label)
    matches = equal_elements(predictions, labels)
    return float(matches.mean()) if matches.size > 0 else math.nan


def _outcome_rate(pred: Any, label: Any, outcome_label: Any) -> float:
    predictions, labels = paired_vectors(pred, label)
    with_outcome = equal_elements(labels, outcome_label)
    correct = equal_elements(predictions, labels) & with_outcome
    return share(int(correct.sum()), int(with_outcome.sum()))


@accuracy_metric
@_with_accuracy_handler
def true_pos_rate(pred: Any, label: Any, positive_outcome_label: Any = None, **kwargs: Any) -> float:
    """Share of the rows labelled positive that were predicted correctly."""
    return _outcome_rate(pred, label, positive_outcome_label)


@accuracy_metric
@_with_accuracy_handler
def true_neg_rate(pred: Any, label: Any, negative_outcome_label: Any = None, **kwargs: Any) -> float:
    """Share of the rows labelled negative that were predicted correctly."""
    return _outcome_rate(pred, label, negative_outcome_label)


_family.take_baseline()
__final_metric_counts = _family.final_counts
