"""Bias-source and leakage scans of snapshots on the recidivism records, through the project API and
into the library database."""

import inspect
import re

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core import projects
from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.datasets.backend import DataBackend
from ovix_vantrel.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
from ovix_vantrel.core.db.models import Scan as ScanRecord
from ovix_vantrel.core.db.models import ScanStatus
from ovix_vantrel.core.models import Model
from ovix_vantrel.core.snapshots import Snapshot
from ovix_vantrel.core.snapshots._pipeline_scans import default_segment_size
from ovix_vantrel.core.utils import load_sample

from .conftest import bias_dataset_split

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning", "ignore::DeprecationWarning",
                                        "ignore::RuntimeWarning")

LABEL = "two_year_recid"
# `is_recid` is the recidivism the label is derived from: a leak by construction.
CONTINUOUS = ["age", "priors_count", "juv_fel_count", "decile_score"]
CATEGORICAL = ["sex", "c_charge_degree", "is_recid"]
RACE = BiasParams(protected="race", privileged=["Caucasian"], unprivileged=["African-American"],
                  positive_outcome_label=1, negative_outcome_label=0)


def recidivism_frame(name: str, rows: int) -> pd.DataFrame:
    frame = load_sample(name)
    frame = frame[frame["race"].isin(["Caucasian", "African-American"])].head(rows).reset_index(drop=True)
    frame["sex"] = (frame["sex"] == "Male").astype(float)
    frame["c_charge_degree"] = (frame["c_charge_degree"] == "F").astype(float)
    columns = CONTINUOUS + CATEGORICAL + ["race", LABEL]
    return frame[columns].astype({name: float for name in CONTINUOUS + CATEGORICAL})


def recidivism_dataset(frame: pd.DataFrame, name: str):
    return bias_dataset_split(frame, name, label=LABEL, categorical=CATEGORICAL, continuous=CONTINUOUS,
                              bias_params=RACE)


def logistic_model() -> Model:
    from sklearn.linear_model import LogisticRegression

    return Model(model_architecture=LogisticRegression(max_iter=500), model_label="recid-lr")


@pytest.fixture(scope="module")
def recidivism_frames():
    return recidivism_frame("compas", 2400), recidivism_frame("compas_test", 1200)


@pytest.fixture
def snapshot(db, recidivism_frames):
    train, test = recidivism_frames
    # The comparison records lost the leak: their recidivism flag is shuffled.
    shuffled = test.assign(is_recid=np.random.default_rng(3).permutation(test["is_recid"].to_numpy()))
    project = projects.open("recidivism")
    return project.snapshots.create(name="recid", dataset=recidivism_dataset(train, "train"),
                                    comparison_dataset=recidivism_dataset(shuffled, "shuffled"),
                                    model=logistic_model(), bias_params=RACE)


def _scans(db, snapshot):
    return db.query(ScanRecord).filter_by(snapshot_id=snapshot.id).order_by(ScanRecord.start_time).all()


def _stored(scan):
    issues = sorted((record.issue, record.feature, record.segment.name if record.segment else None)
                    for record in scan.issues)
    return issues, sorted(record.issue_name for record in scan.issuesaggregate)


def _returned(issues, aggregates):
    rows = sorted(zip(issues["name"], issues["feature"], issues["segment"].astype(str))) if len(issues) else []
    return rows, sorted(aggregates["name"])


@pytest.mark.parametrize("auto", [False, True])
def test_bias_sources_of_the_recidivism_records(db, snapshot, auto):
    segments, issues, aggregates = snapshot.scan_bias_sources(auto=auto, nr_groups=6)
    assert len(segments) > 0 and len(issues) > 0
    # Every issue names a reported segment, and every aggregate counts what it tested.
    assert set(issues["segment"].astype(str)) <= set(segments["name"].astype(str))
    assert {"proxy_issue", "correlation_issue", "low_volume_group"} <= set(aggregates["name"])
    assert (aggregates["issues_found"] <= aggregates["total_issues_tested"]).all()
    if not auto:
        assert len(segments) == 6 and all(rule.startswith("kmeans segment ") for rule in segments["business_rule"])
    [scan] = _scans(db, snapshot)
    assert (scan.type.name, scan.status) == ("BIAS SOURCES", ScanStatus.COMPLETED)
    assert scan.end_time >= scan.start_time
    assert len(scan.issues) >= len(issues)


@pytest.mark.parametrize(("rows", "nr_groups"), [(8, 20), (16, 13)])
def test_more_groups_than_training_rows_is_refused_unrecorded(db, recidivism_frames, rows, nr_groups):
    train, _ = recidivism_frames
    small = recidivism_dataset(train.head(rows), "a few records")
    snapshot = projects.open("recidivism").snapshots.create(name="few", dataset=small, model=logistic_model(),
                                                            bias_params=RACE)
    training = small.number_of_training_samples
    with pytest.raises(ValueError, match=f"nr_groups={nr_groups} .* {training} training rows"):
        snapshot.scan_bias_sources(nr_groups=nr_groups)
    assert _scans(db, snapshot) == []


@pytest.mark.parametrize("auto", [False, True])
@pytest.mark.parametrize(("kept", "message"), [
    ("Caucasian", "The unprivileged value ['African-American'] matches no row of the protected attribute 'race'"),
    ("no recidivism", "The positive_outcome_label 1 is not among the labels; they are: 0."),
])
def test_a_group_or_outcome_the_rows_lack_is_refused_unrecorded(db, recidivism_frames, kept, message, auto):
    train, _ = recidivism_frames
    rows = train[train["race"] == kept] if kept == "Caucasian" else train[train[LABEL] == 0]
    snapshot = projects.open("recidivism").snapshots.create(
        name=kept, dataset=recidivism_dataset(rows.head(400), kept), model=logistic_model(), bias_params=RACE)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}"):
        snapshot.scan_bias_sources(auto=auto, nr_groups=6)
    assert _scans(db, snapshot) == []


def test_leakage_finds_the_recidivism_flag_leaking_into_the_label(db, snapshot):
    segments, issues, aggregates = snapshot.scan_leakage(leakage_threshold=0.5)
    # One k-means group: the whole training part, tagged with the correlation that tested it.
    assert list(segments["business_rule"]) == ["kmeans segment 0"]
    assert segments["number_of_samples"][0] == snapshot.dataset.number_of_training_samples
    assert segments["tags"][0] == {"corrcoef"}
    assert list(zip(issues["name"], issues["feature"])) == [("target_leakage_issue", "is_recid")]
    assert issues["measure_value"][0] > 0.9 and issues["threshold"][0] == (0.0, 0.5)
    counts = dict(zip(aggregates["name"], zip(aggregates["total_issues_tested"], aggregates["issues_found"])))
    features = len(snapshot.dataset.feature_names)
    assert counts == {"target_leakage_issue": (features, 1), "demographic_leakage_issue": (features, 0)}
    [scan] = _scans(db, snapshot)
    assert (scan.type.name, scan.status) == ("LEAKAGE SOURCES", ScanStatus.COMPLETED)
    assert _stored(scan) == _returned(issues, aggregates)


def test_leakage_comparison_keeps_what_leaks_only_in_the_dataset_and_stores_what_it_returns(db, snapshot):
    segments, issues, aggregates = snapshot.scan_target_leakage_comparison(leakage_threshold=0.5)
    assert list(zip(issues["name"], issues["feature"])) == [("target_leakage_comparison_issue", "is_recid")]
    assert segments["tags"][0] == {"cramersv", "pointbiserial"}
    [aggregate] = aggregates.to_dict("records")
    assert (aggregate["total_issues_tested"], aggregate["issues_found"]) == (1, 1)
    assert aggregate["threshold"] == (0.0, 0.5)
    [scan] = _scans(db, snapshot)
    assert (scan.type.name, scan.status) == ("LEAKAGE SOURCES", ScanStatus.COMPLETED)
    assert _stored(scan) == _returned(issues, aggregates)


def test_leakage_comparison_of_a_leak_in_both_datasets_reports_none(db, recidivism_frames):
    train, _ = recidivism_frames
    snapshot = projects.open("recidivism twice").snapshots.create(
        name="twice", dataset=recidivism_dataset(train, "a"), comparison_dataset=recidivism_dataset(train, "b"),
        model=logistic_model(), bias_params=RACE)
    segments, issues, aggregates = snapshot.scan_target_leakage_comparison(leakage_threshold=0.5,
                                                                          minimum_segment_size=10)
    assert issues.empty and len(segments) == 1
    assert aggregates[["total_issues_tested", "issues_found"]].values.tolist() == [[1, 0]]
    [scan] = _scans(db, snapshot)
    assert scan.status is ScanStatus.COMPLETED and scan.issues == []


def test_leakage_comparison_of_plain_datasets(db, recidivism_frames):
    """No protected attribute is needed to find the target's leak."""
    train, test = recidivism_frames
    shuffled = test.assign(is_recid=np.random.default_rng(3).permutation(test["is_recid"].to_numpy()))
    snapshot = projects.open("recidivism plain").snapshots.create(
        name="plain", dataset=_plain_dataset(train), comparison_dataset=_plain_dataset(shuffled), model=None)
    _, issues, aggregates = snapshot.scan_target_leakage_comparison(leakage_threshold=0.5)
    assert list(zip(issues["name"], issues["feature"])) == [("target_leakage_comparison_issue", "is_recid")]
    assert aggregates[["total_issues_tested", "issues_found"]].values.tolist() == [[1, 1]]
    [scan] = _scans(db, snapshot)
    assert scan.status is ScanStatus.COMPLETED


class _SparkLike:
    """Stands for a dataset on another back end: the operations refuse it before reading anything else."""

    data_backend = DataBackend.SPARK


def _plain_dataset(frame):
    cut = len(frame) * 3 // 4
    return SimpleDatasetBuilder.datasets(
        training_features=frame.iloc[:cut].drop(columns=["race"]), validation_features=frame.iloc[cut:].drop(
            columns=["race"]), label=LABEL, cat_col=CATEGORICAL, cont_col=CONTINUOUS, register_creation=False)


NOT_BIAS = r"The snapshot \(class <class '{}'>\) does not contain an appropriate dataset for this scan\."

REFUSALS = [
    ("scan_bias_sources", {"dataset": None}, {}, ValueError, NOT_BIAS.format("NoneType")),
    ("scan_bias_sources", {"dataset": _SparkLike()}, {}, NotImplementedError,
     r"scan_bias_sources not implemented for DataBackend.SPARK backend\."),
    ("scan_bias_sources", {"dataset": "plain"}, {}, ValueError, "does not contain an appropriate dataset"),
    ("scan_bias_sources", {"dataset": "validation only"}, {}, ValueError,
     r"The snapshot contains no training data to scan for bias sources\."),
    ("scan_bias_sources", {}, {"continuous_continuous_measure": "kendall"}, ValueError,
     'Unable to find continuous/continuous correlation measure "kendall"'),
    ("scan_bias_sources", {}, {"binary_continuous_measure": "phi"}, ValueError,
     'Unable to find binary/continuous correlation measure "phi"'),
    ("scan_bias_sources", {"bias_params": None}, {}, ValueError,
     "A DataPipeline object needs bias parameters passed in the bias_params variable"),
    ("scan_leakage", {"dataset": None}, {}, ValueError, NOT_BIAS.format("NoneType")),
    ("scan_leakage", {"dataset": _SparkLike()}, {}, NotImplementedError,
     r"scan_leakage not implemented for DataBackend.SPARK backend\."),
    ("scan_leakage", {"dataset": "plain"}, {}, ValueError,
     r"does not contain an appropriate dataset for this scan\. scan_leakage needs a bias dataset: build it with "
     "BiasDatasetBuilder"),
    ("scan_leakage", {}, {"leakage_threshold": -0.1}, ValueError, "The leakage threshold cannot be negative"),
    ("scan_target_leakage_comparison", {"dataset": None}, {}, ValueError,
     "The comparison leakage scan requires two datasets"),
    ("scan_target_leakage_comparison", {"dataset": _SparkLike()}, {}, NotImplementedError,
     r"scan_target_leakage not implemented for DataBackend.SPARK backend\."),
    # The measure names are checked before the comparison dataset.
    ("scan_target_leakage_comparison", {"comparison_dataset": None}, {"categorical_categorical_measure": "phi"},
     ValueError, 'Unable to find categorical/categorical correlation measure "phi"'),
    ("scan_target_leakage_comparison", {}, {"continuous_continuous_measure": "kendall"}, ValueError,
     'Unable to find continuous/continuous correlation measure "kendall"'),
    ("scan_target_leakage_comparison", {"comparison_dataset": None}, {}, ValueError,
     "The comparison leakage scan requires two datasets"),
    ("scan_target_leakage_comparison", {"comparison_dataset": _SparkLike()}, {}, NotImplementedError,
     r"scan_target_leakage not implemented for DataBackend.SPARK backend\."),
]


@pytest.mark.parametrize(("operation", "fields", "arguments", "error", "message"), REFUSALS)
def test_refused_scans_leave_no_record(db, snapshot, recidivism_frames, operation, fields, arguments, error, message):
    train, _ = recidivism_frames
    for name, value in fields.items():
        if value == "plain":
            value = _plain_dataset(train)
        elif value == "validation only":
            value = BiasDatasetBuilder.datasets(training_features=None, validation_features=train,
                                                label=LABEL, cat_col=CATEGORICAL, cont_col=CONTINUOUS,
                                                bias_params=RACE, register_creation=False)
        setattr(snapshot, name, value)
    with pytest.raises(error, match=message):
        getattr(snapshot, operation)(**arguments)
    assert _scans(db, snapshot) == []


MEASURE_NAMES = {"continuous_continuous_measure": "pearsons", "categorical_categorical_measure": "cramersv",
                 "categorical_continuous_measure": "rankbiserial", "binary_continuous_measure": "pointbiserial"}


@pytest.mark.parametrize(("operation", "before"), [
    ("scan_target_leakage", ["leakage_threshold"]),
    ("scan_demographic_leakage", ["leakage_threshold"]),
    ("scan_bias_sources", ["auto", "nr_groups", "minimum_segment_size"]),
    ("scan_target_leakage_comparison", ["leakage_threshold", "minimum_segment_size"]),
])
def test_the_measure_names_stand_in_their_place_with_their_defaults(db, snapshot, operation, before):
    parameters = inspect.signature(getattr(Snapshot, operation)).parameters
    assert list(parameters) == ["self", *before, *MEASURE_NAMES, "issue_storage_limit"]
    assert {name: parameters[name].default for name in MEASURE_NAMES} == MEASURE_NAMES
    # Given by position, the third name reaches the scan as the categorical/continuous measure.
    positional = [parameters[name].default for name in before] + ["pearsons", "cramersv", "kendall"]
    with pytest.raises(ValueError, match='Unable to find categorical/continuous correlation measure "kendall"'):
        getattr(snapshot, operation)(*positional)


class _FailingModel(Model):
    def fit(self, *args, **kwargs):
        raise RuntimeError("the model cannot be fitted")


def test_a_scan_that_fails_after_it_started_is_recorded_as_failed(db, snapshot):
    from sklearn.linear_model import LogisticRegression

    snapshot.model = _FailingModel(model_architecture=LogisticRegression())
    with pytest.raises(RuntimeError, match="the model cannot be fitted"):
        snapshot.scan_bias_sources()
    [scan] = _scans(db, snapshot)
    assert scan.status is ScanStatus.FAILED and scan.end_time is not None


class _Rows:
    def __init__(self, training, validation):
        self.number_of_training_samples = training
        self.number_of_validation_samples = validation


@pytest.mark.parametrize(("training", "validation", "size"),
                         [(2500, 100, 50.0), (300, 0, 6.0), (1234, 10, 24.68), (0, 500, 10.0), (0, 0, 0.0)])
def test_default_minimum_segment_size_is_a_share_of_the_analysed_rows(training, validation, size):
    assert default_segment_size(_Rows(training, validation)) == pytest.approx(size)
    assert isinstance(default_segment_size(_Rows(training, validation)), float)
