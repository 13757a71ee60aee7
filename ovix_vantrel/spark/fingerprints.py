"""Fingerprints of two Spark frames as Spark aggregates: the comparison the pandas fingerprint
scan makes, with one aggregation job per frame (per grouping) instead of a copy of each frame on
the driver."""

from __future__ import annotations

import functools
import math
import warnings
from typing import Any, Collection, Dict, List, Mapping, Optional, Sequence, Tuple

import pandas as pd
from dateutil.parser import ParserError
from pyspark.sql import Column, DataFrame
from pyspark.sql import functions as F
from pyspark.sql.types import DecimalType

from ovix_vantrel.core.pipelines.fingerprint.fingerprint import (
    _DATE_PROBE_ROWS,
    FINGERPRINT_METRICS,
    QUANTILE_LEVELS,
    CompareResult,
    FeatureType,
    FingerPrint,
    Result,
    _repeating_no_probed_row,
    column_results,
    compare_pairs,
    guess_relation,
    is_similar,
    matching_groupings,
    telling_sums_and_means,
    missing_group_results,
    sampling_errors,
    sparse_groupings,
)
from ovix_vantrel.spark.datasets.base_spark_dataset import present
from ovix_vantrel.spark.datasets.conditions import column
from ovix_vantrel.spark.datasets.utils import column_type_name, spark_numeric_types, wrap_int64

__all__ = ["spark_compare_datasets"]

_WHOLE = ("byte", "short", "integer", "long")


def _feature_type(frame: DataFrame, name: str) -> FeatureType:
    type_name = column_type_name(frame, name)
    if type_name in ("timestamp", "timestamp_ntz", "date"):
        return FeatureType.DATE
    if type_name in spark_numeric_types or type_name == "boolean":
        return FeatureType.CONTINUOUS
    # Text is a date when its first entries read as dates, as for a pandas column.
    probe = pd.Series([row[0] for row in frame.select(column(name)).limit(_DATE_PROBE_ROWS).collect()], dtype=object)
    try:
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", "Could not infer format", UserWarning)
            pd.to_datetime(probe)
    except (ParserError, ValueError, TypeError):
        return FeatureType.CATEGORICAL
    return FeatureType.DATE


def _values(frame: DataFrame, name: str, feature_type: FeatureType) -> Column:
    """Numbers as numbers, dates as nanoseconds since the epoch, NaN as missing."""
    type_name = column_type_name(frame, name)
    if feature_type is FeatureType.DATE:
        moment = column(name) if type_name in ("timestamp", "timestamp_ntz", "date") else F.try_to_timestamp(column(name))
        return (F.unix_micros(moment.cast("timestamp")) * F.lit(1000)).cast("long")
    if type_name == "boolean":
        return column(name).cast("int")
    return present(frame, name)


def _aggregates(frame: DataFrame, name: str, feature_type: FeatureType, wanted: Sequence[str]) -> List[Column]:
    v = _values(frame, name, feature_type)
    type_name = column_type_name(frame, name)
    found: List[Column] = []
    for metric in wanted:
        if metric == "count":
            found.append(F.count(F.lit(1)))
        elif metric == "min":
            found.append(F.min(v))
        elif metric == "max":
            found.append(F.max(v))
        elif metric == "mean":
            found.append(F.avg(v))
        elif metric == "median":
            found.append(F.percentile(v, F.lit(0.5)))
        elif metric == "missing":
            found.append(F.count(F.lit(1)) - F.count(v))
        elif metric == "sum":
            # Whole numbers are summed exactly and wrapped to 64 bits as numpy does, in either ANSI mode.
            exact = type_name in _WHOLE or type_name == "boolean"
            found.append(F.sum(v.cast(DecimalType(20, 0)) if exact else v))
        elif metric == "unique":
            found.append(F.count_distinct(v))
        elif metric == "std":
            found.append(F.stddev_samp(v))
    return found


def _plain(metric: str, value: Any, feature_type: FeatureType, type_name: Optional[str]) -> Any:
    if value is None:
        return 0 if metric in ("count", "missing", "unique") else math.nan
    if metric == "sum" and not isinstance(value, float):
        return wrap_int64(int(value))
    if feature_type is FeatureType.DATE:
        if metric == "std":
            return pd.Timedelta(int(round(value)), unit="ns")
        if metric in ("mean", "median", "min", "max"):
            return int(round(value))
    if type_name == "boolean" and metric in ("min", "max"):
        return bool(value)
    return value


def _metric_names(feature_type: FeatureType, only_metrics: Optional[Collection[str]]) -> List[str]:
    return [m.name for m in FINGERPRINT_METRICS if feature_type in m.types and (not only_metrics or m.name in only_metrics)]


def _sampling_aggregates(frame: DataFrame, name: str, feature_type: FeatureType,
                         spreads: bool = True) -> List[Tuple[str, Column]]:
    """What ``sampling_inputs`` reads of a pandas column, as Spark aggregates."""
    v = _values(frame, name, feature_type)
    found = [("rows", F.count(F.lit(1))), ("missing", F.count(F.lit(1)) - F.count(v))]
    if feature_type is FeatureType.CONTINUOUS:
        number = v.cast("double")
        found += [("present", F.count(v)), ("variance", F.var_samp(number))]
        if spreads:
            # The fourth central moment from the (population) kurtosis and variance; none of a constant.
            fourth = (F.kurtosis(number) + F.lit(3.0)) * F.pow(F.var_pop(number), 2)
            found += [("fourth", F.when(F.var_pop(number) > 0, fourth).otherwise(F.when(F.count(v) > 0, F.lit(0.0)))),
                      ("quantiles", F.percentile(number, F.array(*[F.lit(level) for level in QUANTILE_LEVELS])))]
    return found


def _input_value(value: Any) -> Any:
    if isinstance(value, (list, tuple)):
        return tuple(math.nan if item is None else float(item) for item in value)
    return math.nan if value is None else float(value)


def _fingerprints(
    frame: DataFrame, features: Sequence[str], types: Mapping[str, FeatureType],
    only_metrics: Optional[Collection[str]], grouping: Optional[Sequence[str]], grouping_is_name: bool = True,
    inputs: Optional[Dict[str, Dict[Optional[str], Dict[str, Any]]]] = None, spreads: bool = True,
) -> Dict[str, Dict[Optional[str], FingerPrint]]:
    """Per feature, per group text (None without grouping; a group of a list of names is named by
    its tuple of values, as pandas names it), its fingerprint: one Spark job. ``inputs``, when given,
    receives per feature and group what its sampling errors are read from, in the same job."""
    plan: List[Tuple[str, str]] = []
    aggregates: List[Column] = []
    sampled: List[Tuple[str, str]] = []
    for name in features:
        wanted = _metric_names(types[name], only_metrics)
        plan += [(name, metric) for metric in wanted]
        aggregates += _aggregates(frame, name, types[name], wanted)
    if inputs is not None:
        for name in features:
            for entry, aggregate in _sampling_aggregates(frame, name, types[name], spreads):
                sampled.append((name, entry))
                aggregates.append(aggregate)
            inputs[name] = {}
    found: Dict[str, Dict[Optional[str], FingerPrint]] = {name: {} for name in features}
    if not plan:
        return found
    if grouping:
        keys = [column(name) for name in grouping]
        # Rows without a group key belong to no group, as pandas drops them.
        complete = functools.reduce(lambda both, key: both & key.isNotNull(), keys, F.lit(True))
        rows = frame.where(complete).groupBy(*keys).agg(*aggregates).collect()
    else:
        rows = [frame.agg(*aggregates).first()]
    for row in rows:
        values = list(row)
        group: Optional[str] = None
        if grouping:
            key = values[: len(grouping)]
            values = values[len(grouping) :]
            group = str(key[0]) if len(key) == 1 and grouping_is_name else str(tuple(key))
        for (name, metric), value in zip(plan, values):
            fingerprint = found[name].get(group)
            if fingerprint is None:
                fingerprint = found[name][group] = FingerPrint(feature=name, type=types[name], metrics={}, group=group)
            fingerprint.metrics[metric] = _plain(metric, value, types[name], column_type_name(frame, name))
        for (name, entry), value in zip(sampled, values[len(plan):]):
            inputs[name].setdefault(group, {})[entry] = _input_value(value)
    return found


def _avg_sum_matches(first: DataFrame, second: DataFrame, margin: float) -> Tuple[int, int]:
    """`relation_votes` of two Spark frames: the columns keeping their sum alone and their mean alone."""
    names = [n for n in first.columns if n in set(second.columns)
             and column_type_name(first, n) in (*spark_numeric_types, "boolean")
             and column_type_name(second, n) in (*spark_numeric_types, "boolean")]
    if not names:
        return 0, 0
    types = {n: FeatureType.CONTINUOUS for n in names}
    inputs_1: Dict[str, Dict[Optional[str], Dict[str, Any]]] = {}
    inputs_2: Dict[str, Dict[Optional[str], Dict[str, Any]]] = {}
    one = _fingerprints(first, names, types, ["sum", "mean"], None, inputs=inputs_1, spreads=False)
    two = _fingerprints(second, names, types, ["sum", "mean"], None, inputs=inputs_2, spreads=False)
    found = [((one[n][None].metrics["sum"], two[n][None].metrics["sum"]),
              (one[n][None].metrics["mean"], two[n][None].metrics["mean"]),
              sampling_errors(inputs_1[n].get(None, {}), inputs_2[n].get(None, {}))) for n in names]
    return telling_sums_and_means(found, margin)


# The rows of the second frame brought to the driver to look for repeats in.
_SPARK_PROBED_ROWS = 4096


def _holds_one_row_per_group(dataset_1: DataFrame, dataset_2: DataFrame, rows_2: int, margin: float) -> bool:
    """``holds_one_row_per_group`` of two Spark frames: a grouping of the first frame's columns that the
    row counts allow, whose columns the second frame holds with each combination once."""
    held = [name for name in dataset_1.columns if name in set(dataset_2.columns)]
    if rows_2 == 0 or not held:
        return False
    # A missing value counts as one value of its own, as the pandas count has it.
    counted = dataset_1.agg(
        *[F.count_distinct(present(dataset_1, name)).alias(f"__d{i}") for i, name in enumerate(held)],
        *[F.max(present(dataset_1, name).isNull().cast("int")).alias(f"__n{i}") for i, name in enumerate(held)],
    ).first()
    distinct = {name: int(counted[f"__d{i}"]) + int(counted[f"__n{i}"] or 0) for i, name in enumerate(held)}
    def unique(combination: Sequence[str]) -> bool:
        return dataset_2.select(*[column(name) for name in combination]).distinct().count() == rows_2

    # A combination repeating one of the first rows repeats a row: only the others are counted by Spark, a
    # job each, so they are looked for among the first few thousand rows too (all of a part of a table of
    # a few thousand, whose every combination is then judged on the driver but for missing values).
    # Brought over, a null and a NaN look alike, which Spark tells apart: no missing value there counts as
    # a repeat.
    try:
        probed: Optional[pd.DataFrame] = dataset_2.select(*[column(name) for name in held]).limit(
            _SPARK_PROBED_ROWS).toPandas()
        probed.columns = held
    except (TypeError, ValueError):  # a type pandas does not hold: every combination is counted by Spark
        probed = None

    def probed_first(combinations: Any) -> Any:
        if probed is None:
            return combinations
        first = _repeating_no_probed_row(probed, combinations, missing_alike=False)
        return _repeating_no_probed_row(probed, first, missing_alike=False, rows=_SPARK_PROBED_ROWS)

    matching = (combination for combination, _ in matching_groupings(distinct, held, rows_2, margin))
    if any(unique(combination) for combination in probed_first(matching)):
        return True
    # Groups of the combinations the first frame holds, some of those its values could make missing.
    return any(unique(combination) and is_similar(
        dataset_1.select(*[column(name) for name in combination]).distinct().count(), rows_2, margin)
        for combination in probed_first(sparse_groupings(distinct, held, rows_2, margin)))


def spark_compare_datasets(
    dataset_1: DataFrame,
    dataset_2: DataFrame,
    margin: float = 0.9,
    margin_per_field: Optional[Mapping[str, float]] = None,
    grouping: Any = None,
    metrics: Optional[Collection[str]] = None,
) -> CompareResult:
    """The pandas comparison of two tables (``compare_datasets``) computed by Spark."""
    if callable(grouping):
        raise ValueError("A grouping function needs the rows' index, which Spark frames do not have: group by names.")
    groups = [grouping] if isinstance(grouping, str) else (list(grouping) if grouping else None)
    rows_2 = dataset_2.count()
    relation, chosen = guess_relation(
        (dataset_1.count(), len(dataset_1.columns)), (rows_2, len(dataset_2.columns)), margin, metrics,
        lambda: _avg_sum_matches(dataset_1, dataset_2, margin),
        lambda: _holds_one_row_per_group(dataset_1, dataset_2, rows_2, margin),
    )
    margin_per_field = margin_per_field or {}
    shared = [name for name in dataset_1.columns if name in set(dataset_2.columns)]
    types_1 = {name: _feature_type(dataset_1, name) for name in shared}
    types_2 = {name: _feature_type(dataset_2, name) for name in shared}
    by_name = isinstance(grouping, str)
    inputs_1: Dict[str, Dict[Optional[str], Dict[str, Any]]] = {}
    inputs_2: Dict[str, Dict[Optional[str], Dict[str, Any]]] = {}
    first = _fingerprints(dataset_1, shared, types_1, chosen, groups, by_name, inputs_1)
    second = _fingerprints(dataset_2, shared, types_2, chosen, groups, by_name, inputs_2)
    results: List[Result] = column_results(list(dataset_1.columns), list(dataset_2.columns))
    group_rows: Dict[str, int] = {}
    if groups:
        group_rows = _group_rows(dataset_2, groups, by_name)
        groups_1 = dict.fromkeys(group for name in shared for group in first[name])
        groups_2 = {group for name in shared for group in second[name]}
        results.extend(missing_group_results(list(groups_1), groups_2, grouping))
    pairs = []
    for name in shared:
        margin_of = margin_per_field[name] if name in margin_per_field else margin
        for group, fingerprint in second[name].items():
            if group in first[name]:
                errors = sampling_errors(inputs_1[name].get(group, {}), inputs_2[name].get(group, {}))
                pairs.append((first[name][group], fingerprint, margin_of, errors))
    results.extend(compare_pairs(pairs))
    return CompareResult(relation, results, group_rows=group_rows)


def _group_rows(frame: DataFrame, grouping: Sequence[str], grouping_is_name: bool) -> Dict[str, int]:
    """Rows per group, each named by the text its fingerprints carry: one Spark job."""
    keys = [column(name) for name in grouping]
    complete = functools.reduce(lambda both, key: both & key.isNotNull(), keys, F.lit(True))
    counted: Dict[str, int] = {}
    for row in frame.where(complete).groupBy(*keys).count().collect():
        key = list(row)[: len(grouping)]
        counted[str(key[0]) if len(key) == 1 and grouping_is_name else str(tuple(key))] = int(row[-1])
    return counted
