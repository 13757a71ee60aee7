"""Encoding metrics over Spark frames of embedding vectors, registered as the encoding family's
handlers for both Spark DataFrame classes.

The statistics of each dimension's values present run in Spark; only one vector per statistic
reaches the driver, where the arithmetic runs as for pandas frames, so both back-ends give the same
numbers.
"""

from __future__ import annotations

import logging
import warnings
from typing import Callable, Tuple

import numpy as np
from pyspark.ml.functions import vector_to_array
from pyspark.sql import functions as F
from pyspark.sql.dataframe import DataFrame as SparkDataframe

from ovix_vantrel.core.metrics.encodings import proxy_encoding_metric
from ovix_vantrel.core.metrics.encodings.metrics import bounding_box_iou, refuse_infinite, refuse_vectorless
from ovix_vantrel.spark.datasets.conditions import column
from ovix_vantrel.spark.metrics._frames import registered_for_spark_frames

logger = logging.getLogger(__name__)


def _registered(name: str) -> Callable[[Callable], Callable]:
    return registered_for_spark_frames(proxy_encoding_metric, name)


def _encoding_column(base_embedding: SparkDataframe, index_feature: str) -> str:
    encoding_cols = [name for name in base_embedding.columns if name != index_feature]
    if not encoding_cols:
        raise ValueError("No encoding columns found.")
    return encoding_cols[0]


def _present_statistics(frame: SparkDataframe, encoding_col: str, role: str) -> Tuple[np.ndarray, np.ndarray,
                                                                                      np.ndarray]:
    """The element-wise mean, minimum and maximum of the values present in the frame's vectors, from
    one aggregation; ValueError naming the set when it holds no vector or vectors of unlike dimensions."""
    exploded = frame.select(F.posexplode(vector_to_array(column(encoding_col))).alias("position", "value"))
    value = F.col("value")
    present = F.when(value.isNotNull() & ~F.isnan(value), value)
    infinite = F.when(F.abs(value) == float("inf"), 1)
    rows = (exploded.groupBy("position")
            .agg(F.avg(present), F.min(present), F.max(present), F.count(F.lit(1)), F.count(present),
                 F.count(infinite))
            .orderBy("position").collect())
    if not rows:
        raise ValueError(f"{role}: holds no embedding vector to measure drift on")
    # Every vector reaches the first position; a shorter one misses the last ones.
    reaching = [row[4] for row in rows]
    if len(set(reaching)) > 1:
        shortest = sum(1 for count in reaching if count == reaching[0])
        raise ValueError(f"{role}: its vectors differ in dimension, from {shortest} to {len(rows)} components")
    missing = sum(row[4] - row[5] for row in rows)
    refuse_vectorless(role, len(rows), missing, sum(row[4] for row in rows))
    refuse_infinite(role, sum(row[6] for row in rows))
    if missing:
        # As every other drift measure, the measures read the values present.
        logger.warning("%s: %d of its %d values are missing; the drift is measured on the values present",
                       role, missing, sum(row[4] for row in rows))
    mean, minimum, maximum = (np.array([np.nan if row[i] is None else row[i] for row in rows], dtype=np.float64)
                              for i in (1, 2, 3))
    return mean, minimum, maximum


def _both_sets(base_embedding: SparkDataframe, comparison_embedding: SparkDataframe, index_feature: str):
    encoding_col = _encoding_column(base_embedding, index_feature)
    base = _present_statistics(base_embedding, encoding_col, "base_embedding")
    comparison = _present_statistics(comparison_embedding, encoding_col, "comparison_embedding")
    if len(base[0]) != len(comparison[0]):
        raise ValueError(f"comparison_embedding: its vectors have {len(comparison[0])} components, those of "
                         f"base_embedding {len(base[0])}")
    return base, comparison


@_registered("encoding_drift")
def spark_encoding_drift(base_embedding: SparkDataframe, comparison_embedding: SparkDataframe, index_feature: str,
                         **_: dict[str, object]) -> float:
    """Mean over the dimensions of the absolute move of the mean embedding, over the values present."""
    (base_mean, _, _), (comparison_mean, _, _) = _both_sets(base_embedding, comparison_embedding, index_feature)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return float(np.nanmean(np.abs(base_mean - comparison_mean)))


@_registered("hypercube_iou")
def spark_hypercube_iou(base_embedding: SparkDataframe, comparison_embedding: SparkDataframe, index_feature: str,
                        **_: dict[str, object]) -> float:
    """Overlap of the two sets' bounding boxes: the geometric mean over the dimensions of the width
    of their intersection over the width of the box that holds both sets, from the values present.

    Dimensions in which every vector of both sets has one value are left out of both volumes. The
    value depends on the scale of the embeddings: normalised embeddings compare best.
    """
    (_, base_min, base_max), (_, comparison_min, comparison_max) = _both_sets(base_embedding, comparison_embedding,
                                                                             index_feature)
    return bounding_box_iou(base_min, base_max, comparison_min, comparison_max)
