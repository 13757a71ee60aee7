"""Per-value outlier scores of a numeric series: z-score, median absolute deviation and
interquartile range."""

from __future__ import annotations

from typing import Any, Callable

import numpy as np
import pandas as pd

from ovix_vantrel._native import measures as _kernels
from ovix_vantrel.core.metrics._family import MetricFamily

_family = MetricFamily("ANOMALY_METRICS")
ANOMALY_METRICS_REGISTRY = _family.registry
__ANOMALY_METRIC_HANDLER_REGISTRY = _family.handlers
proxy_anomaly_metric = _family.proxy
get_proxy_metric_handler = _family.lookup
reset_metric_registry = _family.reset


def anomaly_metric(custom_metric_callable: Callable[..., Any]) -> Callable[..., Any]:
    """Add `custom_metric_callable` itself to the anomaly registry (once) and return it unchanged."""
    return _family.register(custom_metric_callable)


def _scores(calculation_name: str, label: str, kernel: Callable[[np.ndarray], np.ndarray], data: Any, kwargs: dict):
    handler = get_proxy_metric_handler(calculation_name, type(data))
    if handler is not None:
        return handler(data, **kwargs)
    if not isinstance(data, pd.Series):
        raise TypeError(f"Unable to handle {label} calculation for type {type(data)!r}")
    values = np.ascontiguousarray(data.to_numpy(dtype=np.float64, na_value=np.nan))
    return pd.Series(kernel(values), index=data.index, name=data.name, dtype=np.float64)


@anomaly_metric
def zscore(data: Any, **kwargs: Any) -> Any:
    """|x - mean| / sample standard deviation; 0 for missing values and for a zero spread."""
    return _scores("zscore", "zscore", _kernels.zscore, data, kwargs)


@anomaly_metric
def mad(data: Any, **kwargs: Any) -> Any:
    """|x - median| / median absolute deviation (unscaled); 0 for missing values."""
    return _scores("mad", "MAD", _kernels.mad, data, kwargs)


@anomaly_metric
def iqr(data: Any, **kwargs: Any) -> Any:
    """Distance outside [q1, q3] in units of q3 - q1; quartiles over the non-missing values,
    0 inside them, missing for a missing value."""
    return _scores("iqr", "IQR", _kernels.iqr, data, kwargs)


_family.take_baseline()
__final_metric_counts = _family.final_counts
