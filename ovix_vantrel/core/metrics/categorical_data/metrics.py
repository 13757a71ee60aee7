"""Categorical-data metrics: how the categories of a column differ between two datasets."""

from __future__ import annotations

import functools
from typing import Any, Callable

import pandas as pd

from ovix_vantrel.core.metrics._family import MetricFamily, MetricRecord


class CategoricalDataMetric(MetricRecord[float]):
    __slots__ = ()


_family = MetricFamily("CATEGORICAL_DATA_METRICS", CategoricalDataMetric)
(CATEGORICAL_DATA_METRICS_REGISTRY, __CATEGORICAL_DATA_METRIC_HANDLER_REGISTRY, proxy_categorical_data_metric,
 get_proxy_metric_handler, register_categorical_data_metric, categorical_data_metric,
 reset_metric_registry) = _family.names()


def with_handler(metric_name: str) -> Callable[[Callable[..., Any]], Callable[..., Any]]:
    """Route a call to the handler registered under `metric_name` for the base column's exact type.

    The base column is the keyword `dataset`, else the first positional argument, as the
    categorical-data scan passes it.
    """

    def decorator(metric_func: Callable[..., Any]) -> Callable[..., Any]:
        @functools.wraps(metric_func)
        def wrapper(*args: Any, **kwargs: Any) -> Any:
            dataset = kwargs.get("dataset")
            if dataset is None and args:
                dataset = args[0]
            handler = get_proxy_metric_handler(metric_name, type(dataset))
            if handler is not None:
                return handler(*args, **kwargs)
            return metric_func(*args, **kwargs)

        return wrapper

    return decorator


# Deliberately taken before `missing_categories` registers: a reset empties the registry.
_family.take_baseline()
__final_metric_counts = _family.final_counts


@categorical_data_metric
@with_handler("check_missing_categories")
def missing_categories(dataset: pd.Series, comparison_dataset: pd.Series) -> int:
    """Number of categories the comparison column has and the base column lacks."""
    if not isinstance(dataset, pd.Series) or not isinstance(comparison_dataset, pd.Series):
        raise TypeError("Both dataset and comparison_dataset must be of type pandas Series.")
    declared, held = _categories(dataset)
    comparison_declared, comparison_held = _categories(comparison_dataset)
    # A category the comparison's type declares counts, used or not; but a type shared by both sides (the
    # parts of one table) declares on the base side too the categories only the comparison's rows hold,
    # which would hide them: a category held by comparison rows and by no base row counts as well.
    return len((comparison_declared - declared) | (comparison_held - held))


def _categories(values: pd.Series) -> tuple[set, set]:
    """The categories the column's type declares and those its rows hold."""
    categorical = values.astype("category")
    return set(categorical.cat.categories), set(categorical.cat.remove_unused_categories().cat.categories)
