"""Feature, target and concept drift scans: thresholds and aggregates, the counting protocol,
refusals, and whole runs on census data with one drifted column."""

import logging
import math

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from scipy.spatial.distance import jensenshannon

from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder
from ovix_vantrel.core.datasets.utils import calculate_histogram_bin_breakpoints
from ovix_vantrel.core.db.models import Scan, ScanStatus
from ovix_vantrel.core.measures import columns as columns_module
from ovix_vantrel.core.measures.drift_measures import (
    ZERO_SHARE_FLOOR,
    DriftMeasure,
    earth_mover_distance,
    jensen_shannon,
    jensen_shannon_distance,
    kl_divergence,
    kolmogorov_smirnov,
    psi,
)
from ovix_vantrel.core.snapshots.snapshot_scans import (
    ConceptDriftMetricScan,
    DriftMetricScan,
    TargetDriftMetricScan,
)
from ovix_vantrel.core.snapshots.snapshot_scans import concept_drift_metrics_scan as concept_module
from ovix_vantrel.core.snapshots.snapshot_scans import drift_metrics_scan as drift_module

from .conftest import LABEL, NUMERIC
from .scan_data import column

PART_DEFAULTS = {"psi": (0.5, 1.0), "jensen_shannon": (0.5, 1.0)}


@pytest.mark.parametrize(
    "value, flags, expected",
    [
        (0.7, (False, False), (0.5, 1.0)),
        (0.2, (False, False), (0.5, 1.0)),
        (0.2, (True, False), (0.2, 1.0)),
        (0.7, (True, False), (0.5, 1.0)),
        (3.0, (True, False), (0.5, 1.0)),
        (3.0, (False, True), (0.5, 3.0)),
        (0.2, (True, True), (0.2, 1.0)),
        (3.0, (True, True), (0.5, 3.0)),
        (0.7, (True, True), (0.5, 1.0)),
    ],
)
@pytest.mark.parametrize("module", [drift_module, concept_module])
def test_calculate_threshold_from_value(module, value, flags, expected):
    lookup = {"psi": (0.5, 1.0), "earth_mover_distance": (0.5, 1.0)}
    for name in lookup:
        bounds = module.calculate_threshold_from_value(
            ameasure_value=value, ameasure_name=name, threshold_lookup=lookup, ignore_thresholds=flags
        )
        assert bounds == (*expected, (0.5, 1.0))


def test_threshold_lookup_and_not_computable_values():
    assert drift_module.calculate_threshold_from_value(0.2, "psi", {"psi": (0.1, 0.3)}) == (0.1, 0.3, (0.1, 0.3))
    assert drift_module.calculate_threshold_from_value(0.2, "other", {"psi": (0.1, 0.3)})[2] == (0.5, 1.0)
    low, high, _ = drift_module.calculate_threshold_from_value(math.nan, "psi", None, (True, False))
    assert math.isnan(low) and high == 1.0
    # Defaults where (0.5, 1.0) cannot fire: Jensen-Shannon distances and p-values.
    assert drift_module.calculate_threshold_from_value(0.3, "jensen_shannon")[2] == (0.0, 0.1)
    assert drift_module.calculate_threshold_from_value(0.3, "kolmogorov_smirnov")[2] == (0.05, 1.0)
    assert concept_module.calculate_threshold_from_value(0.3, "kl_divergence")[2] == (0.0, 0.2)


@pytest.mark.parametrize(
    "flags, keys",
    [
        ((True, False), ["target_drift_(psi)_above_threshold", "target_drift_(jensen_shannon)_above_threshold"]),
        ((False, False), ["target_drift_(psi)_below_threshold", "target_drift_(psi)_above_threshold",
                          "target_drift_(jensen_shannon)_below_threshold",
                          "target_drift_(jensen_shannon)_above_threshold"]),
        ((True, True), []),
        ((None, None), ["target_drift_(psi)_above_threshold", "target_drift_(jensen_shannon)_above_threshold",
                        "target_drift_(kolmogorov_smirnov)_below_threshold"]),
    ],
)
def test_issue_aggregate_keys(flags, keys):
    aggregates = drift_module.create_issue_aggregate_dict(
        drift_measures=[psi, jensen_shannon] + ([kolmogorov_smirnov] if flags == (None, None) else []),
        threshold_lookup=PART_DEFAULTS, ignore_thresholds=flags, prefix="target_drift",
    )
    assert list(aggregates) == keys
    assert all(a.name == "target_drift_" + key.rsplit(")_", 1)[1] for key, a in aggregates.items())
    assert drift_module.create_issue_aggregate_dict([], ignore_thresholds=(False, False)) == {}
    assert all(a.measure in (psi, jensen_shannon, kolmogorov_smirnov) for a in aggregates.values())


def _drift_result(values, thresholds=PART_DEFAULTS, flags=(True, False), measures=(psi, jensen_shannon)):
    calculated = {feature: {name: DriftMeasure(name, value) for name, value in row.items()}
                  for feature, row in values.items()}
    return DriftMetricScan.test_metrics(
        drift_measures=list(measures), calculated_measures=calculated, threshold_lookup=thresholds,
        ignore_thresholds=flags,
    )


def _summary(result):
    issues = [(i.name, i.feature, i.measure.__name__, i.measure_value, i.threshold) for i in result.issues]
    aggregates = [(a.name, a.measure.__name__, a.total_issues_tested, a.issues_found) for a in result.aggregate_issues]
    return issues, aggregates


@pytest.mark.parametrize(
    "values, kwargs, issues, aggregates",
    [
        ({"age": {"psi": 1.2, "jensen_shannon": 0.3}}, {},
         [("feature_drift_above_threshold", "age", "psi", 1.2, (0.5, 1.0))],
         [("feature_drift_above_threshold", "psi", 1, 1), ("feature_drift_above_threshold", "jensen_shannon", 1, 0)]),
        ({"age": {"psi": 1.2}, "height": {"psi": 1.2}}, {"measures": (psi,)},
         [("feature_drift_above_threshold", "age", "psi", 1.2, (0.5, 1.0)),
          ("feature_drift_above_threshold", "height", "psi", 1.2, (0.5, 1.0))],
         [("feature_drift_above_threshold", "psi", 2, 2)]),
        ({"age": {"psi": 0.05}}, {"measures": (psi,), "thresholds": {"psi": (0.1, 0.2)}, "flags": (False, False)},
         [("feature_drift_below_threshold", "age", "psi", 0.05, (0.1, 0.2))],
         [("feature_drift_below_threshold", "psi", 1, 1), ("feature_drift_above_threshold", "psi", 1, 0)]),
        ({"age": {"psi": math.nan, "jensen_shannon": 1.0}}, {}, [],
         [("feature_drift_above_threshold", "psi", 1, 0), ("feature_drift_above_threshold", "jensen_shannon", 1, 0)]),
        ({"age": {"psi": 0.1, "jensen_shannon": 0.3, "kolmogorov_smirnov": 0.01},
          "city": {"psi": 0.1, "jensen_shannon": 0.05, "kolmogorov_smirnov": 0.2}},
         {"thresholds": None, "flags": (None, None), "measures": (psi, jensen_shannon, kolmogorov_smirnov)},
         [("feature_drift_above_threshold", "age", "jensen_shannon", 0.3, (0.0, 0.1)),
          ("feature_drift_below_threshold", "age", "kolmogorov_smirnov", 0.01, (0.05, 1.0))],
         [("feature_drift_above_threshold", "psi", 2, 0), ("feature_drift_above_threshold", "jensen_shannon", 2, 1),
          ("feature_drift_below_threshold", "kolmogorov_smirnov", 2, 1)]),
    ],
    ids=["one-issue", "two-features", "below-configured", "not-computable", "measure-defaults"],
)
def test_drift_counting_protocol(values, kwargs, issues, aggregates):
    result = _drift_result(values, **kwargs)
    assert _summary(result) == (issues, aggregates)
    assert [s.name for s in result.segments] == ["all"] and result.metrics == {}


def test_concept_drift_counting_with_the_documented_example():
    calculated = {"age": {"earth_mover_distance": 0.2, "jensen_shannon_distance": 0.4, "kl_divergence": 1.3},
                  "city": {"earth_mover_distance": 0.1, "jensen_shannon_distance": 0.3, "kl_divergence": 0.9}}
    measures = [earth_mover_distance, jensen_shannon_distance, kl_divergence]
    result = ConceptDriftMetricScan.test_metrics(
        drift_measures=measures, calculated_measures=calculated,
        threshold_lookup={m.__name__: (0.5, 1.0) for m in measures}, ignore_thresholds=(True, False),
    )
    assert _summary(result) == (
        [("concept_drift_above_threshold", "age", "kl_divergence", 1.3, (0.5, 1.0))],
        [("concept_drift_above_threshold", "earth_mover_distance", 2, 0),
         ("concept_drift_above_threshold", "jensen_shannon_distance", 2, 0),
         ("concept_drift_above_threshold", "kl_divergence", 2, 1)],
    )
    assert result.aggregate_issues[2].features == {"age"}
    # With its own default (0.0, 0.2) every value above a fifth is concept drift.
    default = ConceptDriftMetricScan.test_metrics(
        drift_measures=measures, calculated_measures=calculated, ignore_thresholds=(True, False)
    )
    assert len(default.issues) == 4


@pytest.mark.parametrize(
    "column_values, largest",
    [([0.1, math.nan, 0.4], 0.4), ([0.3, math.nan, 0.2], 0.3), ([math.nan, 0.05, 0.02], 0.05), ([math.nan], math.nan)],
)
def test_concept_drift_takes_the_largest_computable_class(monkeypatch, answering_measure, column_values, largest):
    shape = (2, len(column_values))
    # No rows counted: no random split to measure, so the stub answers only for the classes.
    matrices = {"f": (np.ones(shape), np.ones(shape), np.zeros(shape, dtype=np.int64), np.zeros(shape, dtype=np.int64))}
    monkeypatch.setattr(concept_module, "calculate_conditional_tables", lambda *a, **k: matrices)
    monkeypatch.setattr(concept_module, "target_class_count", lambda *a, **k: None)
    snapshot = type("S", (), {"dataset": None, "comparison_dataset": None})()
    result = concept_module.calculate_concept_drift_measures(
        snapshot, [answering_measure("stub_measure", column_values)], logging.getLogger("t")
    )
    assert result["f"]["stub_measure"] == pytest.approx(largest, nan_ok=True)


# ---------------------------------------------------------------- whole scans on real data


def _split(frame, seed=0):
    rng = np.random.default_rng(seed)
    order = rng.permutation(len(frame))
    half = len(frame) // 2
    return frame.iloc[order[:half]].reset_index(drop=True), frame.iloc[order[half:]].reset_index(drop=True)


def _dataset(frame, name):
    categorical = ["sex"] if "sex" in frame.columns else None
    return SimpleDatasetBuilder.datasets(training_features=frame, label=LABEL, cat_col=categorical, name=name)


@pytest.fixture
def drift_snapshot(make_snapshot, adult_frames):
    train, _ = adult_frames
    columns = NUMERIC + ["sex", LABEL]
    base, comparison = _split(train[columns])
    comparison = comparison.copy()
    comparison["hours-per-week"] = comparison["hours-per-week"] * 1.5 + 10
    return make_snapshot(_dataset(base, "base"), comparison_dataset=_dataset(comparison, "comparison"))


def test_drift_scan_flags_the_drifted_column_only(db, drift_snapshot):
    segments, issues, aggregates = DriftMetricScan.scan(snapshot=drift_snapshot)
    assert set(issues["feature"]) == {"hours-per-week"}
    assert set(issues["measure"]) == {"psi", "jensen_shannon", "kolmogorov_smirnov"}
    tested = dict(zip(aggregates["measure"], aggregates["total_issues_tested"]))
    # A test of ordered numbers is no test of the text categories of "sex": not counted as one.
    assert tested == {"psi": 7, "jensen_shannon": 7, "kolmogorov_smirnov": 6}
    assert segments.loc[0, "number_of_samples"] == drift_snapshot.dataset.number_of_samples
    stored = db.query(Scan).one()
    assert stored.status is ScanStatus.COMPLETED and stored.type.name == "DRIFT METRICS"
    assert {i.feature for i in stored.issues} == {"hours-per-week"} and len(stored.issuesaggregate) == 3


def test_drift_scan_on_threads_matches_one_thread(db, drift_snapshot, monkeypatch):
    """Features spread over threads (as large datasets are) give the issues and values of one thread."""
    results = []
    for threshold in (10**12, 1):
        monkeypatch.setattr(columns_module, "PARALLEL_MIN_ROWS", threshold)
        _, issues, aggregates = DriftMetricScan.scan(snapshot=drift_snapshot)
        results.append((issues.drop(columns=["measure"]), list(aggregates["total_issues_tested"])))
    (one_issues, one_tested), (threaded_issues, threaded_tested) = results
    assert threaded_issues.equals(one_issues) and threaded_tested == one_tested and len(one_issues) == 3


def test_drift_scan_feature_choice(db, drift_snapshot):
    drift_snapshot.significant_features = ["sex", "age"]
    _, issues, aggregates = DriftMetricScan.scan(snapshot=drift_snapshot, drift_measures=["psi"])
    assert issues.empty and list(aggregates["total_issues_tested"]) == [2]
    _, issues, _ = DriftMetricScan.scan(snapshot=drift_snapshot, features=["hours-per-week"], drift_measures=["psi"])
    assert list(issues["feature"]) == ["hours-per-week"]


@pytest.mark.parametrize(
    "kwargs, comparison, message",
    [
        ({"drift_measures": []}, True,
         "No applicable drift measures available. The list of drift measures is empty; the known ones are: "
         "psi, jensen_shannon, kolmogorov_smirnov."),
        ({"drift_measures": ["psy"]}, True,
         "No applicable drift measures available. No drift measure is named 'psy' (did you mean 'psi'?); the "
         "known ones are: psi, jensen_shannon, kolmogorov_smirnov."),
        ({}, False, "A drift scan requires a snapshot with a dataset and a matching comparison dataset."),
        ({"features": []}, True, "features is empty: name at least one column, or pass None for every feature."),
        ({"features": ["age", "height"]}, True,
         "features names columns that the snapshot's datasets do not have: 'height'"),
        ({"ignore_lower_threshold": True, "ignore_upper_threshold": True}, True,
         "Both the upper and lower threshold cannot be ignored."),
    ],
)
def test_drift_scan_refusals(db, drift_snapshot, kwargs, comparison, message):
    if not comparison:
        drift_snapshot.comparison_dataset = None
    with pytest.raises(ValueError) as error:
        DriftMetricScan.scan(snapshot=drift_snapshot, **kwargs)
    assert str(error.value) == message
    # Refused before the scan is recorded, or marked failed when the data refused it.
    assert all(scan.status is ScanStatus.FAILED for scan in db.query(Scan).all())
    if kwargs.get("features") != []:
        assert db.query(Scan).count() == 0


@pytest.mark.parametrize(
    "scan_class, kwargs, message",
    [
        (TargetDriftMetricScan, {"drift_measures": ["unknown", "Kolmogorov-Smirnov"]},
         "No applicable drift measures available. No drift measure is named 'unknown', 'Kolmogorov-Smirnov' (did "
         "you mean 'kolmogorov_smirnov'?); the known ones are: psi, jensen_shannon, kolmogorov_smirnov."),
        (ConceptDriftMetricScan, {"concept_drift_measures": []},
         "No applicable concept drift measures available. The list of concept drift measures is empty; the known "
         "ones are: earth_mover_distance, jensen_shannon_distance, kl_divergence."),
        (ConceptDriftMetricScan, {"ignore_lower_threshold": True, "ignore_upper_threshold": True},
         "Both the upper and lower threshold cannot be ignored."),
    ],
)
def test_target_and_concept_refusals(db, drift_snapshot, scan_class, kwargs, message):
    with pytest.raises(ValueError) as error:
        scan_class.scan(snapshot=drift_snapshot, **kwargs)
    assert str(error.value) == message and db.query(Scan).count() == 0
    drift_snapshot.comparison_dataset = None
    with pytest.raises(ValueError, match="requires a snapshot with a dataset and a matching comparison dataset"):
        scan_class.scan(snapshot=drift_snapshot)


def test_target_drift_scan_on_a_shifted_label(db, make_snapshot, adult_frames):
    train, _ = adult_frames
    columns = NUMERIC + [LABEL]
    base, comparison = _split(train[columns])
    comparison = comparison.copy()
    comparison[LABEL] = (comparison["age"] > 30).astype(int)
    snapshot = make_snapshot(_dataset(base, "base"), comparison_dataset=_dataset(comparison, "comparison"))
    _, issues, aggregates = TargetDriftMetricScan.scan(snapshot=snapshot)
    assert set(issues["feature"]) == {LABEL} and set(issues["name"]) >= {"target_drift_above_threshold"}
    unchanged = make_snapshot(_dataset(base, "base"), comparison_dataset=_dataset(_split(train[columns])[1], "same"))
    _, issues, _ = TargetDriftMetricScan.scan(snapshot=unchanged)
    assert issues.empty
    assert db.query(Scan).count() == 2


def test_concept_drift_scan_flags_a_feature_whose_relation_to_the_label_changed(db, make_snapshot, adult_frames):
    train, _ = adult_frames
    columns = NUMERIC + [LABEL]
    base, comparison = _split(train[columns])
    comparison = comparison.copy()
    comparison[LABEL] = (comparison["education-num"] <= 9).astype(int)
    snapshot = make_snapshot(_dataset(base, "base"), comparison_dataset=_dataset(comparison, "comparison"))
    segments, issues, aggregates = ConceptDriftMetricScan.scan(snapshot=snapshot, concept_drift_measures=["kl_divergence"])
    assert "education-num" in set(issues["feature"])
    rows = snapshot.dataset.number_of_samples
    assert segments.loc[0, ["is_global", "number_of_samples", "total_number_of_samples"]].tolist() == [True, rows, rows]
    stored = db.query(Scan).one()
    assert stored.type.name == "CONCEPT DRIFT METRICS" and stored.status is ScanStatus.COMPLETED


def test_concept_drift_when_the_top_bin_holds_base_rows_only(db, make_snapshot):
    rng = np.random.default_rng(1)
    import pandas as pd

    base = pd.DataFrame({"x": np.arange(100.0), LABEL: rng.integers(0, 2, 100)})
    comparison = pd.DataFrame({"x": np.arange(50.0), LABEL: rng.integers(0, 2, 50)})
    snapshot = make_snapshot(_dataset(base, "base"), comparison_dataset=_dataset(comparison, "comparison"))
    _, _, aggregates = ConceptDriftMetricScan.scan(snapshot=snapshot, number_of_bins=4)
    assert list(aggregates["total_issues_tested"]) == [1, 1, 1]


def test_drift_scan_parameters_list_measure_defaults():
    parameters = DriftMetricScan.get_scan_parameters()
    assert parameters["thresholds"] == {"psi": (0.5, 1.0), "jensen_shannon": (0.0, 0.1),
                                        "kolmogorov_smirnov": (0.05, 1.0)}
    assert ConceptDriftMetricScan.get_scan_parameters()["thresholds"]["kl_divergence"] == (0.0, 0.2)


def _survey(rows, seed, label_values):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"hours": rng.normal(40, 8, rows), "children": rng.integers(0, 4, rows).astype(float),
                         LABEL: rng.integers(0, label_values, rows)})


@pytest.mark.parametrize(
    "base_labels, comparison_labels, hours",
    [
        # A label whose kind each side guesses apart (a few values on one side, many on the other):
        # counted by class on one side and binned on the other, unless both share one binning.
        ([0, 1], None, None),
        (None, [0, 1], None),
        # A column without any value on either side.
        (None, None, np.nan),
    ],
)
def test_concept_drift_bins_both_sides_alike(db, make_snapshot, base_labels, comparison_labels, hours):
    base, comparison = _survey(300, 1, 2 if base_labels else 50), _survey(200, 2, 2 if comparison_labels else 50)
    if hours is not None:
        base["hours"] = comparison["hours"] = hours

    def labelled(frame, labels, name):
        return SimpleDatasetBuilder.datasets(training_features=frame, label=LABEL, cat_col=labels and [LABEL],
                                             name=name)

    snapshot = make_snapshot(labelled(base, base_labels, "base"),
                             comparison_dataset=labelled(comparison, comparison_labels, "comparison"))
    calculated = concept_module.calculate_concept_drift_measures(
        snapshot, concept_module.CONCEPT_DRIFT_MEASURES, logging.getLogger("test")
    )
    _, issues, _ = ConceptDriftMetricScan.scan(snapshot=snapshot)
    assert db.query(Scan).one().status is ScanStatus.COMPLETED
    # A label declared categorical is counted by its classes (here the comparison's many), whose positions
    # are only their numbering: the earth mover's distance over them is not taken.
    untaken = {"earth_mover_distance"} if base_labels else set()
    assert all(math.isnan(value) == (name in untaken) for name, value in calculated["children"].items())
    if hours is not None:
        # Nothing to compare: not computable, so never an issue.
        assert all(math.isnan(value) for value in calculated["hours"].values())
        assert "hours" not in set(column(issues, "feature"))


# ---------------------------------------------------------------- missing values


def _test_scores(rows, seed, shift, dtype):
    """Whole-number scores with about one in a hundred missing, as float64 or as pandas' nullable Int64."""
    rng = np.random.default_rng(seed)
    scores = rng.normal(100 + shift, 15, rows).round()
    scores[rng.choice(rows, rows // 100 + 3, replace=False)] = np.nan
    return pd.DataFrame({"score": pd.array(scores, dtype=dtype), LABEL: rng.integers(0, 2, rows)})


@pytest.mark.parametrize("dtype", ["float64", "Int64"])
@pytest.mark.parametrize("scan", [DriftMetricScan, TargetDriftMetricScan])
def test_kolmogorov_smirnov_tests_the_present_values_of_a_column_with_missing_ones(db, make_snapshot, dtype, scan):
    base, comparison = _test_scores(1500, 1, 0.0, dtype), _test_scores(1200, 2, 3.0, dtype)
    label = "score" if scan is TargetDriftMetricScan else LABEL

    def dataset(frame, name):
        return SimpleDatasetBuilder.datasets(training_features=frame, label=label, cat_col=[], name=name)

    snapshot = make_snapshot(dataset(base, "base"), comparison_dataset=dataset(comparison, "comparison"))
    _, issues, aggregates = scan.scan(snapshot=snapshot, drift_measures=["kolmogorov_smirnov"])
    # Scores in pandas' nullable integers are the same scores as in floats: a target of a hundred values
    # in 1,500 rows is no set of classes, whatever type holds it.
    present = [frame["score"].dropna().astype(float) for frame in (base, comparison)]
    reference = stats.ks_2samp(*present).pvalue
    assert reference < 0.05
    assert list(issues["measure_value"]) == [pytest.approx(reference, rel=1e-12)]
    assert list(aggregates["issues_found"]) == [1]


# ---------------------------------------------------------------- infinite values


def _with_infinities(rows, seed):
    """Columns as ratios over zero make them: +inf, -inf or both mixed in, or nothing but +inf."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({name: rng.normal(10 + seed, 3, rows) for name in ("up", "down", "both", "plain")})
    frame.loc[rng.choice(rows, rows // 10 + seed * 5, replace=False), "up"] = np.inf
    frame.loc[rng.choice(rows, rows // 20, replace=False), "down"] = -np.inf
    frame.loc[rng.choice(rows, 7, replace=False), "both"] = np.inf
    frame.loc[rng.choice(rows, 9, replace=False), "both"] = -np.inf
    frame.loc[rng.choice(rows, 5, replace=False), "both"] = np.nan
    frame["all_inf"] = np.inf
    frame[LABEL] = rng.integers(0, 2, rows)
    return frame


def _histogram_shares(values, edges):
    values = values[~np.isnan(values)]
    return np.histogram(values, bins=edges)[0] / len(values)


def test_drift_scans_over_infinite_values(db, make_snapshot):
    base, comparison = _with_infinities(300, 0), _with_infinities(200, 1)
    features = ["up", "down", "both", "plain", "all_inf"]

    def pair(label, clean=False):
        def one(frame, name):
            frame = frame.replace([np.inf, -np.inf], np.nan) if clean else frame
            return SimpleDatasetBuilder.datasets(
                training_features=frame, label=label, cont_col=[f for f in features if f != label], name=name
            )

        return make_snapshot(one(base, "base"), comparison_dataset=one(comparison, "comparison"))

    snapshot = pair(LABEL)
    measured = drift_module.calculate_drift_measures(
        snapshot, features, [psi, jensen_shannon, kolmogorov_smirnov], logging.getLogger("test")
    )
    # The edges of the finite values are those of the same column with its infinities missing.
    finite_snapshot = pair(LABEL, clean=True)
    for name in ["up", "down", "both", "plain"]:
        edges = calculate_histogram_bin_breakpoints(
            base_dataset=finite_snapshot.dataset, comparison_dataset=finite_snapshot.comparison_dataset,
            feature_name=name,
        )
        assert np.isfinite(edges).all() and len(edges) > 2
        expected = _histogram_shares(base[name].to_numpy(), edges)
        new = _histogram_shares(comparison[name].to_numpy(), edges)
        floored_e, floored_n = (np.where(shares == 0, ZERO_SHARE_FLOOR, shares) for shares in (expected, new))
        assert measured[name]["psi"].value == pytest.approx(np.sum((floored_e - floored_n) * np.log(floored_e / floored_n)))
        assert measured[name]["jensen_shannon"].value == pytest.approx(jensenshannon(expected, new))
        # The test compares the present values, infinities included.
        reference = stats.ks_2samp(base[name].dropna(), comparison[name].dropna()).pvalue
        assert measured[name]["kolmogorov_smirnov"].value == pytest.approx(reference)
    # Nothing finite to bin: not computable, never an issue; the test of ordered values is defined.
    assert measured["all_inf"]["psi"].value is None and measured["all_inf"]["jensen_shannon"].value is None
    assert measured["all_inf"]["kolmogorov_smirnov"].value == stats.ks_2samp(base["all_inf"], comparison["all_inf"]).pvalue

    _, issues, _ = DriftMetricScan.scan(snapshot=snapshot)
    assert "all_inf" not in set(column(issues, "feature")) and "up" in set(column(issues, "feature"))
    TargetDriftMetricScan.scan(snapshot=pair("up"))
    ConceptDriftMetricScan.scan(snapshot=snapshot)
    assert [scan.status for scan in db.query(Scan).all()] == [ScanStatus.COMPLETED] * 3
