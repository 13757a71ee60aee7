"""Encoding metric family: its record, registry, handler table and registering decorators.

The family's built-in metrics join the registry here, ahead of any user metric."""

from __future__ import annotations

from typing import Any, NamedTuple, Tuple

import numpy as np
import pandas as pd

from ovix_vantrel.core.metrics._family import MetricFamily
from ovix_vantrel.core.metrics.utils import with_handler


class EncodingMetric(NamedTuple):
    name: str
    value: float


_family = MetricFamily("ENCODING_METRICS", EncodingMetric)
ENCODING_METRICS_REGISTRY = _family.registry
__ENCODING_METRIC_HANDLER_REGISTRY = _family.handlers
proxy_encoding_metric = _family.proxy
get_proxy_metric_handler = _family.lookup
register_encoding_metric = _family.register
encoding_metric = _family.record_metric
reset_metric_registry = _family.reset


_with_encoding_handler = with_handler(
    get_proxy_function=get_proxy_metric_handler,
    arg_names=("base_embedding", "comparison_embedding"),
    enforce_type=pd.DataFrame,
)


def _embedding_matrices(base_embedding: pd.DataFrame, comparison_embedding: pd.DataFrame,
                        index_feature: str) -> Tuple[np.ndarray, np.ndarray]:
    columns = list(base_embedding.columns)
    columns.remove(index_feature)
    embeddings_column = columns[0]
    base = np.vstack(base_embedding[embeddings_column].to_numpy()).astype(np.float64)
    comparison = np.vstack(comparison_embedding[embeddings_column].to_numpy()).astype(np.float64)
    return base, comparison


@encoding_metric
@_with_encoding_handler
def encoding_drift(base_embedding: pd.DataFrame, comparison_embedding: pd.DataFrame, index_feature: str,
                   **kwargs: Any) -> float:
    """Mean over the dimensions of the absolute move of the mean embedding."""
    base, comparison = _embedding_matrices(base_embedding, comparison_embedding, index_feature)
    return float(np.mean(np.abs(base.mean(axis=0) - comparison.mean(axis=0))))


def bounding_box_iou(base_min: np.ndarray, base_max: np.ndarray, comparison_min: np.ndarray,
                     comparison_max: np.ndarray) -> float:
    """Volume of the intersection of two bounding boxes over the volume of the box that holds both,
    from each box's corner vectors; NaN when a corner holds NaN."""
    union_widths = np.maximum(base_max, comparison_max) - np.minimum(base_min, comparison_min)
    intersection_widths = np.maximum(np.minimum(base_max, comparison_max) - np.maximum(base_min, comparison_min), 0.0)
    if np.isnan(union_widths).any() or np.isnan(intersection_widths).any():
        return float("nan")
    # A dimension in which every vector agrees says nothing about the overlap: both boxes
    # are flat there. Over many dimensions the plain products of widths under- or overflow,
    # so the ratio is taken as a sum of logarithms.
    spread = union_widths > 0.0
    if not spread.any():
        return 1.0
    if (intersection_widths[spread] == 0.0).any():
        return 0.0
    log_ratio = np.sum(np.log(intersection_widths[spread]) - np.log(union_widths[spread]))
    return float(np.exp(log_ratio))


@encoding_metric
@_with_encoding_handler
def hypercube_iou(base_embedding: pd.DataFrame, comparison_embedding: pd.DataFrame, index_feature: str,
                  **kwargs: Any) -> float:
    """Volume of the intersection of the two sets' bounding boxes over the volume of the box
    that holds both sets."""
    base, comparison = _embedding_matrices(base_embedding, comparison_embedding, index_feature)
    return bounding_box_iou(base.min(axis=0), base.max(axis=0), comparison.min(axis=0), comparison.max(axis=0))


_family.take_baseline()
__final_metric_counts = _family.final_counts
