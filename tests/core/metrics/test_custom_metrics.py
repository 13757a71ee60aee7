"""Keyword-mapping decorators for users' own metric functions."""

import warnings

import pytest

from ovix_vantrel.core.metrics import custom_metrics as cmx
from ovix_vantrel.core.metrics.accuracy import metrics as am

ALL_KEYWORDS = dict(data="D", pred="P", label="L", positive_outcome_label=1, negative_outcome_label=0,
                    protected="G", privileged="a", unprivileged="b")


def test_maps_and_drops_undeclared_keywords():
    @cmx.prediction_values("y_pred")
    def metric(y_pred, label):
        return y_pred, label

    assert metric(pred="A", label="B", data="C") == ("A", "B")
    assert metric.__name__ == "metric"


def test_stacked_decorators_receive_only_their_names():
    @cmx.prediction_values("y_pred")
    @cmx.actual_values("y_true")
    def metric(y_pred, y_true):
        return {"y_pred": y_pred, "y_true": y_true}

    assert metric(**ALL_KEYWORDS) == {"y_pred": "P", "y_true": "L"}


@pytest.mark.parametrize(
    "decorator, source",
    [(cmx.protected_values, "protected"), (cmx.data_values, "data"), (cmx.positive_outcome, "positive_outcome_label"),
     (cmx.negative_outcome, "negative_outcome_label"), (cmx.privileged_class, "privileged"),
     (cmx.unprivileged_class, "unprivileged"), (cmx.actual_values, "label"), (cmx.prediction_values, "pred")],
)
def test_each_decorator_maps_its_keyword(decorator, source):
    @decorator("mine")
    def metric(mine):
        return mine

    assert metric(**ALL_KEYWORDS) == ALL_KEYWORDS[source]


def test_catch_all_receives_every_keyword_with_the_source_renamed():
    @cmx.prediction_values("y_pred")
    def metric(**kwargs):
        return kwargs

    assert metric(pred=1, label=2, y_pred=9) == {"label": 2, "y_pred": 1}


def test_same_name_and_unknown_target():
    @cmx.prediction_values("pred")
    def same(pred):
        return pred

    @cmx.prediction_values("nowhere")
    def other(label=None):
        return label

    assert same(pred=3, label=4) == 3
    assert other(pred=3, label=4) == 4


def test_required_parameters_defaults_positionals_and_keyword_only():
    @cmx.prediction_values("y_pred")
    def needs(y_pred, threshold):
        return y_pred, threshold

    @cmx.prediction_values("y_pred")
    def defaults(y_pred, threshold=0.5):
        return y_pred, threshold

    @cmx.prediction_values("y_pred")
    def keyword_only(*, y_pred):
        return y_pred

    with pytest.raises(TypeError):
        needs(pred=1)
    assert defaults(pred=1) == (1, 0.5)
    with pytest.raises(TypeError):
        keyword_only(pred=1)

    @cmx.data_values("frame")
    def positional(a, b):
        return a, b

    assert positional(1, 2, data="ignored", pred=0) == (1, 2)


def test_family_decorator_on_top_names_the_metric_after_the_users_function():
    @am.accuracy_metric
    @cmx.prediction_values("y_pred")
    @cmx.actual_values("y_true")
    def agreement(y_pred, y_true):
        return float(sum(p == t for p, t in zip(y_pred, y_true)) / len(y_true))

    assert agreement(**{**ALL_KEYWORDS, "pred": [1, 0], "label": [1, 1]}) == am.AccuracyMetric("agreement", 0.5)
    am.reset_accuracy_metric_registry()


def test_custom_metric_only_warns():
    def metric():
        return 1

    with pytest.warns(DeprecationWarning, match="This function is deprecated.") as caught:
        assert cmx.custom_metric(metric) is metric
    assert len(caught) == 1 and caught[0].filename == __file__
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert metric() == 1
