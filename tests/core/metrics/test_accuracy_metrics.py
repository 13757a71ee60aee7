"""The accuracy family: its metrics, registry, handler table and package surfaces."""

import math
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from sklearn import metrics as skm

import ovix_vantrel.core.metrics as metrics_package
import ovix_vantrel.core.metrics.accuracy as accuracy_package
from ovix_vantrel.core.metrics.accuracy import metrics as am
from ovix_vantrel.core.metrics.accuracy.metrics import AccuracyMetric

from .conftest import Frame, SubFrame

NAN = math.nan


def test_registry_builtins_and_baseline():
    assert am.ACCURACY_METRICS_REGISTRY == [am.accuracy, am.true_pos_rate, am.true_neg_rate]
    assert getattr(am, "__final_metric_counts") == {"ACCURACY_METRICS": 3}


@pytest.mark.parametrize(
    "metric, kwargs, value",
    [
        ("accuracy", dict(pred=[1, 0, 1, 1], label=[1, 1, 1, 0]), 0.5),
        ("accuracy", dict(pred=[], label=[]), NAN),
        ("accuracy", dict(pred=[1.0, NAN], label=[1.0, NAN]), 0.5),
        ("accuracy", dict(pred=[1.0, 0.0], label=[1, 0]), 1.0),
        ("accuracy", dict(pred=["a", "b"], label=[1, 2]), 0.0),
        ("true_pos_rate", dict(pred=[1, 0, 1, 0], label=[1, 1, 0, 0], positive_outcome_label=1), 0.5),
        ("true_neg_rate", dict(pred=[1, 0, 1, 0], label=[1, 1, 0, 0], negative_outcome_label=0), 0.5),
        ("true_pos_rate", dict(pred=[1, 0], label=[1, 0], positive_outcome_label=7), NAN),
        ("true_pos_rate", dict(pred=[1, 0], label=[1, 0]), NAN),
        ("true_pos_rate", dict(pred=[None, 1], label=[None, 0]), 1.0),
        ("true_neg_rate", dict(pred=[], label=[], negative_outcome_label=0), NAN),
    ],
)
def test_values(metric, kwargs, value):
    record = getattr(am, metric)(**kwargs, data=None, protected=[1])
    assert record.name == metric and isinstance(record, AccuracyMetric)
    assert (math.isnan(record.value) and math.isnan(value)) or record.value == pytest.approx(value)


def test_positions_not_index_labels_are_compared():
    pred = pd.Series([1, 0, 0], index=[2, 1, 0])
    label = pd.Series([1, 0, 0], index=[0, 1, 2])
    assert am.accuracy(pred=pred, label=label).value == 1.0


def test_positional_call_equals_keyword_call():
    assert am.true_pos_rate([1, 0, 1], [1, 1, 1], 1) == am.true_pos_rate(pred=[1, 0, 1], label=[1, 1, 1],
                                                                         positive_outcome_label=1)


def test_vectors_of_different_lengths_are_refused():
    with pytest.raises(ValueError, match="same length"):
        am.accuracy(pred=[1, 0], label=[1, 0, 1])


@pytest.mark.parametrize("seed", range(3))
def test_random_predictions_agree_with_scikit_learn(seed):
    rng = np.random.default_rng(seed)
    label = rng.integers(0, 2, size=500)
    pred = np.where(rng.random(500) < 0.7, label, 1 - label)
    assert am.accuracy(pred=pred, label=label).value == pytest.approx(skm.accuracy_score(label, pred), rel=1e-12)
    assert am.true_pos_rate(pred=pred, label=label, positive_outcome_label=1).value == pytest.approx(
        skm.recall_score(label, pred, pos_label=1), rel=1e-12)
    assert am.true_neg_rate(pred=pred, label=label, negative_outcome_label=0).value == pytest.approx(
        skm.recall_score(label, pred, pos_label=0), rel=1e-12)


def test_handler_lookup_is_by_name_and_exact_class():
    assert am.get_proxy_metric_handler("accuracy", Frame) is None

    def first(**kwargs):
        return 0.1

    def second(**kwargs):
        return 0.2

    assert am.proxy_accuracy_metric("accuracy", Frame)(first) is first
    assert am.proxy_accuracy_metric("accuracy", Frame)(second) is second
    assert am.get_proxy_metric_handler("accuracy", Frame) is second
    assert am.get_proxy_metric_handler("accuracy", SubFrame) is None
    assert am.ACCURACY_METRICS_REGISTRY == [am.accuracy, am.true_pos_rate, am.true_neg_rate]


def test_data_decides_the_back_end():
    seen = []

    @am.proxy_accuracy_metric("accuracy", Frame)
    def frame_accuracy(*args, **kwargs):
        seen.append((args, kwargs))
        return 0.25

    frame = Frame([1, 2])
    assert am.accuracy(pred="p", label="l", data=frame) == AccuracyMetric("accuracy", 0.25)
    assert seen == [((), {"pred": "p", "label": "l", "data": frame})]
    assert am.accuracy(frame, [1, 2]).value == 0.25  # positional: the type of pred decides
    assert am.accuracy(pred=[1, 2], label=[1, 2], data=SubFrame()).value == 1.0


def test_call_without_data_or_pred():
    with pytest.raises(ValueError, match=r"\('data', 'pred'\) were found in kwargs\."):
        am.accuracy()


def test_user_metric_registration_and_reset():
    def half(**kwargs):
        return 0.5

    first = am.accuracy_metric(half)
    second = am.accuracy_metric(half)
    assert first is not second and first(pred=[1]) == AccuracyMetric("half", 0.5)
    assert am.ACCURACY_METRICS_REGISTRY[3:] == [first, second]
    am.register_accuracy_metric(first)
    assert len(am.ACCURACY_METRICS_REGISTRY) == 5
    am.proxy_accuracy_metric("half", Frame)(half)
    am.reset_accuracy_metric_registry()
    am.reset_accuracy_metric_registry()
    assert am.ACCURACY_METRICS_REGISTRY == [am.accuracy, am.true_pos_rate, am.true_neg_rate]
    assert am.get_proxy_metric_handler("half", Frame) is half


def test_reset_does_not_bring_back_a_removed_builtin():
    am.ACCURACY_METRICS_REGISTRY.remove(am.true_neg_rate)
    am.reset_accuracy_metric_registry()
    assert am.ACCURACY_METRICS_REGISTRY == [am.accuracy, am.true_pos_rate]


def test_package_surfaces():
    assert metrics_package.__all__ == [
        "accuracy_metric", "bias_metric", "encoding_metric", "proxy_accuracy_metric", "proxy_bias_metric",
        "proxy_encoding_metric", "proxy_recommender_metric", "proxy_timeseries_metric", "recommender_metric",
        "timeseries_metric"]
    assert accuracy_package.__all__ == [
        "ACCURACY_METRICS_REGISTRY", "AccuracyMetric", "accuracy", "accuracy_metric", "proxy_accuracy_metric",
        "true_neg_rate", "true_pos_rate", "reset_accuracy_metric_registry"]
    assert accuracy_package.ACCURACY_METRICS_REGISTRY is am.ACCURACY_METRICS_REGISTRY

    @metrics_package.accuracy_metric
    def user_metric(**kwargs):
        return 1.0

    assert accuracy_package.ACCURACY_METRICS_REGISTRY[-1] is user_metric


def test_metrics_package_leaves_the_optional_families_unloaded():
    code = (
        "import sys, ovix_vantrel.core.metrics\n"
        "families = ['categorical_data', 'distribution_change', 'anomaly']\n"
        "print([f for f in families if f'ovix_vantrel.core.metrics.{f}' in sys.modules])\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout.strip() == "[]"
