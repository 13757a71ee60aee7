"""Encoding metrics over Spark frames of embedding vectors, registered as the encoding family's
handlers for both Spark DataFrame classes.

Spark ML's vector statistics run in Spark; only one vector per statistic reaches the driver, where
the arithmetic runs exactly as for pandas frames, so both back-ends give the same numbers.
"""

from __future__ import annotations

from typing import Callable, List

import numpy as np
from pyspark.ml.feature import DenseVector
from pyspark.ml.stat import Summarizer
from pyspark.sql.dataframe import DataFrame as SparkDataframe

from ovix_vantrel.core.metrics.encodings import proxy_encoding_metric
from ovix_vantrel.core.metrics.encodings.metrics import bounding_box_iou
from ovix_vantrel.spark.datasets.conditions import column
from ovix_vantrel.spark.metrics._frames import registered_for_spark_frames

_INCORRECT_FORMAT_MSG = "The embeddings are in the incorrect format."
_EMPTY_EMBEDDINGS_MSG = "Empty embeddings."


def _registered(name: str) -> Callable[[Callable], Callable]:
    return registered_for_spark_frames(proxy_encoding_metric, name)


def _encoding_column(base_embedding: SparkDataframe, index_feature: str) -> str:
    encoding_cols = [name for name in base_embedding.columns if name != index_feature]
    if not encoding_cols:
        raise ValueError("No encoding columns found.")
    return encoding_cols[0]


def _vectors(frame: SparkDataframe, encoding_col: str, *statistics: str, missing_message: str) -> List[np.ndarray]:
    """The element-wise statistics ("mean", "min", "max") of the frame's vectors, from one aggregation."""
    vectors = column(encoding_col)
    # Spark's summariser fails its job over no rows; an empty set is the caller's to hear about.
    if frame.isEmpty():
        raise ValueError(missing_message)
    row = frame.agg(*[getattr(Summarizer, statistic)(vectors) for statistic in statistics]).first()
    if row is None:
        raise ValueError(missing_message)
    found = []
    for value in row:
        # Only a dense vector is an answer; a null means the frame held no vector to summarise.
        if type(value) is not DenseVector:
            raise ValueError(_INCORRECT_FORMAT_MSG)
        found.append(value.toArray())
    return found


@_registered("encoding_drift")
def spark_encoding_drift(base_embedding: SparkDataframe, comparison_embedding: SparkDataframe, index_feature: str,
                         **_: dict[str, object]) -> float:
    """Mean over the dimensions of the absolute move of the mean embedding."""
    encoding_col = _encoding_column(base_embedding, index_feature)
    (base_mean,) = _vectors(base_embedding, encoding_col, "mean",
                            missing_message="No means calculated for base embeddings")
    (comparison_mean,) = _vectors(comparison_embedding, encoding_col, "mean",
                                  missing_message="No means calculated for comparison embeddings.")
    return float(np.mean(np.abs(base_mean - comparison_mean)))


@_registered("hypercube_iou")
def spark_hypercube_iou(base_embedding: SparkDataframe, comparison_embedding: SparkDataframe, index_feature: str,
                        **_: dict[str, object]) -> float:
    """Volume of the intersection of the two sets' bounding boxes over the volume of the box that
    holds both sets.

    Dimensions in which every vector of both sets has one value are left out of both volumes. The
    value depends on the scale of the embeddings: normalised embeddings compare best.
    """
    encoding_col = _encoding_column(base_embedding, index_feature)
    base_min, base_max = _vectors(base_embedding, encoding_col, "min", "max", missing_message=_EMPTY_EMBEDDINGS_MSG)
    comparison_min, comparison_max = _vectors(comparison_embedding, encoding_col, "min", "max",
                                              missing_message=_EMPTY_EMBEDDINGS_MSG)
    return bounding_box_iou(base_min, base_max, comparison_min, comparison_max)
