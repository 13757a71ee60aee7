"""Per-feature metric fingerprints of two tables, their comparison, and guesses of how the tables relate."""

from __future__ import annotations

import itertools
import logging
import math
import warnings
from dataclasses import dataclass, field
from enum import Enum
from typing import (
    Any, Callable, Collection, Dict, Iterable, Iterator, List, Mapping, Optional, Sequence, Set, Tuple, Union,
)

import numpy as np
import pandas as pd
from dateutil.parser import ParserError
from pandas.api.types import is_numeric_dtype
from pandas.core.groupby import DataFrameGroupBy, SeriesGroupBy

from ovix_vantrel.core.calculation_handlers import get_calculation_handler
from ovix_vantrel.core.datasets import _kernels
from ovix_vantrel.core.datasets.dataprofile import group_condition
from ovix_vantrel.core.datasets.utils import distinct_value_counts
from ovix_vantrel.core.issues import Issue, IssueAggregate
from ovix_vantrel.core.issues.issues import SegmentBuilder
from ovix_vantrel.core.pipelines.data_issues_pipeline.data_issues_pipeline import publish_all_segment
from ovix_vantrel.core.pipelines.pipeline import Pipeline, Step

__all__ = [
    "ALL",
    "NOT_CATEGORICAL",
    "FINGERPRINT_METRICS",
    "CompareResult",
    "FeatureType",
    "FingerPrint",
    "FingerprintPipeline",
    "FingerprintStep",
    "Grouping",
    "Match",
    "Metric",
    "Result",
    "ValidationType",
    "column_results",
    "compare_avg_sum",
    "compare_datasets",
    "compare_feature",
    "compare_features",
    "compare_fingerprints",
    "compare_grouped_feature",
    "create_fingerprints_per_group",
    "fingerprint_feature",
    "generate_feature_metrics",
    "guess_table_relations",
    "identify_featuretype",
    "is_similar",
    "missing_group_results",
    "similarity",
    "size",
]

Column = Union[pd.Series, SeriesGroupBy]
Grouping = Union[str, List[str], Callable[[Any], Any]]

# Only the first entries of a text column are tried as dates.
_DATE_PROBE_ROWS = 50


class FeatureType(Enum):
    CONTINUOUS = 1
    CATEGORICAL = 2
    DATE = 3
    ID = 4


ALL: Set[FeatureType] = {FeatureType.CONTINUOUS, FeatureType.CATEGORICAL, FeatureType.DATE, FeatureType.ID}
NOT_CATEGORICAL: Set[FeatureType] = ALL - {FeatureType.CATEGORICAL}


class ValidationType(Enum):
    """Describes the relationship between two tables"""

    REPLICA = "replica"
    SAMPLE = "sample"
    PART = "part"
    PIVOT = "pivot"


@dataclass(frozen=True)
class Metric:
    name: str
    types: Set[FeatureType]
    method: Callable[[Column], Any]


def size(s: Column) -> Any:
    """Get the number of entries in a series or grouped series"""
    if isinstance(s, pd.Series):
        return s.size
    return s.size()


def _missing(s: Column) -> Any:
    return size(s) - s.count()


FINGERPRINT_METRICS: Tuple[Metric, ...] = (
    Metric("count", ALL, size),
    Metric("min", NOT_CATEGORICAL, lambda s: s.min()),
    Metric("max", NOT_CATEGORICAL, lambda s: s.max()),
    Metric("mean", NOT_CATEGORICAL, lambda s: s.mean()),
    Metric("median", NOT_CATEGORICAL, lambda s: s.median()),
    Metric("missing", ALL, _missing),
    Metric("sum", {FeatureType.CONTINUOUS}, lambda s: s.sum()),
    Metric("unique", ALL, lambda s: s.nunique()),
    Metric("std", {FeatureType.CONTINUOUS, FeatureType.DATE}, lambda s: s.std()),
)


@dataclass
class FingerPrint:
    """Fingerprint for a given feature"""

    feature: str
    type: FeatureType
    metrics: Dict[str, Any]
    group: Optional[str] = None


def identify_featuretype(feature: pd.Series) -> FeatureType:
    """Determine the feature type of a series"""
    dtype = feature.dtype
    # Datetimes are dates and the table library's categories are categories, whatever they hold:
    # summing either, as a continuous column would be, fails or means nothing.
    if pd.api.types.is_datetime64_any_dtype(dtype):
        return FeatureType.DATE
    if isinstance(dtype, pd.CategoricalDtype):
        return FeatureType.CATEGORICAL
    # Numbers, truth values and durations, in NumPy's, pandas' nullable or Arrow's types.
    if getattr(dtype, "kind", "O") in "biufcm":
        return FeatureType.CONTINUOUS
    if not _holds_text(dtype):
        # Periods, intervals and other values with no sum or mean are told apart by their counts alone.
        return FeatureType.CATEGORICAL
    # The kind is that of the values the column holds: its leading gaps say nothing about it.
    probe = feature.dropna().iloc[:_DATE_PROBE_ROWS]
    try:
        with warnings.catch_warnings():
            # Text that is no date is the common case here, not something to warn about.
            warnings.filterwarnings("ignore", "Could not infer format", UserWarning)
            pd.to_datetime(probe)
    except (ParserError, ValueError, TypeError):  # a TypeError for objects no date is made of (booleans)
        return FeatureType.CATEGORICAL
    return FeatureType.DATE


def _holds_text(dtype: Any) -> bool:
    """Whether a column of this type holds text (or Python objects): pandas' own strings, Arrow's or objects."""
    return dtype == "object" or pd.api.types.is_string_dtype(dtype) and not isinstance(dtype, pd.CategoricalDtype)


def _nanoseconds(value: Any) -> Any:
    return int(value.to_numpy().astype("int64")) if isinstance(value, pd.Timestamp) else value


def _as_integers(value: Any) -> Any:
    """Timestamps as nanoseconds since the epoch, per group as for a whole column; missing times stay missing."""
    if isinstance(value, pd.Timestamp):
        return _nanoseconds(value)
    if isinstance(value, pd.Series) and pd.api.types.is_datetime64_any_dtype(value.dtype):
        return pd.Series(
            [np.nan if pd.isna(item) else _nanoseconds(item) for item in value], index=value.index, dtype=object
        )
    return value


def generate_feature_metrics(
    feature_type: FeatureType, feature: Column, only_metrics: Optional[Collection[str]] = None
) -> Dict[str, Any]:
    """Generate relevant metrics for this feature"""
    per_group_dates = False
    storage = feature.dtype if isinstance(feature, pd.Series) else feature.obj.dtype
    if feature_type is FeatureType.DATE and _holds_text(storage):
        if isinstance(feature, pd.Series):
            feature = pd.to_datetime(feature)
        else:
            # Each group's text dates are read as dates before its statistics are taken.
            per_group_dates = True
    metrics: Dict[str, Any] = {}
    for metric in FINGERPRINT_METRICS:
        if only_metrics and metric.name not in only_metrics:
            continue
        if feature_type not in metric.types:
            continue
        if per_group_dates:
            method = metric.method
            value = feature.apply(lambda group: method(pd.to_datetime(group)))
        else:
            value = metric.method(feature)
        metrics[metric.name] = _as_integers(value)
    return metrics


def fingerprint_feature(
    feature: pd.Series, feature_name: str, feature_type: FeatureType, only_metrics: Optional[Collection[str]] = None
) -> FingerPrint:
    """Create a fingerprint of a feature"""
    return FingerPrint(
        feature=feature_name, type=feature_type, metrics=generate_feature_metrics(feature_type, feature, only_metrics)
    )


# ---------------------------------------------------------------- comparison


@dataclass
class Result:
    """Result of comparing two fingerprints"""

    description: str
    passed: bool
    feature: str
    group: Optional[str] = None
    metric: Optional[str] = None
    metric_value: Any = None
    metric_value_other: Any = None

    def to_dict(self) -> Dict[str, Any]:
        """Convert to dictionary for consumption into dataframe results"""
        return {
            "Description": self.description,
            "Passed": self.passed,
            "Feature": self.feature,
            "Group": self.group,
            "Metric": self.metric,
            "Value 1": self.metric_value,
            "Value 2": self.metric_value_other,
        }


MISSING_FEATURE = "missing feature"
NEW_FEATURE = "new feature"
NO_COMMON_FEATURE = "no common feature"
MISSING_GROUP = "missing group"
# The feature of a result about the whole table rather than one of its columns.
WHOLE_TABLE = "all"


def _is_missing_scalar(value: Any) -> bool:
    try:
        return value is None or bool(pd.isna(value))
    except (TypeError, ValueError):
        return False


def _equal_scalars(x: Any, y: Any) -> bool:
    try:
        return bool(x == y)
    except (TypeError, ValueError):
        return False


def is_similar(x: Any, y: Any, margin: float, allowance: float = 0.0) -> bool:
    """True when y lies within the window that `margin` opens around the reference x, widened by
    ``allowance`` on each side (the sampling error of the two values), bounds included."""
    if _is_missing_scalar(x) and _is_missing_scalar(y):
        return True
    # Equal values are similar whatever the margin; the window below is NaN around an infinity.
    if _equal_scalars(x, y):
        return True
    # A negative reference gets the same window mirrored, so it is at least similar to itself.
    delta = abs(x - margin * x)
    if allowance:  # only numbers carry a sampling error: a window of dates or durations stays as it is
        delta = delta + allowance
    return bool(x - delta <= y <= x + delta)


# ---------------------------------------------------------------- sampling error

# The share of comparisons of two random samples of one table that may fail, over all the comparisons
# of one table with another that carry a sampling error.
SAMPLING_LEVEL = 0.05
# The levels at which a continuous column's quantiles are kept, for the sampling spread of its median
# and its extremes: finer towards the ends, where the extremes of samples of a few hundred rows fall.
QUANTILE_LEVELS: Tuple[float, ...] = tuple(sorted(
    {0.0, 1.0, 0.5}
    | {level for tail in (0.001, 0.002, 0.005, 0.01, 0.02, 0.03, 0.05, 0.075, 0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4, 0.45)
       for level in (tail, 1 - tail)}))


def _each(feature: Column, method: Callable[[pd.Series], Any]) -> Any:
    """``method`` of the column, or of each group's values (a Series by group)."""
    return method(feature) if isinstance(feature, pd.Series) else feature.apply(method)


def _fourth_moment(values: pd.Series) -> float:
    present = values.dropna().astype("float64")
    return float(((present - present.mean()) ** 4).mean()) if len(present) else math.nan


def _quantiles(values: pd.Series) -> Tuple[float, ...]:
    present = values.dropna().astype("float64")
    if not len(present):
        return ()
    return tuple(float(q) for q in present.quantile(list(QUANTILE_LEVELS)))


def sampling_inputs(feature_type: FeatureType, feature: Column, spreads: bool = True) -> Dict[str, Any]:
    """The counts, moments and quantiles the sampling errors of a feature's fingerprint are read from
    (per group, for a grouped column); without ``spreads``, only what those of a mean and a sum need."""
    rows = size(feature)
    inputs: Dict[str, Any] = {"rows": rows, "missing": rows - feature.count()}
    if feature_type is FeatureType.CONTINUOUS:
        inputs["present"] = feature.count()
        try:
            inputs["variance"] = feature.var()
            if not spreads:
                return inputs
            # The population's fourth central moment (of the values present) and quantiles.
            inputs["fourth"] = _each(feature, _fourth_moment)
            inputs["quantiles"] = _each(feature, _quantiles)
        except (TypeError, ValueError):  # values without a variance (durations): their metrics get the margin alone
            inputs["variance"] = math.nan
            inputs.pop("fourth", None)
    return inputs


def _number(value: Any) -> float:
    try:
        number = float(value)
    except (TypeError, ValueError):
        return math.nan
    return number


def _quantile(quantiles: Sequence[float], level: float) -> float:
    """The quantile at ``level`` read between those kept at ``QUANTILE_LEVELS``."""
    return float(np.interp(min(1.0, max(0.0, level)), QUANTILE_LEVELS, quantiles))


def _share_below(quantiles: Sequence[float], value: float, inclusive: bool) -> float:
    """The share of a table's values below ``value`` (up to it, when ``inclusive``), read between its
    quantiles at ``QUANTILE_LEVELS``: a value many rows share is a step of its share."""
    above = int(np.searchsorted(quantiles, value, side="right" if inclusive else "left"))
    if above == 0:
        return 0.0
    if above == len(quantiles):
        return 1.0
    low, high = quantiles[above - 1], quantiles[above]
    if inclusive and low == value:
        return QUANTILE_LEVELS[above - 1]
    return QUANTILE_LEVELS[above - 1] + (QUANTILE_LEVELS[above] - QUANTILE_LEVELS[above - 1]) * (value - low) / (high - low)


def _outer_quantile(quantiles: Sequence[float], level: float, upward: bool) -> float:
    """The quantile at the kept level next beyond ``level`` (above it when ``upward``): between kept
    levels a quantile of values many rows share is no value they hold, so a window reaches the next."""
    level = min(1.0, max(0.0, level))
    if upward:
        index = int(np.searchsorted(QUANTILE_LEVELS, level - 1e-12, side="left"))
    else:
        index = int(np.searchsorted(QUANTILE_LEVELS, level + 1e-12, side="right")) - 1
    return float(quantiles[min(len(quantiles) - 1, max(0, index))])


def pooled_quantiles(quantiles: Sequence[Sequence[float]], weights: Sequence[float]) -> Tuple[float, ...]:
    """The quantiles at ``QUANTILE_LEVELS`` of the rows of both tables together, from each table's own
    (weighted by its rows): the population two samples of one would both be drawn from."""
    total = float(sum(weights))
    values: List[float] = []
    shares: List[float] = []
    for point in sorted(set(itertools.chain.from_iterable(quantiles))):
        for inclusive in (False, True):  # the share just below a value, then up to it
            values.append(point)
            shares.append(sum(weight / total * _share_below(side, point, inclusive)
                              for side, weight in zip(quantiles, weights)))
    shares = list(np.maximum.accumulate(shares))
    return tuple(float(np.interp(level, shares, values)) for level in QUANTILE_LEVELS)


# A metric's allowance, given how many standard deviations of a normal variable the level of the
# comparison allows (a metric whose sampling spread is no normal one reads its own tail from it).
Allowance = Union[float, Callable[[float], float]]


def _median_allowance(quantiles: Sequence[float], median: float, present: Sequence[float]) -> Callable[[float], float]:
    """The rank of the second table's median among the rows of both moves from a half by the rank error
    of the difference of two samples' medians, weighted by the first table's share of the rows: the
    second's median falls within the quantiles of both tables' rows at those ranks, so within the
    window that reaches from the first's median (``median``) to the farther of them. Read from order
    statistics, it holds for values of any shape and for ties (a median of whole numbers that lands
    on one of two values)."""
    share_error = 0.5 * math.sqrt(sum(1 / count for count in present)) * present[0] / sum(present)

    def allowance(deviations: float) -> float:
        step = deviations * share_error
        return max(median - _outer_quantile(quantiles, 0.5 - step, upward=False),
                   _outer_quantile(quantiles, 0.5 + step, upward=True) - median, 0.0)

    return allowance


def _extreme_allowance(quantiles: Sequence[float], rows: float, lowest: bool) -> Callable[[float], float]:
    """The least value of a sample of ``rows`` lies above the population's quantile at p with chance
    (1 - p) ** rows: at the comparison's tail chance, the least values of two samples are at most
    as far apart as the population's least and that quantile (the greatest, the same way)."""
    def allowance(deviations: float) -> float:
        from scipy import stats

        chance = float(stats.norm.sf(deviations))
        level = 1 - chance ** (1 / rows)
        if lowest:
            return _outer_quantile(quantiles, level, upward=True) - quantiles[0]
        return quantiles[-1] - _outer_quantile(quantiles, 1 - level, upward=False)

    return allowance


def _deviation_variance(variance: float, fourth: float, count: float) -> float:
    """The variance of a sample standard deviation of ``count`` values: the variance of the sample
    variance, (m4 - s^4 (n - 3) / (n - 1)) / n, through the square root (over 4 s^2)."""
    if variance <= 0:
        return 0.0
    return max(0.0, fourth - variance ** 2 * (count - 3) / (count - 1)) / (4 * variance * count)


def sampling_errors(first: Mapping[str, Any], second: Mapping[str, Any]) -> Dict[str, Allowance]:
    """The standard error of the difference of each metric of two fingerprints that random samples of
    one population, of the two tables' sizes, would give: of the mean, the sum, the standard deviation
    and the number of missing values; and the spread of the median, the least and the greatest value,
    read from the first table's quantiles at the comparison's level. A random part of a table differs
    from the table by about as much; metrics without an entry are compared by the margin alone."""
    errors: Dict[str, Allowance] = {}
    rows = [_number(side.get("rows")) for side in (first, second)]
    missing = [_number(side.get("missing")) for side in (first, second)]
    if all(count > 0 for count in rows) and not any(math.isnan(count) for count in missing):
        # A share of missing values that neither table shows may still be there: one more row each way.
        share = (sum(missing) + 1) / (sum(rows) + 2)
        errors["missing"] = math.sqrt(share * (1 - share) * sum(rows))
    present = [_number(side.get("present")) for side in (first, second)]
    variance = [_number(side.get("variance")) for side in (first, second)]
    if all(count > 1 for count in present) and not any(math.isnan(value) or math.isinf(value) for value in variance):
        errors["mean"] = math.sqrt(sum(v / n for v, n in zip(variance, present)))
        errors["sum"] = math.sqrt(sum(v * n for v, n in zip(variance, present)))
        fourth = [_number(side.get("fourth")) for side in (first, second)]
        if all(count > 3 for count in present) and all(math.isfinite(value) for value in fourth):
            errors["std"] = math.sqrt(sum(_deviation_variance(v, m, n) for v, m, n in zip(variance, fourth, present)))
    sides = [side.get("quantiles") for side in (first, second)]
    if all(count > 0 for count in present) and all(
            isinstance(side, (tuple, list)) and len(side) == len(QUANTILE_LEVELS)
            and all(math.isfinite(q) for q in side) for side in sides):
        quantiles = pooled_quantiles(sides, present)
        errors["median"] = _median_allowance(quantiles, _quantile(sides[0], 0.5), present)
        errors["min"] = _extreme_allowance(quantiles, min(present), lowest=True)
        errors["max"] = _extreme_allowance(quantiles, min(present), lowest=False)
    return errors


def sampling_deviations(comparisons: int) -> float:
    """How many standard errors a metric may move by sampling: at ``SAMPLING_LEVEL`` over all
    ``comparisons`` of one table with another (a random part of a table passes them all about as often
    as 1 - SAMPLING_LEVEL, however many features and groups are compared)."""
    from scipy import stats

    return float(stats.norm.isf(SAMPLING_LEVEL / (2 * max(1, comparisons))))


def allowance_at(error: Allowance, deviations: float) -> float:
    """How far a metric may move by sampling at ``deviations`` standard deviations of the level."""
    return float(error(deviations)) if callable(error) else deviations * error


def similarity(x: Any, y: Any) -> float:
    """How close y comes to the reference x: 1 - |x - y| / x."""
    return 1 - abs(x - y) / x


def compare_fingerprints(f1: FingerPrint, f2: FingerPrint, margin: float,
                         allowances: Optional[Mapping[str, float]] = None) -> List[Result]:
    """One result per metric; ``allowances`` widens the window of a metric by its sampling error."""
    if f1.type != f2.type:
        return [Result("Column types are different", False, f1.feature, group=f1.group, metric_value=f1.type,
                       metric_value_other=f2.type)]
    allowances = allowances or {}
    results = []
    for name, value in f1.metrics.items():
        other = f2.metrics[name]
        results.append(
            Result(
                "measure",
                is_similar(value, other, margin, allowances.get(name, 0.0)),
                f1.feature,
                group=f1.group,
                metric=name,
                metric_value=value,
                metric_value_other=other,
            )
        )
    return results


# A pair of fingerprints to compare: the first table's, the other's, the margin, and the sampling
# errors of their metrics.
_Pair = Tuple[FingerPrint, FingerPrint, float, Dict[str, Allowance]]


def compare_pairs(pairs: Sequence[_Pair]) -> List[Result]:
    """The results of comparing each pair, every metric with a sampling error allowed as many standard
    errors as hold the level over all the pairs' such metrics."""
    counted = sum(len(set(errors) & set(first.metrics)) for first, _, _, errors in pairs)
    deviations = sampling_deviations(counted)
    results: List[Result] = []
    for first, second, margin, errors in pairs:
        allowances = {name: allowance_at(error, deviations) for name, error in errors.items() if name in first.metrics}
        results.extend(compare_fingerprints(first, second, margin, allowances))
    return results


def _feature_pairs(
    d1: pd.DataFrame,
    d2: pd.DataFrame,
    feature: str,
    margin: float,
    metrics: Optional[Collection[str]] = None,
    groups: Optional[Tuple[DataFrameGroupBy, DataFrameGroupBy]] = None,
) -> List[_Pair]:
    """The pairs to compare of a feature both tables hold: the whole column's, or with ``groups`` one per
    group of the other table that the first holds."""
    type_1 = identify_featuretype(d1[feature])
    type_2 = identify_featuretype(d2[feature])
    if groups is None:
        f1 = fingerprint_feature(d1[feature], feature, type_1, metrics)
        f2 = fingerprint_feature(d2[feature], feature, type_2, metrics)
        return [(f1, f2, margin,
                 sampling_errors(sampling_inputs(type_1, d1[feature]), sampling_inputs(type_2, d2[feature])))]
    group_1, group_2 = groups
    first = create_fingerprints_per_group(feature, type_1, generate_feature_metrics(type_1, group_1[feature], metrics))
    second = create_fingerprints_per_group(feature, type_2, generate_feature_metrics(type_2, group_2[feature], metrics))
    inputs_1 = _per_group(sampling_inputs(type_1, group_1[feature]))
    inputs_2 = _per_group(sampling_inputs(type_2, group_2[feature]))
    return [(first[key], fingerprint, margin, sampling_errors(inputs_1.get(key, {}), inputs_2.get(key, {})))
            for key, fingerprint in second.items() if key in first]


def compare_feature(
    d1: pd.DataFrame, d2: pd.DataFrame, feature: str, margin: float, metrics: Optional[Collection[str]] = None
) -> List[Result]:
    if feature not in d2.columns:
        return [Result(MISSING_FEATURE, False, feature)]
    return compare_pairs(_feature_pairs(d1, d2, feature, margin, metrics))


def _per_group(per_name: Mapping[str, pd.Series]) -> Dict[str, Dict[str, Any]]:
    """Per group (by its text), each name's value of its per-group series."""
    found: Dict[str, Dict[str, Any]] = {}
    for name, per_group in per_name.items():
        for key, value in per_group.items():
            found.setdefault(str(key), {})[name] = value
    return found


def create_fingerprints_per_group(
    feature: str, feature_type: FeatureType, all_feature_metrics: Mapping[str, pd.Series]
) -> Dict[str, FingerPrint]:
    return {text: FingerPrint(feature=feature, type=feature_type, metrics=metrics, group=text)
            for text, metrics in _per_group(all_feature_metrics).items()}


def compare_grouped_feature(
    d1: pd.DataFrame,
    d2: pd.DataFrame,
    group_1: DataFrameGroupBy,
    group_2: DataFrameGroupBy,
    feature: str,
    margin: float,
    metrics: Optional[Collection[str]] = None,
) -> List[Result]:
    if feature not in d2.columns:
        return [Result(MISSING_FEATURE, False, feature)]
    return compare_pairs(_feature_pairs(d1, d2, feature, margin, metrics, (group_1, group_2)))


def column_results(
    columns_1: Sequence[Any], columns_2: Sequence[Any], features: Optional[Sequence[str]] = None
) -> List[Result]:
    """What the columns alone say: a column of the reference (of ``features``, when given) that the
    other table lacks, a column only the other table has (when all are compared), and two tables
    without a column in common, naming both tables' columns."""
    second = set(columns_2)
    candidates = [name for name in columns_1 if features is None or name in set(features)]
    results = [Result(MISSING_FEATURE, False, name) for name in candidates if name not in second]
    if features is None:
        first = set(columns_1)
        results += [Result(NEW_FEATURE, False, name) for name in columns_2 if name not in first]
        if columns_1 and columns_2 and not first & second:
            results.append(Result(NO_COMMON_FEATURE, False, WHOLE_TABLE, metric_value=list(columns_1),
                                  metric_value_other=list(columns_2)))
    return results


def missing_group_results(groups_1: Sequence[str], groups_2: Collection[str], grouping: Any) -> List[Result]:
    """One result per group of the reference (by its text) that the other table does not hold."""
    label = grouping_label(grouping)
    present = set(groups_2)
    return [Result(MISSING_GROUP, False, label, group=group) for group in groups_1 if group not in present]


def grouping_label(grouping: Any) -> str:
    """The grouping as results name it: its column names, or the grouping function's name."""
    if isinstance(grouping, str):
        return grouping
    if callable(grouping):
        return getattr(grouping, "__name__", repr(grouping))
    return ", ".join(str(name) for name in grouping)


def _group_texts(grouped: DataFrameGroupBy) -> List[str]:
    return [str(key) for key in grouped.groups]


def compare_features(
    d1: pd.DataFrame,
    d2: pd.DataFrame,
    default_margin: float,
    margin_per_field: Mapping[str, float],
    features: Optional[Sequence[str]] = None,
    grouping: Optional[Grouping] = None,
    metrics: Optional[Collection[str]] = None,
) -> List[Result]:
    # The first table's column order, so results come in the same order on every run.
    shared = [name for name in d1.columns if name in set(d2.columns)]
    compared = shared if features is None else [name for name in features if name in set(shared)]
    results: List[Result] = column_results(list(d1.columns), list(d2.columns), features)
    groups = None
    if grouping:
        groups = d1.groupby(grouping), d2.groupby(grouping)
        results.extend(missing_group_results(_group_texts(groups[0]), _group_texts(groups[1]), grouping))
    pairs: List[_Pair] = []
    for feature in compared:
        margin = margin_per_field[feature] if feature in margin_per_field else default_margin
        pairs.extend(_feature_pairs(d1, d2, feature, margin, metrics, groups))
    # All the features and groups of the two tables are compared as one family.
    return results + compare_pairs(pairs)


def compare_avg_sum(dataset_1: pd.DataFrame, dataset_2: pd.DataFrame, margin: float) -> Tuple[int, int]:
    """How many numeric columns keep their sum (within the margin) and how many their mean (within the
    margin and its sampling error, so a random sample of the first table keeps its means)."""
    return matching_sums_and_means(_sums_and_means(dataset_1, dataset_2), margin)


def _sums_and_means(dataset_1: pd.DataFrame, dataset_2: pd.DataFrame
                    ) -> List[Tuple[Tuple[Any, Any], Tuple[Any, Any], Mapping[str, float]]]:
    second_columns = set(dataset_2.columns)
    found = []
    for name in dataset_1.columns:
        if name not in second_columns:
            continue
        first, second = dataset_1[name], dataset_2[name]
        if not (is_numeric_dtype(first.dtype) and is_numeric_dtype(second.dtype)):
            continue
        errors = sampling_errors(sampling_inputs(FeatureType.CONTINUOUS, first, spreads=False),
                                 sampling_inputs(FeatureType.CONTINUOUS, second, spreads=False))
        found.append(((first.sum(), second.sum()), (first.mean(), second.mean()), errors))
    return found


def _kept(found: Sequence[Tuple[Tuple[Any, Any], Tuple[Any, Any], Mapping[str, float]]],
          margin: float) -> List[Tuple[bool, bool, bool]]:
    """(sum kept, mean kept, telling) of each column of (sums, means, sampling errors). A column tells a
    sample from an aggregate only where the first table's mean lies beyond its sampling error from zero:
    a column centred on zero (a standardised one) sums to about zero in any part of the table, so its sum
    is kept by a sample as by an aggregate. A sum is kept within the margin alone: an aggregate of the
    table holds its very sum, while a sample of fewer rows holds their share of it, give or take its
    sampling error, so that error widened the window around the wrong value (four fifths of the rows of
    a widely spread column kept its sum)."""
    deviations = sampling_deviations(sum(len(set(errors) & {"sum", "mean"}) for _, _, errors in found))
    kept = []
    for sums, means, errors in found:
        mean_allowance = deviations * errors.get("mean", 0.0)
        kept.append((is_similar(*sums, margin),
                     is_similar(*means, margin, mean_allowance),
                     not (mean_allowance > 0 and is_similar(0.0, means[0], margin, mean_allowance))))
    return kept


def matching_sums_and_means(found: Sequence[Tuple[Tuple[Any, Any], Tuple[Any, Any], Mapping[str, float]]],
                            margin: float) -> Tuple[int, int]:
    """(columns whose sums match, columns whose means match) of (sums, means, sampling errors) per column."""
    kept = _kept(found, margin)
    return sum(sum_kept for sum_kept, _, _ in kept), sum(mean_kept for _, mean_kept, _ in kept)


def telling_sums_and_means(found: Sequence[Tuple[Tuple[Any, Any], Tuple[Any, Any], Mapping[str, float]]],
                           margin: float) -> Tuple[int, int]:
    """`matching_sums_and_means` over the columns that tell a sample from an aggregate (see `_kept`): what
    the relation guess weighs. Counted, the centred columns of a sample of a standardised table with one
    feature changed made it an aggregate, every feature then failing its comparison."""
    kept = [flags for flags in _kept(found, margin) if flags[2]]
    return sum(sum_kept for sum_kept, _, _ in kept), sum(mean_kept for _, mean_kept, _ in kept)


def relation_votes(dataset_1: pd.DataFrame, dataset_2: pd.DataFrame, margin: float) -> Tuple[int, int]:
    """`telling_sums_and_means` of two tables' numeric columns, as the relation guess weighs them."""
    return telling_sums_and_means(_sums_and_means(dataset_1, dataset_2), margin)


# ---------------------------------------------------------------- comparison of whole tables


@dataclass
class Match:
    """How well does a dataset match to another?"""

    grouping: str
    similarity: float

    def to_dict(self) -> Dict[str, Any]:
        return {"grouping": self.grouping, "similarity": self.similarity}


def _records_frame(records: Sequence[Any]) -> pd.DataFrame:
    if not records:
        return pd.DataFrame()
    return pd.DataFrame([record.to_dict() for record in records])


@dataclass
class CompareResult:
    """Result of comparing two datasets together"""

    type: ValidationType
    results: List[Result] = field(repr=False)
    matching: List[Match] = field(default_factory=list)
    # Rows of each group (by its text) of the second table, where its back-end has no row positions.
    group_rows: Dict[str, int] = field(default_factory=dict, repr=False)
    results_df: pd.DataFrame = field(init=False, repr=False)
    matching_df: pd.DataFrame = field(init=False, repr=False)
    passed: int = field(init=False)
    failed: int = field(init=False)
    total: int = field(init=False)

    def __post_init__(self) -> None:
        """Count results"""
        self.results_df = _records_frame(self.results)
        self.matching_df = _records_frame(self.matching)
        outcomes = [bool(result.passed) for result in self.results]
        self.passed = outcomes.count(True)
        self.failed = outcomes.count(False)
        self.total = self.passed + self.failed

    def _repr_html_(self) -> str:
        """Pretty print for notebooks"""
        pieces = [
            "<div>",
            f"<h4>Data is a <b>{self.type.value}</b> of the first dataset</h4>",
            f"<p>{self.passed} checks passed, {self.failed} failed.</p>",
            # Cells hold the user's column names and values: they are escaped, never taken as markup.
            self.results_df.to_html(max_rows=10, show_dimensions=True, escape=True),
            self.matching_df.to_html(max_rows=10, show_dimensions=True, escape=True),
            "</div>",
        ]
        return "".join(piece + "\n        " for piece in pieces)


def compare_datasets(
    dataset_1: pd.DataFrame,
    dataset_2: pd.DataFrame,
    margin: float = 0.9,
    margin_per_field: Optional[Mapping[str, float]] = None,
    grouping: Optional[Grouping] = None,
    metrics: Optional[Collection[str]] = None,
) -> CompareResult:
    """Guess what the second table is with respect to the first, and compare their features within the margin."""
    relation, chosen = guess_relation(
        dataset_1.shape, dataset_2.shape, margin, metrics, lambda: relation_votes(dataset_1, dataset_2, margin),
        lambda: holds_one_row_per_group(dataset_1, dataset_2, margin),
    )
    margin_per_field = margin_per_field or {}
    results = compare_features(dataset_1, dataset_2, margin, margin_per_field, grouping=grouping, metrics=chosen)
    return CompareResult(relation, results)


def guess_relation(
    shape_1: Tuple[int, int], shape_2: Tuple[int, int], margin: float, metrics: Optional[Collection[str]],
    matching_sums_and_means: Callable[[], Tuple[int, int]],
    grouped: Callable[[], bool] = lambda: False,
) -> Tuple[ValidationType, Optional[Collection[str]]]:
    """What the second table is to the first, from their shapes (and, for tables of unlike row
    counts, whether it holds one row per group of some of the first table's features, else how many
    columns keep their sum alone and how many their mean alone), with the metrics that relation compares."""
    has_similar_rows = is_similar(shape_1[0], shape_2[0], margin)
    if has_similar_rows and is_similar(shape_1[1], shape_2[1], margin):
        return ValidationType.REPLICA, metrics
    if has_similar_rows:
        return ValidationType.PART, metrics or ["mean", "sum"]
    # The means of a group-by mean come near the table's own: they would make it a sample.
    if grouped():
        return ValidationType.PIVOT, metrics
    matching_sums, matching_avgs = matching_sums_and_means()
    if matching_avgs > matching_sums:
        return ValidationType.SAMPLE, metrics or ["mean"]
    return ValidationType.PIVOT, metrics


# ---------------------------------------------------------------- relation guess


def guess_table_relations(
    original: pd.DataFrame,
    other: pd.DataFrame,
    margin: float = 0.99,
    features: Optional[Collection[str]] = None,
    max_depth: int = 4,
) -> List[Match]:
    """Determine if <other> is a transformation of <original> and how.

    Every combination of up to `max_depth` features of `original` whose product of distinct counts
    comes within the margin of the row count of `other` is a candidate grouping that would make
    `other` out of `original`.
    """
    other_row_count = len(other)
    matches: List[Match] = []
    for combination, product in matching_groupings(distinct_value_counts(original), list(original.columns),
                                                   other_row_count, margin, features, max_depth):
        grouping = ", ".join(sorted(str(name) for name in combination))
        # An empty table groups into no rows: 0 of 0 has no similarity.
        score = float("nan") if product == 0 else similarity(product, other_row_count)
        matches.append(Match(grouping, score))
    return matches


def matching_groupings(
    distinct: Mapping[Any, int], columns: Sequence[Any], row_count: int, margin: float,
    features: Optional[Collection[str]] = None, max_depth: int = 4,
) -> List[Tuple[List[Any], int]]:
    """(features, product of their distinct counts) of each combination of up to ``max_depth`` features
    whose product comes within the margin of ``row_count``."""
    # The table's column order stands for the candidates' order, so the matches come the same on every run.
    candidates = [name for name in columns if not features or name in features]
    # Combinations are enumerated natively one at a time; only the matching ones come back.
    positions, depths, products = _kernels.matching_combinations(
        np.array([distinct[name] for name in candidates], dtype=np.int64), max_depth, row_count, margin
    )
    found: List[Tuple[List[Any], int]] = []
    start = 0
    for depth, product in zip(depths.tolist(), products.tolist()):
        found.append(([candidates[position] for position in positions[start : start + depth]], product))
        start += depth
    return found


def holds_one_row_per_group(original: pd.DataFrame, other: pd.DataFrame, margin: float) -> bool:
    """Whether ``other`` is one row per group of some features of ``original`` (an aggregate): a grouping
    the row counts allow, whose features ``other`` holds, as columns or as its index's levels (as a
    group-by leaves them), each combination once. A sample of as many rows holds them too, but repeats
    some of their combinations."""
    keys = other
    if any(name is not None for name in other.index.names):
        try:
            keys = other.reset_index()
        except ValueError:  # an index level named as a column: the columns hold the groups
            pass
    held = [name for name in original.columns if name in set(keys.columns)]
    if len(other) == 0 or not held:
        return False
    distinct = distinct_value_counts(original[held])
    matching = (combination for combination, _ in matching_groupings(distinct, held, len(other), margin))
    if any(not keys.duplicated(subset=combination).any() for combination in _repeating_no_probed_row(keys, matching)):
        return True
    # A group-by makes one row per combination the table holds, not per combination its columns' values
    # could make: a combination no row has (a country of one continent only) makes no group.
    sparse = sparse_groupings(distinct, held, len(other), margin)
    return any(not keys.duplicated(subset=combination).any()
               and is_similar(len(original[combination].drop_duplicates()), len(other), margin)
               for combination in _repeating_no_probed_row(keys, sparse))


# The rows of a table in which the combinations of its columns are first looked for repeated values, and
# how many combinations are looked at together. A sample of a table repeats values of its few-valued
# columns within a few dozen rows on almost every combination, so few are left to look for over all the
# rows; a group-by's own columns repeat none.
_PROBED_ROWS = 128
_PROBED_TOGETHER = 4096


def _repeating_no_probed_row(keys: pd.DataFrame, combinations: Iterable[List[Any]],
                             missing_alike: bool = True, rows: int = _PROBED_ROWS) -> Iterator[List[Any]]:
    """The combinations, in their order, under which the first ``rows`` rows of ``keys`` (the first rows
    of a table) repeat no row: a combination that repeats one of them repeats a row of the table, so only
    the others can hold each row once. Each is one integer per probed row, as ``DataFrame.duplicated``
    sees it (every missing value alike; with ``missing_alike`` False no missing value repeats another, for
    a back-end that tells a null from a NaN), computed for many combinations at once: a group-by per
    combination of a table of sixty few-valued columns took minutes over its 600,000 combinations of up
    to four."""
    probed = keys.iloc[:rows]
    # As many codes at once whatever the rows probed.
    together = max(1, _PROBED_TOGETHER * _PROBED_ROWS // max(1, len(probed)))
    # Codes of values lie below the probed rows' count plus one; a missing value that repeats nothing gets
    # a code of its own above them.
    radix = len(probed) + 1 if missing_alike else 2 * len(probed) + 2
    if keys.columns.has_duplicates or len(probed) < 2:
        yield from combinations
        return
    positions: Dict[Any, int] = {}
    codes: List[np.ndarray] = []
    apart = np.arange(len(probed), dtype=np.int64) + len(probed) + 1

    def position(name: Any) -> int:
        if name not in positions:
            coded = pd.factorize(probed[name])[0].astype(np.int64)
            positions[name] = len(codes)
            codes.append(np.where(coded < 0, 0 if missing_alike else apart, coded + 1))
        return positions[name]

    def judged(batch: List[List[Any]]) -> Iterator[List[Any]]:
        table = np.stack(codes)
        repeats = np.zeros(len(batch), dtype=bool)
        for depth in {len(combination) for combination in batch}:
            chosen = [i for i, combination in enumerate(batch) if len(combination) == depth]
            if depth > 1 and math.log(radix) * depth >= math.log(2 ** 62):
                continue  # codes too many to join in one integer: looked for over all the rows
            columns = np.array([[position(name) for name in batch[i]] for i in chosen], dtype=np.int64)
            joined = np.zeros((len(chosen), len(probed)), dtype=np.int64)
            for place in range(depth):
                joined = joined * radix + table[columns[:, place]]
            joined.sort(axis=1)
            repeats[chosen] = (joined[:, 1:] == joined[:, :-1]).any(axis=1)
        return (combination for combination, repeated in zip(batch, repeats) if not repeated)

    batch: List[List[Any]] = []
    remaining = iter(combinations)
    for combination in remaining:
        try:
            for name in combination:
                position(name)
        except TypeError:  # values without a hash (lists): each is grouped over all the rows, as before
            yield from batch
            yield combination
            yield from remaining
            return
        batch.append(combination)
        if len(batch) == together:
            yield from judged(batch)
            batch = []
    if batch:
        yield from judged(batch)


def sparse_groupings(distinct: Mapping[Any, int], columns: Sequence[Any], row_count: int, margin: float,
                     max_depth: int = 4) -> Iterator[List[Any]]:
    """The combinations of up to ``max_depth`` columns that could group a table into ``row_count`` rows
    with some combinations of their values missing: every column has at most as many values as the
    groups (a value of its own makes a group), and their product of distinct counts exceeds the row
    count beyond the margin (those within it are ``matching_groupings``)."""
    most = row_count / margin if margin > 0 else math.inf
    candidates = [name for name in columns if 0 < distinct[name] <= most]
    for depth in range(1, max_depth + 1):
        for combination in itertools.combinations(candidates, depth):
            if math.prod(distinct[name] for name in combination) > (2 - margin) * row_count:
                yield list(combination)


# ---------------------------------------------------------------- pipeline


class FingerprintStep(Step):
    def execute(self, log: logging.Logger, pipeline: "FingerprintPipeline", **kwargs: Any) -> None:
        # Frames of another back-end (Spark) are compared by that back-end's own computation.
        compare = get_calculation_handler("compare_datasets", type(pipeline.df1)) or compare_datasets
        pipeline.compare_result = compare(
            pipeline.df1, pipeline.df2, pipeline.margin, pipeline.margin_per_field, pipeline.grouping,
            metrics=pipeline.metrics, **kwargs,
        )
        self.add_segments(pipeline)
        self.add_issues(pipeline)

    def add_segments(self, pipeline: Pipeline) -> None:
        """Create data for generating segment results"""
        publish_all_segment(pipeline, pipeline.number_of_samples)

    def add_issues(self, pipeline: "FingerprintPipeline") -> None:
        """Create data for generating issue results"""
        compare_result = pipeline.compare_result
        assert isinstance(compare_result, CompareResult)
        margins = pipeline.margin_per_field or {}
        groups = _GroupSegments(pipeline)
        aggregates: Dict[Tuple[str, Optional[str]], IssueAggregate] = {}
        for result in compare_result.results:
            key = (result.feature, result.metric)
            margin = margins[result.feature] if result.feature in margins else pipeline.margin
            name = compare_result.type.value.lower() if result.description == "measure" else result.description
            aggregate = aggregates.get(key)
            if aggregate is None:
                aggregate = IssueAggregate(
                    name=name, metric=result.metric, features={result.feature}, issues_found=0, threshold=(margin, margin)
                )
                aggregates[key] = aggregate
                pipeline.add_aggregate_issue(aggregate)
            if result.passed:
                aggregate.add_issue_tested()
                continue
            try:
                value = float(result.metric_value)
            except (TypeError, ValueError):
                value = float("nan")
            issue = Issue(
                name=name,
                metric=result.metric,
                feature=result.feature,
                segment=groups.segment(result.group),
                threshold=(margin, margin),
                metric_value=value,
                value=_named_columns(result),
            )
            aggregate.add_issue_found(issue)
            pipeline.add_issue(issue)


def _named_columns(result: Result) -> Optional[str]:
    if result.description != NO_COMMON_FEATURE:
        return None
    return f"columns of the first table: {result.metric_value}; of the second: {result.metric_value_other}"


def _group_segment_name(grouping: Any, key: Any) -> str:
    """A group's segment name: each grouping column's condition on the group's value."""
    if isinstance(grouping, str):
        return group_condition(grouping, key)
    if callable(grouping):
        return f"{grouping_label(grouping)} = {key}"
    values = key if isinstance(key, tuple) else (key,)
    return " and ".join(group_condition(name, value) for name, value in zip(grouping, values))


class _GroupSegments:
    """The segments of a grouped comparison, published as results first name their groups; a group of
    the first table only has no rows in the second."""

    def __init__(self, pipeline: "FingerprintPipeline") -> None:
        self.pipeline = pipeline
        self.published: Dict[str, str] = {}
        self.rows: Dict[str, Tuple[str, Optional[np.ndarray]]] = {}
        grouping = pipeline.grouping
        if not grouping:
            return
        # Frames of another back-end have no row positions: their groups are named by their texts alone.
        if not (isinstance(pipeline.df1, pd.DataFrame) and isinstance(pipeline.df2, pd.DataFrame)):
            return
        for frame in (pipeline.df2, pipeline.df1):
            for key, rows in frame.groupby(grouping).indices.items():
                if str(key) in self.rows:
                    continue
                mask = np.zeros(len(pipeline.df2), dtype=bool)
                if frame is pipeline.df2:
                    mask[rows] = True
                self.rows[str(key)] = (_group_segment_name(grouping, key), mask)

    def segment(self, group: Optional[str]) -> str:
        if group is None:
            return "all"
        if group not in self.published:
            name, mask = self.rows.get(group, (_group_segment_name(self.pipeline.grouping, group), None))
            builder = SegmentBuilder().reset().add_name(name).add_business_rule(name)
            if mask is not None:
                builder.add_mask(mask).add_total_number_of_samples(len(mask))
            else:
                total = self.pipeline.number_of_samples or 0
                compared = self.pipeline.compare_result
                rows = compared.group_rows.get(group, 0) if compared is not None else 0
                if total == 0:
                    builder.add_mask([])  # no rows: a share of none, not a division by zero
                builder.add_number_of_samples(rows).add_total_number_of_samples(total)
            self.published[group] = self.pipeline.add_segment(builder.build())
        return self.published[group]


class FingerprintPipeline(Pipeline):
    """OVIX pipeline for running fingerprinting"""

    def __init__(
        self,
        df1: pd.DataFrame,
        df2: pd.DataFrame,
        margin: float,
        margin_per_field: Optional[Mapping[str, float]],
        grouping: Optional[Grouping],
        metrics: Optional[Collection[str]] = None,
        *,
        number_of_samples: Optional[int] = None,
    ) -> None:
        self.df1 = df1
        self.df2 = df2
        # The rows of the table compared (the second), for the whole-dataset segment; counted here for
        # a pandas frame, given by the caller for a table of another back-end.
        self.number_of_samples = len(df2) if number_of_samples is None and isinstance(df2, pd.DataFrame) else number_of_samples
        self.margin = margin
        # No per-field margins is an empty map, so nothing fails after the comparison has run.
        self.margin_per_field = dict(margin_per_field or {})
        self.grouping = grouping
        self.metrics = metrics
        self.compare_result: Optional[CompareResult] = None
        for frame in (df1, df2):
            assert isinstance(frame, pd.DataFrame) or get_calculation_handler("compare_datasets", type(frame))
        super().__init__(steps=[FingerprintStep()])
