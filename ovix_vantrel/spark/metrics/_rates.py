"""Shares of rows over Spark frames, one aggregation each; NaN when there is no row to count."""

from __future__ import annotations

import math
from typing import Any

from pyspark.sql import Column, DataFrame
from pyspark.sql import functions as psf

from ovix_vantrel.spark.datasets.conditions import equal_columns, equal_value


def share_of_rows(data: DataFrame, hit: Column) -> float:
    """Share of the rows of ``data`` where ``hit`` holds (a null answer counts as a miss)."""
    avg_row = data.agg(psf.avg(psf.when(hit, 1).otherwise(0))).first()
    avg_value = None if avg_row is None else avg_row[0]
    return math.nan if avg_value is None else float(avg_value)


def correct(pred: str, label: str, data: DataFrame) -> Column:
    return equal_columns(data, pred, label)


def outcome_rate(pred: str, label: str, outcome_label: Any, data: DataFrame) -> float:
    """Share of the rows labelled ``outcome_label`` whose prediction equals their label."""
    return share_of_rows(data.filter(equal_value(data, label, outcome_label)), correct(pred, label, data))
