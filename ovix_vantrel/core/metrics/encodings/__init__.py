"""Encoding metrics: drift between two sets of embeddings."""

from ovix_vantrel.core.metrics.encodings.metrics import (
    ENCODING_METRICS_REGISTRY,
    EncodingMetric,
    encoding_drift,
    encoding_metric,
    hypercube_iou,
    proxy_encoding_metric,
)

__all__ = [
    "ENCODING_METRICS_REGISTRY",
    "EncodingMetric",
    "encoding_drift",
    "encoding_metric",
    "hypercube_iou",
    "proxy_encoding_metric",
]
