"""Accuracy and bias scans: the threshold test and issue counting, refusals, and whole runs on
census data with a scikit-learn model, recorded in the library database."""

import math
import re

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression
from sklearn.tree import DecisionTreeClassifier

from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
from ovix_vantrel.core.db.models import Scan, ScanStatus
from ovix_vantrel.core.metrics.accuracy.metrics import accuracy, true_neg_rate, true_pos_rate
from ovix_vantrel.core.metrics.bias.metrics import demographic_parity, equal_opportunity
from ovix_vantrel.core.models.model import DefaultLogisticRegression, Model
from ovix_vantrel.core.snapshots.snapshot_scans import AccuracyMetricScan, BiasMetricScan

from .conftest import LABEL, NUMERIC

ACCURACY_METRICS = [accuracy, true_pos_rate, true_neg_rate]


def _counts(result):
    return [(a.name, a.total_issues_tested, a.issues_found, a.threshold) for a in result.aggregate_issues]


def _accuracy_test(values, **kwargs):
    calculated = dict(zip(["accuracy", "true_pos_rate", "true_neg_rate"], values))
    return AccuracyMetricScan.test_metrics(metrics_list=ACCURACY_METRICS, calulated_metrics=calculated, **kwargs)


@pytest.mark.parametrize(
    "values, kwargs, issues, counts",
    [
        ((0.4, 0.9, 0.9), {}, [("accuracy_below_threshold", 0.4, (0.5, 1.0))],
         [("accuracy_below_threshold", 1, 1, (0.5, 1.0)), ("true_pos_rate_below_threshold", 1, 0, (0.5, 1.0)),
          ("true_neg_rate_below_threshold", 1, 0, (0.5, 1.0))]),
        ((1.0, 0.5, 3.0), {}, [], None),
        ((0.9, math.nan, 0.9), {}, [], None),
        ((0.95, 0.9, 0.9), {"threshold_lookup": {"accuracy": (0.8, 0.9)}, "ignore_thresholds": (False, False)},
         [("accuracy_above_threshold", 0.95, (0.8, 0.9))],
         [("accuracy_below_threshold", 1, 0, (0.8, 0.9)), ("accuracy_above_threshold", 1, 1, (0.8, 0.9)),
          ("true_pos_rate_below_threshold", 1, 0, (0.5, 1.0)), ("true_pos_rate_above_threshold", 1, 0, (0.5, 1.0)),
          ("true_neg_rate_below_threshold", 1, 0, (0.5, 1.0)), ("true_neg_rate_above_threshold", 1, 0, (0.5, 1.0))]),
        ((0.2, 0.9, 0.9), {"ignore_thresholds": (True, False)}, [], None),
    ],
    ids=["low-accuracy", "bounds-inclusive-upper-ignored", "nan-passes", "above-configured", "lower-ignored"],
)
def test_accuracy_threshold_test(values, kwargs, issues, counts):
    kwargs.setdefault("ignore_thresholds", (False, True))
    result = _accuracy_test(values, **kwargs)
    assert [(i.name, i.metric_value, i.threshold) for i in result.issues] == issues
    assert all(i.segment == "all" and i.feature is None for i in result.issues)
    if counts is not None:
        assert _counts(result) == counts
    if kwargs["ignore_thresholds"] == (True, False):
        assert all(a.name.endswith("_above_threshold") for a in result.aggregate_issues)
    nan_aggregate = [a for a in result.aggregate_issues if a.name == "true_pos_rate_below_threshold"]
    if math.isnan(values[1]):
        assert (nan_aggregate[0].total_issues_tested, nan_aggregate[0].issues_found) == (1, 0)


def test_bias_threshold_test_defaults_find_gaps_above_a_fifth():
    calculated = {"demographic_parity": 0.3, "equal_opportunity": 0.1}
    result = BiasMetricScan.test_metrics(
        metrics_list=[demographic_parity, equal_opportunity], calulated_metrics=calculated,
        ignore_thresholds=(True, False),
    )
    assert [(i.name, i.metric_value, i.threshold) for i in result.issues] == [
        ("demographic_parity_above_threshold", 0.3, (0.0, 0.2))
    ]
    assert _counts(result) == [
        ("demographic_parity_above_threshold", 1, 1, (0.0, 0.2)),
        ("equal_opportunity_above_threshold", 1, 0, (0.0, 0.2)),
    ]


@pytest.fixture
def adult_simple(adult_frames):
    train, test = adult_frames
    columns = NUMERIC + [LABEL]
    return SimpleDatasetBuilder.datasets(
        training_features=train[columns], validation_features=test[columns], label=LABEL, name="adult"
    )


@pytest.fixture
def adult_bias(adult_frames):
    train, test = adult_frames
    return BiasDatasetBuilder.datasets(
        training_features=train, validation_features=test, label=LABEL, cat_col=["sex"],
        bias_params=BiasParams("sex", "Male", "Female", 1, 0), name="adult-bias",
    )


def _reference_accuracy(model, dataset):
    data, _, target, _ = dataset.get_metric_calculation_params()
    return float(np.mean(model.predict(data) == np.asarray(target)))


def test_accuracy_scan_fits_an_unfitted_model_once_and_records_the_scan(db, make_snapshot, adult_simple):
    model = DefaultLogisticRegression()
    snapshot = make_snapshot(adult_simple, model=model)
    segments, issues, aggregates = AccuracyMetricScan.scan(snapshot=snapshot, ignore_upper_threshold=True)
    assert model.isfitted
    fitted = model.model_fitted
    assert list(aggregates["name"]) == [
        "accuracy_below_threshold", "true_pos_rate_below_threshold", "true_neg_rate_below_threshold"
    ]
    assert segments.loc[0, "is_global"] and segments.loc[0, "number_of_samples"] == adult_simple.number_of_validation_samples
    stored = db.query(Scan).one()
    assert stored.status is ScanStatus.COMPLETED and stored.type.name == "ACCURACY METRICS"
    values = {m.name: m.value for m in stored.metrics}
    assert values["accuracy"] == pytest.approx(_reference_accuracy(model, adult_simple))
    # A second scan predicts with the fitted model as it is.
    AccuracyMetricScan.scan(snapshot=snapshot)
    assert model.model_fitted is fitted


def test_accuracy_scan_keeps_a_fitted_model(db, make_snapshot, adult_simple, adult_frames):
    train, _ = adult_frames
    fitted = DecisionTreeClassifier(max_depth=3, random_state=0).fit(train[NUMERIC], train[LABEL])
    coefficients = fitted.tree_.value.copy()
    snapshot = make_snapshot(
        adult_simple, model=Model(model_fitted=fitted, model_architecture=DecisionTreeClassifier(max_depth=1))
    )
    _, issues, _ = AccuracyMetricScan.scan(
        snapshot=snapshot, thresholds={"accuracy": (0.99, 1.0)}, metric_filter=["accuracy"]
    )
    assert snapshot.model.model_fitted is fitted and np.array_equal(fitted.tree_.value, coefficients)
    assert list(issues["name"]) == ["accuracy_below_threshold"]


def test_bias_scan_on_census_data_reports_gaps_between_sexes(db, make_snapshot, adult_bias):
    snapshot = make_snapshot(
        adult_bias, model=DefaultLogisticRegression(), bias_params=BiasParams("sex", "Male", "Female", 1, 0)
    )
    _, issues, aggregates = BiasMetricScan.scan(
        snapshot=snapshot, metric_filter=["demographic_parity", "equal_opportunity"],
        thresholds={"demographic_parity": (0.0, 0.01)},
    )
    assert list(aggregates["name"]) == ["demographic_parity_above_threshold", "equal_opportunity_above_threshold"]
    assert "demographic_parity_above_threshold" in list(issues["name"])
    stored = db.query(Scan).one()
    assert stored.type.name == "BIAS METRICS" and sorted(m.name for m in stored.metrics) == [
        "demographic_parity", "equal_opportunity"
    ]
    assert all(m.value >= 0 for m in stored.metrics)


@pytest.mark.parametrize(
    "scan_class, snapshot_fields, kwargs, message",
    [
        (AccuracyMetricScan, {}, {},
         "Unable to scan for accuracy issues on this snapshot as it has no model and the dataset does not provide "
         "predictions."),
        (AccuracyMetricScan, {"model": DefaultLogisticRegression()}, {"ignore_lower_threshold": True, "ignore_upper_threshold": True},
         "Both the upper and lower threshold cannot be ignored."),
        (BiasMetricScan, {}, {},
         "Unable to scan for bias issues on this snapshot as it has no model and the dataset does not provide "
         "predictions."),
        (BiasMetricScan, {"model": DefaultLogisticRegression()}, {},
         "Unable to scan for bias issues on this snapshot as it has no bias parameters. Pass bias_params to "
         "snapshots.create, a BiasParams naming the protected column, its privileged and unprivileged values and the "
         "positive and negative outcome labels, with a dataset built by BiasDatasetBuilder (for example "
         "BiasDatasetBuilder.datasets(training_features=frame, label=..., bias_params=bias_params))."),
        (BiasMetricScan, {"model": DefaultLogisticRegression(), "bias_params": BiasParams("sex", "Male", "Female", 1, 0)}, {},
         "Unable to scan for bias issues on this snapshot as it does not contain a bias dataset."),
    ],
)
def test_refusals_leave_no_scan_record(db, make_snapshot, adult_simple, scan_class, snapshot_fields, kwargs, message):
    snapshot = make_snapshot(adult_simple, **snapshot_fields)
    with pytest.raises(ValueError) as error:
        scan_class.scan(snapshot=snapshot, **kwargs)
    assert str(error.value) == message
    assert db.query(Scan).count() == 0


def test_issue_limit_cuts_issues_but_not_the_counts():
    result = AccuracyMetricScan.test_metrics(
        metrics_list=ACCURACY_METRICS, calulated_metrics={"accuracy": 0.1, "true_pos_rate": 0.1, "true_neg_rate": 0.1}
    )
    from ovix_vantrel.core.snapshots.snapshot_scans._scan_support import with_issue_limit

    limited = with_issue_limit(result, 1)
    assert len(limited.issues) == 1 and sum(a.issues_found for a in limited.aggregate_issues) == 3


def test_scan_parameters_keep_their_spelling():
    parameters = BiasMetricScan.get_scan_parameters()
    assert list(parameters)[-1] == "negative_outcome_lavel"
    assert list(AccuracyMetricScan.get_scan_parameters()["thresholds"])[:3] == [
        "accuracy", "true_pos_rate", "true_neg_rate"
    ]


def test_missing_arguments_come_from_the_scan_configuration(db, make_snapshot, adult_simple, tmp_path):
    import json

    from ovix_vantrel.core.config import ovix_config

    config_file = tmp_path / "config.json"
    config_file.write_text(json.dumps({"scan_accuracy_metrics": {
        "metric_filter": ["accuracy"], "thresholds": {"accuracy": [0.99, 1.0]}
    }}))
    snapshot = make_snapshot(adult_simple, model=DefaultLogisticRegression())
    with ovix_config(config_file):
        _, issues, aggregates = AccuracyMetricScan.scan(snapshot=snapshot)
        assert list(aggregates["name"]) == ["accuracy_below_threshold"] and len(issues) == 1
        _, issues, aggregates = AccuracyMetricScan.scan(snapshot=snapshot, metric_filter=["true_pos_rate"])
        assert list(aggregates["name"]) == ["true_pos_rate_below_threshold"]
    stored = db.query(Scan).order_by(Scan.name).first()
    assert stored.config.config["scan_accuracy_metrics"]["metric_filter"] == ["accuracy"]


def test_scans_use_the_dataset_predictions_without_a_model(db, make_snapshot, adult_frames):
    train, test = adult_frames
    tree = DecisionTreeClassifier(max_depth=3, random_state=0).fit(train[NUMERIC], train[LABEL])
    train, test = train.assign(pred=tree.predict(train[NUMERIC])), test.assign(pred=tree.predict(test[NUMERIC]))
    params = BiasParams("sex", "Male", "Female", 1, 0)
    dataset = BiasDatasetBuilder.datasets(
        training_features=train, validation_features=test, label=LABEL, prediction="pred", cat_col=["sex"],
        bias_params=params, name="adult-predicted",
    )
    snapshot = make_snapshot(dataset, bias_params=params)
    AccuracyMetricScan.scan(snapshot=snapshot, metric_filter=["accuracy"])
    expected_accuracy = float(np.mean(test["pred"].to_numpy() == test[LABEL].to_numpy()))
    BiasMetricScan.scan(snapshot=snapshot, metric_filter=["demographic_parity"])
    male, female = test["sex"] == "Male", test["sex"] == "Female"
    expected_gap = abs(test.loc[male, "pred"].mean() - test.loc[female, "pred"].mean())
    values = {m.name: m.value for scan in db.query(Scan).all() for m in scan.metrics}
    assert values == pytest.approx({"accuracy": expected_accuracy, "demographic_parity": expected_gap})


_BIAS_METRIC_NAMES = ", ".join(metric.__name__ for metric in BiasMetricScan.metrics())


@pytest.mark.parametrize(
    "bias_params, kwargs, message",
    [
        (BiasParams("sex", "male", "Female", 1, 0), {},
         "The privileged value 'male' matches no row of the protected attribute 'sex'; its values are: "
         "'Female', 'Male'."),
        (BiasParams("sex", "Male", "Other", 1, 0), {},
         "The unprivileged value 'Other' matches no row of the protected attribute 'sex'; its values are: "
         "'Female', 'Male'."),
        (BiasParams("sex", "Male", "Female", ">50K", "<=50K"), {},
         "The positive_outcome_label '>50K' is not among the labels; they are: 0, 1."),
        (BiasParams("sex", "Male", "Female", 1, 0), {"metric_filter": ["demographic_parity_gap"]},
         f"The metric_filter 'demographic_parity_gap' (did you mean 'demographic_parity'?) selects no bias metric; "
         f"the bias metrics are: {_BIAS_METRIC_NAMES}."),
    ],
)
def test_bias_values_that_match_nothing_are_refused_before_the_scan(db, make_snapshot, adult_bias, bias_params, kwargs,
                                                                     message):
    snapshot = make_snapshot(adult_bias, model=DefaultLogisticRegression(), bias_params=bias_params)
    with pytest.raises(ValueError) as error:
        BiasMetricScan.scan(snapshot=snapshot, **kwargs)
    assert str(error.value) == message
    assert db.query(Scan).count() == 0


def _mpg(rows: int = 300):
    """Cars: horsepower and weight with gaps, and the miles per gallon they give."""
    rng = np.random.default_rng(3)
    frame = pd.DataFrame({"horsepower": rng.normal(100, 25, rows).round(), "weight": rng.normal(3000, 500, rows)})
    frame["mpg"] = 50 - 0.1 * frame["horsepower"] - 0.005 * frame["weight"] + rng.normal(0, 3, rows)
    return frame


@pytest.mark.parametrize("with_model", [True, False])
def test_accuracy_of_a_regressor_is_refused_before_the_scan(db, make_snapshot, with_model):
    frame = _mpg()
    regressor = LinearRegression().fit(frame[["horsepower", "weight"]], frame["mpg"])
    if with_model:
        dataset = SimpleDatasetBuilder.datasets(training_features=frame[:200], validation_features=frame[200:],
                                                label="mpg", name="cars")
        snapshot = make_snapshot(dataset, model=Model(model_fitted=regressor))
        why = "its model (LinearRegression) is a regressor"
    else:
        frame["predicted"] = regressor.predict(frame[["horsepower", "weight"]])
        dataset = SimpleDatasetBuilder.datasets(training_features=frame[:200], validation_features=frame[200:],
                                                label="mpg", prediction="predicted", name="cars")
        snapshot = make_snapshot(dataset)
        why = "its predictions are continuous values"
    with pytest.raises(ValueError, match=f"^Unable to scan for accuracy issues on this snapshot as {re.escape(why)}"):
        AccuracyMetricScan.scan(snapshot=snapshot)
    assert db.query(Scan).count() == 0


@pytest.mark.parametrize("learnt, labels, message", [
    # A model that learnt the classes' names, measured against their numbers.
    ({0: "<=50K", 1: ">50K"}, None, "its predictions are texts (such as '<=50K') and its labels numbers (such as 0)"),
    (None, {0: "no", 1: "yes"}, "its predictions are numbers (such as 0) and its labels texts (such as 'no')"),
])
def test_accuracy_of_predictions_that_no_label_can_equal_is_refused(db, make_snapshot, adult_frames, learnt, labels,
                                                                    message):
    train, test = adult_frames
    taught = train[LABEL] if learnt is None else train[LABEL].map(learnt)
    tree = DecisionTreeClassifier(max_depth=3, random_state=0).fit(train[NUMERIC], taught)
    test = test if labels is None else test.assign(**{LABEL: test[LABEL].map(labels)})
    dataset = SimpleDatasetBuilder.datasets(training_features=train[NUMERIC + [LABEL]],
                                            validation_features=test[NUMERIC + [LABEL]], label=LABEL, name="adult")
    with pytest.raises(ValueError, match=f"^Unable to scan for accuracy issues on this snapshot as {re.escape(message)}"):
        AccuracyMetricScan.scan(snapshot=make_snapshot(dataset, model=Model(model_fitted=tree)))


def test_accuracy_of_a_classifier_that_predicts_float_labels_is_scanned(db, make_snapshot, adult_frames):
    train, test = adult_frames
    tree = DecisionTreeClassifier(max_depth=3, random_state=0).fit(train[NUMERIC], train[LABEL].astype(float))
    dataset = SimpleDatasetBuilder.datasets(training_features=train[NUMERIC + [LABEL]],
                                            validation_features=test[NUMERIC + [LABEL]], label=LABEL, name="adult")
    _, issues, aggregates = AccuracyMetricScan.scan(snapshot=make_snapshot(dataset, model=Model(model_fitted=tree)))
    # The table names the metric, not a function object.
    assert list(aggregates["issues_found"]) == [0, 1, 0] and list(issues["metric"]) == ["true_pos_rate"]
