"""The five root-cause scans of snapshots on a held-out frame with two planted regions: in region 2
the labels are wrong and one feature is shifted, in region 3 the model favours the unprivileged group."""

from __future__ import annotations

import importlib
import re

import numpy as np
import pandas as pd
import pytest
from sklearn.compose import ColumnTransformer
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder

from ovix_vantrel.core import projects
from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.datasets.abstract_dataset import DatasetSegment
from ovix_vantrel.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
from ovix_vantrel.core.db.models import Scan as ScanRecord
from ovix_vantrel.core.db.models import ScanStatus
from ovix_vantrel.core.models import Model

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::UserWarning", "ignore::RuntimeWarning")

BIAS = BiasParams("sex", 1, 0, 1, 0)


def planted(region: int) -> re.Pattern:
    """A rule that keeps only that region (maybe narrowed further by other clauses)."""
    return re.compile(rf"`region`\s*==\s*{region}(\.0)?(\s|$)")


def frame(rows: int, seed: int, planted: bool) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    data = pd.DataFrame({
        "x1": rng.normal(0, 1, rows),
        "x2": rng.normal(0, 1, rows),
        "region": rng.choice([0, 1, 2, 3], rows, p=[0.35, 0.35, 0.15, 0.15]),
        "sex": rng.integers(0, 2, rows),
    })
    if planted:
        data.loc[(data["region"] == 3) & (data["sex"] == 0), "x1"] += 2.0
    data["y"] = (data["x1"] > 0).astype(int)
    if planted:
        wrong = data["region"] == 2
        data.loc[wrong, "y"] = 1 - data.loc[wrong, "y"]
        data.loc[wrong, "x2"] += 1.5
    return data


def dataset(data: pd.DataFrame, name: str):
    half = len(data) // 2
    return BiasDatasetBuilder.datasets(
        training_features=data.iloc[:half], validation_features=data.iloc[half:], label="y", cat_col=["region"],
        cont_col=["x1", "x2"], bias_params=BIAS, name=name, register_creation=False,
    )


@pytest.fixture(scope="module")
def frames():
    return frame(2400, 1, planted=False), frame(2400, 2, planted=True)


@pytest.fixture
def held_out(db, frames):
    """(project, clean dataset, held-out dataset, model fitted on the clean training rows)."""
    clean, held = dataset(frames[0], "clean"), dataset(frames[1], "held-out")
    model = Model(model_architecture=LogisticRegression(), model_label="lr")
    model.fit(clean.features_training, clean.target_training)
    return projects.open("rca"), clean, held, model


def _planted_issues(result, issue_name, region=2):
    segments, issues, _ = result
    rules = dict(zip(segments["name"], segments["business_rule"]))
    found = issues[issues["name"] == issue_name]
    return [rules[name] for name in found["segment"] if planted(region).search(rules[name])]


def _scans(db, snapshot):
    return db.query(ScanRecord).filter_by(snapshot_id=snapshot.id).all()


@pytest.mark.parametrize(
    "operation, arguments, issue_name, region, scan_type",
    [
        ("scan_accuracy_metrics_rca", {"metric_filter": ["accuracy"]}, "accuracy_RCA_below_threshold", 2,
         "ACCURACY METRICS RCA"),
        # The planted gap favours the unprivileged group: only its size makes it an issue.
        ("scan_bias_metrics_rca", {"metric_filter": ["demographic_parity"]}, "demographic_parity_RCA_above_threshold",
         3, "BIAS METRICS RCA"),
        ("scan_drift_metrics_rca", {"features": ["x2"], "drift_measures": ["psi"]}, "feature_drift_RCA_above_threshold",
         2, "DRIFT METRICS RCA"),
        ("scan_target_drift_metrics_rca", {"drift_measures": ["jensen_shannon"]}, "target_drift_RCA_above_threshold",
         2, "DRIFT METRICS RCA"),
        # Over all rows the divergence is about 0.2 already: a bound of 1.0 leaves only the region.
        ("scan_concept_drift_metrics_rca",
         {"features": ["x1"], "concept_drift_measures": ["kl_divergence"], "thresholds": {"kl_divergence": (0.0, 1.0)}},
         "concept_drift_RCA_above_threshold", 2, "CONCEPT DRIFT METRICS RCA"),
    ],
)
def test_each_rca_scan_finds_the_planted_region_and_records_a_completed_scan(
    db, held_out, operation, arguments, issue_name, region, scan_type
):
    project, clean, held, model = held_out
    if operation in ("scan_accuracy_metrics_rca", "scan_bias_metrics_rca"):
        snapshot = project.snapshots.create(name="held-out", dataset=held, model=model, bias_params=BIAS)
    else:
        snapshot = project.snapshots.create(name="drift", dataset=clean, comparison_dataset=held, model=model)
    result = getattr(snapshot, operation)(**arguments)
    assert _planted_issues(result, issue_name, region)
    segments, issues, aggregates = result
    assert set(aggregates["name"]) == {issue_name}
    [scan] = _scans(db, snapshot)
    assert scan.status is ScanStatus.COMPLETED and scan.end_time is not None
    assert scan.type.name == scan_type
    assert len(scan.segments) == len(segments) and len(scan.issues) == len(issues)


def test_drift_rca_by_default_searches_each_measure_on_its_drift_side(db, held_out):
    project, clean, held, model = held_out
    snapshot = project.snapshots.create(name="drift", dataset=clean, comparison_dataset=held, model=model)
    segments, issues, aggregates = snapshot.scan_drift_metrics_rca(features=["x2"])
    by_measure = {measure: (name, threshold) for name, measure, threshold in
                  zip(aggregates["name"], aggregates["measure"], aggregates["threshold"])}
    assert by_measure == {
        "psi": ("feature_drift_RCA_above_threshold", (0.0, 0.2)),
        "jensen_shannon": ("feature_drift_RCA_above_threshold", (0.0, 0.2)),
        # A p-value shows drift by being small, on its own interval.
        "kolmogorov_smirnov": ("feature_drift_RCA_below_threshold", (0.05, 1.0)),
    }
    # Shifted in 15 % of the rows, the feature drifts significantly over all of them.
    assert set(issues["name"]) == {"feature_drift_RCA_above_threshold", "feature_drift_RCA_below_threshold"}
    assert _planted_issues((segments, issues, aggregates), "feature_drift_RCA_above_threshold")


def test_concept_drift_rca_counts_a_text_target_by_its_classes(db, frames):
    """Labels written as text are the same classes as 0/1: the tree finds the same segments."""
    project = projects.open("text labels")
    results = []
    for labels in ({0: 0, 1: 1}, {0: "no", 1: "yes"}):
        clean, held = (
            SimpleDatasetBuilder.datasets(
                training_features=data.assign(y=data["y"].map(labels)), label="y", cat_col=["region", "sex"],
                cont_col=["x1", "x2"], name=name, register_creation=False,
            )
            for data, name in zip(frames, ("clean", "held-out"))
        )
        snapshot = project.snapshots.create(name=f"labels {labels[1]}", dataset=clean, comparison_dataset=held,
                                            model=None)
        results.append(snapshot.scan_concept_drift_metrics_rca(
            features=["x1"], concept_drift_measures=["kl_divergence"], thresholds={"kl_divergence": (0.0, 1.0)}))
    numbers, texts = results
    assert _planted_issues(texts, "concept_drift_RCA_above_threshold")
    # The same segments (their rules are written from frames of other kinds, so they may read apart).
    assert list(texts[0]["number_of_samples"]) == list(numbers[0]["number_of_samples"])
    assert texts[1]["value"].tolist() == pytest.approx(numbers[1]["value"].tolist())


def _no_model_simple_snapshot(project, frames):
    simple = SimpleDatasetBuilder.datasets(training_features=frames[0], label="y", name="plain",
                                           register_creation=False)
    return project.snapshots.create(name="plain", dataset=simple, model=None)


@pytest.mark.parametrize(
    "operation, arguments, error, message",
    [
        ("scan_accuracy_metrics_rca", {}, ValueError,
         "Unable to scan for accuracy issues on this snapshot as it has no model and the dataset has no predictions."),
        ("scan_bias_metrics_rca", {}, ValueError,
         "The snapshot (class <class 'ovix_vantrel.core.datasets.pandas.simple_pandas_dataset.SimplePandasDataset'>) does not "
         "contain an appropriate dataset for this scan."),
        ("scan_drift_metrics_rca", {"drift_measures": ["no_such_measure"]}, ValueError,
         "No applicable drift measures available."),
        ("scan_target_drift_metrics_rca", {}, ValueError,
         "A RCATargetDriftSegmentsStep object needs base and comparison dataset object to read data from."),
        ("scan_concept_drift_metrics_rca", {}, ValueError,
         "Unable to run RCA on concept drift scan on a snapshot that does not have two datasets"),
    ],
)
def test_refused_rca_scans_leave_no_scan_record(db, frames, operation, arguments, error, message):
    snapshot = _no_model_simple_snapshot(projects.open("refused"), frames)
    with pytest.raises(error, match=re.escape(message)):
        getattr(snapshot, operation)(**arguments)
    assert _scans(db, snapshot) == []


@pytest.mark.parametrize(
    "operation, model, snapshot_bias, arguments, message",
    [
        # A regressor's continuous predictions never equal a label: every segment would look wrong.
        ("scan_accuracy_metrics_rca", "regressor", BIAS, {},
         "Unable to scan for accuracy issues on this snapshot as its model (LinearRegression) is a regressor"),
        ("scan_bias_metrics_rca", "classifier", BiasParams("sex", "1", 0, 1, 0), {},
         "The privileged value '1' matches no row of the protected attribute 'sex'; its values are: 0, 1."),
        ("scan_bias_metrics_rca", "classifier", BIAS, {"metric_filter": ["parity"]},
         "The metric_filter 'parity' (did you mean 'demographic_parity'?) selects no bias metric"),
    ],
)
def test_metric_rca_scans_that_could_only_be_silent_are_refused_before_they_start(
    db, held_out, operation, model, snapshot_bias, arguments, message
):
    project, clean, held, classifier = held_out
    if model == "regressor":
        classifier = Model(model_fitted=LinearRegression().fit(clean.features_training, clean.target_training))
    snapshot = project.snapshots.create(name="silent", dataset=held, model=classifier, bias_params=snapshot_bias)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}"):
        getattr(snapshot, operation)(**arguments)
    assert _scans(db, snapshot) == []


def test_both_ignored_bounds_are_refused_before_the_scan_starts(db, held_out):
    project, clean, held, model = held_out
    snapshot = project.snapshots.create(name="drift", dataset=clean, comparison_dataset=held, model=model)
    with pytest.raises(ValueError, match="Both thresholds cannot be ignored."):
        snapshot.scan_drift_metrics_rca(ignore_lower_threshold=True, ignore_upper_threshold=True)
    assert _scans(db, snapshot) == []


class _Built(Exception):
    """Raised by a stand-in pipeline once it holds its arguments, so that nothing runs."""


SEARCH = dict(minimum_segment_size=7, find_most_granular=True, encoders={"region": "codes"})


# Each operation's ignore flags are given the other way round from its defaults.
@pytest.mark.parametrize(
    "operation, module, pipeline, tested, given",
    [
        ("scan_accuracy_metrics_rca", "identify_metric_issues_rca_pipeline", "IdentifyAccuracyMetricIssuesRCA",
         "accuracy", dict(metric_filter=["accuracy"], ignore_lower_threshold=True, ignore_upper_threshold=False)),
        ("scan_bias_metrics_rca", "identify_metric_issues_rca_pipeline", "IdentifyBiasMetricIssuesRCA",
         "demographic_parity",
         dict(metric_filter=["demographic_parity"], ignore_lower_threshold=False, ignore_upper_threshold=True)),
        ("scan_drift_metrics_rca", "identify_rca_drift_pipeline", "IdentifyFeatureDriftIssuesRCA",
         "psi", dict(ignore_lower_threshold=False, ignore_upper_threshold=True)),
        ("scan_target_drift_metrics_rca", "identify_rca_drift_pipeline", "IdentifyTargetDriftIssuesRCA",
         "jensen_shannon", dict(ignore_lower_threshold=True, ignore_upper_threshold=False)),
        ("scan_concept_drift_metrics_rca", "identify_rca_concept_drift_pipeline", "IdentifyConceptDriftIssuesRCA",
         "kl_divergence", dict(ignore_lower_threshold=False, ignore_upper_threshold=True)),
    ],
)
def test_rca_scans_hand_their_intervals_and_segment_search_to_their_pipeline(
    db, held_out, monkeypatch, operation, module, pipeline, tested, given
):
    built = []

    def build(**arguments):
        built.append(arguments)
        raise _Built

    monkeypatch.setattr(importlib.import_module(f"ovix_vantrel.core.pipelines.{module}"), pipeline, build)
    project, clean, held, model = held_out
    snapshot = project.snapshots.create(
        name="handed", dataset=clean, comparison_dataset=held, model=model, bias_params=BIAS
    )
    thresholds = {tested: (0.1, 0.3)}
    with pytest.raises(_Built):
        getattr(snapshot, operation)(thresholds=thresholds, **given, **SEARCH)
    [arguments] = built
    expected = dict(given, threshold_lookup=thresholds, min_segment_size=7, find_most_granular=True,
                    encoders=SEARCH["encoders"])
    assert {name: arguments[name] for name in expected} == expected
    assert _scans(db, snapshot) == []


def test_a_scan_whose_pipeline_fails_is_recorded_failed(db, held_out, monkeypatch):
    from ovix_vantrel.core.pipelines.identify_rca_drift_pipeline import IdentifyFeatureDriftIssuesRCA

    def fail(self):
        raise ValueError("Unknown feature")

    # A feature the datasets lack is refused before the scan starts; what fails inside the run is recorded.
    monkeypatch.setattr(IdentifyFeatureDriftIssuesRCA, "run", fail)
    project, clean, held, model = held_out
    snapshot = project.snapshots.create(name="drift", dataset=clean, comparison_dataset=held, model=model)
    with pytest.raises(ValueError, match="Unknown feature"):
        snapshot.scan_drift_metrics_rca(features=["x1"])
    [scan] = _scans(db, snapshot)
    assert scan.status is ScanStatus.FAILED and scan.end_time is not None


def mixed_frame(rows: int, seed: int, drifted: bool) -> pd.DataFrame:
    """Numbers with missing values, a category column and a text column with missing values; when
    drifted, `score` moves up among the older northern rows and `plan` is mostly "plus" in the south."""
    rng = np.random.default_rng(seed)
    data = pd.DataFrame({
        "score": rng.normal(0, 1, rows),
        "age": rng.integers(18, 80, rows).astype(float),
        "city": pd.Categorical(rng.choice(["north", "south", "east"], rows)),
        "plan": rng.choice(np.array(["basic", "plus", None], dtype=object), rows),
        "y": rng.integers(0, 2, rows),
    })
    data.loc[rng.random(rows) < 0.05, "age"] = np.nan
    data.loc[rng.random(rows) < 0.05, "score"] = np.nan
    if drifted:
        data.loc[(data["age"] > 50) & (data["city"] == "north"), "score"] += 1.5
        data.loc[(data["city"] == "south") & (rng.random(rows) < 0.6), "plan"] = "plus"
    return data


@pytest.mark.parametrize("features", [["score"], ["age", "plan"]])
def test_drift_rca_tables_do_not_depend_on_how_the_trees_score_their_splits(db, monkeypatch, features):
    # The trees score a numeric feature's candidate splits in one native sweep per column; called
    # once per side and candidate, the measure itself must give the very same tables.
    from ovix_vantrel.core.algorithms import OvixDriftDecisionTreePandas

    build = dict(label="y", cat_col=["city", "plan"], cont_col=["score", "age"], register_creation=False)
    base = SimpleDatasetBuilder.datasets(training_features=mixed_frame(3000, 3, False), name="base", **build)
    comparison = SimpleDatasetBuilder.datasets(training_features=mixed_frame(2500, 4, True), name="new", **build)
    snapshot = projects.open("sweeps").snapshots.create(name="drift", dataset=base, comparison_dataset=comparison,
                                                        model=None)
    arguments = dict(features=features, drift_measures=["psi"], minimum_segment_size=100)
    swept = snapshot.scan_drift_metrics_rca(**arguments)
    monkeypatch.setattr(OvixDriftDecisionTreePandas, "native_split_search", False)
    _assert_same_tables(swept, snapshot.scan_drift_metrics_rca(**arguments))


def _assert_same_tables(result, again) -> None:
    (segments, issues, aggregates), (segments_again, issues_again, aggregates_again) = result, again
    assert len(segments) > 5 and len(issues) > 0
    pd.testing.assert_frame_equal(segments.drop(columns="mask"), segments_again.drop(columns="mask"))
    assert all(np.array_equal(a, b) for a, b in zip(segments["mask"], segments_again["mask"]))
    pd.testing.assert_frame_equal(issues, issues_again)
    pd.testing.assert_frame_equal(aggregates, aggregates_again)


@pytest.mark.parametrize("operation, arguments", [
    ("scan_accuracy_metrics_rca", {}),
    ("scan_bias_metrics_rca", {"metric_filter": ["demographic_parity", "equal_opportunity"]}),
])
def test_metric_rca_tables_do_not_depend_on_how_many_threads_grow_them(db, monkeypatch, operation, arguments):
    # Large enough that the trees grow side by side and a node's columns are swept on threads; on one
    # thread, column after column, the very same tables come out.
    from ovix_vantrel.core.algorithms import metric_decision_tree
    from ovix_vantrel.core.pipelines import identify_metric_issues_rca_pipeline

    data = frame(2 * 30_000, 5, planted=True).assign(plan=lambda d: np.where(d["x2"] > 1, None, "basic"))
    held = BiasDatasetBuilder.datasets(
        training_features=data.iloc[:30_000], validation_features=data.iloc[30_000:], label="y",
        cat_col=["region", "plan"], cont_col=["x1", "x2"], bias_params=BIAS, name="large", register_creation=False)
    encoded = ColumnTransformer([("plan", OneHotEncoder(handle_unknown="ignore"), ["plan"])], remainder="passthrough")
    model = Model(model_architecture=make_pipeline(encoded, LogisticRegression()), model_label="lr")
    model.fit(held.features_training, held.target_training)
    snapshot = projects.open("threads").snapshots.create(name="large", dataset=held, model=model, bias_params=BIAS)
    threaded = getattr(snapshot, operation)(**arguments)
    monkeypatch.setattr(identify_metric_issues_rca_pipeline, "available_cores", lambda: 1)
    monkeypatch.setattr(metric_decision_tree, "PARALLEL_MIN_ROWS", len(data) + 1)
    _assert_same_tables(threaded, getattr(snapshot, operation)(**arguments))


def occupation_frame(rows: int, seed: int, drifted: bool, codes: dict) -> pd.DataFrame:
    """Occupation codes 1 to 6 declared categorical (as the feature, and as the target); when drifted, most
    rows of code 1 turn to code 5, which a test of order reads as a far shift under one numbering and as a
    near one under another."""
    rng = np.random.default_rng(seed)
    occupation = rng.choice([1, 2, 3, 4, 5, 6], rows, p=[0.3, 0.1, 0.1, 0.1, 0.3, 0.1])
    hours = rng.normal(0, 1, rows)
    if drifted:
        occupation = np.where((occupation == 1) & (rng.random(rows) < 0.8), 5, occupation)
    numbered = pd.Series(occupation).map(codes).to_numpy()
    return pd.DataFrame({"hours": hours, "age": rng.normal(40, 10, rows), "occupation": numbered, "y": numbered})


_NUMBERINGS = ({k: k for k in range(1, 7)}, {1: 1, 2: 5, 3: 3, 4: 4, 5: 2, 6: 6})


@pytest.mark.parametrize("operation, label", [
    ("scan_drift_metrics_rca", "y"),
    ("scan_target_drift_metrics_rca", "occupation"),
])
def test_drift_rca_tests_a_numeric_categorical_column_as_categories_whatever_its_numbering(db, operation, label):
    # Renumbering a categorical column's codes changes no share: the search finds the same issues, and
    # takes no Kolmogorov-Smirnov test of the codes' order.
    found = []
    for codes in _NUMBERINGS:
        frames = [occupation_frame(1500, seed, drifted, codes).drop(columns="y" if label == "occupation" else [])
                  for seed, drifted in ((11, False), (12, True))]
        build = dict(label=label, cont_col=["hours", "age"], register_creation=False)
        if label == "y":
            build["cat_col"] = ["occupation"]
        base, comparison = (SimpleDatasetBuilder.datasets(training_features=data, name=name, **build)
                            for data, name in zip(frames, ("base", "new")))
        if label == "occupation":
            assert base.target_categorical
        snapshot = projects.open("codes").snapshots.create(name="drift", dataset=base, comparison_dataset=comparison,
                                                           model=None)
        arguments = {"features": ["occupation"]} if operation == "scan_drift_metrics_rca" else {}
        segments, issues, aggregates = getattr(snapshot, operation)(**arguments)
        untested = aggregates[aggregates["measure"] == "kolmogorov_smirnov"]
        assert len(untested) == 1 and untested["total_issues_tested"].sum() == 0 == untested["issues_found"].sum()
        rules = dict(zip(segments["name"], segments["business_rule"]))
        found.append(sorted((rules[segment], measure, f"{value:.10g}") for segment, measure, value in
                            zip(issues["segment"], issues["measure"], issues["measure_value"])))
    assert found[0], "the traded codes are a drift of shares"
    assert found[0] == found[1]


@pytest.mark.parametrize("operation", ["scan_concept_drift_metrics", "scan_concept_drift_metrics_rca"])
def test_concept_drift_measures_a_categorical_target_as_classes_whatever_its_numbering(db, operation):
    # The earth mover's distance moves mass between target bins by their positions: over the classes of a
    # categorical target those are only its codes, so it is not taken, and renumbering changes nothing.
    found = []
    for codes in _NUMBERINGS:
        frames = [occupation_frame(1500, seed, drifted, codes).drop(columns="y").assign(
                      group=lambda data: np.arange(len(data)) % 3) for seed, drifted in ((11, False), (12, True))]
        base, comparison = (SimpleDatasetBuilder.datasets(
            training_features=data, name=name, label="occupation", cont_col=["hours", "age"], cat_col=["group"],
            register_creation=False) for data, name in zip(frames, ("base", "new")))
        snapshot = projects.open("codes").snapshots.create(name="concept", dataset=base, comparison_dataset=comparison,
                                                           model=None)
        segments, issues, aggregates = getattr(snapshot, operation)()
        untested = aggregates[aggregates["measure"] == "earth_mover_distance"]
        assert len(untested) >= 1 and untested["total_issues_tested"].sum() == 0 == untested["issues_found"].sum()
        assert "earth_mover_distance" not in set(issues["measure"])
        rules = dict(zip(segments["name"], segments["business_rule"]))
        found.append(sorted((rules[segment], feature, measure, f"{value:.10g}", f"{noise:.10g}") for
                            segment, feature, measure, value, noise in
                            zip(issues["segment"], issues["feature"], issues["measure"], issues["measure_value"],
                                issues["noise_level"])))
    assert found[0] == found[1]
    assert found[0] or operation.endswith("_rca"), "the traded codes are a concept drift of the target's shares"


def _numbered(data: pd.DataFrame, labels) -> pd.DataFrame:
    """The features as a user gets them from an array, columns labelled by numbers, and the target and
    predictions (right where the labels are not wrong) added by name."""
    numbered = pd.DataFrame(data[["x1", "x2", "region", "sex"]].to_numpy(), columns=pd.Index(labels))
    return numbered.assign(y=data["y"].to_numpy(), p=(data["x1"] > 0).astype(int).to_numpy())


# A frame made from an array, then given a column by name, mixes numbers and texts among its labels.
@pytest.mark.parametrize("labels", [range(4), [0.5, 1.5, 2.5, 3.5], [0, 1, "region", 3]],
                         ids=["positions", "floats", "numbers and a name"])
@pytest.mark.parametrize("operation, arguments, part", [
    ("scan_accuracy_metrics_rca", {"metric_filter": ["accuracy"]}, DatasetSegment.VALIDATION),
    ("scan_drift_metrics_rca", {"drift_measures": ["psi"]}, DatasetSegment.ALL),
])
def test_segment_rules_over_columns_labelled_by_numbers_select_the_segments_rows(db, operation, arguments, part, labels):
    x1, x2, region, sex = labels
    clean, held = (_numbered(frame(1200, seed, planted), list(labels)) for seed, planted in ((1, False), (2, True)))
    build = dict(label="y", prediction="p", cat_col=[region, sex], cont_col=[x1, x2], register_creation=False)
    project = projects.open("numbered columns")
    if operation == "scan_accuracy_metrics_rca":
        dataset = SimpleDatasetBuilder.datasets(training_features=held[:600], validation_features=held[600:],
                                                name="held-out", **build)
        snapshot = project.snapshots.create(name="numbered", dataset=dataset, model=None)
    else:
        dataset = SimpleDatasetBuilder.datasets(training_features=clean, name="clean", **build)
        held_out = SimpleDatasetBuilder.datasets(training_features=held, name="held-out", **build)
        snapshot = project.snapshots.create(name="numbered", dataset=dataset, comparison_dataset=held_out, model=None)
    segments, issues, _ = getattr(snapshot, operation)(**arguments)
    rules = dict(zip(segments["name"], segments["business_rule"]))
    # The planted region is found, named by its column's label.
    assert any(re.search(rf"`{region}`\s*==\s*2(\.0)?(\s|$)", rules[name]) for name in issues["segment"])
    for rule, raw_rule, size in zip(segments["business_rule"], segments["raw_business_rule"],
                                    segments["number_of_samples"]):
        for text in {rule, raw_rule} - {"", "all"}:
            assert dataset.filter_count(text, part) == size, text
