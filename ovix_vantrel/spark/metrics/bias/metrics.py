"""Bias metric calculations for spark dataframes."""

from __future__ import annotations

import math
from typing import Any, Callable, List, Optional

import numpy as np
from pyspark.sql import functions as psf
from pyspark.sql.dataframe import DataFrame as SparkDataframe
from pyspark.sql.types import BooleanType, NumericType, TimestampNTZType, TimestampType

from ovix_vantrel.core.calculation_handlers import proxy_calculation_for_type
from ovix_vantrel.core.metrics.bias import proxy_bias_metric
from ovix_vantrel.core.metrics.bias.metrics import neighbourhood_consistency, numeric_feature_rows, prediction_numbers
from ovix_vantrel.spark.datasets.conditions import column, equal_value
from ovix_vantrel.spark.metrics._frames import registered_for_spark_frames
from ovix_vantrel.spark.metrics._rates import outcome_rate, share_of_rows

def _registered(name: str) -> Callable[[Callable], Callable]:
    return registered_for_spark_frames(proxy_bias_metric, name)


def _spark_true_pos_rate(pred: str, label: str, positive_outcome_label: Any, data: SparkDataframe) -> float:
    return outcome_rate(pred, label, positive_outcome_label, data)


@_registered("demographic_parity")
def spark_demographic_parity(pred: str, positive_outcome_label: Any, data: SparkDataframe, **_: Any) -> float:
    """Share of the rows predicted as the positive outcome; NaN for a frame without rows."""
    return share_of_rows(data, equal_value(data, pred, positive_outcome_label))


@_registered("equal_odds_tpr")
def spark_equal_odds_tpr(pred: str, label: str, positive_outcome_label: Any, data: SparkDataframe, **_: Any) -> float:
    """True-positive rate; NaN when no row is labelled positive."""
    return _spark_true_pos_rate(pred=pred, label=label, positive_outcome_label=positive_outcome_label, data=data)


@_registered("equal_odds_tnr")
def spark_equal_odds_tnr(pred: str, label: str, negative_outcome_label: Any, data: SparkDataframe, **_: Any) -> float:
    """True-negative rate; NaN when no row is labelled negative."""
    return outcome_rate(pred, label, negative_outcome_label, data)


@_registered("equal_opportunity")
def spark_equal_opportunity(
    pred: str, label: str, positive_outcome_label: Any, data: SparkDataframe, **_: Any
) -> float:
    """True-positive rate; NaN when no row is labelled positive."""
    return _spark_true_pos_rate(pred=pred, label=label, positive_outcome_label=positive_outcome_label, data=data)


_TIME_TYPES = (TimestampType, TimestampNTZType)


def _feature_columns(data: SparkDataframe, excluded: List[Optional[str]]) -> List[str]:
    """The numeric, boolean and time columns other than the excluded ones: the columns a distance is
    defined on, as the pandas variant reads its features (a datetime column as its nanoseconds; a
    date column holds what pandas keeps as objects, which have no distance)."""
    return [
        field.name
        for field in data.schema.fields
        if field.name not in excluded and isinstance(field.dataType, (NumericType, BooleanType, *_TIME_TYPES))
    ]


def _feature_numbers(data: SparkDataframe, name: str):
    values = column(name)
    if isinstance(data.schema[name].dataType, _TIME_TYPES):
        # Whole microseconds are exact doubles, so one rounding gives the double of the nanoseconds that
        # pandas reads, and no product of longs overflows for times past the nanoseconds' range.
        return psf.unix_micros(values.cast("timestamp")).cast("double") * psf.lit(1000.0)
    return values.cast("double")


@_registered("individual_fairness")
def spark_individual_fairness(pred: str, label: str, data: SparkDataframe, **kwargs: Any) -> float:
    """As on pandas: the neighbourhoods of the numeric and boolean columns other than the prediction,
    the label and the protected attribute, a missing value standing at its column's mean."""
    protected = kwargs.get("protected")
    input_cols = _feature_columns(data, [pred, label, protected if isinstance(protected, str) else None])
    # Every row's neighbours are among all rows, which come to the driver once: the neighbour search
    # runs there, so the executors need no Python packages (a plain session's workers have none).
    rows = data.select(
        column(pred).alias("__pred"),
        *[_feature_numbers(data, name).alias(f"__x{index}") for index, name in enumerate(input_cols)],
    ).toPandas()
    features = numeric_feature_rows(rows.drop(columns="__pred"))
    # Predicted labels such as "yes"/"no" count as on pandas: 1 for the positive outcome, else 0.
    return neighbourhood_consistency(features, prediction_numbers(rows["__pred"],
                                                                  kwargs.get("positive_outcome_label")))


def _group(protected: str, members: Any):
    values = list(members) if isinstance(members, (list, tuple, set, frozenset)) else [members]
    return column(protected).isin(values)


@registered_for_spark_frames(proxy_calculation_for_type, "metric_diff")
def spark_metric_diff(
    metric: Callable,
    pred: str,
    label: str,
    protected: str,
    data: SparkDataframe,
    privileged: Any,
    unprivileged: Any,
    positive_outcome_label: Any,
    negative_outcome_label: Any,
    *args: Any,
    **kwargs: Any,
) -> float:
    """The metric on the privileged rows minus the metric on the unprivileged rows; NaN only when a
    group's value cannot be computed, and for counterfactual fairness, which has no group value."""
    if metric.__name__ == "individual_fairness_cf":
        return math.nan
    values = []
    for members in (privileged, unprivileged):
        result = metric(
            data=data.filter(_group(protected, members)),
            pred=pred,
            label=label,
            positive_outcome_label=positive_outcome_label,
            negative_outcome_label=negative_outcome_label,
        ).value
        values.append(math.nan if result is None else float(result))
    res_priv, res_unpriv = values
    return res_priv - res_unpriv
