"""A metric compared between the privileged and the unprivileged group, and flipped predictions."""

import math

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core import calculation_handlers
from ovix_vantrel.core.metrics.accuracy.metrics import AccuracyMetric, accuracy, true_pos_rate
from ovix_vantrel.core.metrics.bias.metrics import individual_fairness_cf
from ovix_vantrel.core.metrics.metrics import metric_diff, metric_protected, predictions_changed

PROTECTED = np.array(["m", "m", "m", "m", "m", "f", "f", "f", "f", "f", "x"])


def fixed_rate(pred, label, **kwargs):
    """A metric whose value is the first prediction of the group, so each group's value is chosen."""
    return AccuracyMetric("fixed_rate", float(np.asarray(pred)[0]) if len(pred) else math.nan)


fixed_rate.__name__ = "fixed_rate"


def _groups(privileged_value, unprivileged_value):
    pred = np.array([privileged_value] * 5 + [unprivileged_value] * 5 + [9.0])
    return dict(metric=fixed_rate, pred=pred, label=np.zeros(11), protected=PROTECTED, privileged="m",
                unprivileged="f")


@pytest.mark.parametrize(
    "privileged, unprivileged, difference",
    [(0.8, 0.5, 0.3), (0.0, 0.4, -0.4), (0.7, 0.0, 0.7), (0.0, 0.0, 0.0), (math.nan, 0.5, math.nan)],
)
def test_metric_diff_is_a_plain_difference(privileged, unprivileged, difference):
    result = metric_diff(**_groups(privileged, unprivileged))
    assert list(result) == ["fixed_rate"]
    assert result["fixed_rate"] == pytest.approx(difference, nan_ok=True)
    assert metric_protected(**_groups(privileged, unprivileged))["fixed_rate"] == pytest.approx(
        ("privileged", privileged, "unprivileged", unprivileged), nan_ok=True
    )


def test_groups_select_by_membership_and_data_follows_the_mask():
    seen = []

    def group_size(pred, label, data=None, **kwargs):
        seen.append((len(pred), None if data is None else len(data)))
        return AccuracyMetric("group_size", float(len(pred)))

    data = pd.DataFrame({"a": range(11)})
    result = metric_diff(metric=group_size, pred=pd.Series(range(11)), label=np.zeros(11), protected=PROTECTED,
                         data=data, privileged=["m", "x"], unprivileged=["f", "x"])
    assert result == {"group_size": 0.0} and seen == [(6, 6), (6, 6)]
    seen.clear()
    metric_diff(metric=group_size, pred=np.arange(11), label=np.zeros(11), protected=PROTECTED,
                privileged="m", unprivileged="f")
    assert seen == [(5, None), (5, None)]


def test_real_metric_on_groups():
    pred = np.array([1, 1, 0, 1, 1, 1, 0, 0, 1, 0, 1])
    label = np.ones(11, dtype=int)
    result = metric_diff(metric=true_pos_rate, pred=pred, label=label, protected=PROTECTED, privileged="m",
                         unprivileged="f", positive_outcome_label=1)
    assert result["true_pos_rate"] == pytest.approx(0.8 - 0.4)


def test_counterfactual_fairness_has_no_group_value_even_with_a_handler(monkeypatch):
    monkeypatch.setitem(calculation_handlers.GENERIC_CALCULATION_HANDLERS["metric_diff"], np.ndarray,
                        lambda **kwargs: 1.0)
    assert math.isnan(metric_diff(metric=individual_fairness_cf, pred=np.zeros(3))["individual_fairness_cf"])
    assert metric_protected(metric=individual_fairness_cf)["individual_fairness_cf"][1::2] == pytest.approx(
        (math.nan, math.nan), nan_ok=True
    )


def test_handler_for_the_data_class_receives_every_argument(monkeypatch):
    received = {}

    def handler(*args, **kwargs):
        received.update(kwargs, args=args)
        return 0.25

    monkeypatch.setitem(calculation_handlers.GENERIC_CALCULATION_HANDLERS["metric_diff"], pd.DataFrame, handler)
    frame = pd.DataFrame({"p": [1]})
    assert metric_diff(accuracy, "p", "l", "s", frame, 1, 0, 1, 0, "extra", option=3) == {"accuracy": 0.25}
    assert received["args"] == ("extra",) and received["option"] == 3 and received["data"] is frame
    assert received["pred"] == "p" and received["protected"] == "s"


@pytest.mark.parametrize(
    "predi, predf, expected",
    [
        ([1, 0, 1], [1, 0, 1], (0, 0, 0, 0, 0)),
        ([1, 1, 1, 1], [0, 0, 0, 0], (4, 0, 4, -4, 4)),
        ([1, 0, 0, 2], [0, 1, 1, 2], (1, 2, 3, 1, -1)),
    ],
)
def test_predictions_changed(predi, predf, expected):
    result = predictions_changed(np.array(predi), np.array(predf), 1, 0)
    assert list(result) == [
        "pos_outcome_changed", "neg_outcome_changed", "all_outcome_changed", "count_all_pos_changed",
        "count_all_neg_changed",
    ]
    assert tuple(result.values()) == expected
