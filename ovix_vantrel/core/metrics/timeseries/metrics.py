"""Timeseries metric family: its record, registry, handler table and registering decorators.

The family's built-in metrics join the registry here, ahead of any user metric."""

from __future__ import annotations

from typing import Any, Callable, NamedTuple, Optional

from ovix_vantrel.core.metrics._family import MetricFamily


class TimeseriesMetric(NamedTuple):
    name: str
    value: float


_family = MetricFamily("TIMESERIES_METRICS")
TIMESERIES_METRICS_REGISTRY = _family.registry
__TIMESERIES_METRIC_HANDLER_REGISTRY = _family.handlers


def proxy_timeseries_metric(calculation_name: str, atype: type) -> Callable[[Callable], Callable]:
    """Register the decorated function as the `calculation_name` metric for data of class `atype`."""
    return _family.proxy(calculation_name, atype)


def get_proxy_metric_handler(calculation_name: str, atype: type) -> Optional[Callable[..., float]]:
    return _family.lookup(calculation_name, atype)


def register_timeseries_metric(f: Callable[..., Any]) -> Callable[..., Any]:
    return _family.register(f)


def timeseries_metric(custom_metric_callable: Callable[..., float]) -> Callable[..., TimeseriesMetric]:
    """Make a float-returning function a time series metric returning `TimeseriesMetric`, and register it."""
    return _family.record_metric(TimeseriesMetric, custom_metric_callable)
