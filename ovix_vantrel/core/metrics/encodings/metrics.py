"""Encoding metric family: its record, registry, handler table and registering decorators.

The family's built-in metrics join the registry here, ahead of any user metric."""

from __future__ import annotations

import logging
import warnings
from typing import Any, Tuple

import numpy as np
import pandas as pd

from ovix_vantrel.core.metrics._family import MetricFamily, MetricRecord
from ovix_vantrel.core.metrics.utils import with_handler


class EncodingMetric(MetricRecord[float]):
    __slots__ = ()


logger = logging.getLogger(__name__)

_family = MetricFamily("ENCODING_METRICS", EncodingMetric)
(ENCODING_METRICS_REGISTRY, __ENCODING_METRIC_HANDLER_REGISTRY, proxy_encoding_metric, get_proxy_metric_handler,
 register_encoding_metric, encoding_metric, reset_metric_registry) = _family.names()


_with_encoding_handler = with_handler(
    get_proxy_function=get_proxy_metric_handler,
    arg_names=("base_embedding", "comparison_embedding"),
    enforce_type=pd.DataFrame,
)


def embedding_matrix(frame: pd.DataFrame, column: Any, role: str) -> np.ndarray:
    """The vectors of one set as rows of a matrix; ValueError naming the set when it holds none or
    vectors of more than one dimension."""
    values = frame[column].to_numpy()
    if len(values) == 0:
        raise ValueError(f"{role}: holds no embedding vector to measure drift on")
    lengths = [np.size(vector) for vector in values]
    if len(set(lengths)) > 1:
        first = lengths[0]
        position = next(index for index, length in enumerate(lengths) if length != first)
        raise ValueError(f"{role}: its vectors differ in dimension: row {frame.index[0]!r} has {first} "
                         f"components, row {frame.index[position]!r} has {lengths[position]}")
    matrix = np.vstack([np.asarray(vector, dtype=np.float64).ravel() for vector in values])
    refuse_vectorless(role, matrix.shape[1], int(np.isnan(matrix).sum()), matrix.size)
    refuse_infinite(role, int(np.isinf(matrix).sum()))
    return matrix


def refuse_vectorless(role: str, components: int, missing: int, values: int) -> None:
    """ValueError naming the set when its vectors have no component, or no component present: such a
    set has no mean and no box, and would otherwise read as a perfect overlap."""
    if components == 0:
        raise ValueError(f"{role}: its vectors have no component; the set holds only its item column")
    if missing == values:
        raise ValueError(f"{role}: every component of its vectors is missing")


def refuse_infinite(role: str, infinite: int) -> None:
    """ValueError naming the set when a component is infinite: its mean would move without end and
    its box hold every other, so the drift would read infinite and the overlap 0 whatever the data."""
    if infinite:
        raise ValueError(f"{role}: {infinite} component(s) of its vectors are infinite; an embedding holds "
                         f"finite numbers")


def _embedding_matrices(base_embedding: pd.DataFrame, comparison_embedding: pd.DataFrame,
                        index_feature: str) -> Tuple[np.ndarray, np.ndarray]:
    columns = [name for name in base_embedding.columns if name != index_feature]
    if not columns:
        raise ValueError("No encoding columns found.")
    embeddings_column = columns[0]
    base = embedding_matrix(base_embedding, embeddings_column, "base_embedding")
    comparison = embedding_matrix(comparison_embedding, embeddings_column, "comparison_embedding")
    if base.shape[1] != comparison.shape[1]:
        raise ValueError(f"comparison_embedding: its vectors have {comparison.shape[1]} components, those of "
                         f"base_embedding {base.shape[1]}")
    for role, matrix in (("base_embedding", base), ("comparison_embedding", comparison)):
        missing = int(np.isnan(matrix).sum())
        if missing:
            # As every other drift measure, the measures read the values present.
            logger.warning("%s: %d of its %d values are missing; the drift is measured on the values present",
                           role, missing, matrix.size)
    return base, comparison


@encoding_metric
@_with_encoding_handler
def encoding_drift(base_embedding: pd.DataFrame, comparison_embedding: pd.DataFrame, index_feature: str,
                   **kwargs: Any) -> float:
    """Mean over the dimensions of the absolute move of the mean embedding, over the values present."""
    base, comparison = _embedding_matrices(base_embedding, comparison_embedding, index_feature)
    with warnings.catch_warnings():
        # A dimension without any value present in one set has no mean, and no move to count.
        warnings.simplefilter("ignore", RuntimeWarning)
        moves = np.abs(np.nanmean(base, axis=0) - np.nanmean(comparison, axis=0))
        return float(np.nanmean(moves))


def bounding_box_iou(base_min: np.ndarray, base_max: np.ndarray, comparison_min: np.ndarray,
                     comparison_max: np.ndarray) -> float:
    """Overlap of two bounding boxes, from each box's corner vectors: the geometric mean over the
    dimensions of the width of the intersection over the width of the box that holds both; NaN when a
    corner holds NaN.

    It is the ratio of the two volumes taken to the power one over the number of dimensions, so it
    orders pairs of sets of one dimension as the volume ratio does, but does not shrink towards 0
    as the dimensions grow: a product of 384 overlaps of 0.9 each is 2e-18, their geometric mean 0.9.
    Logarithms keep it clear of the under- and overflow of the plain products."""
    union_widths = np.maximum(base_max, comparison_max) - np.minimum(base_min, comparison_min)
    intersection_widths = np.maximum(np.minimum(base_max, comparison_max) - np.maximum(base_min, comparison_min), 0.0)
    if np.isnan(union_widths).any() or np.isnan(intersection_widths).any():
        return float("nan")
    # A dimension in which every vector agrees says nothing about the overlap: both boxes
    # are flat there (sentence models have such dead components).
    spread = union_widths > 0.0
    if not spread.any():
        return 1.0
    if (intersection_widths[spread] == 0.0).any():
        return 0.0
    log_ratios = np.log(intersection_widths[spread]) - np.log(union_widths[spread])
    return float(np.exp(np.mean(log_ratios)))


@encoding_metric
@_with_encoding_handler
def hypercube_iou(base_embedding: pd.DataFrame, comparison_embedding: pd.DataFrame, index_feature: str,
                  **kwargs: Any) -> float:
    """Overlap of the two sets' bounding boxes: per dimension the width of their intersection over
    the width of the box that holds both sets, from the values present, and of these the geometric
    mean (1 for boxes that coincide, 0 for boxes apart in some dimension)."""
    base, comparison = _embedding_matrices(base_embedding, comparison_embedding, index_feature)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        corners = (np.nanmin(base, axis=0), np.nanmax(base, axis=0), np.nanmin(comparison, axis=0),
                   np.nanmax(comparison, axis=0))
    return bounding_box_iou(*corners)


_family.take_baseline()
__final_metric_counts = _family.final_counts
