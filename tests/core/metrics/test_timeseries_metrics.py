"""Time-series profiles: the registry, series conversion, each profile's values, empty and
failure results, and the absent optional inputs."""

import inspect
import logging
import math
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.metrics import timeseries as ts
from ovix_vantrel.core.metrics.timeseries import metrics as tsm

NAMES = ["regularity_stl_decomposition_profile", "regularity_acf_pacf_analysis_profile",
         "regularity_statistical_distribution_profile", "regularity_stationarity_checks_profile",
         "anomalies_value_consistency_profile", "anomalies_statistical_drift_profile",
         "rca_residual_diagnostics_profile", "rca_model_overfitting_check_profile",
         "rca_seasonality_strength_check_profile"]


def seasonal(n=84, seed=0, period=7):
    rng = np.random.default_rng(seed)
    index = pd.date_range("2024-01-01", periods=n, freq="D")
    return pd.Series(10 + 3 * np.sin(2 * np.pi * np.arange(n) / period) + rng.normal(0, 0.3, n), index=index)


def test_registry_order_custom_metrics_and_reset():
    assert [m.__name__ for m in ts.TIMESERIES_METRICS_REGISTRY] == NAMES

    def user_profile(a, b):
        return {"sum": a + b}

    wrapped = ts.timeseries_metric(user_profile)
    ts.timeseries_metric(user_profile)
    assert len(ts.TIMESERIES_METRICS_REGISTRY) == 11
    assert wrapped(1, 2) == ts.TimeseriesMetric("user_profile", {"sum": 3})
    ts.reset_metric_registry()
    ts.reset_metric_registry()
    assert [m.__name__ for m in ts.TIMESERIES_METRICS_REGISTRY] == NAMES


def test_handler_takes_over_for_its_exact_type_only():
    calls = []
    ts.proxy_timeseries_metric("regularity_stl_decomposition_profile", pd.Series)(
        lambda **kw: calls.append(sorted(kw)) or "handled")
    series = seasonal()
    assert ts.regularity_stl_decomposition_profile(series, extra=1).value == "handled"
    assert calls == [["dataset", "date_col", "extra", "period"]]
    assert isinstance(ts.regularity_stl_decomposition_profile(series.to_frame()).value, dict)


@pytest.mark.parametrize("data, values, labels", [
    ([1.0, math.nan, 3.0], [1.0, 3.0], [0, 2]),
    (np.array([math.nan, math.nan]), [], []),
    (pd.DataFrame({"a": [1.0, None, 2.0], "b": [None, 5.0, 6.0]}), [1.0, 2.0], [0, 2]),
])
def test_to_series(data, values, labels):
    series = tsm._to_series(data)
    assert series.tolist() == values and series.index.tolist() == labels


def _as_decimals(values):
    """What a database driver hands over for a NUMERIC column: Decimal objects, one missing as None."""
    return pd.Series([None if pd.isna(v) else Decimal(repr(v)) for v in values], index=values.index, dtype=object)


def _as_arrow(arrow_type):
    def convert(values):
        pyarrow = pytest.importorskip("pyarrow")
        return values.round(4).astype(pd.ArrowDtype(getattr(pyarrow, arrow_type[0])(*arrow_type[1:])))
    return convert


# The types a reader of a database or a Parquet file hands the same numbers in.
NUMBER_TYPES = {"Decimal objects": _as_decimals, "Float64": lambda values: values.astype("Float64"),
                "double[pyarrow]": _as_arrow(("float64",)), "decimal128[pyarrow]": _as_arrow(("decimal128", 12, 4))}


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("kind", NUMBER_TYPES)
def test_numbers_of_every_type_measure_as_the_same_floats(name, kind):
    series = seasonal(n=60).round(4)
    series.iloc[5] = math.nan
    predictions = series.shift(7).bfill()
    comparison = seasonal(n=60, seed=1).round(4)
    floats = {"dataset": series, "predictions": predictions, "comparison_dataset": comparison,
              "comparison_dataset_predictions": comparison.shift(7).bfill()}
    typed = {key: NUMBER_TYPES[kind](value) for key, value in floats.items()}
    given = {key: value.copy() for key, value in typed.items()}
    profile = getattr(ts, name)
    parameters = set(inspect.signature(profile).parameters)
    expected = profile(**{key: value for key, value in floats.items() if key in parameters}).value
    measured = profile(**{key: value for key, value in typed.items() if key in parameters}).value
    assert "error" not in measured and measured.keys() == expected.keys()
    for key, value in expected.items():
        if isinstance(value, (float, np.floating)):
            assert measured[key] == pytest.approx(value, rel=1e-9, nan_ok=True), key
    for key, value in typed.items():
        pd.testing.assert_series_equal(value, given[key])


def test_to_series_refuses_other_kinds():
    with pytest.raises(TypeError, match=r"Unsupported data type: <class 'tuple'>\. Supported types are list"):
        tsm._to_series((1, 2))


def test_regularity_profiles_on_a_seasonal_series():
    series = seasonal()
    stl = ts.regularity_stl_decomposition_profile(series).value
    assert len(stl["trend"]) == len(series) and stl["seasonality_ratio"] > 0.5
    constant = ts.regularity_stl_decomposition_profile([5.0] * 30).value
    assert constant["seasonality_ratio"] == 0 and isinstance(constant["seasonality_ratio"], int)
    acf = ts.regularity_acf_pacf_analysis_profile(series[:50], nlags=10).value
    assert len(acf["acf_values"]) == 11 and 0 not in acf["acf_peaks"] and 7 in acf["acf_peaks"]
    assert acf["num_of_acf_peaks"] == len(acf["acf_peaks"])
    dist = ts.regularity_statistical_distribution_profile([1.0, 2.0, 3.0, 10.0]).value
    assert dist["mean"] == 4.0 and dist["variance"] == pytest.approx(np.var([1, 2, 3, 10], ddof=1))
    stationarity = ts.regularity_stationarity_checks_profile(series).value
    assert set(stationarity) == {"adf_stat", "adf_pvalue", "kpss_stat", "kpss_pvalue"}


@pytest.mark.parametrize("profile, expected", [
    (ts.regularity_stl_decomposition_profile,
     {"trend": [], "seasonal": [], "residual": [], "seasonality_ratio": None, "message": "Empty series"}),
    (ts.regularity_acf_pacf_analysis_profile, {"acf_values": [], "pacf_values": [], "acf_peaks": [],
                                               "pacf_peaks": [], "num_of_acf_peaks": 0, "num_of_pacf_peaks": 0}),
    (ts.regularity_statistical_distribution_profile,
     {"mean": None, "variance": None, "skew": None, "error": "Empty series"}),
    (ts.anomalies_value_consistency_profile, {"outliers": [], "num_of_outliers": None, "error": "Empty series"}),
    (ts.rca_seasonality_strength_check_profile, {"error": "Empty series", "stvr": None}),
])
def test_empty_results_are_fresh(profile, expected):
    first = profile(np.array([math.nan])).value
    assert first == expected
    for value in first.values():
        if isinstance(value, list):
            value.append(1)
    assert profile([]).value == expected


def test_failures_are_logged_and_reported(caplog):
    with caplog.at_level(logging.ERROR):
        result = ts.regularity_stl_decomposition_profile(["a", "b", "c", "d"], period=2).value
    assert result["seasonality_ratio"] is None and result["error"]
    assert "Error in STL Decomposition: " in caplog.text
    assert ts.regularity_stationarity_checks_profile([1.0, 2.0]).value["error"]


SEASONAL_PROFILES = [ts.regularity_stl_decomposition_profile, ts.rca_seasonality_strength_check_profile]


@pytest.mark.parametrize("profile", SEASONAL_PROFILES)
@pytest.mark.parametrize("period", [0, -3, 1, 2.5, 85, 10**9, True, "7", math.nan])
def test_a_period_that_is_no_whole_number_from_2_to_the_length_is_refused_before_any_work(caplog, profile,
                                                                                            period):
    with caplog.at_level(logging.ERROR), pytest.raises(ValueError) as refused:
        profile(seasonal(), period=period)
    assert str(refused.value) == f"period: expected a whole number from 2 to the series' length (84), got {period!r}"
    assert caplog.text == ""


@pytest.mark.parametrize("profile", SEASONAL_PROFILES)
@pytest.mark.parametrize("period", [2, 7.0, np.int64(7), 84])
def test_every_whole_period_up_to_the_length_is_taken(profile, period):
    assert "error" not in profile(seasonal(), period=period).value


@pytest.mark.parametrize("data, kwargs, expected", [
    ([1, 2, 3, 4, 100], dict(method="IQR"), {"num_of_outliers": 1, "outliers": [4]}),
    ([1, 1, 1, 1], {}, {"outliers": [], "message": "No variability in data"}),
    ([5.0], {}, {"num_of_outliers": 0, "outliers": []}),
    ([1, 2, 3], dict(method="mad"), {"outliers": [], "message": "Invalid method specified: mad"}),
    ([1.0, math.nan] + [0.0] * 20 + [50.0], dict(method="ZScore"), {"num_of_outliers": 1, "outliers": [22]}),
    # Squared deviations overflow or vanish at these magnitudes; z-scores do not depend on them.
    ([1e300, math.nan] + [0.0] * 20 + [5e301], {}, {"num_of_outliers": 1, "outliers": [22]}),
    ([1e-310, math.nan] + [0.0] * 20 + [5e-309], {}, {"num_of_outliers": 1, "outliers": [22]}),
])
def test_value_consistency(data, kwargs, expected):
    assert ts.anomalies_value_consistency_profile(data, **kwargs).value == expected


def test_statistical_drift():
    same = ts.anomalies_statistical_drift_profile([1.0, 2.0, 3.0, 4.0], comparison_dataset=[1.0, 2.0, 3.0, 4.0]).value
    assert same["ks_stat"] == 0 and same["ks_pvalue"] == 1
    empty = {"message": "One or both datasets are empty.", "ks_stat": None, "ks_pvalue": None, "t_stat": None,
             "t_pvalue": None}
    assert ts.anomalies_statistical_drift_profile([1.0], comparison_dataset=[]).value == empty
    # An absent comparison series is nothing to compare, not a failure of the scan.
    assert ts.anomalies_statistical_drift_profile([1.0], comparison_dataset=None).value == empty


def test_overfitting_check():
    index = pd.date_range("2024-01-01", periods=3)
    train = pd.Series([10.0, 20.0, 30.0], index=index)
    result = ts.rca_model_overfitting_check_profile(
        train, predictions=pd.Series([11.0, 18.0, 30.0], index=index),
        comparison_dataset=[5.0, 6.0], comparison_dataset_predictions=[5.0, 6.0]).value
    assert result == {"wMAPE_train": 5.0, "wMAPE_test": 0.0}
    # Predictions as a plain list against dated actuals pair by position.
    by_position = ts.rca_model_overfitting_check_profile(train, predictions=[11.0, 18.0, 30.0],
                                                         comparison_dataset=[0.0, 0.0],
                                                         comparison_dataset_predictions=[1.0, 0.0]).value
    assert by_position["wMAPE_train"] == 5.0 and math.isinf(by_position["wMAPE_test"])
    # No prediction pairs with an actual value: nothing can be measured, and the call is refused naming them.
    with pytest.raises(ValueError, match="^comparison_dataset_predictions: none of its 0 values pairs with one of "
                                         "the 1 values of the series"):
        ts.rca_model_overfitting_check_profile([1.0, 2.0], predictions=[1.0, 2.0], comparison_dataset=[1.0],
                                               comparison_dataset_predictions=[])
    message = {"message": "Empty data provided for model overfitting check"}
    assert ts.rca_model_overfitting_check_profile(train, predictions=train, comparison_dataset=[],
                                                  comparison_dataset_predictions=[1.0]).value == message
    assert ts.rca_model_overfitting_check_profile(train, predictions=train, comparison_dataset=None,
                                                  comparison_dataset_predictions=None).value == message


def test_residual_diagnostics(caplog):
    series = seasonal(n=60)
    rng = np.random.default_rng(5)
    predictions = list(series.to_numpy() + rng.normal(0, 0.5, len(series)))
    result = ts.rca_residual_diagnostics_profile(series, predictions=predictions, lags=1).value
    assert set(result) == {"shapiro_pvalue", "ljungbox_pvalue", "adf_pvalue", "wMAPE"}
    assert 0 < result["wMAPE"] < 10
    empty = {"error": "Empty residuals or original data", "shapiro_pvalue": None, "ljungbox_pvalue": None,
             "adf_pvalue": None, "wMAPE": None}
    assert ts.rca_residual_diagnostics_profile(series, predictions=None).value == empty
    # Too short for the tests: reported in the result, not raised into the scan.
    with caplog.at_level(logging.ERROR):
        short = ts.rca_residual_diagnostics_profile([1.0, 2.0], predictions=[1.5, 2.5]).value
    assert short["error"] and short["wMAPE"] is None


def test_seasonality_strength():
    assert ts.rca_seasonality_strength_check_profile(seasonal()).value["stvr"] > 0.5
    assert ts.rca_seasonality_strength_check_profile([3.0] * 21).value == {"stvr": 0}


DAYS = pd.date_range("2024-01-01", periods=4)


@pytest.mark.parametrize("predictions, expected", [
    # Predictions for the last two days only: |33 - 30| + |36 - 40| over 30 + 40, not over all four days' 100.
    (pd.Series([33.0, 36.0], index=DAYS[2:]), 100 * 7 / 70),
    (pd.Series([11.0, 18.0, 33.0, 36.0], index=DAYS), 100 * 10 / 100),
    # A prediction for a day without an actual value pairs with nothing and weighs nothing.
    (pd.Series([33.0, 99.0], index=[DAYS[2], DAYS[3] + pd.Timedelta(days=1)]), 100 * 3 / 30),
])
def test_wmape_weighs_only_the_paired_values(predictions, expected):
    actual = pd.Series([10.0, 20.0, 30.0, 40.0], index=DAYS)
    result = ts.rca_model_overfitting_check_profile(actual, predictions=predictions, comparison_dataset=actual,
                                                    comparison_dataset_predictions=predictions).value
    assert result == {"wMAPE_train": pytest.approx(expected), "wMAPE_test": pytest.approx(expected)}
    assert tsm._wmape(tsm._residuals(predictions, actual).dropna(), actual) == pytest.approx(expected)


@pytest.mark.parametrize("profile, kwargs, message", [
    (ts.rca_residual_diagnostics_profile, dict(predictions=pd.Series([1.0], index=[pd.Timestamp("2030-01-01")])),
     "^predictions: none of its 1 values pairs with one of the 4 values of the series"),
    (ts.rca_model_overfitting_check_profile,
     dict(predictions=pd.Series([1.0, 2.0], index=pd.date_range("2030-01-01", periods=2)),
          comparison_dataset=[1.0], comparison_dataset_predictions=[1.0]),
     "^predictions: none of its 2 values pairs with one of the 4 values of the series"),
])
def test_predictions_that_pair_with_no_value_are_refused_naming_them(profile, kwargs, message):
    with pytest.raises(ValueError, match=message):
        profile(pd.Series([10.0, 20.0, 30.0, 40.0], index=DAYS), **kwargs)


_SERIES = pd.Series(np.arange(20.0), index=pd.date_range("2024-01-01", periods=20))
_INFINITE = _SERIES.where(_SERIES.index != _SERIES.index[3], np.inf)
_REPEATED = pd.concat([_SERIES, _SERIES.iloc[[5]]])


@pytest.mark.parametrize("profile, arguments, message", [
    (ts.regularity_stationarity_checks_profile, dict(dataset=_INFINITE),
     "^dataset: holds an infinite value at 2024-01-04; a time series holds finite numbers$"),
    (ts.regularity_stl_decomposition_profile, dict(dataset=_REPEATED),
     r"^dataset: 1 date\(s\) hold more than one value, first 2024-01-06; a time series holds one value per date"),
    (ts.anomalies_statistical_drift_profile, dict(dataset=_SERIES, comparison_dataset=_INFINITE),
     "^comparison_dataset: holds an infinite value at 2024-01-04"),
    (ts.rca_residual_diagnostics_profile, dict(dataset=_SERIES, predictions=_REPEATED),
     r"^predictions: 1 date\(s\) hold more than one value"),
    (ts.rca_model_overfitting_check_profile, dict(dataset=_SERIES, predictions=_SERIES, comparison_dataset=_SERIES,
                                                  comparison_dataset_predictions=_INFINITE),
     "^comparison_dataset_predictions: holds an infinite value at 2024-01-04"),
])
def test_a_repeated_date_or_an_infinite_value_is_refused_naming_the_series_and_the_date(profile, arguments, message):
    with pytest.raises(ValueError, match=message):
        profile(**arguments)
