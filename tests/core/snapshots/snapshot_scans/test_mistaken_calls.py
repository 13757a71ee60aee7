"""Calls a newcomer gets wrong on a survey (text labels, identifiers, missing values, many-valued categories):
each is refused with a message that names what is wrong before any scan is recorded, on pandas and on Spark."""

import pytest

from ovix_vantrel.core import projects
from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
from ovix_vantrel.core.db.models import Scan
from tests.voters import CATEGORICAL, CONTINUOUS, IDENTIFIER, LABEL, split, voters

PARAMS = BiasParams("sex", "M", "F", "Y", "N")
ROLES = dict(label=LABEL, prediction="pred", cat_col=[c for c in CATEGORICAL if c != "sex"], cont_col=CONTINUOUS,
             id_col=[IDENTIFIER], bias_params=PARAMS, register_creation=False)

MISTAKES = [
    (lambda s: s.scan_target_leakage(leakage_threshold="0.9"), TypeError,
     "leakage_threshold must be a number, not str '0.9'"),
    (lambda s: s.scan_missing_data(threshold="0.5"), TypeError, "threshold must be a number, not str '0.5'"),
    (lambda s: s.scan_target_leakage(binary_continuous_measure="cramersv"), ValueError,
     "binary_continuous_measure='cramersv' measures two categorical columns"),
    (lambda s: s.scan_demographic_leakage(continuous_continuous_measure="cramersv"), ValueError,
     "continuous_continuous_measure='cramersv' measures two categorical columns"),
    (lambda s: s.scan_accuracy_metrics(positive_outcome_label="Y", negative_outcome_label="Y"), ValueError,
     "positive_outcome_label and negative_outcome_label are both 'Y'"),
    (lambda s: s.scan_accuracy_metrics_rca(positive_outcome_class="N", negative_outcome_class="N"), ValueError,
     "positive_outcome_class and negative_outcome_class are both 'N'"),
    (lambda s: s.unknown_missing_categories_scan(features=["age"]), ValueError,
     "features names continuous columns, which this scan cannot test as it compares categories only: 'age'"),
    (lambda s: s.scan_categorical_data_metrics(features=["age"]), ValueError,
     "features names continuous columns, which this scan cannot test as it compares categories only: 'age'"),
    (lambda s: s.scan_data_changes(snapshot="survey"), TypeError, "snapshot must be a snapshot"),
    (lambda s: s.scan_distribution_change(positive_outcome_label="Y"), ValueError,
     "positive_outcome_label='Y': this scan reads no outcome labels"),
    (lambda s: s.scan_categorical_data_metrics(negative_outcome_label="N"), ValueError,
     "negative_outcome_label='N': this scan reads no outcome labels"),
    (lambda s: s.scan_mixed_datatypes(positive_outcome_label="Y"), ValueError,
     "positive_outcome_label='Y': this scan reads no outcome labels"),
    (lambda s: s.scan_distribution_change(featurs=["age"]), TypeError,
     "unexpected keyword argument 'featurs' (did you mean 'features'?)"),
    (lambda s: s.scan_accuracy_metrics(metric_filter=["acuracy"]), ValueError,
     "The metric_filter 'acuracy' (did you mean 'accuracy'?) selects no accuracy metric"),
]


def _frames():
    frame = voters(300)
    frame["pred"] = frame["statusquo"].gt(0.2).map({True: "Y", False: "N"})
    return split(frame, 0.5)


def _snapshot(build, base, comparison):
    datasets = [build(training_features=part, validation_features=part, name=name, **ROLES)
                for part, name in ((base, "base"), (comparison, "comparison"))]
    return projects.open("survey").snapshots.create(name="survey", dataset=datasets[0],
                                                     comparison_dataset=datasets[1], model=None, bias_params=PARAMS)


def _refused(db, snapshot, call, error, message):
    with pytest.raises(error) as raised:
        call(snapshot)
    assert message in str(raised.value)
    assert db.query(Scan).all() == []


@pytest.mark.parametrize("call, error, message", MISTAKES)
def test_mistaken_calls_are_refused_before_recording_on_pandas(db, call, error, message):
    _refused(db, _snapshot(BiasDatasetBuilder.datasets, *_frames()), call, error, message)


@pytest.mark.parametrize("call, error, message", MISTAKES)
def test_mistaken_calls_are_refused_before_recording_on_spark(db, spark, call, error, message):
    from ovix_vantrel.spark.datasets import BiasSparkDatasetBuilder

    base, comparison = (spark.createDataFrame(part) for part in _frames())
    _refused(db, _snapshot(BiasSparkDatasetBuilder.datasets, base, comparison), call, error, message)


def _answers_snapshot(build, frames, name):
    """A snapshot of the survey's two frames (each with a column of answers) built by ``build``."""
    roles = dict(label=LABEL, cat_col=CATEGORICAL + ["answers"], cont_col=CONTINUOUS, id_col=[IDENTIFIER])
    datasets = [build.datasets(training_features=frame, name=part, **roles)
                for frame, part in zip(frames, ("base", "comparison"))]
    return projects.open("survey").snapshots.create(name=name, dataset=datasets[0], comparison_dataset=datasets[1],
                                                    model=None)


@pytest.mark.parametrize("operation", ["scan_drift_metrics", "unknown_missing_categories_scan", "scan_data_issues"])
def test_a_column_of_lists_is_refused_naming_it(db, operation):
    base, comparison = _frames()
    for frame in (base, comparison):
        frame["answers"] = [[index % 3, index % 5] if index % 7 else None for index in range(len(frame))]
    snapshot = _answers_snapshot(SimpleDatasetBuilder, [frame.drop(columns=["pred"]) for frame in (base, comparison)],
                                 "lists")
    _refused(db, snapshot, lambda s: getattr(s, operation)(), ValueError, "The columns 'answers' hold lists")


# Spark columns that hold arrays or structs, as a Spark frame types them: refused as pandas refuses the
# lists its frames hold, naming the column, rather than failing on an unhashable value or comparing the
# other columns only.
@pytest.mark.parametrize("operation, nested", [
    ("scan_drift_metrics", "array(`age`, `age`)"),
    ("unknown_missing_categories_scan", "named_struct('sex', `sex`, 'age', `age`)"),
    ("scan_categorical_data_metrics", "array(`sex`)"),
    ("scan_data_issues", "array(`sex`)"),
], ids=["drift of arrays", "categories of structs", "categories of arrays", "data issues of arrays"])
def test_a_spark_column_of_containers_is_refused_naming_it(db, spark, operation, nested):
    from ovix_vantrel.spark.datasets import SimpleSparkDatasetBuilder

    frames = [spark.createDataFrame(frame.drop(columns=["pred"])).selectExpr("*", f"{nested} AS answers")
              for frame in _frames()]
    snapshot = _answers_snapshot(SimpleSparkDatasetBuilder, frames, "nested")
    _refused(db, snapshot, lambda s: getattr(s, operation)(), ValueError, "The columns 'answers' hold lists")


@pytest.mark.parametrize("backend", ["pandas", "spark"])
def test_data_issues_compare_the_other_columns_beside_a_column_of_lists_left_out_of_the_category_checks(
        db, request, backend):
    base, comparison = _frames()
    for frame in (base, comparison):
        frame["answers"] = [[index % 3, index % 5] for index in range(len(frame))]
    frames = [frame.drop(columns=["pred"]) for frame in (base, comparison)]
    if backend == "spark":
        from ovix_vantrel.spark.datasets import SimpleSparkDatasetBuilder as build

        frames = [request.getfixturevalue("spark").createDataFrame(frame) for frame in frames]
    else:
        build = SimpleDatasetBuilder
    snapshot = _answers_snapshot(build, frames, "lists")
    others = [name for name in CATEGORICAL if name != "answers"]
    snapshot.scan_data_issues(missing_category_feature_filter=others, unknown_category_feature_filter=others)
    assert [scan.status for scan in db.query(Scan).all()] == ["completed"]
