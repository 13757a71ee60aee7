"""Every argument of a snapshot's test operations either changes the result as its docstring says, or the
call is refused before any scan is recorded, with a message naming the argument, the value and, for a
misspelt name, the name meant."""

from __future__ import annotations

import math
import re

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import accuracy_score, recall_score

from ovix_vantrel.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
from ovix_vantrel.core.datasets.builders.simple_dataset_builder import DatasetError
from ovix_vantrel.core.models.model import fit_unfitted
from ovix_vantrel.core.snapshots import Snapshot

from .conftest import BIAS, CATEGORICAL, CONTINUOUS, LABEL, census_frame

NAN = float("nan")
REVERSED = "The lower threshold cannot be greater than the upper threshold."

# (operation, arguments, error, the message's text). Each kind of argument is tried misspelt, as a NaN,
# reversed and out of range, in the operations that take it.
REFUSALS = [
    # thresholds: a key the operation tests, bounds that are finite numbers or None, lower <= upper
    ("scan_accuracy_metrics", dict(thresholds={"acuracy": (0.99, 1.0)}), ValueError,
     "thresholds names what is not known: 'acuracy' (did you mean 'accuracy'?)"),
    ("scan_accuracy_metrics", dict(thresholds={"accuracy": (0.5, NAN)}), ValueError,
     "thresholds['accuracy'] = (0.5, nan): each bound must be a finite number or None, not nan."),
    ("scan_accuracy_metrics", dict(thresholds={"accuracy": (1.0, 0.5)}), ValueError,
     f"{REVERSED} thresholds['accuracy'] = (1.0, 0.5)."),
    ("scan_accuracy_metrics", dict(thresholds={"accuracy": 0.9}), TypeError,
     "thresholds['accuracy'] must be a pair (lower, upper) of numbers or None, not 0.9."),
    ("scan_bias_metrics", dict(thresholds={"demographic_parity": (0.0, math.inf)}), ValueError,
     "each bound must be a finite number or None, not inf."),
    ("scan_drift_metrics", dict(thresholds={"pis": (0.0, 0.1)}), ValueError, "'pis' (did you mean 'psi'?)"),
    ("scan_drift_metrics", dict(thresholds={"psi": (0.0, NAN)}), ValueError, "thresholds['psi'] = (0.0, nan)"),
    # Reversed but never crossed by a value: refused all the same, not completed quietly.
    ("scan_drift_metrics", dict(thresholds={"psi": (1e9, -1e9)}), ValueError, REVERSED),
    ("scan_target_drift_metrics", dict(thresholds={"jensen_shannon": (1.0, 0.5)}), ValueError, REVERSED),
    ("scan_concept_drift_metrics", dict(thresholds={"kl_divergense": (0.0, 0.1)}), ValueError,
     "'kl_divergense' (did you mean 'kl_divergence'?)"),
    ("scan_distribution_change", dict(thresholds={"kolmogorov": (0.0, 0.1)}), ValueError,
     "'kolmogorov' (did you mean 'kolmogorov_smirnov'?)"),
    ("scan_categorical_data_metrics", dict(thresholds={"missing_category": (0.0, 0.1)}), ValueError,
     "'missing_category' (did you mean 'missing_categories'?)"),
    ("scan_mixed_datatypes", dict(thresholds={"check_valid_uuid": (0.5, 0.1)}), ValueError, REVERSED),
    ("scan_accuracy_metrics_rca", dict(thresholds={"accuracy": (1.0, 0.5)}), ValueError, REVERSED),
    ("scan_bias_metrics_rca", dict(thresholds={"demographic_party": (0.0, 0.2)}), ValueError,
     "'demographic_party' (did you mean 'demographic_parity'?)"),
    ("scan_drift_metrics_rca", dict(thresholds={"psi": (NAN, 0.2)}), ValueError, "not nan."),
    ("scan_target_drift_metrics_rca", dict(thresholds={"pis": (0.0, 0.2)}), ValueError, "(did you mean 'psi'?)"),
    ("scan_concept_drift_metrics_rca", dict(thresholds={"kl_divergence": (0.3, 0.1)}), ValueError, REVERSED),
    # columns in list arguments
    ("scan_drift_metrics", dict(features=["agee"]), ValueError,
     "features names columns that the snapshot's datasets do not have: 'agee' (did you mean 'age'?)"),
    # The protected column is no feature: a drift scan of it would fail once started.
    ("scan_drift_metrics", dict(features=["sex"]), ValueError,
     "features names columns that the snapshot's datasets do not have: 'sex'"),
    ("scan_outliers", dict(features="age"), TypeError,
     "features must be a list of column names, not the text 'age': write ['age']."),
    ("scan_accuracy_metrics_rca", dict(rca_search_features=["agee"]), ValueError,
     "rca_search_features names columns that the snapshot's datasets do not have: 'agee' (did you mean 'age'?)"),
    ("scan_bias_metrics_rca", dict(rca_search_features=["hours-per-weak"]), ValueError,
     "'hours-per-weak' (did you mean 'hours-per-week'?)"),
    ("scan_drift_metrics_rca", dict(split_on_features=["agee"]), ValueError,
     "split_on_features names columns that the snapshot's datasets do not have: 'agee'"),
    ("scan_concept_drift_metrics_rca", dict(features=["age"], split_on_features=["educaton"]), ValueError,
     "'educaton' (did you mean 'education'?)"),
    ("scan_data_issues", dict(identical_feature_filter=["agee"]), ValueError,
     "identical_feature_filter names columns that the snapshot's datasets do not have: 'agee'"),
    ("scan_data_issues", dict(duplicate_features_subset=["age"]), ValueError,
     "scan_data_issues takes duplicate_features_subset only on a snapshot without a comparison dataset."),
    ("scan_data_changes", dict(group_by="sexx"), ValueError, "group_by names columns that the snapshot's datasets "
     "do not have: 'sexx' (did you mean 'sex'?)"),
    ("scan_data_changes", dict(margin_per_field={"agee": 0.1}), ValueError, "margin_per_field names columns"),
    ("scan_fingerprints", dict(grouping=["sexx"]), ValueError, "grouping names columns"),
    # shares in [0, 1]
    ("scan_missing_data", dict(threshold=1.5), ValueError, "threshold must be a share from 0 to 1, got 1.5."),
    ("scan_missing_data", dict(threshold=NAN), ValueError, "threshold must be a share from 0 to 1, got nan."),
    ("scan_sparsity", dict(threshold=2), ValueError, "threshold must be a share from 0 to 1, got 2."),
    ("scan_outliers", dict(threshold=NAN), ValueError, "threshold must be a finite number of at least 0, got nan."),
    ("scan_data_changes", dict(margin=2.0), ValueError, "margin must be a share from 0 to 1, got 2.0."),
    ("scan_data_changes", dict(margin_per_field={"age": -0.1}), ValueError,
     "margin_per_field['age'] must be a share from 0 to 1, got -0.1."),
    ("scan_fingerprints", dict(margin=NAN), ValueError, "margin must be a share from 0 to 1, got nan."),
    ("scan_target_leakage", dict(leakage_threshold=1.5), ValueError, "leakage_threshold must be a share from 0 to 1"),
    ("scan_leakage", dict(leakage_threshold=NAN), ValueError, "leakage_threshold must be a share from 0 to 1"),
    # counts and sizes: positive whole numbers
    ("scan_accuracy_metrics_rca", dict(minimum_segment_size=-5), ValueError,
     "minimum_segment_size must be a whole number of at least 1, got -5."),
    ("scan_bias_metrics_rca", dict(minimum_segment_size=2.5), ValueError, "got 2.5."),
    ("scan_drift_metrics_rca", dict(max_tree_depth=0), ValueError, "max_tree_depth must be a whole number"),
    ("scan_concept_drift_metrics_rca", dict(features=["age"], max_depth=-1), ValueError,
     "max_depth must be a whole number of at least 1, got -1."),
    ("scan_bias_sources", dict(nr_groups=0), ValueError, "nr_groups must be a whole number of at least 1, got 0."),
    ("scan_target_leakage_comparison", dict(minimum_segment_size=NAN), ValueError, "got nan."),
    ("scan_accuracy_metrics", dict(issue_storage_limit=-1), ValueError,
     "issue_storage_limit must be a whole number of at least 0, got -1."),
    # names of measures and metrics
    ("scan_target_leakage", dict(continuous_continuous_measure="pearson"), ValueError,
     'Unable to find continuous/continuous correlation measure "pearson" (did you mean "pearsons"?); '
     "continuous_continuous_measure is one of: "),
    ("scan_demographic_leakage", dict(categorical_categorical_measure="cramers"), ValueError,
     'Unable to find categorical/categorical correlation measure "cramers" (did you mean "cramersv"?)'),
    ("scan_bias_sources", dict(continuous_continuous_measure="kendall"), ValueError,
     'Unable to find continuous/continuous correlation measure "kendall"; continuous_continuous_measure is one of'),
    ("scan_fingerprints", dict(metrics=["meen"]), ValueError, "metrics names what is not known: 'meen' (did you "
     "mean 'mean'?)"),
    ("scan_drift_metrics", dict(drift_measures=["pis"]), ValueError, "'pis' (did you mean 'psi'?)"),
    # keywords
    ("scan_drift_metrics", dict(measures=["psi"]), TypeError, "'measures' (did you mean 'drift_measures'?)"),
    ("scan_drift_metrics", dict(treshold_interval=(0.0, 0.1)), TypeError,
     "'treshold_interval' (did you mean 'thresholds'?)"),
    ("scan_drift_metrics", dict(measure_filter=["psi"]), TypeError, "'measure_filter' (did you mean 'drift_measures'?)"),
    # flags: True or False, NumPy's included; a text would count as true
    ("scan_drift_metrics", dict(ignore_upper_threshold="no"), TypeError,
     "ignore_upper_threshold must be True, False or None, not str 'no'."),
    ("scan_accuracy_metrics", dict(ignore_lower_threshold="false"), TypeError,
     "ignore_lower_threshold must be True, False or None, not str 'false'."),
    ("scan_drift_metrics_rca", dict(find_most_granular="yes"), TypeError,
     "find_most_granular must be True or False, not str 'yes'."),
    ("scan_concept_drift_metrics_rca", dict(features=["age"], ignore_upper_threshold="false"), TypeError,
     "ignore_upper_threshold must be True, False or None, not str 'false'."),
    ("scan_data_issues", dict(search_for_missing_features="no"), TypeError,
     "search_for_missing_features must be True or False, not str 'no'."),
    ("scan_accuracy_metrics", dict(ignore_lower_threshold=np.True_, ignore_upper_threshold=np.True_), ValueError,
     "Both the upper and lower threshold cannot be ignored."),
    # bounds within the values the measure takes: p-values and rates in [0, 1], distances from 0
    ("scan_drift_metrics", dict(thresholds={"kolmogorov_smirnov": (1.5, 2)}), ValueError,
     "thresholds['kolmogorov_smirnov'] = (1.5, 2): kolmogorov_smirnov takes values from 0 to 1, so each bound "
     "must lie among them, not 1.5."),
    ("scan_drift_metrics", dict(thresholds={"psi": (-5, -1)}), ValueError,
     "thresholds['psi'] = (-5, -1): psi takes values of at least 0, so each bound must lie among them, not -5."),
    ("scan_target_drift_metrics", dict(thresholds={"jensen_shannon": (-0.1, 0.1)}), ValueError,
     "jensen_shannon takes values of at least 0"),
    ("scan_concept_drift_metrics", dict(thresholds={"kl_divergence": (-1.0, 0.2)}), ValueError,
     "kl_divergence takes values of at least 0"),
    ("scan_distribution_change", dict(thresholds={"anderson_darling": (0.0, 1.2)}), ValueError,
     "anderson_darling takes values from 0 to 1, so each bound must lie among them, not 1.2."),
    ("scan_drift_metrics_rca", dict(thresholds={"psi": (-0.5, 0.2)}), ValueError, "psi takes values of at least 0"),
    # outcome labels given to a scan that reads none, whatever their value
    ("scan_distribution_change", dict(positive_outcome_label=1, negative_outcome_label=0), ValueError,
     "positive_outcome_label=1: this scan reads no outcome labels, so it would change nothing; leave it out."),
    ("scan_mixed_datatypes", dict(negative_outcome_label=0), ValueError, "negative_outcome_label=0: this scan reads"),
    ("scan_categorical_data_metrics", dict(positive_outcome_label=None), ValueError,
     "positive_outcome_label=None: this scan reads no outcome labels"),
    # a measure of numbers for text categories
    ("scan_target_leakage", dict(categorical_categorical_measure="pearsons"), ValueError,
     "categorical_categorical_measure='pearsons' measures numbers, but the categorical columns 'workclass', "),
    ("scan_demographic_leakage", dict(categorical_categorical_measure="spearmans"), ValueError,
     "categorical_categorical_measure='spearmans' measures numbers, but the categorical columns 'workclass', "),
    ("scan_target_leakage", dict(categorical_continuous_measure="pearsons"), ValueError,
     "hold text: choose a measure of categories, such as rankbiserial."),
    # the target is no feature, and a continuous scan tests no category
    ("scan_drift_metrics", dict(features=["age", LABEL]), ValueError,
     f"features names the target '{LABEL}', which is not a feature"),
    ("scan_drift_metrics_rca", dict(features=[LABEL]), ValueError, f"features names the target '{LABEL}'"),
    ("scan_outliers", dict(features=["age", "workclass"]), ValueError,
     "features names categorical columns, which this scan cannot test as it measures continuous values only: "
     "'workclass'"),
    ("scan_distribution_change", dict(features=["education"]), ValueError,
     "features names categorical columns, which this scan cannot test"),
    # outcome labels the data does not hold, on a snapshot with bias parameters as on one without
    ("scan_accuracy_metrics", dict(positive_outcome_label=5, negative_outcome_label=6), ValueError,
     "Neither the positive_outcome_label 5 nor the negative_outcome_label 6 is among the labels of the dataset; "
     "they are: 0, 1."),
    ("scan_accuracy_metrics_rca", dict(positive_outcome_class="yes", negative_outcome_class="no"), ValueError,
     "Neither the positive_outcome_class 'yes' nor the negative_outcome_class 'no' is among the labels"),
    # an empty list of features tests nothing
    *[(operation, {parameter: []}, ValueError,
       f"{parameter} is empty: name at least one column, or pass None for every feature.")
      for operation, parameter in [
          ("scan_drift_metrics", "features"), ("scan_duplicate_rows", "features"), ("scan_missing_data", "features"),
          ("scan_outliers", "features"), ("scan_distribution_change", "features"),
          ("scan_categorical_data_metrics", "features"), ("scan_mixed_datatypes", "features"),
          ("unknown_missing_categories_scan", "features"), ("scan_accuracy_metrics_rca", "rca_search_features"),
          ("scan_bias_metrics_rca", "rca_search_features"), ("scan_drift_metrics_rca", "features"),
          ("scan_concept_drift_metrics_rca", "features"), ("scan_data_issues", "duplicate_features_subset")]],
]

# The operations that compare the snapshot with another one take it as their first argument.
WITH_OTHER = {"scan_data_changes", "scan_fingerprints"}


def _call(snapshot, operation, arguments):
    if operation in WITH_OTHER:
        return getattr(snapshot, operation)(snapshot, **arguments)
    return getattr(snapshot, operation)(**arguments)


@pytest.fixture
def snapshot(project, census):
    base, comparison, model = census
    return project.snapshots.create(name="census", dataset=base, comparison_dataset=comparison, model=model,
                                    bias_params=BIAS)


@pytest.mark.parametrize(("operation", "arguments", "error", "message"), REFUSALS,
                         ids=[f"{row[0]}-{'-'.join(row[1])}-{index}" for index, row in enumerate(REFUSALS)])
def test_an_argument_that_cannot_mean_anything_is_refused_before_any_scan_is_recorded(
    snapshot, operation, arguments, error, message
):
    with pytest.raises(error, match=re.escape(message)):
        _call(snapshot, operation, arguments)
    assert snapshot.get_all_scans() == []


def _public_operations():
    return sorted(name for name in dir(Snapshot) if name.startswith("scan_") or name == "unknown_missing_categories_scan")


@pytest.mark.parametrize("operation", _public_operations())
def test_a_snapshot_read_back_without_its_data_refuses_every_scan_unrecorded(db, project, snapshot, operation):
    from ovix_vantrel.core import projects
    from ovix_vantrel.core.db.models import Scan

    [read_back] = projects.open("census").snapshots.get_all()
    arguments = {"json_suite": []} if operation == "scan_expectations" else {}
    with pytest.raises(ValueError, match=re.escape(
            "The snapshot 'census' was read back from the library database without its data")):
        _call(read_back, operation, arguments)
    assert db.query(Scan).count() == 0


@pytest.mark.parametrize("outcome_labels", [(0, 1), (1, 0)])
def test_outcome_labels_given_on_a_snapshot_with_bias_parameters_are_the_ones_rated(snapshot, outcome_labels):
    positive, negative = outcome_labels
    rates = {"true_pos_rate": (0.0, 0.0), "true_neg_rate": (0.0, 0.0)}
    _, issues, _ = snapshot.scan_accuracy_metrics(
        positive_outcome_label=positive, negative_outcome_label=negative, thresholds=rates,
        metric_filter=list(rates), ignore_upper_threshold=False)
    dataset = snapshot.dataset
    predictions = snapshot.model.predict(dataset.features_validation)
    expected = {"true_pos_rate": recall_score(dataset.target_validation, predictions, pos_label=positive),
                "true_neg_rate": recall_score(dataset.target_validation, predictions, pos_label=negative)}
    assert dict(zip(issues["metric"], issues["metric_value"])) == pytest.approx(expected)


def test_a_misspelt_keyword_of_create_names_create(project, census):
    base, _, model = census
    with pytest.raises(TypeError, match=re.escape(
            "snapshots.create() got keyword arguments it does not take: 'bias_param' (did you mean 'bias_params'?)")):
        project.snapshots.create(name="census", dataset=base, model=model, bias_param=BIAS)


# ---------------------------------------------------------------- what the accepted values change


def _validation_accuracy(snapshot) -> float:
    dataset = snapshot.dataset
    return accuracy_score(dataset.target_validation, snapshot.model.predict(dataset.features_validation))


def test_an_accuracy_interval_flags_the_value_a_hand_computation_gives(snapshot):
    _, default_issues, _ = snapshot.scan_accuracy_metrics(metric_filter=["accuracy"])
    accuracy = _validation_accuracy(snapshot)
    assert 0.5 < accuracy < 0.99 and default_issues.empty
    for interval in [(0.99, 1.0), (0.99, None)]:
        _, issues, _ = snapshot.scan_accuracy_metrics(thresholds={"accuracy": interval}, metric_filter=["accuracy"])
        assert list(issues["metric_value"]) == [pytest.approx(accuracy)]
    # A bound of None is no bound: no value lies beyond it.
    _, issues, _ = snapshot.scan_accuracy_metrics(thresholds={"accuracy": (None, 0.0)}, ignore_upper_threshold=False,
                                                  metric_filter=["accuracy"])
    assert list(issues["metric_value"]) == [pytest.approx(accuracy)]
    _, issues, _ = snapshot.scan_accuracy_metrics(thresholds={"accuracy": (None, None)}, ignore_upper_threshold=False,
                                                  metric_filter=["accuracy"])
    assert issues.empty


def _missing_snapshot(project, share_missing: float):
    rows = 200
    frame = pd.DataFrame({"a": np.arange(rows, dtype=float), "b": np.arange(rows) % 7, "y": np.arange(rows) % 2})
    frame.loc[: int(rows * share_missing) - 1, "a"] = np.nan
    dataset = SimpleDatasetBuilder.datasets(training_features=frame.iloc[:150], validation_features=frame.iloc[150:],
                                            label="y", cont_col=["a", "b"], register_creation=False)
    return project.snapshots.create(name="missing", dataset=dataset, model=None)


@pytest.mark.parametrize(("threshold", "flagged"), [(0.0, ["a"]), (0.049, ["a"]), (0.05, []), (1.0, [])])
def test_the_missing_data_threshold_is_the_share_a_column_may_miss(project, threshold, flagged):
    # 10 of 200 cells of "a" are missing: a share of 0.05, flagged only by a threshold below it.
    snapshot = _missing_snapshot(project, 0.05)
    _, issues, _ = snapshot.scan_missing_data(threshold=threshold)
    assert list(issues["feature"]) == flagged


def _cut_segments(snapshot, **arguments):
    segments, _, _ = snapshot.scan_accuracy_metrics_rca(thresholds={"accuracy": (0.85, 1.0)},
                                                        metric_filter=["accuracy"], **arguments)
    return [(rule, rows) for rule, rows, whole in
            zip(segments["business_rule"], segments["number_of_samples"], segments["is_global"]) if not whole]


def test_the_search_features_and_segment_size_change_the_segments_found(snapshot):
    dataset = snapshot.dataset
    fit_unfitted(snapshot.model, dataset.features_training, dataset.target_training)
    searched = ["age", "hours-per-week"]
    everywhere = _cut_segments(snapshot)
    assert any(set(re.findall(r"`([^`]+)`", rule)) - set(searched) for rule, _ in everywhere)
    cut_on = _cut_segments(snapshot, rca_search_features=searched)
    assert cut_on and all(set(re.findall(r"`([^`]+)`", rule)) <= set(searched) for rule, _ in cut_on)
    # A larger minimum stops the trees earlier: fewer segments.
    fewer = _cut_segments(snapshot, minimum_segment_size=200)
    assert fewer and len(fewer) < len(everywhere)


def test_the_issue_storage_limit_keeps_the_first_issues(judged_by_bound_alone, snapshot):
    _, every, aggregates = snapshot.scan_drift_metrics(thresholds={"psi": (0.0, 0.0)}, drift_measures=["psi"])
    _, limited, limited_aggregates = snapshot.scan_drift_metrics(thresholds={"psi": (0.0, 0.0)},
                                                                 drift_measures=["psi"], issue_storage_limit=1)
    assert len(every) > 1 and list(limited["feature"]) == list(every["feature"][:1])
    assert list(limited_aggregates["issues_found"]) == list(aggregates["issues_found"])


def _names(table, column="name"):
    return sorted(set(table[column])) if len(table) else []


# (operation, arguments, what of the result the argument decides, as computed from (segments, issues,
# aggregates), and its value): each argument the operation declares, shown to change what it reports.
CHANGES = [
    ("scan_accuracy_metrics", dict(metric_filter=["true_pos_rate"]),
     lambda result: _names(result[2]), ["true_pos_rate_below_threshold"]),
    ("scan_accuracy_metrics", dict(metric_filter=["accuracy"], ignore_upper_threshold=False),
     lambda result: _names(result[2]), ["accuracy_above_threshold", "accuracy_below_threshold"]),
    ("scan_accuracy_metrics", dict(metric_filter=["accuracy"], ignore_upper_threshold=np.False_),
     lambda result: _names(result[2]), ["accuracy_above_threshold", "accuracy_below_threshold"]),
    ("scan_accuracy_metrics", dict(metric_filter=["accuracy"], thresholds={"accuracy": (0.0, 0.5)},
                                   ignore_lower_threshold=True, ignore_upper_threshold=False),
     lambda result: _names(result[1]), ["accuracy_above_threshold"]),
    ("scan_drift_metrics", dict(drift_measures=["kolmogorov_smirnov"]),
     lambda result: sorted({measure for measure in result[2]["measure"]}), ["kolmogorov_smirnov"]),
    ("scan_drift_metrics", dict(features=["age", "hours-per-week"], thresholds={"psi": (0.0, 0.0)},
                                drift_measures=["psi"]),
     lambda result: _names(result[1], "feature"), ["age", "hours-per-week"]),
    ("scan_missing_data", dict(features=["age"], threshold=0.0), lambda result: _names(result[1], "feature"), []),
    ("scan_sparsity", dict(threshold=0.0), lambda result: len(result[1]), 1),
    ("scan_outliers", dict(features=["age"], threshold=0.5), lambda result: _names(result[1], "feature"), ["age"]),
    ("scan_target_leakage", dict(leakage_threshold=0.0), lambda result: len(result[1]) > 5, True),
    ("scan_target_leakage", dict(leakage_threshold=1.0), lambda result: len(result[1]), 0),
]


@pytest.mark.parametrize(("operation", "arguments", "decided", "expected"), CHANGES,
                         ids=[f"{row[0]}-{'-'.join(row[1])}-{index}" for index, row in enumerate(CHANGES)])
def test_an_accepted_argument_changes_what_the_operation_reports(judged_by_bound_alone,
                                                                 snapshot, operation, arguments, decided, expected):
    assert decided(_call(snapshot, operation, arguments)) == expected


# ---------------------------------------------------------------- dataset parts


def test_a_given_part_without_rows_is_refused_when_the_dataset_is_built():
    frame = census_frame("adult", 100)
    with pytest.raises(DatasetError, match=re.escape("The validation dataframe has no rows")):
        BiasDatasetBuilder.datasets(training_features=frame, validation_features=frame.iloc[:0], label=LABEL,
                                    cat_col=CATEGORICAL, cont_col=CONTINUOUS, bias_params=BIAS,
                                    register_creation=False)
    with pytest.raises(DatasetError, match=re.escape("Duplicate columns in training dataframe. Repeated: 'age'.")):
        SimpleDatasetBuilder.from_split_dataframes(frame[["age", "age", LABEL]], target_feature=LABEL)


@pytest.mark.parametrize("operation", ["scan_accuracy_metrics", "scan_bias_metrics", "scan_accuracy_metrics_rca",
                                       "scan_bias_metrics_rca", "scan_bias_sources", "scan_leakage"])
def test_a_scan_that_needs_validation_rows_refuses_a_dataset_without_them(project, census_frames, operation):
    from .conftest import census_model

    train, _ = census_frames
    training_only = BiasDatasetBuilder.datasets(training_features=train, label=LABEL, cat_col=CATEGORICAL,
                                                cont_col=CONTINUOUS, bias_params=BIAS, register_creation=False)
    snapshot = project.snapshots.create(name="training only", dataset=training_only, model=census_model(),
                                        bias_params=BIAS)
    with pytest.raises(ValueError, match=f"^{operation} computes on the validation rows, and the dataset's "
                                         "validation part is empty"):
        getattr(snapshot, operation)()
    assert snapshot.get_all_scans() == []


@pytest.mark.parametrize("operation", ["scan_accuracy_metrics", "scan_bias_metrics", "scan_accuracy_metrics_rca",
                                       "scan_bias_metrics_rca"])
def test_infinite_values_a_model_cannot_be_given_are_refused_naming_the_column_unrecorded(project, census_frames,
                                                                                         operation):
    from .conftest import census_dataset, census_model

    train, test = (frame.copy() for frame in census_frames)
    # A ratio over zero, as users compute them: gains per hour worked, with some hours 0.
    train.loc[train.index[1600:1605], "capital-gain"] = np.inf
    train.loc[train.index[1700], "capital-gain"] = -np.inf
    snapshot = project.snapshots.create(name="infinities", dataset=census_dataset(train, "train"),
                                        comparison_dataset=census_dataset(test, "test"), model=census_model(),
                                        bias_params=BIAS)
    dataset = snapshot.dataset
    fit_unfitted(snapshot.model, dataset.features_training, dataset.target_training)
    with pytest.raises(ValueError, match=re.escape(
            f"{operation}: the validation features hold infinite values, which the model (Pipeline, of scikit-learn) "
            "cannot be given: 'capital-gain' (6); replace them")):
        getattr(snapshot, operation)()
    assert snapshot.get_all_scans() == []


# ---------------------------------------------------------------- what help() shows


@pytest.mark.parametrize(("operation", "shown"), [
    ("scan_accuracy_metrics", "accuracy (0.5, 1.0)"),
    ("scan_bias_metrics", "demographic_parity (0.0, 0.2)"),
    ("scan_drift_metrics", "kolmogorov_smirnov (0.05, 1.0)"),
    ("scan_concept_drift_metrics", "kl_divergence"),
    ("scan_mixed_datatypes", "check_unique_emails"),
    ("scan_accuracy_metrics_rca", "true_neg_rate (0.5, 1.0)"),
    ("scan_drift_metrics_rca", "jensen_shannon (0.0, 0.2)"),
])
def test_each_scan_documents_its_tested_names_and_default_intervals(operation, shown):
    text = " ".join(getattr(Snapshot, operation).__doc__.split())
    assert shown in text and "ignore_lower_threshold=" in text


# ---------------------------------------------------------------- the recommender and embeddings scans

# Refused before their datasets are read, so the datasets stand in by name.
SIDE_REFUSALS = [
    ("recommender_snapshots", dict(metric_thresholds={"precison": (0.5, 1.0)}), ValueError,
     "metric_thresholds names what is not known: 'precison' (did you mean 'precision'?)"),
    ("recommender_snapshots", dict(threshold_interval=(0.9, 0.1)), ValueError, f"{REVERSED} threshold_interval"),
    ("recommender_snapshots", dict(k=0), ValueError, "k must be a whole number of at least 1, got 0."),
    ("embeddings_snapshots", dict(metric_thresholds={"encoding_drift": (0.0, NAN)}), ValueError,
     "metric_thresholds['encoding_drift'] = (0.0, nan): each bound must be a finite number or None"),
    ("embeddings_snapshots", dict(threshold_interval=0.5), TypeError, "threshold_interval must be a pair"),
]


@pytest.mark.parametrize(("manager", "arguments", "error", "message"), SIDE_REFUSALS)
def test_the_recommender_and_embeddings_scans_refuse_unusable_intervals_unrecorded(
    db, project, manager, arguments, error, message
):
    from ovix_vantrel.core.db.models import Scan

    from .test_snapshot_kinds import _Recommendations

    if manager == "recommender_snapshots":
        snapshot = project.recommender_snapshots.create(name="side", dataset=_Recommendations())
    else:
        snapshot = project.embeddings_snapshots.create(name="side", dataset="base", comparison_dataset="other")
    scan = snapshot.scan_accuracy_metrics if manager == "recommender_snapshots" else snapshot.scan_drift_metrics
    with pytest.raises(error, match=re.escape(message)):
        scan(**arguments)
    assert db.query(Scan).count() == 0


@pytest.mark.parametrize(("operation", "arguments", "message"), [
    ("scan_accuracy_metrics_rca", dict(rca_search_features=["1"]), "'1' (did you mean 1?)"),
    ("scan_drift_metrics_rca", dict(features=["age", "0"]), "'0' (did you mean 0?)"),
])
def test_a_column_labelled_by_a_number_is_suggested_as_that_number(project, census_frames, operation, arguments,
                                                                   message):
    """A frame made from an array labels its columns by numbers: a name given as their text is no column,
    and the suggestion shows the label meant, not the same text."""
    train, _ = census_frames
    numbered = pd.DataFrame(train[CONTINUOUS].to_numpy()).assign(age=train["age"], y=train[LABEL], p=train[LABEL])
    dataset = SimpleDatasetBuilder.datasets(training_features=numbered[:1500], validation_features=numbered[1500:],
                                            label="y", prediction="p", cont_col=[0, 1, 2, "age"],
                                            register_creation=False)
    snapshot = project.snapshots.create(name="numbered", dataset=dataset, comparison_dataset=dataset, model=None)
    with pytest.raises(ValueError, match=re.escape(message)):
        getattr(snapshot, operation)(**arguments)
    assert snapshot.get_all_scans() == []
