"""Drift histograms, the two-sample Kolmogorov-Smirnov test and the data-quality counts over Spark
frames. Only aggregates reach the driver, and every answer is the one the pandas path gives on the
same data: missing values (null, or NaN in a floating column) are dropped from numeric samples and
form one category of their own, the last bucket is closed, and shares are of a sample's present
values. No Spark division can meet a zero, so the answers do not depend on the ANSI setting.
"""

from __future__ import annotations

import math
from collections import Counter  # noqa: F401 - part of the module's public names
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd
from pyspark.sql import Column, DataFrame as SparkDataFrame
from pyspark.sql import functions as F
from pyspark.sql.classic.dataframe import DataFrame as SparkClassicDataFrame
from pyspark.sql.dataframe import DataFrame as SparkDataframe
from pyspark.sql.functions import abs as spark_abs  # noqa: F401 - part of the module's public names
from pyspark.sql.functions import col, count, cume_dist, last, percentile_approx  # noqa: F401
from pyspark.sql.window import Window

from ovix_vantrel.core import _histogram_bins as _bins
from ovix_vantrel.core.calculation_handlers import proxy_calculation_for_type
from ovix_vantrel.core.datasets.abstract_dataset import DatasetSegment
from ovix_vantrel.core.datasets._backend_columns import COLUMN_VALUES
from ovix_vantrel.spark.datasets.base_spark_dataset import present
from ovix_vantrel.spark.datasets.conditions import column
from ovix_vantrel.spark.drift import SparkDriftColumns, drift_samples
from ovix_vantrel.spark.drift.frames import (  # noqa: F401 - spark_histogram_handler is part of the module's names
    _VALUE,
    _bucket_counts,
    _present_values,
    spark_histogram_handler,
)
from ovix_vantrel.spark.summaries import spark_summary_histograms
from ovix_vantrel.spark.datasets.utils import (
    column_type_name,
    extremes_scale_exponent,
    population_extent,
    spark_float_types,
    spark_numeric_types,
    times_power_of_two,
)

_BUCKET = "__bucket"


def id_func(x: Any) -> Any:
    return x


def scale_range(input, min, max) -> List[float]:  # noqa: A002 - names are part of the interface
    """``input`` mapped linearly onto [min, max], in place, as a list."""
    return list(_bins.scale_range(input, min, max))


def computeNumericHistogram(
    df: SparkDataFrame, value_col: str, max_val: float, min_val: float, bins: int
) -> Tuple[List[float], List[int]]:
    """Equal-width histogram of ``value_col`` between ``min_val`` and ``max_val``.

    Returns the "edges" (``bins`` + 1 numbers) and the "counts" of the ``bins`` buckets; the last
    bucket is closed, so the maximum is counted.
    """
    step = (max_val - min_val) / bins
    edges = [min_val + i * step for i in range(bins + 1)]
    edges[-1] = max_val
    return edges, _bucket_counts(_present_values(df, value_col), edges)


def get_cdf(df: SparkDataframe, col_name: str) -> SparkDataframe:
    """Distinct present values of the frame's first column with the share of values at or below each."""
    variable = df.schema[0].name
    values = _present_values(df, variable).withColumnRenamed(_VALUE, variable)
    return values.withColumn(col_name, cume_dist().over(Window.orderBy(column(variable)))).distinct()


@proxy_calculation_for_type("ks_2samp", SparkDataframe)
@proxy_calculation_for_type("ks_2samp", SparkClassicDataFrame)
def spark_ks_2samp(df1: SparkDataframe, df2: SparkDataframe) -> Tuple[Optional[float], float]:
    """(statistic, p-value) of the two-sample Kolmogorov-Smirnov test on the present values of the
    first column of ``df1`` and the column of the same name of ``df2``; the p-value by the pandas
    path's method, from the statistic and the two sizes. (None, NaN) when a sample has no values;
    text has no order to test and raises ``ValueError``."""
    name = df1.schema[0].name
    first, second = (frame.where(present(frame, name).isNotNull()) for frame in (df1, df2))
    return SparkDriftColumns(first, second, [name], set()).ks_2samp(name)


# ---------------------------------------------------------------------------- data-quality counts


def _is_float(frame: SparkDataFrame, name: str) -> bool:
    return column_type_name(frame, name) in spark_float_types


def _is_missing(frame: SparkDataFrame, name: str) -> Column:
    values = column(name)
    return values.isNull() | F.isnan(values) if _is_float(frame, name) else values.isNull()


def _is_zero(frame: SparkDataFrame, name: str) -> Column:
    type_name = column_type_name(frame, name)
    if type_name in spark_numeric_types:
        return F.coalesce(column(name) == F.lit(0), F.lit(False))
    if type_name == "boolean":
        return F.coalesce(~column(name), F.lit(False))
    return F.lit(False)


def _checked_frame(dataset: Any) -> Tuple[SparkDataFrame, List[str]]:
    # Identifiers name rows: they are no data of them.
    identifiers = set(dataset.id_feature_names)
    names = list(dict.fromkeys([*(name for name in dataset.all_feature_names if name not in identifiers),
                                dataset.target_name]))
    return dataset._all_data.select(*[column(name) for name in names]), names


def _counted(frame: SparkDataFrame, conditions: Dict[str, Column]) -> Tuple[int, Dict[str, int]]:
    """The row count and, per name, the number of rows meeting its condition: one Spark job."""
    row = frame.agg(
        count(F.lit(1)).alias("__rows"),
        *[count(F.when(condition, 1)).alias(f"__c{index}") for index, condition in enumerate(conditions.values())],
    ).first()
    return int(row["__rows"]), {name: int(row[f"__c{index}"]) for index, name in enumerate(conditions)}


def spark_missing_data(dataset: Any, **_: Any) -> Dict[str, float]:
    """Column name -> share of the cells of the feature columns and the target that are missing."""
    frame, names = _checked_frame(dataset)
    rows, missing = _counted(frame, {name: _is_missing(frame, name) for name in names})
    return {name: (missing[name] / rows if rows else math.nan) for name in names}


def spark_sparsity(dataset: Any, **_: Any) -> float:
    """Share of the cells of the feature columns and the target that are zero or missing."""
    frame, names = _checked_frame(dataset)
    rows, empty = _counted(frame, {name: _is_missing(frame, name) | _is_zero(frame, name) for name in names})
    cells = rows * len(names)
    return float(sum(empty.values()) / cells) if cells else math.nan


def spark_outliers_by_zscore(
    dataset: Any, threshold: float, features: Optional[Sequence[str]] = None, **_: Any
) -> Dict[str, int]:
    """Column name -> how many of its present values lie strictly more than ``threshold`` population
    standard deviations from the mean; a column without spread has none."""
    names = list(features) if features is not None else list(dataset.continuous_features)
    if not names:
        return {}
    values = dataset._all_data.select(*[present(dataset._all_data, name).cast("double").alias(name) for name in names])
    # An infinite value lies beyond any distance from the mean: it is counted, and the others are scored on
    # the mean and spread of the finite values, which it would otherwise make infinite and not a number.
    infinite = {name: F.abs(column(name)) == F.lit(math.inf) for name in names}
    frame = values.select(*[F.when(~infinite[name], column(name)).alias(name) for name in names],
                          *[infinite[name].alias(f"__inf{i}") for i, name in enumerate(names)])
    # Named by position, so that any column name is safe inside the aggregate aliases.
    moments = frame.agg(
        *[count(F.when(F.col(f"__inf{i}"), 1)).alias(f"__i{i}") for i in range(len(names))],
        *[F.avg(column(name)).alias(f"__m{i}") for i, name in enumerate(names)],
        *[F.stddev_pop(column(name)).alias(f"__s{i}") for i, name in enumerate(names)],
        *[F.min(column(name)).alias(f"__l{i}") for i, name in enumerate(names)],
        *[F.max(column(name)).alias(f"__h{i}") for i, name in enumerate(names)],
    ).first()
    means = {name: moments[f"__m{i}"] for i, name in enumerate(names)}
    spreads = {name: moments[f"__s{i}"] for i, name in enumerate(names)}
    # A z-score does not change with the scale of the values: those whose squares overflow (near 1e300) or
    # vanish (near 1e-300) are scored brought near 1 by a power of two, in one more pass for them alone.
    exponents = {name: extremes_scale_exponent(moments[f"__l{i}"], moments[f"__h{i}"]) for i, name in enumerate(names)}
    scaled = [name for name in names if exponents[name] and spreads[name] is not None]
    if scaled:
        rescaled = frame.agg(*[F.avg(times_power_of_two(column(name), exponents[name])) for name in scaled],
                             *[F.stddev_pop(times_power_of_two(column(name), exponents[name])) for name in scaled]
                             ).first()
        means.update(zip(scaled, rescaled[: len(scaled)]))
        spreads.update(zip(scaled, rescaled[len(scaled):]))
    spread_out = [name for name in names if spreads[name] is not None and spreads[name] > 0]
    counts = {name: int(moments[f"__i{i}"]) for i, name in enumerate(names)}
    if spread_out:
        conditions = {
            name: F.abs((times_power_of_two(column(name), exponents[name]) - F.lit(means[name])) / F.lit(spreads[name]))
            > F.lit(float(threshold))
            for name in spread_out
        }
        for name, found in _counted(frame, conditions)[1].items():
            counts[name] += found
    return counts


def spark_table(dataset: Any) -> SparkDataFrame:
    """The dataset's rows as expectations and fingerprints check them: every column, NaN read as
    missing as the datasets read it."""
    frame = dataset._all_data
    return frame.select(*[present(frame, name).alias(name) for name in frame.columns])


def spark_column_values(
    dataset: Any, names: Sequence[str], dataset_segment: DatasetSegment = DatasetSegment.ALL, in_row_order: bool = False
) -> pd.DataFrame:
    """The named columns of one split as a pandas frame holding every row of the split. In the frame's
    own row order when ``in_row_order`` (for a measure that reads the order, as the rank-biserial
    correlation names its categories by their first rows); otherwise each distinct combination of
    values reaches the driver once, with its count, and is repeated there, so a column of few
    categories costs a few rows."""
    frame = dataset._segment_frame(dataset_segment)
    # Named by position: a name may be given twice (a retained protected column as its own reference).
    keys = [f"__v{index}" for index in range(len(names))]
    selected = frame.select(*[column(name).alias(key) for name, key in zip(names, keys)])
    if in_row_order:
        rows = selected.toPandas()
    else:
        counted = selected.groupBy(*keys).agg(count(F.lit(1)).alias("__count")).orderBy(*keys).toPandas()
        repeats = counted.pop("__count").to_numpy(dtype=np.int64)
        rows = counted.loc[counted.index.repeat(repeats)].reset_index(drop=True)
    rows.columns = list(names)
    return rows


def spark_combined_population_std(dataset: Any, other_dataset: Any, name: str) -> Optional[float]:
    """The population standard deviation of the present values of ``name`` in both datasets."""
    pooled = dataset.feature(name).union(other_dataset.feature(name))
    return population_extent(pooled, present(pooled, pooled.columns[0]).cast("double"))[2]


def spark_combined_present_count(dataset: Any, other_dataset: Any, name: str) -> int:
    """How many values of ``name`` both datasets hold, missing ones (null or NaN) left out."""
    pooled = dataset.feature(name).union(other_dataset.feature(name))
    return int(pooled.agg(F.count(present(pooled, pooled.columns[0]))).first()[0])


def spark_combined_finite_extent(dataset: Any, other_dataset: Any, name: str) -> Tuple[float, float, float, int]:
    """The smallest and largest finite value of ``name`` in both datasets, their population standard
    deviation (all NaN without any finite value) and their count."""
    pooled = dataset.feature(name).union(other_dataset.feature(name))
    values = present(pooled, pooled.columns[0]).cast("double")
    finite = pooled.where(values.isNotNull() & (F.abs(values) != F.lit(math.inf)))
    low, high, spread = population_extent(finite, values)
    if low is None:
        return math.nan, math.nan, math.nan, 0
    return float(low), float(high), float(spread), finite.count()


def register_dataset_handlers(*dataset_classes: type) -> None:
    """Register the data-quality counts under the names the scans look them up by, per dataset class."""
    for dataset_class in dataset_classes:
        proxy_calculation_for_type("missing_data", dataset_class)(spark_missing_data)
        proxy_calculation_for_type("sparsity", dataset_class)(spark_sparsity)
        proxy_calculation_for_type("get_outliers_by_zscore", dataset_class)(spark_outliers_by_zscore)
        proxy_calculation_for_type("drift_samples", dataset_class)(drift_samples)
        proxy_calculation_for_type("summary_histograms", dataset_class)(spark_summary_histograms)
        proxy_calculation_for_type("table", dataset_class)(spark_table)
        proxy_calculation_for_type(COLUMN_VALUES, dataset_class)(spark_column_values)
        proxy_calculation_for_type("combined_population_std", dataset_class)(spark_combined_population_std)
        proxy_calculation_for_type("combined_finite_extent", dataset_class)(spark_combined_finite_extent)
        proxy_calculation_for_type("combined_present_count", dataset_class)(spark_combined_present_count)
