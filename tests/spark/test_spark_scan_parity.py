"""Every snapshot scan, plain and root-cause, on one small bias dataset built once as pandas and once as
Spark datasets from the same frames, as a user builds them: the same values and verdicts on both back
ends in either ANSI mode, or, for a scan that has no Spark road, a refusal before any work that names
the scan and says it takes pandas datasets. The accuracy and bias segment searches also with a fitted
model, or its stored predictions, in place of the prediction column."""

import math

import numpy as np
import pandas as pd
import pytest
from sklearn.compose import ColumnTransformer
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler

pytest.importorskip("pyspark")

import ovix_vantrel.spark  # noqa: E402,F401 - switches the Spark back-end on
from ovix_vantrel.core import projects  # noqa: E402
from ovix_vantrel.core.biasparams import BiasParams  # noqa: E402
from ovix_vantrel.core.datasets.builders import BiasDatasetBuilder  # noqa: E402
from ovix_vantrel.core.datasets.utils import calculate_histogram_bin_breakpoints  # noqa: E402
from ovix_vantrel.core.db.models import Scan  # noqa: E402
from ovix_vantrel.core.measures.drift_measures import CONCEPT_DRIFT_MEASURES, DRIFT_MEASURES  # noqa: E402
from ovix_vantrel.core.metrics.mixed_datatypes.metrics import MIXED_DATATYPES_METRICS_REGISTRY  # noqa: E402
from ovix_vantrel.core.models import Model, PrecalculatedModel  # noqa: E402
from ovix_vantrel.core.utils import load_sample  # noqa: E402
from ovix_vantrel.spark.datasets import BiasSparkDatasetBuilder  # noqa: E402
from ovix_vantrel.spark.models import SparkPrecalculatedModel  # noqa: E402
from tests.spark.spark_jobs import count_jobs  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::UserWarning")

PARAMS = BiasParams("sex", "Male", "Female", 1, 0)
CONTINUOUS = ["age", "education-num", "hours-per-week"]
ROLES = dict(label="income", prediction="pred", cat_col=["sex", "workclass"], cont_col=CONTINUOUS,
             bias_params=PARAMS, register_creation=False)
HALF = 150


def _rows(first: int) -> pd.DataFrame:
    """300 census rows: a float age with a missing value in each half, whole numbers, a text category with
    missing entries, the protected text column, a 0/1 label and a rule's predictions as a column."""
    sample = load_sample("adult").iloc[first:first + 2 * HALF].reset_index(drop=True)
    frame = sample[["age", "education-num", "hours-per-week", "workclass", "sex"]].copy()
    frame["workclass"] = frame["workclass"].str.strip()
    frame["sex"] = frame["sex"].str.strip()
    frame["age"] = frame["age"].astype(float)
    frame.loc[[7, HALF + 50], "age"] = np.nan
    frame["income"] = (sample["income-per-year"].str.strip() == ">50K").astype(int)
    frame["pred"] = ((frame["education-num"] > 10) & (frame["hours-per-week"] >= 40)).astype(int)
    return frame


@pytest.fixture(scope="module")
def frames():
    """(base, comparison): the comparison rows are later census rows, older by five years."""
    comparison = _rows(2000)
    comparison["age"] = comparison["age"] + 5
    return _rows(0), comparison


def _pandas_dataset(frame: pd.DataFrame, name: str, roles=ROLES):
    return BiasDatasetBuilder.datasets(training_features=frame.iloc[:HALF], validation_features=frame.iloc[HALF:],
                                       name=name, **roles)


def _spark_dataset(session, frame: pd.DataFrame, name: str, roles=ROLES):
    training, validation = (session.createDataFrame(part) for part in (frame.iloc[:HALF], frame.iloc[HALF:]))
    return BiasSparkDatasetBuilder.datasets(training_features=training, validation_features=validation, name=name,
                                            **roles)


_BUILT: dict = {}


@pytest.fixture
def datasets(spark, frames):
    """The datasets of both back ends, made once per Spark session (a lost session's frames cannot be
    read): each scan reads the Spark frames in the ANSI mode of its test."""
    if spark not in _BUILT:
        base, comparison = frames
        _BUILT.clear()
        _BUILT[spark] = {
            "pandas": (_pandas_dataset(base, "base"), _pandas_dataset(comparison, "comparison")),
            "spark": (_spark_dataset(spark, base, "base"), _spark_dataset(spark, comparison, "comparison")),
        }
    return _BUILT[spark]


@pytest.fixture
def project(db, session):
    return projects.open("one bias dataset on two back-ends")


@pytest.fixture
def snapshots(project, datasets):
    return {
        backend: project.snapshots.create(name=backend, dataset=dataset, comparison_dataset=comparison, model=None,
                                          bias_params=PARAMS)
        for backend, (dataset, comparison) in datasets.items()
    }


@pytest.fixture
def others(project, datasets):
    """Per back end, a snapshot of the comparison rows alone."""
    return {
        backend: project.snapshots.create(name=f"{backend} comparison", dataset=comparison, comparison_dataset=None,
                                          model=None, bias_params=PARAMS)
        for backend, (_, comparison) in datasets.items()
    }


# A flag beside the numbers with a gap and the text category with gaps; no prediction column.
MODELLED = dict(ROLES, prediction=None, cat_col=["sex", "workclass", "married"])


def _fitted_on(dataset):
    """A user's model of the census rows, fitted on the pandas training rows as the README fits one: the
    text and the flag encoded, a missing text (NaN in the pandas rows) among the categories, the
    missing ages filled."""
    encode = ColumnTransformer([
        ("words", OneHotEncoder(handle_unknown="ignore"), ["workclass", "married"]),
        ("numbers", make_pipeline(SimpleImputer(strategy="median"), StandardScaler()), CONTINUOUS),
    ])
    estimator = make_pipeline(encode, LogisticRegression(max_iter=300))
    return estimator.fit(dataset.features_training, dataset.target_training)


@pytest.fixture
def scored(project, session, frames):
    """Snapshots of the census rows with a flag, scored by a fitted model: on pandas and on Spark with the
    model, on Spark with its predictions stored as the prediction column, and on either back end with them
    stored beside the rows they belong to, looked up by a `SparkPrecalculatedModel` or a `PrecalculatedModel`."""
    sample = load_sample("adult").iloc[:2 * HALF].reset_index(drop=True)
    frame = frames[0].drop(columns="pred").assign(married=sample["marital-status"].str.strip().str.startswith("Married"))
    on_pandas = _pandas_dataset(frame, "pandas", MODELLED)
    estimator = _fitted_on(on_pandas)
    predicted = frame.assign(pred=estimator.predict(frame[list(on_pandas.feature_names)]))
    model = Model(model_fitted=estimator)
    made = {"pandas": (on_pandas, model), "spark": (_spark_dataset(session, frame, "spark", MODELLED), model),
            "column": (_spark_dataset(session, predicted, "column", dict(MODELLED, prediction="pred")), None),
            "precalculated": (_spark_dataset(session, frame, "precalculated", MODELLED),
                              SparkPrecalculatedModel(session.createDataFrame(predicted.drop(columns="income")), "pred")),
            "pandas precalculated": (_pandas_dataset(frame, "pandas precalculated", MODELLED),
                                     PrecalculatedModel(predicted.drop(columns="income"), "pred"))}
    return {backend: project.snapshots.create(name=backend, dataset=dataset, comparison_dataset=None, model=model,
                                              bias_params=PARAMS)
            for backend, (dataset, model) in made.items()}


def _close(value):
    return value if not isinstance(value, float) or math.isnan(value) else pytest.approx(value, rel=1e-9, abs=1e-12)


def _name_of(value):
    return getattr(value, "__name__", value)


def _plain(value):
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return None
    if isinstance(value, (np.integer, np.floating)):
        return value.item()
    return value


def _outcome(db, snapshot, scan, arguments):
    """The scan's segments, issues, aggregates and stored metrics, each as sorted plain rows with the
    numbers to compare approximately; or the error it raised."""
    before = {record.id for record in db.query(Scan).all()}
    try:
        segments, issues, aggregates = getattr(snapshot, scan)(**arguments)
    except Exception as error:  # the comparison decides whether an error was right
        return error
    stored = [record for record in db.query(Scan).all() if record.id not in before]
    return {
        "segments": sorted((row["name"], row["business_rule"], int(row["number_of_samples"]))
                           for _, row in segments.iterrows()),
        "issues": sorted(
            ((row["name"], _plain(row["feature"]), row["segment"], _name_of(row["measure"]), _name_of(row["metric"]),
              str(row["record"])), tuple(_plain(row[c]) for c in ("measure_value", "metric_value", "value")))
            for _, row in issues.iterrows()),
        "aggregates": sorted((row["name"], _name_of(row["measure"]), _name_of(row["metric"]),
                              int(row["issues_found"]), int(row["total_issues_tested"]))
                             for _, row in aggregates.iterrows()),
        "metrics": sorted(((m.name, getattr(m, "feature", None)), _plain(m.value))
                          for record in stored for m in record.metrics),
        "status": [record.status for record in stored],
    }


def _numbers(rows):
    return [tuple(_close(v) for v in values) if isinstance(values, tuple) else _close(values) for _, values in rows]


def _assert_same(expected, found):
    assert [key for key, _ in found["issues"]] == [key for key, _ in expected["issues"]]
    assert [values for _, values in found["issues"]] == _numbers(expected["issues"])
    assert [key for key, _ in found["metrics"]] == [key for key, _ in expected["metrics"]]
    assert [value for _, value in found["metrics"]] == _numbers(expected["metrics"])
    for part in ("segments", "aggregates", "status"):
        assert found[part] == expected[part], part


# Every value reported: thresholds that each computed value lies outside.
# A p-value's edge is 1, a distance's 0: every value but the edge lies beyond it.
EDGE = {"kolmogorov_smirnov": 1.0, "anderson_darling": 1.0}
EVERY_DRIFT = {"thresholds": {measure.__name__: (EDGE.get(measure.__name__, 0.0),) * 2 for measure in DRIFT_MEASURES}}
# A suite that each part of the data fails somewhere: a range, a category set, the missing age, a mean.
EXPECTATIONS = [
    {"expect_column_values_to_be_between": {"column": "age", "min_value": 20, "max_value": 60}},
    {"expect_column_values_to_be_in_set": {"column": "workclass", "value_set": ["Private", "State-gov"]}},
    {"expect_column_values_to_not_be_null": "age"},
    {"expect_column_mean_to_be_between": {"column": "hours-per-week", "min_value": 30, "max_value": 40}},
]
# Stands for the back end's snapshot of the comparison rows, which the two-snapshot scans compare with.
OTHER = object()
PLAIN_SCANS = [
    ("scan_accuracy_metrics", {}),
    ("scan_bias_metrics", {}),
    ("scan_drift_metrics", {}),
    ("scan_drift_metrics", EVERY_DRIFT),
    ("scan_target_drift_metrics", {}),
    ("scan_concept_drift_metrics", {}),
    ("scan_concept_drift_metrics", {"thresholds": {measure.__name__: (0.0, 0.0) for measure in CONCEPT_DRIFT_MEASURES}}),
    ("scan_target_leakage", {}),
    ("scan_target_leakage", {"leakage_threshold": 0.0}),
    ("scan_demographic_leakage", {"leakage_threshold": 0.0}),
    ("scan_data_issues", {}),
    ("scan_sparsity", {"threshold": 0.0}),
    ("scan_outliers", {"threshold": 2.0}),
    ("scan_missing_data", {"threshold": 0.0}),
    ("unknown_missing_categories_scan", {}),
    ("scan_distribution_change", {}),
    ("scan_distribution_change", {"thresholds": {"anderson_darling": (1.0, 1.0), "kolmogorov_smirnov": (1.0, 1.0)}}),
    ("scan_categorical_data_metrics", {"thresholds": {"missing_categories": (-1.0, -1.0)}}),
    ("scan_mixed_datatypes", {}),
    ("scan_mixed_datatypes", {"thresholds": {metric.__name__: (-1.0, -1.0)
                                             for metric in MIXED_DATATYPES_METRICS_REGISTRY}}),
    ("scan_duplicate_rows", {}),
    ("scan_expectations", {"json_suite": EXPECTATIONS}),
    ("scan_data_changes", {"snapshot": OTHER}),
    ("scan_data_changes", {"snapshot": OTHER, "margin": 0.0}),
    ("scan_fingerprints", {"other": OTHER}),
    ("scan_fingerprints", {"other": OTHER, "grouping": "sex"}),
]
# Small searches, so that the trees stay few and shallow.
RCA_SCANS = [
    ("scan_accuracy_metrics_rca", {"rca_search_features": ["workclass"], "minimum_segment_size": 10}),
    ("scan_bias_metrics_rca", {"rca_search_features": ["workclass"], "minimum_segment_size": 10,
                               "metric_filter": ["demographic_parity", "equal_opportunity"]}),
    # Continuous search features: their candidates are the quantiles of a node's rows, interpolated.
    ("scan_accuracy_metrics_rca", {"rca_search_features": ["age", "hours-per-week"], "minimum_segment_size": 10,
                                   "metric_filter": ["accuracy", "true_pos_rate"]}),
    ("scan_bias_metrics_rca", {"rca_search_features": ["age", "workclass"], "minimum_segment_size": 10,
                               "metric_filter": ["demographic_parity"]}),
    ("scan_drift_metrics_rca", {"features": ["age"], "drift_measures": ["psi"], "minimum_segment_size": 20}),
    # Every feature searched, the continuous ones split at their quantiles.
    ("scan_target_drift_metrics_rca", {"minimum_segment_size": 20}),
]
# The scans that take pandas datasets only.
PANDAS_ONLY = ["scan_bias_sources", "scan_leakage", "scan_target_leakage_comparison", "scan_concept_drift_metrics_rca"]


@pytest.mark.parametrize("scan, arguments", PLAIN_SCANS + RCA_SCANS,
                         ids=[f"{scan}-{index}" for index, (scan, _) in enumerate(PLAIN_SCANS + RCA_SCANS)])
def test_a_spark_snapshot_scans_as_the_pandas_snapshot(request, db, snapshots, scan, arguments):
    def on(backend):
        return {key: request.getfixturevalue("others")[backend] if value is OTHER else value
                for key, value in arguments.items()}

    expected = _outcome(db, snapshots["pandas"], scan, on("pandas"))
    assert not isinstance(expected, Exception), expected
    found = _outcome(db, snapshots["spark"], scan, on("spark"))
    assert not isinstance(found, Exception), found
    _assert_same(expected, found)


@pytest.mark.parametrize("scan", PANDAS_ONLY)
def test_a_scan_without_a_spark_road_is_refused_unrecorded_naming_it(db, snapshots, scan):
    with pytest.raises(NotImplementedError, match=rf"{scan}\b.*takes pandas datasets"):
        getattr(snapshots["spark"], scan)()
    assert db.query(Scan).all() == []


@pytest.mark.parametrize("name", CONTINUOUS)
def test_the_drift_trees_bin_a_spark_column_by_the_pandas_rule(datasets, name):
    """The segment trees' bins over both datasets (Scott's width from the population spread), so that a
    tree's whole-data segment measures what the plain drift scan measures."""
    expected = calculate_histogram_bin_breakpoints(*datasets["pandas"], name)
    assert calculate_histogram_bin_breakpoints(*datasets["spark"], name) == pytest.approx(expected, rel=1e-12)


# Every feature searched: the numbers, the text category and the flag; small segments, so that the trees grow deep.
SCORED_SEARCHES = [
    ("scan_accuracy_metrics_rca", {"minimum_segment_size": 10, "metric_filter": ["accuracy", "true_pos_rate"],
                                   "thresholds": {"accuracy": (0.8, 1.0), "true_pos_rate": (0.6, 1.0)}}),
    ("scan_bias_metrics_rca", {"minimum_segment_size": 10, "metric_filter": ["demographic_parity", "equal_opportunity"]}),
]


@pytest.mark.parametrize("scan, arguments", SCORED_SEARCHES, ids=[scan for scan, _ in SCORED_SEARCHES])
def test_the_metric_trees_with_a_fitted_model_find_what_its_predictions_as_a_column_find(db, scored, scan,
                                                                                        arguments):
    """The model scores the Spark rows once, as it scores the pandas rows: the trees find the segments,
    values and issues of the same rows with the model's predictions stored as a column, or stored beside
    their rows and looked up there, and pandas'."""
    expected = _outcome(db, scored["pandas"], scan, arguments)
    assert not isinstance(expected, Exception), expected
    # The search reached below the root and raised issues.
    assert "`age`" in " ".join(rule for _, rule, _ in expected["segments"]) and expected["issues"]
    for backend in ("spark", "column", "precalculated", "pandas precalculated"):
        found = _outcome(db, scored[backend], scan, arguments)
        assert not isinstance(found, Exception), (backend, found)
        _assert_same(expected, found)


@pytest.mark.parametrize("scan", ["scan_accuracy_metrics_rca", "scan_bias_metrics_rca"])
@pytest.mark.parametrize("predicted_by, backend", [("snapshots", "spark"), ("scored", "spark"), ("scored", "precalculated")],
                         ids=["prediction column", "fitted model", "stored predictions"])
def test_the_metric_trees_run_no_more_spark_jobs_as_they_grow(request, session, scan, predicted_by, backend):
    """The validation columns come to the driver once per scan, and a model predicts them there, or its
    stored predictions come with them: a tree with many more nodes and candidates asks Spark for nothing
    more."""
    snapshot = request.getfixturevalue(predicted_by)[backend]
    segments = {}

    def search(size: int):
        def run():
            found, _, _ = getattr(snapshot, scan)(rca_search_features=["age", "hours-per-week"],
                                                  minimum_segment_size=size, find_most_granular=True)
            segments[size] = len(found)
        return run

    coarse, fine = count_jobs(session, search(60), f"{scan} coarse"), count_jobs(session, search(8), f"{scan} fine")
    assert segments[8] > 2 * segments[60]
    assert fine <= coarse


@pytest.mark.parametrize("roles", [dict(id_col=["id"]), dict(date_col=["screening"]),
                                   dict(id_col=["id"], date_col=["screening", "jailed"])],
                         ids=["an id", "a date", "an id and two dates"])
def test_spark_data_issues_count_the_id_and_date_columns_as_pandas_does(db, session, roles):
    """Screening records with an identifier and dates, one with its time zone: the checks count the same
    columns tested on both back ends."""
    from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder
    from ovix_vantrel.spark.datasets import SimpleSparkDatasetBuilder

    sample = load_sample("compas").head(240).reset_index(drop=True)
    frame = pd.DataFrame({"id": sample["id"], "age": sample["age"], "sex": sample["sex"],
                          "screening": pd.to_datetime(sample["screening_date"]),
                          "jailed": pd.to_datetime(sample["c_jail_in"]).dt.tz_localize("UTC"),
                          "recid": sample["two_year_recid"]})
    build = dict(label="recid", cat_col=["sex"], cont_col=["age"], register_creation=False, **roles)

    def built(backend, part, name):
        if backend == "pandas":
            return SimpleDatasetBuilder.datasets(training_features=part.iloc[:80], validation_features=part.iloc[80:],
                                                 name=name, **build)
        return SimpleSparkDatasetBuilder.datasets(training_features=session.createDataFrame(part.iloc[:80]),
                                                  validation_features=session.createDataFrame(part.iloc[80:]), name=name,
                                                  **build)

    found = {}
    for backend in ("pandas", "spark"):
        base, comparison = (built(backend, part, name) for part, name in ((frame.iloc[:120], "earlier"),
                                                                          (frame.iloc[120:], "later")))
        snapshot = projects.open("screenings").snapshots.create(name=backend, dataset=base, comparison_dataset=comparison,
                                                                model=None)
        _, _, aggregates = snapshot.scan_data_issues()
        found[backend] = sorted(zip(aggregates["name"], aggregates["issues_found"], aggregates["total_issues_tested"]))
    assert found["spark"] == found["pandas"]
    assert dict((name, tested) for name, _, tested in found["pandas"])["missing_feature"] == len(frame.columns)


def test_spark_drift_reads_the_values_present_as_pandas_does(db, session):
    from ovix_vantrel.spark.datasets import SimpleSparkDatasetBuilder
    from tests.core.library.test_scan_values import (
        HALF_MISSING_KINDS, HALF_MISSING_ROLES, drift_values, half_missing_frames, reference_psi,
    )

    earlier, later = half_missing_frames()
    base, comparison = (
        SimpleSparkDatasetBuilder.datasets(training_features=session.createDataFrame(frame), name=name,
                                           **HALF_MISSING_ROLES)
        for frame, name in ((earlier, "earlier"), (later, "later"))
    )
    snapshot = projects.open("half missing on Spark").snapshots.create(
        name="half missing", dataset=base, comparison_dataset=comparison, model=None)
    psi, tested = drift_values(snapshot)
    reference = reference_psi(earlier["x"], later["x"])
    assert psi == pytest.approx({name: reference for name in HALF_MISSING_KINDS})
    # As on pandas, Kolmogorov-Smirnov tests the numbers `x` only, no column of categories.
    assert tested == {"psi": 3, "jensen_shannon": 3, "kolmogorov_smirnov": 1}


def test_a_spark_concept_drift_scan_measures_a_categorical_target_as_the_pandas_scan(db, session):
    # Occupation codes declared the target's classes, renumbered: neither back end takes the earth mover's
    # distance over the codes' positions, and both give the same issues under either numbering.
    from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder
    from ovix_vantrel.spark.datasets.builders.simple_dataset_builder import SimpleSparkDatasetBuilder
    from tests.core.library.test_rca_scans import _NUMBERINGS, occupation_frame

    found = []
    for codes in _NUMBERINGS:
        frames = [occupation_frame(600, seed, drifted, codes).drop(columns="y").assign(
                      group=lambda data: np.arange(len(data)) % 3) for seed, drifted in ((11, False), (12, True))]
        build = dict(label="occupation", cont_col=["hours", "age"], cat_col=["group"])
        for backend in ("pandas", "spark"):
            base, comparison = (
                SimpleDatasetBuilder.datasets(training_features=data, name=name, **build) if backend == "pandas"
                else SimpleSparkDatasetBuilder.datasets(training_features=session.createDataFrame(data), name=name,
                                                        **build)
                for data, name in zip(frames, ("base", "new")))
            snapshot = projects.open("codes").snapshots.create(name=backend, dataset=base,
                                                               comparison_dataset=comparison, model=None)
            _, issues, aggregates = snapshot.scan_concept_drift_metrics()
            untested = aggregates[aggregates["measure"] == "earth_mover_distance"]
            assert untested["total_issues_tested"].sum() == 0
            found.append(sorted((feature, measure, round(value, 9), round(noise, 9)) for feature, measure, value, noise
                                in zip(issues["feature"], issues["measure"], issues["measure_value"],
                                       issues["noise_level"])))
    assert found[0] and all(outcome == found[0] for outcome in found)
