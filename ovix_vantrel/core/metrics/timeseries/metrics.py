"""Timeseries metric family: its record, registry, handler table and the nine built-in profiles.

Each profile turns a univariate series (with a comparison series or predictions where it needs
them) into a mapping of named statistics. Empty input and failures of a computation are reported
inside that mapping, so one profile never stops a scan; an input that cannot be a series raises."""

from __future__ import annotations

import decimal
import functools
import inspect
import logging
import numbers
import warnings
from typing import Any, Callable, Dict, Optional

import numpy as np
import pandas as pd

from ovix_vantrel.core.measures._arrays import unit_scaled_series
from ovix_vantrel.core.metrics._family import MetricFamily, MetricRecord
from ovix_vantrel.core.metrics.timeseries.calendar import (
    UNDATED_PERIOD,
    CalendarRefused,
    calendar_name,
    default_period,
    on_calendar,
    refuse_unreadable_dates,
)


class TimeseriesMetric(MetricRecord[Any]):
    __slots__ = ()


_family = MetricFamily("TIMESERIES_METRICS", TimeseriesMetric)
(TIMESERIES_METRICS_REGISTRY, __TIMESERIES_METRIC_HANDLER_REGISTRY, proxy_timeseries_metric, get_proxy_metric_handler,
 register_timeseries_metric, timeseries_metric, reset_metric_registry) = _family.names()


def _as_series(data: Any) -> pd.Series:
    """The data as one series, its rows as given (a frame's first column)."""
    if isinstance(data, (list, np.ndarray)):
        return pd.Series(data)
    if isinstance(data, pd.DataFrame):
        return data[data.columns[0]]
    if not isinstance(data, pd.Series):
        raise TypeError(
            f"Unsupported data type: {type(data)}. Supported types are list, numpy.ndarray, and pandas.Series."
        )
    return data


def _to_series(data: Any, argument: str = "dataset") -> pd.Series:
    """One series without missing values, in time order where its labels are times; other labels
    keep the order given. ValueError naming ``argument`` and the date when a date repeats or a
    value is infinite."""
    data = _as_series(data)
    if isinstance(data.index, (pd.DatetimeIndex, pd.PeriodIndex)) and not data.index.is_monotonic_increasing:
        data = data.sort_index(kind="stable")
    refuse_unreadable_dates(argument, data)
    return _as_floats(data.dropna())


def _as_floats(series: pd.Series) -> pd.Series:
    """The series with numbers held as objects (Decimal values of a database's NUMERIC columns,
    fractions) or in Arrow types as floats; any other series as it is. The measures add, subtract and
    interpolate with NumPy floats, which do not mix with Decimal: the profiles failed, or read a constant
    series. pandas computes an Arrow column's skewness without the sample correction it makes for floats."""
    if isinstance(series.dtype, pd.ArrowDtype) and pd.api.types.is_numeric_dtype(series.dtype) \
            and not pd.api.types.is_bool_dtype(series.dtype):
        return series.astype(np.float64)
    if series.dtype != object or series.empty:
        return series
    if not all(isinstance(value, (numbers.Real, decimal.Decimal)) and not isinstance(value, bool)
               for value in series):
        return series
    return series.astype(np.float64)


def _course(data: Any, profile: Callable[..., Any]) -> Any:
    """The series as the measures of its course read it: on its calendar, gaps filled, and the
    calendar's kind (see ``on_calendar``); or, where putting it on its calendar fails for a fault of the
    computation rather than of the data, the failed result of ``profile`` (a guarded computation), so the
    scan records the profile as failed."""
    series = _to_series(data)
    try:
        return on_calendar(series)
    except CalendarRefused:
        raise
    except Exception as error:  # noqa: BLE001 - the profile reports it in its result
        return profile.failed(error)


def _period_of(period: Any, series: pd.Series) -> Any:
    """The period given, checked before any work; left out (None), None for the computation to take
    the one the calendar implies."""
    return None if period is None else _checked_period(period, series)


def _season_length(period: Optional[int], calendar: Optional[str], series: pd.Series) -> int:
    """The period given, else the one the calendar implies (7 for undated series, none for irregular dates);
    ValueError naming the calendar when it implies none or one the series is too short for."""
    if period is not None:
        return period
    implied = UNDATED_PERIOD if calendar is None else default_period(calendar)
    if implied is None:
        raise ValueError(f"period: no seasonal period follows from the series' calendar "
                         f"({calendar_name(calendar)}); give period")
    return _checked_period(implied, series)


def require_values(data: Any, argument: str) -> None:
    """ValueError naming ``argument`` when a pandas series (or list, array, frame) holds no value:
    every profile of it would be empty, so a scan of it would test nothing. Data of another back-end
    are left to its own profiles."""
    if isinstance(data, (list, np.ndarray, pd.Series, pd.DataFrame)) and _to_series(data).empty:
        raise ValueError(f"{argument}: the time series holds no value ({len(data)} rows, none of them present)")


def _dispatched(profile: Callable[..., Any]) -> Callable[..., Any]:
    """Hand a call to the handler registered for the dataset's exact type, with every argument
    by keyword (defaults included); else run the profile itself."""
    signature = inspect.signature(profile)

    @functools.wraps(profile)
    def route(*args: Any, **kwargs: Any) -> Any:
        bound = signature.bind(*args, **kwargs)
        bound.apply_defaults()
        arguments = dict(bound.arguments)
        arguments.update(arguments.pop("kwargs", {}))
        handler = get_proxy_metric_handler(profile.__name__, type(arguments["dataset"]))
        if handler is None:
            return profile(*args, **kwargs)
        return handler(**arguments)

    return route


class FailedProfile(dict):
    """The result of a profile whose computation failed: its keys with no value and "error". The
    scan records it as failed, so that the values it lacks never read as a healthy series."""


def _failure(prefix: str, error: Exception, result: Dict[str, Any]) -> Dict[str, Any]:
    logging.exception(f"{prefix}{error}")
    return FailedProfile({**result, "error": str(error)})


def _profile(prefix: str, failure: Callable[[], Dict[str, Any]]) -> Callable[[Callable[..., Any]], Callable[..., Any]]:
    """Runs a computation; a failure is logged with `prefix` and reported under "error" beside the
    keys of `failure()`."""

    def decorate(compute: Callable[..., Dict[str, Any]]) -> Callable[..., Dict[str, Any]]:
        @functools.wraps(compute)
        def guarded(*args: Any, **kwargs: Any) -> Dict[str, Any]:
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    return compute(*args, **kwargs)
            except Exception as error:  # noqa: BLE001 - the profile reports it in its result
                return _failure(prefix, error, failure())

        # The failed result of an error met before the computation (putting the series on its calendar).
        guarded.failed = lambda error: _failure(prefix, error, failure())
        return guarded

    return decorate


def _population_variance(values: Any) -> float:
    return float(np.var(np.asarray(values, dtype=np.float64)))


def _checked_period(period: Any, series: pd.Series) -> int:
    """The seasonal period as a whole number; ValueError naming it unless it is one from 2 to the
    series' length, before any work: a decomposition's cost grows with the period, not the series."""
    whole = (isinstance(period, numbers.Integral) and not isinstance(period, bool)) or (
        isinstance(period, float) and period.is_integer())
    if not whole or not 2 <= period <= len(series):
        raise ValueError(f"period: expected a whole number from 2 to the series' length ({len(series)}), "
                         f"got {period!r}")
    return int(period)


def _seasonal_ratio(series: pd.Series, period: int) -> tuple[Any, Any]:
    from statsmodels.tsa.seasonal import STL

    fitted = STL(series, period=period).fit()
    total = _population_variance(series)
    return fitted, (_population_variance(fitted.seasonal) / total if total > 0 else 0)


# ---- regularity ------------------------------------------------------------------------------


@_profile("Error in STL Decomposition: ",
          lambda: {"trend": [], "seasonal": [], "residual": [], "seasonality_ratio": None})
def _stl(series: pd.Series, period: Optional[int], calendar: Optional[str]) -> Dict[str, Any]:
    fitted, ratio = _seasonal_ratio(series, _season_length(period, calendar, series))
    return {"trend": list(np.asarray(fitted.trend)), "seasonal": list(np.asarray(fitted.seasonal)),
            "residual": list(np.asarray(fitted.resid)), "seasonality_ratio": ratio}


@timeseries_metric
@_dispatched
def regularity_stl_decomposition_profile(dataset: Any, period: Optional[int] = None,
                                         date_col: Optional[str] = None, **kwargs: Any) -> Any:
    """Decompose a univariate time series into trend, seasonality, and residuals using STL."""
    course = _course(dataset, _stl)
    if isinstance(course, FailedProfile):
        return course
    series, calendar = course
    if series.empty:
        return {"trend": [], "seasonal": [], "residual": [], "seasonality_ratio": None, "message": "Empty series"}
    return _stl(series, _period_of(period, series), calendar)


def _peaks(values: np.ndarray, threshold: float) -> list:
    return [lag for lag in range(1, len(values)) if values[lag] > threshold]


@_profile("Error in ACF/PACF analysis: ", lambda: {
    "acf_values": [], "pacf_values": [], "acf_peaks": [], "pacf_peaks": [], "num_of_acf_peaks": 0,
    "num_of_pacf_peaks": 0})
def _acf_pacf(series: pd.Series, nlags: int, threshold: float) -> Dict[str, Any]:
    from statsmodels.tsa.stattools import acf, pacf

    acf_values, pacf_values = acf(series, nlags=nlags), pacf(series, nlags=nlags)
    acf_peaks, pacf_peaks = _peaks(acf_values, threshold), _peaks(pacf_values, threshold)
    return {"acf_values": list(acf_values), "pacf_values": list(pacf_values), "acf_peaks": acf_peaks,
            "pacf_peaks": pacf_peaks, "num_of_acf_peaks": len(acf_peaks), "num_of_pacf_peaks": len(pacf_peaks)}


@timeseries_metric
@_dispatched
def regularity_acf_pacf_analysis_profile(dataset: Any, nlags: int = 10, threshold: float = 0.8,
                                         date_col: Optional[str] = None, **kwargs: Any) -> Any:
    """Analyze ACF and PACF to detect periodicities and autocorrelations."""
    course = _course(dataset, _acf_pacf)
    if isinstance(course, FailedProfile):
        return course
    series, _ = course
    if series.empty:
        return {"acf_values": [], "pacf_values": [], "acf_peaks": [], "pacf_peaks": [], "num_of_acf_peaks": 0,
                "num_of_pacf_peaks": 0}
    return _acf_pacf(series, nlags, threshold)


@_profile("Error in statistical distribution profiling: ", lambda: {"mean": None, "variance": None, "skew": None})
def _distribution(series: pd.Series) -> Dict[str, Any]:
    return {"mean": series.mean(), "variance": series.var(), "skew": series.skew()}


@timeseries_metric
@_dispatched
def regularity_statistical_distribution_profile(dataset: Any, date_col: Optional[str] = None, **kwargs: Any) -> Any:
    """Summarise the values of a series by their mean, variance and skewness."""
    series = _to_series(dataset)
    if series.empty:
        return {"mean": None, "variance": None, "skew": None, "error": "Empty series"}
    return _distribution(series)


_NO_STATIONARITY = {"adf_stat": None, "adf_pvalue": None, "kpss_stat": None, "kpss_pvalue": None}


@_profile("Error in stationarity checks: ", lambda: dict(_NO_STATIONARITY))
def _stationarity(series: pd.Series) -> Dict[str, Any]:
    from statsmodels.tsa.stattools import adfuller, kpss

    adf_stat, adf_pvalue, _, _, _, _ = adfuller(series, autolag="AIC")
    kpss_stat, kpss_pvalue, _, _ = kpss(series, regression="c")
    return {"adf_stat": adf_stat, "adf_pvalue": adf_pvalue, "kpss_stat": kpss_stat, "kpss_pvalue": kpss_pvalue}


@timeseries_metric
@_dispatched
def regularity_stationarity_checks_profile(dataset: Any, date_col: Optional[str] = None, **kwargs: Any) -> Any:
    """Test a series for stationarity with the augmented Dickey-Fuller and the KPSS tests."""
    course = _course(dataset, _stationarity)
    if isinstance(course, FailedProfile):
        return course
    series, _ = course
    if series.empty:
        return {**_NO_STATIONARITY, "error": "Empty series"}
    return _stationarity(series)


# ---- anomalies -------------------------------------------------------------------------------


OUTLIER_RULES = ("zscore", "iqr")


def refuse_unusable_outlier_settings(settings: Dict[str, Any]) -> None:
    """ValueError naming the setting when the outlier rule is none the profile knows, or its z-score bound
    no finite number of 0 or more: the profile would report no outlier (or every value one) as if the
    series were measured. Settings left out take the profile's defaults."""
    if "method" in settings:
        method = settings["method"]
        if not isinstance(method, str) or method.lower() not in OUTLIER_RULES:
            known = ", ".join(repr(rule) for rule in OUTLIER_RULES)
            raise ValueError(f"method: expected one of {known} (in any case), got {method!r}")
    if "z_threshold" in settings:
        bound = settings["z_threshold"]
        if isinstance(bound, bool) or not isinstance(bound, numbers.Real) or not np.isfinite(bound) or bound < 0:
            raise ValueError(f"z_threshold: expected a finite number of deviations, 0 or more, got {bound!r}")


@_profile("Error in value consistency check: ", lambda: {"num_of_outliers": None, "outliers": []})
def _value_consistency(series: pd.Series, method: Any, z_threshold: float) -> Dict[str, Any]:
    rule = method.lower()
    if rule == "zscore":
        # Values whose squares overflow or vanish are scored scaled near 1: z-scores keep no scale.
        scaled, _ = unit_scaled_series(series)
        std = scaled.std()
        if std == 0:
            return {"outliers": [], "message": "No variability in data"}
        outlying = ((scaled - scaled.mean()) / std).abs() > z_threshold
    elif rule == "iqr":
        q1, q3 = series.quantile(0.25), series.quantile(0.75)
        spread = q3 - q1
        outlying = (series < q1 - 1.5 * spread) | (series > q3 + 1.5 * spread)
    else:
        return {"outliers": [], "message": f"Invalid method specified: {method}"}
    outliers = list(series.index[outlying.to_numpy()])
    return {"num_of_outliers": len(outliers), "outliers": outliers}


@timeseries_metric
@_dispatched
def anomalies_value_consistency_profile(dataset: Any, date_col: Optional[str] = None, method: str = "zscore",
                                        z_threshold: float = 3.0, **kwargs: Any) -> Any:
    """Find the outlying values of a series by a z-score or an interquartile-range rule."""
    series = _to_series(dataset)
    if series.empty:
        return {"outliers": [], "num_of_outliers": None, "error": "Empty series"}
    return _value_consistency(series, method, z_threshold)


_NO_DRIFT = {"ks_stat": None, "ks_pvalue": None, "t_stat": None, "t_pvalue": None}


@_profile("Error in statistical drift check: ", lambda: dict(_NO_DRIFT))
def _drift(old: pd.Series, new: pd.Series) -> Dict[str, Any]:
    from scipy.stats import ks_2samp, ttest_ind

    ks_stat, ks_pvalue = ks_2samp(old, new)
    t_stat, t_pvalue = ttest_ind(old, new, equal_var=False)
    return {"ks_stat": float(ks_stat), "ks_pvalue": float(ks_pvalue), "t_stat": float(t_stat),
            "t_pvalue": float(t_pvalue)}


@timeseries_metric
@_dispatched
def anomalies_statistical_drift_profile(dataset: Any, comparison_dataset: Any = None, date_col: Optional[str] = None,
                                        **kwargs: Any) -> Any:
    """Compare a series with a comparison series by the two-sample Kolmogorov-Smirnov and Welch's t-tests."""
    old = _to_series(dataset)
    # Without a comparison series there is nothing to compare: the empty result, not a failure.
    new = (_to_series(comparison_dataset, "comparison_dataset") if comparison_dataset is not None
           else pd.Series(dtype=float))
    if old.empty or new.empty:
        return {"message": "One or both datasets are empty.", **_NO_DRIFT}
    return _drift(old, new)


# ---- root causes -----------------------------------------------------------------------------


def _residuals(predictions: Any, actual: pd.Series, argument: str = "predictions") -> pd.Series:
    """Predictions less actual values, paired by label; by position when the predictions carry no
    dates and none of the actual labels and the lengths agree (a plain list against a dated series).
    Dated predictions pair by date alone: by position they would meet values of other times."""
    predicted = _to_series(predictions, argument) if predictions is not None else pd.Series(dtype=float)
    if (len(predicted) == len(actual) and len(actual) and not isinstance(predicted.index, pd.DatetimeIndex)
            and not predicted.index.isin(actual.index).any()):
        predicted = pd.Series(predicted.to_numpy(), index=actual.index)
    return predicted - actual


def _labelled_by_position(predictions: Any, data: Any) -> Any:
    """Undated predictions of the data's length, labelled with the data's own labels row by row, as the
    rows are given: once the data are put in time order and their missing values dropped, a position
    would pair a prediction with another row's value. Other predictions are returned as they are."""
    if predictions is None or data is None:
        return predictions
    predicted, given = _as_series(predictions), _as_series(data)
    if (len(predicted) == len(given) and len(given) and not isinstance(predicted.index, pd.DatetimeIndex)
            and not predicted.index.isin(given.index).any()):
        return pd.Series(predicted.to_numpy(), index=given.index)
    return predictions


def _wmape(residuals: pd.Series, actual: pd.Series) -> float:
    """100 x sum |residual| / sum |actual| over the paired values: an actual value without a
    prediction has no error, so it weighs nothing either."""
    paired = residuals.dropna()
    with np.errstate(divide="ignore", invalid="ignore"):
        return float(100.0 * np.float64(paired.abs().sum()) / np.float64(actual.loc[paired.index].abs().sum()))


def _paired_residuals(predictions: Any, actual: pd.Series, argument: str) -> pd.Series:
    """The residuals of the predictions that pair with a value of the series; ValueError naming
    ``argument`` when none does, since nothing could then be measured."""
    residuals = _residuals(predictions, actual, argument).dropna()
    if residuals.empty:
        predicted = _to_series(predictions, argument)
        raise ValueError(f"{argument}: none of its {len(predicted)} values pairs with one of the {len(actual)} "
                         "values of the series (neither by label nor, at equal lengths, by position)")
    return residuals


_NO_DIAGNOSTICS = {"shapiro_pvalue": None, "ljungbox_pvalue": None, "adf_pvalue": None, "wMAPE": None}


@_profile("Error in residual diagnostics: ", lambda: dict(_NO_DIAGNOSTICS))
def _diagnostics(residuals: pd.Series, actual: pd.Series, lags: int) -> Dict[str, Any]:
    from scipy.stats import shapiro
    from statsmodels.stats.diagnostic import acorr_ljungbox
    from statsmodels.tsa.stattools import adfuller

    shapiro_pvalue = shapiro(residuals)[1]
    ljungbox_pvalue = acorr_ljungbox(residuals, lags=[lags])["lb_pvalue"].iloc[-1]
    _, adf_pvalue, _, _, _, _ = adfuller(residuals, autolag="AIC")
    return {"shapiro_pvalue": float(shapiro_pvalue), "ljungbox_pvalue": float(ljungbox_pvalue),
            "adf_pvalue": float(adf_pvalue), "wMAPE": _wmape(residuals, actual)}


@timeseries_metric
@_dispatched
def rca_residual_diagnostics_profile(dataset: Any, predictions: Any = None, date_col: Optional[str] = None,
                                     lags: int = 10, **kwargs: Any) -> Any:
    """Test the residuals of a model's predictions for normality, autocorrelation and stationarity,
    and measure their weighted absolute percentage error."""
    actual = _to_series(dataset)
    if predictions is None or actual.empty:
        return {"error": "Empty residuals or original data", **_NO_DIAGNOSTICS}
    predictions = _labelled_by_position(predictions, dataset)
    # Unpaired labels leave missing residuals, which no test accepts: only paired ones are tested.
    return _diagnostics(_paired_residuals(predictions, actual, "predictions"), actual, lags)


@_profile("Error in model overfitting check: ", lambda: {"wMAPE_train": None, "wMAPE_test": None})
def _overfitting(train_residuals: pd.Series, train: pd.Series, test_residuals: pd.Series,
                 test: pd.Series) -> Dict[str, Any]:
    return {"wMAPE_train": _wmape(train_residuals, train), "wMAPE_test": _wmape(test_residuals, test)}


@timeseries_metric
@_dispatched
def rca_model_overfitting_check_profile(dataset: Any, predictions: Any = None, comparison_dataset: Any = None,
                                        comparison_dataset_predictions: Any = None, date_col: Optional[str] = None,
                                        **kwargs: Any) -> Any:
    """Weighted absolute percentage error of the predictions on the training and on the test series."""
    empty = {"message": "Empty data provided for model overfitting check"}
    train = _to_series(dataset)
    if comparison_dataset is None or predictions is None or comparison_dataset_predictions is None:
        return empty
    test = _to_series(comparison_dataset, "comparison_dataset")
    if train.empty or test.empty:
        return empty
    train_residuals = _paired_residuals(_labelled_by_position(predictions, dataset), train, "predictions")
    test_residuals = _paired_residuals(_labelled_by_position(comparison_dataset_predictions, comparison_dataset),
                                       test, "comparison_dataset_predictions")
    return _overfitting(train_residuals, train, test_residuals, test)


@_profile("Error in seasonality strength check: ", lambda: {"stvr": None})
def _seasonality_strength(series: pd.Series, period: Optional[int], calendar: Optional[str]) -> Dict[str, Any]:
    return {"stvr": _seasonal_ratio(series, _season_length(period, calendar, series))[1]}


@timeseries_metric
@_dispatched
def rca_seasonality_strength_check_profile(dataset: Any, date_col: Optional[str] = None,
                                           period: Optional[int] = None, **kwargs: Any) -> Any:
    """Share of the series' variance that its seasonal component carries."""
    course = _course(dataset, _seasonality_strength)
    if isinstance(course, FailedProfile):
        return course
    series, calendar = course
    if series.empty:
        return {"error": "Empty series", "stvr": None}
    return _seasonality_strength(series, _period_of(period, series), calendar)


_family.take_baseline()
