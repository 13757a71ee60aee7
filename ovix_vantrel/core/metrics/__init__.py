"""Metric families: the registering decorators and handler registrars of each family."""

from ovix_vantrel.core.metrics.accuracy.metrics import accuracy_metric, proxy_accuracy_metric
from ovix_vantrel.core.metrics.bias.metrics import bias_metric, proxy_bias_metric
from ovix_vantrel.core.metrics.encodings.metrics import encoding_metric, proxy_encoding_metric
from ovix_vantrel.core.metrics.recommender.metrics import proxy_recommender_metric, recommender_metric
from ovix_vantrel.core.metrics.timeseries.metrics import proxy_timeseries_metric, timeseries_metric

__all__ = [
    "accuracy_metric",
    "bias_metric",
    "encoding_metric",
    "proxy_accuracy_metric",
    "proxy_bias_metric",
    "proxy_encoding_metric",
    "proxy_recommender_metric",
    "proxy_timeseries_metric",
    "recommender_metric",
    "timeseries_metric",
]
