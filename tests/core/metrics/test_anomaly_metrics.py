"""Outlier scores of the anomaly family."""

import math

import numpy as np
import pandas as pd
import pytest

import ovix_vantrel.core.metrics.anomaly as anomaly_package
from ovix_vantrel.core.metrics.anomaly import metrics as an

INF = math.inf
NAN = math.nan


def test_registry_package_and_baseline():
    assert an.ANOMALY_METRICS_REGISTRY == [an.zscore, an.mad, an.iqr]
    assert getattr(an, "__final_metric_counts") == {"ANOMALY_METRICS": 3}
    assert anomaly_package.__all__ == ["ANOMALY_METRICS_REGISTRY", "proxy_anomaly_metric", "get_proxy_metric_handler",
                                       "anomaly_metric", "zscore", "mad", "iqr", "reset_metric_registry"]


@pytest.mark.parametrize(
    "score, values, expected",
    [
        ("zscore", [1, 2, 3], [1, 0, 1]),
        ("zscore", [5, 5, 5], [0, 0, 0]),
        ("zscore", [0.1, 0.1, 0.1], [0, 0, 0]),
        ("zscore", [1, NAN, 3], [0.7071067812, 0, 0.7071067812]),
        ("zscore", [4], [0]),
        ("zscore", [], []),
        ("mad", [1, 2, 3, 4, 100], [2, 1, 0, 1, 97]),
        ("mad", [1, 1, 1, 5], [0, 0, 0, INF]),
        ("mad", [1, NAN, 2, 3], [1, 0, 0, 1]),
        ("mad", [], []),
        ("iqr", [1, 2, 3, 4, 5], [0.5, 0, 0, 0, 0.5]),
        ("iqr", [1, 2, 3, 4, 100], [0.5, 0, 0, 0, 48]),
        ("iqr", [3, 3, 3, 3, 9], [0, 0, 0, 0, INF]),
        ("iqr", [1, 2, NAN], [0.5, 0.5, NAN]),
        ("iqr", [1, 2, 3, 4, 5, NAN], [0.5, 0, 0, 0, 0.5, NAN]),
        ("iqr", [NAN, NAN], [NAN, NAN]),
        ("iqr", [], []),
    ],
)
def test_scores(score, values, expected):
    series = pd.Series(values, dtype=float, index=[f"r{i}" for i in range(len(values))], name="x")
    result = getattr(an, score)(series)
    pd.testing.assert_index_equal(result.index, series.index)
    assert result.name == "x" and result.dtype == np.float64
    np.testing.assert_allclose(result.to_numpy(), expected, rtol=1e-9)


def test_integer_series_and_derived_series_classes_are_scored():
    class MySeries(pd.Series):
        pass

    assert an.zscore(pd.Series([1, 2, 3])).tolist() == [1.0, 0.0, 1.0]
    assert an.mad(MySeries([1.0, 2.0, 3.0])).tolist() == [1.0, 0.0, 1.0]


@pytest.mark.parametrize("score, label", [("zscore", "zscore"), ("mad", "MAD"), ("iqr", "IQR")])
def test_non_series_data_fails(score, label):
    with pytest.raises(TypeError) as error:
        getattr(an, score)([1, 2, 3])
    assert str(error.value) == f"Unable to handle {label} calculation for type {list!r}"


def test_text_values_fail_in_the_arithmetic():
    with pytest.raises(ValueError):
        an.zscore(pd.Series(["a", "b"]))


def test_handlers_by_name_and_exact_type():
    class Column(list):
        pass

    class SubColumn(Column):
        pass

    def handler(data, **kwargs):
        return ("handled", data, kwargs)

    assert an.proxy_anomaly_metric("zscore", Column)(handler) is handler
    column = Column([1])
    assert an.zscore(column, k=1) == ("handled", column, {"k": 1})
    with pytest.raises(TypeError):
        an.mad(column)
    with pytest.raises(TypeError):
        an.zscore(SubColumn([1]))
    an.proxy_anomaly_metric("iqr", pd.Series)(lambda data, **kwargs: "series handler")
    assert an.iqr(pd.Series([1.0])) == "series handler"


def test_user_scores_and_reset():
    assert an.anomaly_metric(an.zscore) is an.zscore
    assert an.ANOMALY_METRICS_REGISTRY == [an.zscore, an.mad, an.iqr]

    def spread(data, **kwargs):
        return data

    def other(data, **kwargs):
        return data

    assert an.anomaly_metric(spread) is spread and an.ANOMALY_METRICS_REGISTRY[3] is spread
    assert an.anomaly_metric(custom_metric_callable=other) is other and an.ANOMALY_METRICS_REGISTRY[4] is other
    an.proxy_anomaly_metric("spread", list)(spread)
    an.reset_metric_registry()
    an.reset_metric_registry()
    assert an.ANOMALY_METRICS_REGISTRY == [an.zscore, an.mad, an.iqr]
    assert an.get_proxy_metric_handler("spread", list) is spread
