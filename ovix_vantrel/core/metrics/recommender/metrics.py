"""Recommender metric family: its record, registry, handler table and registering decorators.

The family's built-in metrics join the registry here, ahead of any user metric."""

from __future__ import annotations

from typing import Any, Callable, NamedTuple, Optional

from ovix_vantrel.core.metrics._family import MetricFamily


class RecommenderMetric(NamedTuple):
    name: str
    value: float


_family = MetricFamily("RECOMMENDER_METRICS")
RECOMMENDER_METRICS_REGISTRY = _family.registry
__RECOMMENDATION_METRIC_HANDLER_REGISTRY = _family.handlers


def proxy_recommender_metric(calculation_name: str, atype: type) -> Callable[[Callable], Callable]:
    """Register the decorated function as the `calculation_name` metric for data of class `atype`."""
    return _family.proxy(calculation_name, atype)


def get_proxy_metric_handler(calculation_name: str, atype: type) -> Optional[Callable[..., float]]:
    return _family.lookup(calculation_name, atype)


def register_recommender_metric(f: Callable[..., Any]) -> Callable[..., Any]:
    return _family.register(f)


def recommender_metric(custom_metric_callable: Callable[..., float]) -> Callable[..., RecommenderMetric]:
    """Make a float-returning function a recommendations metric returning `RecommenderMetric`, and register it."""
    return _family.record_metric(RecommenderMetric, custom_metric_callable)
