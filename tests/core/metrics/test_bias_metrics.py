"""The bias family and individual fairness."""

import math

import numpy as np
import pandas as pd
import pytest

import ovix_vantrel.core.metrics.bias as bias_package
from ovix_vantrel.core.metrics.accuracy import metrics as accuracy_module
from ovix_vantrel.core.metrics.bias import metrics as bm
from ovix_vantrel.core.metrics.bias.metrics import BiasMetric

from .conftest import Frame

NAN = math.nan
BUILTINS = ["demographic_parity", "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity", "individual_fairness",
            "individual_fairness_cf"]


def test_registry_package_and_baseline():
    assert bm.BIAS_METRICS_REGISTRY == [getattr(bm, name) for name in BUILTINS]
    assert getattr(bm, "__final_metric_counts") == {"BIAS_METRICS": 6}
    assert bm.NUMBER_OF_NEAREST_NEIGHBORS == 10
    assert bias_package.__all__ == [
        "BIAS_METRICS_REGISTRY", "BiasMetric", "bias_metric", "demographic_parity", "equal_odds_tnr",
        "equal_odds_tpr", "equal_opportunity", "individual_fairness", "individual_fairness_cf", "proxy_bias_metric",
        "reset_bias_metric_registry"]


@pytest.mark.parametrize(
    "metric, kwargs, value",
    [
        ("demographic_parity", dict(pred=[1, 0, 1, 1], positive_outcome_label=1), 0.75),
        ("demographic_parity", dict(pred=[], positive_outcome_label=1), NAN),
        ("demographic_parity", dict(pred=[1, 0, 1, 1], positive_outcome_label=2), 0.0),
        ("demographic_parity", dict(pred=[1, 0, 1, 1]), 0.0),
        ("equal_odds_tnr", dict(pred=[0, 1, 0], label=[0, 0, 1], negative_outcome_label=0), 0.5),
        ("equal_odds_tpr", dict(pred=[1, 0, 1, 0], label=[1, 1, 0, 0], positive_outcome_label=1), 0.5),
        ("equal_opportunity", dict(pred=[1, 0, 1, 0], label=[1, 1, 0, 0], positive_outcome_label=1), 0.5),
        ("equal_opportunity", dict(pred=[1, 0], label=[0, 0], positive_outcome_label=1), NAN),
    ],
)
def test_rate_values(metric, kwargs, value):
    record = getattr(bm, metric)(**kwargs, protected=["a"], privileged=["a"], unprivileged=["b"])
    assert record.name == metric and isinstance(record, BiasMetric)
    assert (math.isnan(record.value) and math.isnan(value)) or record.value == pytest.approx(value)


def test_rate_metric_data_goes_to_its_own_handler_but_not_to_the_accuracy_family():
    seen = []
    bm.proxy_bias_metric("equal_odds_tpr", Frame)(lambda **kwargs: seen.append(kwargs) or 0.9)
    accuracy_module.proxy_accuracy_metric("true_pos_rate", Frame)(lambda **kwargs: 0.1)
    frame = Frame()
    assert bm.equal_odds_tpr(pred=[1], label=[1], positive_outcome_label=1, data=frame).value == 0.9
    assert seen == [dict(pred=[1], label=[1], positive_outcome_label=1, data=frame)]
    # equal_opportunity has no handler for Frame; `data` is not passed on to true_pos_rate
    assert bm.equal_opportunity(pred=[1], label=[1], positive_outcome_label=1, data=frame).value == 1.0


def ten_rows(columns=2, seed=0):
    return np.random.default_rng(seed).normal(size=(10, columns))


@pytest.mark.parametrize(
    "pred, value",
    [([1] * 5 + [0] * 5, 0.5), ([1] * 10, 1.0), ([1] + [0] * 9, 0.82)],
)
def test_individual_fairness_on_ten_rows(pred, value):
    # with ten rows every neighbourhood is all ten rows
    assert bm.individual_fairness(data=ten_rows(), pred=pred, label=pred).value == pytest.approx(value)


def test_individual_fairness_on_more_rows_and_data_first_positionally():
    data = pd.DataFrame({"a": np.arange(30.0), "b": np.arange(30.0) % 4})
    assert bm.individual_fairness(data, np.full(30, 3.0)).value == 1.0
    assert math.isnan(bm.individual_fairness(data=ten_rows()[:9], pred=[1] * 9).value)
    assert math.isnan(bm.individual_fairness(data=ten_rows(), pred=[1.0] * 9 + [np.nan]).value)
    # A group without rows, as text and numbers come in a segment tree's object array.
    assert math.isnan(bm.individual_fairness(data=np.empty((0, 2), dtype=object), pred=[]).value)


def test_individual_fairness_looks_at_neighbours_in_standardised_space():
    # two tight clusters; predictions follow the clusters, so every row agrees with its neighbourhood
    data = np.vstack([np.zeros((10, 2)), np.ones((10, 2)) * 100]) + np.random.default_rng(1).normal(0, 0.01, (20, 2))
    pred = [0] * 10 + [1] * 10
    assert bm.individual_fairness(data=data, pred=pred).value == pytest.approx(1.0)


@pytest.mark.parametrize(
    "pred, value",
    [
        ([0] * 5 + [0, 0, 0, 0, 1], 1.0),
        ([0] * 10, 0.0),
        ([0, 0, 0, 1, 1] + [1, 0, 0, 0, 0], 1.0),
        ([1] * 5 + [0] * 5, NAN),
    ],
    ids=["all-negative-unprivileged", "no-positive", "only-negatives-counted", "none-selected"],
)
def test_individual_fairness_cf_on_ten_rows(pred, value):
    protected = ["u"] * 5 + ["p"] * 5
    record = bm.individual_fairness_cf(pred=pred, data=ten_rows(), protected=protected, privileged="p",
                                       unprivileged="u", positive_outcome_label=1, negative_outcome_label=0,
                                       label=pred)
    assert (math.isnan(record.value) and math.isnan(value)) or record.value == value


def test_individual_fairness_cf_needs_data_and_enough_rows():
    assert math.isnan(bm.individual_fairness_cf(pred=[0] * 9, data=ten_rows()[:9], protected=["u"] * 9).value)
    with pytest.raises(ValueError, match="data"):
        bm.individual_fairness_cf(pred=[0] * 10, protected=["u"] * 10)


def test_user_bias_metric_and_reset():
    def skew(pred, **kwargs):
        return 0.1

    registered = bm.bias_metric(skew)
    assert registered(pred=[1], label=[0]) == BiasMetric("skew", 0.1)
    assert bm.BIAS_METRICS_REGISTRY[6] is registered
    bm.proxy_bias_metric("demographic_parity", Frame)(skew)
    bm.reset_bias_metric_registry()
    assert [m.__name__ for m in bm.BIAS_METRICS_REGISTRY] == BUILTINS
    assert bm.get_proxy_metric_handler("demographic_parity", Frame) is skew


@pytest.mark.parametrize(
    "text_column",
    [["north", "south"] * 10, [None, "x"] * 10, ["1.5"] * 10 + ["2.5"] * 10],
    ids=["categories", "text-with-missing", "numbers-as-text"],
)
def test_individual_fairness_measures_distance_over_the_numeric_columns_of_a_mixed_table(text_column):
    # Two clusters in the numeric column; the text column must neither fail the scaler nor move them apart.
    rng = np.random.default_rng(3)
    numbers = np.concatenate([rng.normal(0, 0.01, 10), rng.normal(100, 0.01, 10)])
    data = pd.DataFrame({"x": numbers, "region": text_column})
    data.loc[3, "x"] = np.nan
    pred = [0] * 10 + [1] * 10
    assert bm.individual_fairness(data=data, pred=pred).value >= 0.9
    only_text = pd.DataFrame({"region": ["north", "south"] * 10})
    assert math.isnan(bm.individual_fairness(data=only_text, pred=pred).value)
