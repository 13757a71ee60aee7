"""Drift histograms of two Spark frames as any Spark frames are binned: the shares of the base and the
comparison sample over common buckets, their edges derived by a bin rule (equal widths or quantiles)
from the samples themselves or given, or over the categories of both. The drift scans' column set
(``columns``) bins a column this way where a measure asks for edges of another rule than its own.

It may call ``workers`` (for the counts of values in buckets) and the Spark datasets' helpers; the
Spark calculation handlers and the column set call it.
"""

from __future__ import annotations

import math
from collections import Counter
from typing import Any, List, Optional, Sequence, Tuple

import numpy as np
from pyspark.sql import DataFrame as SparkDataFrame
from pyspark.sql import functions as F
from pyspark.sql.functions import max as spark_max
from pyspark.sql.functions import min as spark_min

from ovix_vantrel.core import _histogram_bins as _bins
from ovix_vantrel.spark.datasets.base_spark_dataset import _category_list, present
from ovix_vantrel.spark.drift.workers import bucket_counts

_VALUE = "__value"


def _present_values(df: SparkDataFrame, name: str) -> SparkDataFrame:
    """The column ``name`` as doubles under one internal name, without its missing values."""
    values = present(df, name).cast("double")
    return df.select(values.alias(_VALUE)).where(F.col(_VALUE).isNotNull())


def _bucket_counts(values: SparkDataFrame, edges: Sequence[float]) -> List[int]:
    """How many of the present ``values`` fall in each bucket [e_i, e_i+1), the last one closed;
    values outside the edges fall in none. Counted against the actual edges, equal width or not."""
    return bucket_counts(values, _VALUE, edges)


def _edges(present_values: SparkDataFrame, number_of_bins: Any, bucket_type: str) -> Optional[np.ndarray]:
    """The edges of the finite values, as on pandas (the infinities lie beyond them); None where there are none."""
    bucket_type = _bins.as_bucket_type(bucket_type)
    number_of_bins = _bins.as_bin_count(number_of_bins)
    grid = np.arange(number_of_bins + 1) / number_of_bins * 100
    low, high = present_values.select(spark_min(_VALUE), spark_max(_VALUE)).first()
    if low is not None and not (math.isfinite(low) and math.isfinite(high)):
        present_values = present_values.where(F.abs(F.col(_VALUE)) != F.lit(math.inf))
        low, high = present_values.select(spark_min(_VALUE), spark_max(_VALUE)).first()
        if low is None:
            return None
    if bucket_type == "bins":
        if low is None:
            raise _bins._underivable_edges()
        return _bins.equal_width_edges(grid, low, high)
    # Exact percentiles with linear interpolation, as numpy computes them for pandas data.
    fractions = F.array(*[F.lit(float(point) / 100.0) for point in grid])
    found = present_values.select(F.percentile(F.col(_VALUE), fractions)).first()[0]
    if found is None or any(edge is None or not math.isfinite(edge) for edge in found):
        raise _bins._underivable_edges()
    return np.asarray(found, dtype=np.float64)


def _shares(counts: Sequence[int], total: int) -> List[float]:
    return [number / total for number in counts] if total > 0 else []


def _category_counts(df: SparkDataFrame, name: str) -> Counter:
    rows = df.select(present(df, name).alias(_VALUE)).groupBy(_VALUE).count().collect()
    return Counter({row[_VALUE]: int(row["count"]) for row in rows})


def _is_missing_key(key: Any) -> bool:
    return key is None or (isinstance(key, float) and math.isnan(key))


def _categorical_histograms(
    expected_dist: SparkDataFrame, new_dist: SparkDataFrame, name: str
) -> Tuple[List[float], List[float]]:
    # Shares of the values present, as every drift measure reads them: a missing value is no category.
    expected_counts, new_counts = (
        {key: count for key, count in _category_counts(frame, name).items() if not _is_missing_key(key)}
        for frame in (expected_dist, new_dist)
    )
    keys = _category_list(list(expected_counts) + list(new_counts))
    totals = sum(expected_counts.values()), sum(new_counts.values())
    return _bins.CountedShares(
        _shares([expected_counts.get(key, 0) for key in keys], totals[0]),
        _shares([new_counts.get(key, 0) for key in keys], totals[1]),
        totals,
    )


def spark_histogram_handler(
    expected_dist: SparkDataFrame,
    new_dist: SparkDataFrame,
    number_of_bins: Optional[int] = None,
    bucket_type: str = "bins",
    is_categorical: bool = False,
    breakpoints: Optional[List[float]] = None,
    **kwargs: Any,
) -> Tuple[List[float], List[float]]:
    """Shares of the base and the comparison sample over common buckets or categories, as the
    default handler computes them for numpy data. The value column is the base frame's first one."""
    column_name = expected_dist.schema[0].name
    if is_categorical:
        return _categorical_histograms(expected_dist, new_dist, column_name)
    expected = _present_values(expected_dist, column_name)
    new = _present_values(new_dist, column_name)
    if breakpoints is not None:
        edges = _bins.as_breakpoints(breakpoints)
        expected_total, new_total = expected.count(), new.count()
    else:
        # Refused before any Spark job, empty samples included.
        _bins.as_bucket_type(bucket_type)
        if number_of_bins is not None:
            _bins.as_bin_count(number_of_bins)
        expected_total, new_total = expected.count(), new.count()
        if expected_total + new_total == 0:
            return [], []
        if number_of_bins is None:
            number_of_bins = _bins.default_number_of_bins(expected_total + new_total)
        edges = _edges(expected.unionByName(new), number_of_bins, bucket_type)
        if edges is None:
            # Only infinities: nothing to bin, as with the default edges.
            return [], []
    expected_counts = _bucket_counts(expected, edges) if expected_total else []
    new_counts = _bucket_counts(new, edges) if new_total else []
    return _bins.CountedShares(_shares(expected_counts, expected_total), _shares(new_counts, new_total),
                         (expected_total, new_total))
