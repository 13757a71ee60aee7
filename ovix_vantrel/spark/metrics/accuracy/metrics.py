"""Accuracy metric calculations for spark dataframes."""

from __future__ import annotations

from pyspark.sql.dataframe import DataFrame as SparkDataframe

from ovix_vantrel.core.metrics.accuracy import proxy_accuracy_metric
from ovix_vantrel.spark.metrics._frames import registered_for_spark_frames
from ovix_vantrel.spark.metrics._rates import correct, outcome_rate, share_of_rows


@registered_for_spark_frames(proxy_accuracy_metric, "accuracy")
def spark_accuracy(pred: str, label: str, data: SparkDataframe, **_: dict[str, object]) -> float:
    """Calculate the accuracy metric for a Spark DataFrame.

    The share of rows whose ``pred`` column equals their ``label`` column; a null on either side is a
    miss. NaN for a frame without rows.
    """
    return share_of_rows(data, correct(pred, label, data))


@registered_for_spark_frames(proxy_accuracy_metric, "true_pos_rate")
def spark_true_pos_rate(
    pred: str, label: str, positive_outcome_label: str, data: SparkDataframe, **_: dict[str, object]
) -> float:
    """Calculate the true positive rate (TPR) for a Spark DataFrame.

    Among the rows labelled ``positive_outcome_label``, the share predicted correctly; NaN when no
    row carries that label.
    """
    return outcome_rate(pred, label, positive_outcome_label, data)


@registered_for_spark_frames(proxy_accuracy_metric, "true_neg_rate")
def spark_true_neg_rate(
    pred: str, label: str, negative_outcome_label: str, data: SparkDataframe, **_: dict[str, object]
) -> float:
    """Calculate the true negative rate (TNR) metric for a Spark DataFrame.

    Among the rows labelled ``negative_outcome_label``, the share predicted correctly; NaN when no
    row carries that label.
    """
    return outcome_rate(pred, label, negative_outcome_label, data)
