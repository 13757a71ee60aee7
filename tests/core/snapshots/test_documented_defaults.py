"""The defaults a scan applies are the ones its help() and the README state: every public scan of a tabular
snapshot, run with its defaults on a survey with a model, bias parameters and a comparison, reports in its
results the intervals and bounds its help lists, and the README names no other."""

import inspect
import re
from pathlib import Path

import pytest
from sklearn.compose import ColumnTransformer
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder

from ovix_vantrel.core import projects
from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.datasets.builders import BiasDatasetBuilder
from ovix_vantrel.core.models import Model
from ovix_vantrel.core.snapshots.snapshots import Snapshot
from tests.voters import CATEGORICAL, CONTINUOUS, IDENTIFIER, LABEL, split, voters

README = Path(__file__).resolve().parents[3] / "README.md"
PARAMS = BiasParams("sex", "M", "F", "Y", "N")

# How each public scan states its defaults: intervals per tested name, one bound of its own, or none at all
# (a scan that tests no bound, or whose bound lives in an argument such as a suite).
INTERVALS = ["scan_accuracy_metrics", "scan_bias_metrics", "scan_drift_metrics", "scan_target_drift_metrics",
             "scan_concept_drift_metrics", "scan_accuracy_metrics_rca", "scan_bias_metrics_rca",
             "scan_drift_metrics_rca", "scan_target_drift_metrics_rca", "scan_concept_drift_metrics_rca",
             "scan_distribution_change", "scan_categorical_data_metrics", "scan_mixed_datatypes"]
BOUNDS = {"scan_sparsity": "threshold", "scan_outliers": "threshold", "scan_missing_data": "threshold",
          "scan_target_leakage": "leakage_threshold", "scan_demographic_leakage": "leakage_threshold"}
NO_DEFAULT_BOUND = ["scan_bias_sources", "scan_leakage", "scan_target_leakage_comparison", "scan_expectations",
                    "scan_data_changes", "scan_data_issues", "scan_fingerprints", "scan_duplicate_rows",
                    "unknown_missing_categories_scan"]


def _help(operation):
    return " ".join((inspect.getdoc(operation) or "").split())


def documented_intervals(operation):
    found = re.search(r"The tested names, with their default intervals: (.*?)\. By default", _help(operation))
    assert found, f"{operation.__name__}: help() lists no default intervals"
    return {name: (float(low), float(high))
            for name, low, high in re.findall(r"(\w+) \(([-\d.e]+), ([-\d.e]+)\)", found.group(1))}


@pytest.fixture(scope="module")
def snapshot(module_session_module):
    base, comparison = split(voters(), 0.5)

    def dataset(frame, name):
        training, validation = split(frame)
        return BiasDatasetBuilder.datasets(
            training_features=training, validation_features=validation, label=LABEL, name=name,
            cat_col=[column for column in CATEGORICAL if column != "sex"], cont_col=CONTINUOUS, id_col=[IDENTIFIER],
            bias_params=PARAMS, register_creation=False)

    data = dataset(base, "base")
    encode = ColumnTransformer([("words", OneHotEncoder(handle_unknown="ignore"), ["region"]),
                                ("numbers", SimpleImputer(), CONTINUOUS)])
    estimator = make_pipeline(encode, LogisticRegression(max_iter=500))
    estimator.fit(data.features_training, data.target_training)
    return projects.open("survey").snapshots.create(
        name="survey", dataset=data, comparison_dataset=dataset(comparison, "comparison"),
        model=Model(model_fitted=estimator), bias_params=PARAMS)


def test_every_public_scan_states_how_it_defaults_its_bounds():
    public = sorted(name for name in vars(Snapshot) if name.startswith("scan_")) + ["unknown_missing_categories_scan"]
    assert sorted(public) == sorted(INTERVALS + list(BOUNDS) + NO_DEFAULT_BOUND)
    for name in NO_DEFAULT_BOUND:
        assert "default intervals" not in _help(getattr(Snapshot, name)), name


@pytest.mark.parametrize("name", INTERVALS)
def test_results_carry_the_intervals_help_lists(snapshot, name):
    listed = documented_intervals(getattr(Snapshot, name))
    _, _, aggregates = getattr(snapshot, name)()
    tested = aggregates["measure"].where(aggregates["measure"].notna(), aggregates["metric"]).map(str)
    applied = {tested_name: tuple(map(float, interval)) for tested_name, interval in zip(tested, aggregates["threshold"])}
    assert applied, name
    # Every name tested is listed with the interval applied, and nothing is listed that is never tested.
    assert applied == listed


@pytest.mark.parametrize("name", INTERVALS)
def test_help_states_the_sides_a_call_without_them_tests(name):
    operation = getattr(Snapshot, name)
    stated = re.search(r"By default ignore_lower_threshold=(\w+) and ignore_upper_threshold=(\w+)", _help(operation))
    parameters = inspect.signature(operation).parameters
    assert stated and stated.groups() == (repr(parameters["ignore_lower_threshold"].default),
                                          repr(parameters["ignore_upper_threshold"].default))


@pytest.mark.parametrize("name, parameter", BOUNDS.items())
def test_results_carry_the_bound_help_states(snapshot, name, parameter):
    stated = re.search(rf"{parameter} \(default ([\d.]+)\)", _help(getattr(Snapshot, name)))
    _, _, aggregates = getattr(snapshot, name)()
    assert stated and {float(upper) for _, upper in aggregates["threshold"]} == {float(stated.group(1))}


def test_the_readme_states_no_other_interval_than_help():
    listed = {}
    for name in INTERVALS:
        for tested_name, interval in documented_intervals(getattr(Snapshot, name)).items():
            listed.setdefault(tested_name, set()).add(interval)
    text = README.read_text()
    for tested_name, intervals in listed.items():
        for low, high in re.findall(rf"`?{tested_name}`?\W{{1,12}}\(([-\d.]+), ([-\d.]+)\)", text):
            assert (float(low), float(high)) in intervals, (tested_name, low, high)
