"""Tests that look at one column at a time: date ranges, value types, outliers and patterns."""

from __future__ import annotations

import decimal
import math
from typing import Any, ClassVar, Dict, List, Tuple

import numpy as np
import pandas as pd
from scipy import stats

from ovix_vantrel.core.measures._arrays import unit_scaled_series
from ovix_vantrel.engine.anomaly_detection.core.base_test import BaseTest
from ovix_vantrel.engine.anomaly_detection.detectors._value_types import type_counts

DAYS_PER_YEAR = 365
NORMAL_MAD_SCALE = stats.norm.ppf(0.75)


def holds_decimals(values: pd.Series) -> bool:
    """Whether a column of objects holds Decimal numbers and missing values only, as a database driver
    gives a NUMERIC column: numbers, though pandas types them as objects."""
    if values.dtype != object:
        return False
    present = values.dropna()
    return len(present) > 0 and all(isinstance(value, decimal.Decimal) for value in present)


def _numeric_columns(data: pd.DataFrame) -> List[str]:
    return [column for column in data.columns
            if pd.api.types.is_numeric_dtype(data[column]) or holds_decimals(data[column])]


def _numbers(values: pd.Series) -> pd.Series:
    """A numeric column as the tests compute on it: Decimal numbers as floats, other columns as they are."""
    return values.astype(np.float64) if holds_decimals(values) else values


def _outliers(column: pd.Series, is_outlier: Any) -> Dict[str, Any]:
    """The outlier part of a column result: labels in row order and the values read by label."""
    # Comparisons of pandas' nullable columns leave a missing entry missing: it is no outlier.
    flags = (is_outlier.to_numpy(dtype=bool, na_value=False) if isinstance(is_outlier, pd.Series)
             else np.asarray(is_outlier, dtype=bool))
    labels = column.index[flags].tolist()
    values = column.loc[labels].tolist() if labels else []
    return {"outlier_indices": labels, "outlier_values": values, "outlier_count": len(labels)}


class DateRangeTest(BaseTest):
    """Dates further than a fixed number of days from the column's median date."""

    IGNORED_PARAMETERS: ClassVar[Dict[str, str]] = {"test_type": "a date-range test is always an anomaly test"}

    def __init__(self, test_type: str = "anomaly", date_range_threshold_years: int = 30):
        super().__init__("anomaly")
        self.date_range_threshold_days = date_range_threshold_years * DAYS_PER_YEAR
        self._test_name = "Date Range"

    def get_relevant_columns(self, data: pd.DataFrame) -> List[str]:
        return [column for column in data.columns if pd.api.types.is_datetime64_any_dtype(data[column])]

    def run_test(self, data: pd.DataFrame) -> Dict[str, Any]:
        results: Dict[str, Any] = {}
        for column in self.get_relevant_columns(data):
            values = data[column]
            median_date = values.median()
            window = pd.Timedelta(days=self.date_range_threshold_days)
            lower_bound = pd.to_datetime(median_date) - window
            upper_bound = pd.to_datetime(median_date) + window
            found = _outliers(values, (values < lower_bound) | (values > upper_bound))
            results[column] = {"test": self._test_name, "median_date": median_date,
                               "lower_bound": lower_bound, "upper_bound": upper_bound, **found}
        return results


class DominantTypeTest(BaseTest):
    """The most frequent runtime type among a column's values, and whether it mostly holds."""

    SHARE_PARAMETERS: ClassVar[Tuple[str, ...]] = ("mostly_threshold",)

    def __init__(self, mostly_threshold: float = 0.8):
        super().__init__("regularity")
        self._test_name = "Dominant Type Test"
        self.mostly_threshold = _share("mostly_threshold", mostly_threshold)

    def get_relevant_columns(self, data: pd.DataFrame) -> List[str]:
        return list(data.columns)

    def run_test(self, data: pd.DataFrame) -> Dict[str, Any]:
        results: Dict[str, Any] = {}
        for column in self.get_relevant_columns(data):
            non_null_values = data[column].dropna()
            total_values = len(non_null_values)
            if total_values == 0:
                # Nothing to take a type from: a fixed result that reports no pattern.
                results[column] = {"test": self._test_name, "test_type": self.test_type,
                                   "dominant_type": "NoneType", "dominant_type_count": 0,
                                   "dominant_type_percentage": 0.0, "total_values": 0,
                                   "pattern_detected": False, "occurence": 0.0, "unique_types": ["NoneType"]}
                continue
            names, counts, _ = type_counts(non_null_values)
            winner = int(np.argmax(counts))
            dominant_type_count = int(counts[winner])
            percentage = dominant_type_count / total_values * 100
            results[column] = {"test": self._test_name, "test_type": self.test_type,
                               "dominant_type": names[winner], "dominant_type_count": dominant_type_count,
                               "dominant_type_percentage": percentage, "total_values": total_values,
                               "pattern_detected": bool(percentage >= self.mostly_threshold * 100),
                               "occurence": percentage, "unique_types": names}
        return results


class TypeCheckTest(BaseTest):
    """Object and categorical columns whose values are of more than one runtime type."""

    def __init__(self):
        super().__init__("anomaly")
        self._test_name = "Type Check Mixed"

    def get_relevant_columns(self, data: pd.DataFrame) -> List[str]:
        return [column for column in data.columns
                if data[column].dtype == object or isinstance(data[column].dtype, pd.CategoricalDtype)]

    def run_test(self, data: pd.DataFrame) -> Dict[str, Any]:
        results: Dict[str, Any] = {}
        for column in self.get_relevant_columns(data):
            non_null_values = data[column].dropna()
            if len(non_null_values):
                names, counts, codes = type_counts(non_null_values)
                primary = int(np.argmax(counts))
                primary_type = names[primary]
                unique_type_names = names
                is_mixed_type = len(names) > 1
                # Codes number types by first appearance, so the first value's type is code 0.
                mixed_percentage = float(np.count_nonzero(codes != 0)) / len(codes)
                # The share the readers weigh: how far the primary type dominates, whichever value came first.
                primary_percentage = float(counts[primary]) / len(codes) * 100
            else:
                primary_type, unique_type_names, is_mixed_type, mixed_percentage = "NoneType", ["NoneType"], False, 0
                primary_percentage = 0.0
            inferred_type = pd.api.types.infer_dtype(data[column], skipna=True)
            if inferred_type in ("mixed", "mixed-integer"):
                is_mixed_type = True
            results[column] = {"primary_type": primary_type, "is_mixed_type": is_mixed_type,
                               "unique_types": unique_type_names, "mixed_percentage": mixed_percentage,
                               "inferred_type": inferred_type, "primary_type_percentage": primary_percentage}
        return results


class _NumericOutlierTest(BaseTest):
    """Shared column choice and loop of the tests over numeric columns."""

    def get_relevant_columns(self, data: pd.DataFrame) -> List[str]:
        return _numeric_columns(data)

    def run_test(self, data: pd.DataFrame) -> Dict[str, Any]:
        return {column: self._column_result(_numbers(data[column])) for column in self.get_relevant_columns(data)}

    def _column_result(self, values: pd.Series) -> Dict[str, Any]:
        raise NotImplementedError


def _deviation_bound(name: str, value: Any) -> float:
    """A bound counted in deviations from the centre. A NaN or infinite bound flags nothing and a
    negative one flags every value, so either would leave the test silently disarmed."""
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)) \
            or not math.isfinite(value) or value < 0:
        raise ValueError(f"{name} must be a finite number of 0 or more, got {value!r}")
    return value


def _share(name: str, value: Any) -> float:
    """A share of the values, from 0 to 1. A percentage given for it (80 for 0.8) would ask more
    than every value, so the test would never find its pattern."""
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)) \
            or not 0 <= value <= 1:
        raise ValueError(f"{name} must be a share between 0 and 1, got {value!r}")
    return value


def _as_floats(values: pd.Series) -> np.ndarray:
    return values.to_numpy(dtype=np.float64, na_value=np.nan)


def _is_flag_or_constant(values: pd.Series) -> bool:
    """A column whose present values are one value, or 0 and 1 (booleans included)."""
    present = pd.unique(values.dropna())
    return len(present) == 1 or (len(present) == 2 and set(present.tolist()) <= {0, 1})


class ZScoreTest(_NumericOutlierTest):
    """Values more than ``threshold`` sample standard deviations from the mean. A constant column and a
    0/1 flag get z-scores but no bounds and no outliers: a flag's rare value lies many deviations from
    the mean, so bounds would refuse every batch that holds it, however ordinary, and a constant's
    bounds would refuse any other value."""

    # Parameters a configuration file must give as numbers of 0 or more.
    NON_NEGATIVE_PARAMETERS: ClassVar[Tuple[str, ...]] = ("threshold",)
    # Parameters the test takes but never reads, each with what decides in its place.
    IGNORED_PARAMETERS: ClassVar[Dict[str, str]] = {"test_type": "a z-score test is always an anomaly test"}

    def __init__(self, test_type: str = "anomaly", threshold: float = 3.0):
        self._test_name = "Z-Score"
        self.threshold = _deviation_bound("threshold", threshold)

    def _column_result(self, values: pd.Series) -> Dict[str, Any]:
        # z-scores do not change with the scale of the values: where their squares would overflow or
        # vanish, the moments and scores are those of the values scaled near 1 by a power of two (exact).
        scaled, exponent = unit_scaled_series(values)
        mean, std = scaled.mean(), scaled.std()
        with np.errstate(divide="ignore", invalid="ignore"):
            z_scores = (_as_floats(scaled) - mean) / std if std != 0 else np.full(len(values), np.nan)
        if exponent:
            mean, std = np.ldexp(mean, -exponent), np.ldexp(std, -exponent)
        p_values = 2 * (1 - stats.norm.cdf(np.abs(z_scores)))
        p_values[np.isnan(z_scores)] = np.nan
        if _is_flag_or_constant(values):
            lower_bound = upper_bound = None
            found = _outliers(values, np.zeros(len(values), dtype=bool))
        else:
            lower_bound, upper_bound = mean - self.threshold * std, mean + self.threshold * std
            found = _outliers(values, np.abs(z_scores) > self.threshold)
        return {"test": self._test_name, "mean": mean, "std": std, "threshold": self.threshold,
                "lower_bound": lower_bound, "upper_bound": upper_bound,
                **found, "z_scores": z_scores.tolist(), "p_values": p_values.tolist()}


class IQRTest(_NumericOutlierTest):
    """Values beyond 1.5 interquartile ranges outside the quartiles."""

    IGNORED_PARAMETERS: ClassVar[Dict[str, str]] = {"test_type": "an IQR test is always an anomaly test"}

    def __init__(self, test_type="anomaly"):
        self._test_name = "IQR Test"

    def _column_result(self, values: pd.Series) -> Dict[str, Any]:
        # Quartiles of the values as numbers: booleans have none of their own (they cannot be interpolated).
        numbers = pd.Series(_as_floats(values), index=values.index)
        q1, q3 = numbers.quantile(0.25), numbers.quantile(0.75)
        iqr = q3 - q1
        lower_bound, upper_bound = q1 - 1.5 * iqr, q3 + 1.5 * iqr
        found = _outliers(values, (numbers < lower_bound) | (numbers > upper_bound))
        return {"test": self._test_name, "q1": q1, "q3": q3, "iqr": iqr,
                "lower_bound": lower_bound, "upper_bound": upper_bound, **found}


def _median_absolute_deviation(values: pd.Series, median: float) -> float:
    """The median of |value - median| over the non-missing values (NaN when there are none)."""
    deviations = np.abs(_as_floats(values.dropna()) - median)
    return float(np.median(deviations)) if len(deviations) else np.nan


class MADTest(_NumericOutlierTest):
    """Values more than ``threshold`` median absolute deviations from the median."""

    NON_NEGATIVE_PARAMETERS: ClassVar[Tuple[str, ...]] = ("threshold",)
    IGNORED_PARAMETERS: ClassVar[Dict[str, str]] = {"test_type": "a MAD test is always an anomaly test"}

    def __init__(self, test_type: str = "anomaly", threshold: float = 3.0):
        self._test_name = "MAD Test"
        self.threshold = _deviation_bound("threshold", threshold)

    def _column_result(self, values: pd.Series) -> Dict[str, Any]:
        median = values.median()
        # Missing values are skipped: one of them would otherwise make the bounds NaN and hide every outlier.
        mad = _median_absolute_deviation(values, median)
        lower_bound, upper_bound = median - self.threshold * mad, median + self.threshold * mad
        found = _outliers(values, (values < lower_bound) | (values > upper_bound))
        return {"test": self._test_name, "median": median, "mad": mad,
                "lower_bound": lower_bound, "upper_bound": upper_bound, **found}


class MedianMADTest(_NumericOutlierTest):
    """The band of one normal-scaled median absolute deviation around the median."""

    def __init__(self):
        super().__init__("regularity")
        self._test_name = "Median MAD"

    def _column_result(self, values: pd.Series) -> Dict[str, Any]:
        median = values.median()
        # Normal-scaled, so that it estimates the standard deviation; missing values skipped as in MADTest.
        mad = _median_absolute_deviation(values, median) / NORMAL_MAD_SCALE
        return {"test": self._test_name, "test_type": self.test_type, "median": median, "mad": mad,
                "pattern_detected": True, "lower_bound": median - mad, "upper_bound": median + mad,
                "occurence": 1.0}


class PositiveValueTest(BaseTest):
    """Whether a numeric column mostly holds values above zero."""

    SHARE_PARAMETERS: ClassVar[Tuple[str, ...]] = ("pattern_threshold",)

    def __init__(self, pattern_threshold: float = 0.95):
        super().__init__("regularity")
        self._test_name = "Positive Value"
        if not 0 <= pattern_threshold <= 1:
            raise ValueError("pattern_threshold must be between 0 and 1")
        self.pattern_threshold = pattern_threshold

    def get_relevant_columns(self, data: pd.DataFrame) -> List[str]:
        return _numeric_columns(data)

    def run_test(self, data: pd.DataFrame) -> Dict[str, Any]:
        """Runs the Positive Value test on numeric columns."""
        results: Dict[str, Any] = {}
        for column in self.get_relevant_columns(data):
            values = _numbers(data[column])
            positive = int((values > 0).sum())
            with np.errstate(invalid="ignore", divide="ignore"):
                share = float(np.float64(positive) / np.float64(len(values)))
            detected = bool(share >= self.pattern_threshold)
            results[column] = {"test": self._test_name, "test_type": self.test_type,
                               "percentage_positive": share, "pattern_detected": detected,
                               "lower_bound": 0 if detected else None, "upper_bound": None,
                               "occurence": share}
        return results


class MissingValuesTest(BaseTest):
    """Whether a column is free of missing values."""

    def __init__(self):
        super().__init__("regularity")
        self._test_name = "Missing Values Test"

    def get_relevant_columns(self, data: pd.DataFrame) -> List[str]:
        """Returns all columns in the DataFrame."""
        return list(data.columns)

    def run_test(self, data: pd.DataFrame) -> Dict[str, Any]:
        """Checks for missing values in each column and returns results."""
        results: Dict[str, Any] = {}
        for column in self.get_relevant_columns(data):
            missing_count = int(data[column].isna().sum())
            no_missing = missing_count == 0
            results[column] = {"test": self._test_name, "test_type": self.test_type,
                               "missing_count": missing_count, "total_count": len(data[column]),
                               "no_missing_values": no_missing, "pattern_detected": no_missing,
                               "occurence": 1.0 if no_missing else 0.0}
        return results
