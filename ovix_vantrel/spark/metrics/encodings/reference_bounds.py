"""The splits of a Spark base set of embeddings that the encoding metrics' default bounds are
learned from: every split's parts' statistics in one aggregation, drawn as the pandas back-end
draws them (Spark's ``xxhash64`` of the item id's text and the split's number)."""

from __future__ import annotations

from typing import List, Tuple

import numpy as np
from pyspark.ml.functions import vector_to_array
from pyspark.sql import functions as F
from pyspark.sql.classic.dataframe import DataFrame as SparkClassicDataFrame
from pyspark.sql.dataframe import DataFrame as SparkDataframe

from ovix_vantrel.core.calculation_handlers import proxy_calculation_for_type
from ovix_vantrel.core.metrics.encodings.reference_bounds import BOUNDS_STATISTICS, SPLITS, PartStatistics
from ovix_vantrel.spark.datasets.conditions import column


def _numbers(values: List) -> np.ndarray:
    return np.array([np.nan if value is None else value for value in values], dtype=np.float64)


def spark_part_statistics(frame: SparkDataframe, index_feature: str, encoding_col: str,
                          share: float) -> List[Tuple[PartStatistics, PartStatistics]]:
    """The two parts' statistics of every split of the base vectors."""
    item_text = column(index_feature).cast("string")
    # The top 53 bits of the hash as a share of 2^53: no arithmetic that could overflow under ANSI.
    chosen = [(F.shiftrightunsigned(F.xxhash64(item_text, F.lit(k)), 11).cast("double") / float(2 ** 53)) < share
              for k in range(SPLITS)]
    exploded = frame.select(*[flag.alias(f"part_{k}") for k, flag in enumerate(chosen)],
                            F.posexplode(vector_to_array(column(encoding_col))).alias("position", "value"))
    value = F.col("value")
    present = F.when(value.isNotNull() & ~F.isnan(value), value)
    aggregates = []
    for k in range(SPLITS):
        for side in (False, True):
            in_part = F.col(f"part_{k}") == F.lit(side)
            kept = F.when(in_part, present)
            aggregates += [F.avg(kept), F.min(kept), F.max(kept), F.count(F.when(in_part, 1))]
    rows = exploded.groupBy("position").agg(*aggregates).orderBy("position").collect()
    parts = []
    for k in range(SPLITS):
        split = []
        for side in range(2):
            at = 1 + 4 * (2 * k + side)
            mean, minimum, maximum = (_numbers([row[at + i] for row in rows]) for i in range(3))
            split.append(PartStatistics(mean, minimum, maximum, int(rows[0][at + 3]) if rows else 0))
        parts.append((split[0], split[1]))
    return parts


def spark_norm_range(frame: SparkDataframe, encoding_col: str) -> Tuple[float, float]:
    """The smallest and largest length of the vectors, over the components present."""
    squares = F.aggregate(vector_to_array(column(encoding_col)), F.lit(0.0),
                          lambda total, x: total + F.when(F.isnan(x), F.lit(0.0)).otherwise(x * x))
    row = frame.select(F.sqrt(squares).alias("norm")).agg(F.min("norm"), F.max("norm")).first()
    return tuple(float("nan") if value is None else float(value) for value in row)


@proxy_calculation_for_type(BOUNDS_STATISTICS, SparkDataframe)
@proxy_calculation_for_type(BOUNDS_STATISTICS, SparkClassicDataFrame)
def spark_bounds_statistics(base: SparkDataframe, comparison: SparkDataframe, index_feature: str, encoding_col: str,
                            share: float) -> Tuple[List[Tuple[PartStatistics, PartStatistics]], List[Tuple[float, float]]]:
    """The base set's split statistics and both sets' vector lengths, as the learned bounds need them."""
    parts = spark_part_statistics(base, index_feature, encoding_col, share)
    return parts, [spark_norm_range(frame, encoding_col) for frame in (base, comparison)]
