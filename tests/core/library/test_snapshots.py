"""Snapshots: records, equality, the manager's look-ups, significant features and the test operations'
hand-over to the scan classes."""

import json
import re

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core import charting, projects
from ovix_vantrel.core.config import ovix_config, ovix_pipeline_details
from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder
from ovix_vantrel.core.datasets.utils import calculate_conditional_probs
from ovix_vantrel.core.db.models import ChartSubmission, DataFeatureProfile
from ovix_vantrel.core.db.models import Data as DataRecord
from ovix_vantrel.core.db.models import Model as ModelRecord
from ovix_vantrel.core.db.models import Snapshot as SnapshotRecord
from ovix_vantrel.core.models import DefaultLogisticRegression
from ovix_vantrel.core.snapshots import Snapshot, snapshot_scans
from ovix_vantrel.core.snapshots.snapshot_scans._scan_support import NOT_GIVEN
from ovix_vantrel.core.snapshots.snapshots import output_to_dataframe

from .conftest import BIAS

LIMIT = 10000


def _stored(snapshot_id="s1", name="a", project=None):
    """A snapshot as rebuilt from storage; with `snapshot_id` None, one whose record is gone."""
    snapshot = Snapshot(id="stored", name=name, dataset=None, model=None, project=project, comparison_dataset=None)
    snapshot.id = snapshot_id
    return snapshot


def test_snapshots_are_equal_by_a_non_none_id_only():
    new = _stored(snapshot_id=None)
    assert new != new and hash(new) == hash(None)
    assert _stored("s1", "a") == _stored("s1", "b") and hash(_stored("s1")) == hash("s1")
    assert _stored("s1") != _stored("s2") and _stored("s1") != "s1"


@pytest.mark.parametrize(
    "stored, features", [("", [""]), (None, [""]), ("a,b", ["a", "b"])]
)
def test_rebuilt_snapshots_split_their_significant_features(stored, features):
    fields = {"id": "s1", "name": "n", "stage": "PRE_PRODUCTION", "status": "INITIAL",
              "significant_features": stored, "pipeline_id": "p", "run_id": "r"}
    from_json = Snapshot.from_json(fields, project=None)
    from_record = Snapshot.from_record(SnapshotRecord(**fields), project=None)
    for snapshot in (from_json, from_record):
        assert (snapshot.significant_features, snapshot.pipeline_id, snapshot.run_id) == (features, "p", "r")
        assert snapshot.dataset is None and snapshot.model is None
    assert from_json.stage == "PRE_PRODUCTION"


def test_output_to_dataframe_of_nothing_is_three_empty_tables():
    assert [table.empty for table in output_to_dataframe(([], [], []))] == [True, True, True]


# ---------------------------------------------------------------- hand-over to the scan classes

THRESHOLDS = {"x": (0.0, 1.0)}
PSI_THRESHOLDS = {"psi": (0.0, 1.0)}
# These scans read no outcome labels: what they are handed says none was given, so that one given is refused.
REGISTRY_DEFAULTS = dict(thresholds=None, metric_filter=None, features=None, positive_outcome_label=NOT_GIVEN,
                         negative_outcome_label=NOT_GIVEN, issue_storage_limit=LIMIT)


@pytest.mark.parametrize(
    "operation, scan_class, call, received",
    [
        ("scan_accuracy_metrics", "AccuracyMetricScan", {},
         dict(thresholds=None, ignore_lower_threshold=False, ignore_upper_threshold=True, metric_filter=None,
              positive_outcome_label=None, negative_outcome_label=None, issue_storage_limit=LIMIT)),
        ("scan_bias_metrics", "BiasMetricScan", {},
         dict(thresholds=None, ignore_lower_threshold=True, ignore_upper_threshold=False, metric_filter=None,
              issue_storage_limit=LIMIT)),
        ("scan_drift_metrics", "DriftMetricScan", dict(thresholds=THRESHOLDS, bins=7),
         dict(thresholds=THRESHOLDS, drift_measures=None, ignore_lower_threshold=None, ignore_upper_threshold=None,
              features=None, issue_storage_limit=LIMIT, bins=7)),
        ("scan_target_drift_metrics", "TargetDriftMetricScan", dict(bins=7),
         dict(thresholds=None, drift_measures=None, ignore_lower_threshold=None, ignore_upper_threshold=None,
              issue_storage_limit=LIMIT, bins=7)),
        ("scan_concept_drift_metrics", "ConceptDriftMetricScan", {},
         dict(thresholds=None, concept_drift_measures=None, ignore_lower_threshold=True,
              ignore_upper_threshold=False, issue_storage_limit=LIMIT, number_of_bins=10)),
        ("scan_target_leakage", "TargetLeakageScan", dict(leakage_threshold=0.5),
         dict(leakage_threshold=0.5, continuous_continuous_measure="pearsons", categorical_categorical_measure="cramersv",
              categorical_continuous_measure="rankbiserial", binary_continuous_measure="pointbiserial",
              issue_storage_limit=LIMIT)),
        ("scan_demographic_leakage", "DemographicLeakageScan", {},
         dict(leakage_threshold=0.9, continuous_continuous_measure="pearsons", categorical_categorical_measure="cramersv",
              categorical_continuous_measure="rankbiserial", binary_continuous_measure="pointbiserial",
              issue_storage_limit=LIMIT)),
        ("scan_sparsity", "SparsityScan", {}, dict(threshold=0.9)),
        ("scan_outliers", "OutlierScan", {}, dict(threshold=3.0, features=None)),
        ("scan_missing_data", "MissingDataScan", dict(features=["a"]), dict(threshold=0.9, features=["a"])),
        ("unknown_missing_categories_scan", "MissingUnknownFeatureCategoryScan", {},
         dict(features=None, issue_storage_limit=LIMIT)),
        ("scan_distribution_change", "DistributionChangeMetricScan", {},
         dict(REGISTRY_DEFAULTS, ignore_lower_threshold=False, ignore_upper_threshold=True)),
        ("scan_categorical_data_metrics", "CategoricalDataMetricsScan", {},
         dict(REGISTRY_DEFAULTS, ignore_lower_threshold=True, ignore_upper_threshold=False)),
        ("scan_mixed_datatypes", "MixedDatatypesMetricScan", {},
         dict(REGISTRY_DEFAULTS, ignore_lower_threshold=True, ignore_upper_threshold=False)),
        ("scan_duplicate_rows", "DatasetDuplicateRowScan", {}, dict(features=None, issue_storage_limit=LIMIT)),
    ],
)
def test_operations_hand_their_arguments_to_their_scan_class(monkeypatch, operation, scan_class, call, received):
    calls = []
    result = (pd.DataFrame(), pd.DataFrame(), pd.DataFrame())

    def scan(cls, snapshot, **kwargs):
        calls.append((cls.__name__, snapshot, kwargs))
        return result

    monkeypatch.setattr(getattr(snapshot_scans, scan_class), "scan", classmethod(scan))
    snapshot = _stored()
    assert getattr(snapshot, operation)(**call) is result
    assert calls == [(scan_class, snapshot, received)]
    assert getattr(Snapshot, operation).__name__ == operation


def test_configuration_section_fills_what_the_caller_leaves_out(tmp_path, monkeypatch):
    calls = []
    monkeypatch.setattr(snapshot_scans.OutlierScan, "scan", classmethod(lambda cls, snapshot, **kw: calls.append(kw)))
    path = tmp_path / "config.json"
    path.write_text(json.dumps({"scan_outliers": {"threshold": 5.0, "features": ["age"]}}))
    with ovix_config(path):
        _stored().scan_outliers()
        _stored().scan_outliers(2.0, None)
    assert calls == [{"threshold": 5.0, "features": ["age"]}, {"threshold": 2.0, "features": None}]


class _Refused(Exception):
    pass


def test_configuration_fills_the_parameters_an_operation_shares_with_its_siblings(tmp_path, monkeypatch):
    from ovix_vantrel.core.pipelines import identify_rca_drift_pipeline

    scanned, built = [], []
    monkeypatch.setattr(snapshot_scans.BiasMetricScan, "scan", classmethod(lambda cls, snapshot, **kw: scanned.append(kw)))

    def build(**arguments):
        built.append(arguments)
        raise _Refused

    monkeypatch.setattr(identify_rca_drift_pipeline, "IdentifyFeatureDriftIssuesRCA", build)
    path = tmp_path / "config.json"
    path.write_text(json.dumps({
        "scan_bias_metrics": {"ignore_upper_threshold": True, "metric_filter": ["gap"]},
        "scan_drift_metrics_rca": {"ignore_lower_threshold": True, "find_most_granular": True,
                                   "extras": {"number_of_bins": 4}},
    }))
    with ovix_config(path):
        _stored().scan_bias_metrics(THRESHOLDS, False)
        with pytest.raises(_Refused):
            _stored().scan_drift_metrics_rca(PSI_THRESHOLDS, ["psi"], features=["age"], minimum_segment_size=12)
    assert scanned == [dict(thresholds=THRESHOLDS, ignore_lower_threshold=False, ignore_upper_threshold=True,
                            metric_filter=["gap"], issue_storage_limit=LIMIT)]
    [arguments] = built
    assert [measure.__name__ for measure in arguments.pop("drift_measures")] == ["psi"]
    assert arguments == dict(
        base_dataset=None, comparison_dataset=None, threshold_lower=0.0, threshold_upper=0.2, features=["age"],
        threshold_lookup=PSI_THRESHOLDS, ignore_lower_threshold=True, ignore_upper_threshold=None, min_segment_size=12,
        find_most_granular=True, encoders=None, issue_storage_limit=LIMIT, number_of_bins=4,
    )


# ---------------------------------------------------------------- the manager and the database


def test_manager_stores_snapshots_with_their_pipeline_context(db, project, census):
    base, comparison, model = census
    with ovix_pipeline_details("nightly", run_id="run-7"):
        inside = project.snapshots.create(name="inside", dataset=base, model=model, pipeline_id="mine")
    outside = project.snapshots.create(name="outside", dataset=base, comparison_dataset=comparison, model=None)
    assert (inside.pipeline_id, inside.run_id) == ("mine", "run-7")
    assert (outside.pipeline_id, outside.run_id) == (None, None)
    record = db.get(SnapshotRecord, inside.id)
    assert (record.pipeline_id, record.run_id, record.model.label) == ("mine", "run-7", "census-lr")
    assert project.snapshots.get_by_id(inside.id) == inside and project.snapshots.get_by_id("nope") is None
    assert sorted(s.name for s in project.snapshots.get_all()) == ["inside", "outside"]
    # Histograms are recorded for every snapshot, profiles only when asked for.
    assert db.query(ChartSubmission).count() == 2 and db.query(DataFeatureProfile).count() == 0


def test_look_ups_stay_within_the_managers_project(db, project, census):
    base, _, model = census
    other = projects.open("other")
    mine = project.snapshots.create(name="shared name", dataset=base, model=model)
    assert other.snapshots.get_by_name("shared name") is None and other.snapshots.get_all() == []
    found = project.snapshots.get_by_name("shared name")
    assert found == mine and found.project is project


@pytest.mark.parametrize("earlier", [False, True], ids=["first", "after-another"])
def test_a_failing_creation_handler_leaves_no_record_behind(db, project, census, monkeypatch, earlier):
    base, comparison, model = census
    if earlier:
        project.snapshots.create(name="earlier", dataset=base, model=model)
    before = {record: db.query(record).count() for record in (SnapshotRecord, DataRecord, ModelRecord)}

    def broken(dataset, bins=15):
        raise RuntimeError("charting failed")

    monkeypatch.setattr(charting, "generate_summary_histograms", broken)
    with pytest.raises(RuntimeError, match="charting failed"):
        project.snapshots.create(name="broken", dataset=base, comparison_dataset=comparison, model=model)
    db.expire_all()
    # The records the earlier snapshot refers to stay; the failed one's own records are gone.
    assert {record: db.query(record).count() for record in before} == before
    monkeypatch.undo()
    stored = project.snapshots.create(name="works", dataset=base, model=model)
    assert stored.id in [s.id for s in project.snapshots.get_all()]


def test_a_bare_estimator_is_refused_at_the_door(db, project, census):
    base, _, model = census
    model.fit(base.features_training, base.target_training)
    with pytest.raises(TypeError, match=r"wrap it in ovix_vantrel\.core\.models\.Model"):
        project.snapshots.create(name="bare", dataset=base, model=model.model_fitted)
    assert db.query(SnapshotRecord).count() == 0


@pytest.mark.parametrize("argument, given, message", [
    ("dataset", lambda frame: frame,
     "dataset must be a built dataset, not a DataFrame: build one from the frame with a dataset builder, for example "
     'SimpleDatasetBuilder.datasets(training_features=frame, label="label")'),
    ("dataset", lambda frame: SimpleDatasetBuilder.from_dataframe(frame, target_feature="income-per-year"),
     "dataset is a SimpleDatasetBuilder that has not been built: pass what its build() returns, for example "
     'SimpleDatasetBuilder.from_dataframe(frame, target_feature="label").build().'),
    ("comparison_dataset", lambda frame: frame.to_numpy(), "comparison_dataset must be a built dataset, not a ndarray"),
])
def test_a_frame_or_an_unbuilt_builder_given_as_a_dataset_is_refused_saying_how_to_build_one(
        db, project, census, argument, given, message):
    base, _, model = census
    frame = pd.concat([base.features_training, base.target_training], axis=1)
    datasets = {"dataset": base, argument: given(frame)}
    with pytest.raises(TypeError, match=re.escape(message)):
        project.snapshots.create(name="unbuilt", model=model, **datasets)
    assert db.query(SnapshotRecord).count() == 0


@pytest.mark.parametrize("run, fitted_by", [
    (lambda project, base, model: project.snapshots.create(name="s", dataset=base, model=model).scan_accuracy_metrics(),
     "the scan"),
    (lambda project, base, model: project.snapshots.create(name="s", dataset=base, model=model,
                                                           enable_significance_calculation=True),
     "the snapshot's significance calculation"),
])
def test_a_model_that_cannot_take_text_columns_is_named_with_them_and_who_fitted_it(db, project, census, run, fitted_by):
    from sklearn.linear_model import LogisticRegression

    from ovix_vantrel.core.models import Model

    base, _, _ = census
    with pytest.raises(ValueError) as error:
        run(project, base, Model(model_architecture=LogisticRegression()))
    message = str(error.value)
    assert message.startswith(f"The snapshot's model (LogisticRegression) was fitted by {fitted_by} on the training "
                              "rows and cannot take their text columns 'workclass', 'education', "), message
    assert "could not convert string to float" in message and "OneHotEncoder" in message


def test_a_new_snapshot_has_no_scans_to_list(db, project, census):
    base, _, model = census
    assert _stored(snapshot_id=None).get_all_scans() == []
    assert project.snapshots.create(name="fresh", dataset=base, model=model).get_all_scans() == []


# ---------------------------------------------------------------- significant features


def _numeric_dataset(columns: int, rows: int = 100):
    generator = np.random.default_rng(5)
    frame = pd.DataFrame(generator.normal(size=(rows, columns)), columns=[f"f{i:02d}" for i in range(columns)])
    frame["target"] = (frame["f03"] + 0.5 * frame["f01"] > 0).astype(int)
    return SimpleDatasetBuilder.from_dataframe(frame, target_feature="target", cont_features=list(frame.columns[:-1])).build()


@pytest.mark.parametrize("columns, kept", [(5, 5), (22, 20)])
def test_significant_features_rank_the_models_features(db, project, columns, kept):
    dataset = _numeric_dataset(columns)
    model = DefaultLogisticRegression()
    snapshot = project.snapshots.create(
        name="ranked", dataset=dataset, model=model, enable_significance_calculation=True
    )
    assert model.isfitted
    assert len(snapshot.significant_features) == kept and snapshot.significant_features[:2] == ["f03", "f01"]
    assert db.get(SnapshotRecord, snapshot.id).significant_features == ",".join(snapshot.significant_features)
    if columns == 5:
        again = project.snapshots.create(name="again", dataset=dataset, model=model, enable_significance_calculation=True)
        assert again.significant_features == snapshot.significant_features


def test_drift_operation_reports_a_small_p_value_by_default(db, project, census_frames):
    from .conftest import census_dataset

    train, test = census_frames
    shifted = test.assign(age=test["age"] + 20)
    snapshot = project.snapshots.create(
        name="drift", dataset=census_dataset(train, "train"), comparison_dataset=census_dataset(shifted, "shifted"),
        model=None,
    )
    _, issues, _ = snapshot.scan_drift_metrics(features=["age"])
    assert {"psi", "kolmogorov_smirnov"} <= set(issues["measure"])


@pytest.mark.parametrize("call, name", [
    (lambda snapshot: snapshot.scan_drift_metrics(number_of_bins=10**9), "number_of_bins"),
    (lambda snapshot: snapshot.scan_drift_metrics(number_of_bins=0), "number_of_bins"),
    (lambda snapshot: snapshot.scan_target_drift_metrics(number_of_bins=10**9), "number_of_bins"),
    (lambda snapshot: snapshot.scan_concept_drift_metrics(number_of_bins=10**9), "number_of_bins"),
    (lambda snapshot: snapshot.dataset.histogram("age", bins=10**9), "bins"),
    (lambda snapshot: calculate_conditional_probs(snapshot.dataset, snapshot.comparison_dataset, 10**9),
     "number_of_bins"),
])
def test_bin_counts_beyond_the_bound_are_refused_naming_the_parameter(db, project, census, call, name):
    base, comparison, model = census
    snapshot = project.snapshots.create(name="bins", dataset=base, comparison_dataset=comparison, model=model)
    with pytest.raises(ValueError, match=rf"^{name}: expected a whole number from 1 to 1000, got "):
        call(snapshot)
    # Refused before the scan started: no record of it.
    assert snapshot.get_all_scans() == []


@pytest.mark.parametrize("call, error, message", [
    (lambda s: s.scan_outliers(features=["agee"]), ValueError,
     "features names columns that the snapshot's datasets do not have: 'agee'"),
    (lambda s: s.scan_missing_data(features=["age", "hours", "city"]), ValueError,
     "features names columns that the snapshot's datasets do not have: 'hours' (did you mean 'hours-per-week'?), "
     "'city'"),
    (lambda s: s.scan_drift_metrics(features=["agee"]), ValueError,
     "features names columns that the snapshot's datasets do not have: 'agee'"),
    (lambda s: s.scan_outliers(features="age"), TypeError, "features must be a list of column names, not the text 'age'"),
    (lambda s: s.scan_drift_metrics(threshold=0.3), TypeError,
     "scan_drift_metrics() got keyword arguments that nothing in the scan takes: 'threshold' (did you mean "
     "'thresholds'?)"),
    (lambda s: s.scan_target_drift_metrics(number_of_bin=5, colour="red"), TypeError,
     "scan_target_drift_metrics() got keyword arguments that nothing in the scan takes: 'number_of_bin' (did you "
     "mean 'number_of_bins'?), 'colour'"),
    (lambda s: s.scan_concept_drift_metrics(bucket_type="quantiles"), TypeError,
     "scan_concept_drift_metrics() got keyword arguments that nothing in the scan takes: 'bucket_type'"),
    (lambda s: s.scan_accuracy_metrics(threshold=0.3), TypeError,
     "scan_accuracy_metrics() got keyword arguments that nothing in the scan takes: 'threshold' (did you mean "
     "'thresholds'?)"),
    # Operations without **kwargs refuse a misspelt keyword as the interpreter does, naming themselves.
    (lambda s: s.scan_bias_metrics(metric_filtr=["accuracy"]), TypeError,
     "Snapshot.scan_bias_metrics() got an unexpected keyword argument 'metric_filtr'"),
    (lambda s: s.scan_mixed_datatypes(thresold=0.3), TypeError,
     "Snapshot.scan_mixed_datatypes() got an unexpected keyword argument 'thresold'"),
    (lambda s: s.scan_target_drift_metrics_rca(drift_measure=["psi"]), TypeError,
     "Snapshot.scan_target_drift_metrics_rca() got an unexpected keyword argument 'drift_measure'"),
], ids=["outliers", "missing data", "drift features", "text for a list", "drift keyword", "target drift keywords",
        "concept drift keyword", "accuracy keyword", "bias keyword", "mixed datatypes keyword",
        "target drift rca keyword"])
def test_absent_features_and_untaken_keywords_are_refused_before_the_scan_is_recorded(db, project, census, call, error,
                                                                                    message):
    base, comparison, _ = census
    snapshot = project.snapshots.create(name="mistakes", dataset=base, comparison_dataset=comparison, model=None)
    with pytest.raises(error, match=re.escape(message)):
        call(snapshot)
    assert snapshot.get_all_scans() == []


_KNOWN_DRIFT = "the known ones are: psi, jensen_shannon, kolmogorov_smirnov."


@pytest.mark.parametrize("call, error, message", [
    # A misspelt name beside a known one would test the known one only.
    (lambda s: s.scan_drift_metrics(drift_measures=["psi", "jensen_shanon"]), ValueError,
     f"No drift measure is named 'jensen_shanon' (did you mean 'jensen_shannon'?); {_KNOWN_DRIFT}"),
    (lambda s: s.scan_drift_metrics_rca(drift_measures=["psi", "kolmogorov_smirnof"]), ValueError,
     f"No drift measure is named 'kolmogorov_smirnof' (did you mean 'kolmogorov_smirnov'?); {_KNOWN_DRIFT}"),
    (lambda s: s.scan_concept_drift_metrics(concept_drift_measures=["kl_divergence", "kl_divergense"]), ValueError,
     "No concept drift measure is named 'kl_divergense' (did you mean 'kl_divergence'?)"),
    (lambda s: s.scan_accuracy_metrics(metric_filter=["true_pos_rat"]), ValueError,
     "The metric_filter 'true_pos_rat' (did you mean 'true_pos_rate'?) selects no accuracy metric"),
    (lambda s: s.scan_accuracy_metrics(metric_filter=["accuracy", "true_pos_rat"]), ValueError,
     "metric_filter names what is not known: 'true_pos_rat' (did you mean 'true_pos_rate'?)"),
    (lambda s: s.scan_bias_metrics(metric_filter=["demographic_parity", "equal_oportunity"]), ValueError,
     "metric_filter names what is not known: 'equal_oportunity' (did you mean 'equal_opportunity'?)"),
    (lambda s: s.scan_accuracy_metrics_rca(metric_filter=["accuracy", "true_neg_rat"]), ValueError,
     "metric_filter names what is not known: 'true_neg_rat' (did you mean 'true_neg_rate'?)"),
    (lambda s: s.scan_mixed_datatypes(metric_filter=["check_valid_uuid", "check_unique_email"]), ValueError,
     "metric_filter names what is not known: 'check_unique_email' (did you mean 'check_unique_emails'?)"),
    # A text where a list of names belongs would be read letter by letter.
    (lambda s: s.scan_drift_metrics(drift_measures="psi"), TypeError,
     "drift_measures must be a list of names, not the text 'psi': write ['psi']."),
    (lambda s: s.scan_drift_metrics_rca(drift_measures="psi"), TypeError,
     "drift_measures must be a list of names, not the text 'psi'"),
    (lambda s: s.scan_concept_drift_metrics(concept_drift_measures="kl_divergence"), TypeError,
     "concept_drift_measures must be a list of names, not the text 'kl_divergence'"),
    (lambda s: s.scan_accuracy_metrics(metric_filter="accuracy"), TypeError,
     "metric_filter must be a list of names, not the text 'accuracy'"),
    # The two root-cause operations that pass keywords on declare the ones they take.
    (lambda s: s.scan_drift_metrics_rca(minimum_segment_sise=50), TypeError,
     "scan_drift_metrics_rca() got keyword arguments that nothing in the scan takes: 'minimum_segment_sise' (did "
     "you mean 'minimum_segment_size'?)"),
    (lambda s: s.scan_concept_drift_metrics_rca(minimum_segment_sise=50), TypeError,
     "scan_concept_drift_metrics_rca() got keyword arguments that nothing in the scan takes: 'minimum_segment_sise' "
     "(did you mean 'minimum_segment_size'?)"),
], ids=["drift measure", "drift rca measure", "concept measure", "accuracy lone metric", "accuracy metric",
        "bias metric", "accuracy rca metric", "mixed datatypes metric", "drift text", "drift rca text",
        "concept text", "metric text", "drift rca keyword", "concept rca keyword"])
def test_misspelt_names_and_texts_for_lists_are_refused_before_the_scan_is_recorded(db, project, census, call,
                                                                                   error, message):
    base, comparison, model = census
    snapshot = project.snapshots.create(name="misspelt", dataset=base, comparison_dataset=comparison, model=model,
                                        bias_params=BIAS)
    with pytest.raises(error, match=re.escape(message)):
        call(snapshot)
    assert snapshot.get_all_scans() == []


def test_the_root_cause_drift_operations_pass_the_tree_keywords_they_declare(db, project, census):
    base, comparison, _ = census
    snapshot = project.snapshots.create(name="rca keywords", dataset=base, comparison_dataset=comparison, model=None)
    segments, _, _ = snapshot.scan_concept_drift_metrics_rca(
        features=["age"], concept_drift_measures=["kl_divergence"], max_depth=1, split_on_features=["education-num"])
    assert set(segments["name"]) <= {"all"} or all("education-num" in rule for rule in segments["business_rule"]
                                                   if rule != "all")
    snapshot.scan_drift_metrics_rca(features=["age"], drift_measures=["psi"], max_tree_depth=1)
    assert len(snapshot.get_all_scans()) == 2


def test_keywords_the_drift_measures_take_pass_on(db, project, census):
    base, comparison, _ = census
    snapshot = project.snapshots.create(name="binned", dataset=base, comparison_dataset=comparison, model=None)
    _, issues, aggregates = snapshot.scan_drift_metrics(features=["age"], number_of_bins=5, bucket_type="quantiles")
    assert len(snapshot.get_all_scans()) == 1 and len(aggregates) > 0


@pytest.mark.parametrize("operation", ["scan_leakage", "scan_bias_sources", "scan_target_leakage_comparison"])
def test_pipeline_scans_refuse_text_categories_before_the_scan_is_recorded(db, project, census, operation):
    base, comparison, model = census
    snapshot = project.snapshots.create(name="text", dataset=base, comparison_dataset=comparison, model=model,
                                        bias_params=BIAS)
    with pytest.raises(ValueError, match=f"^{operation} needs numeric categories and complete rows, but the dataset "
                                         "holds text categories in 'workclass'"):
        getattr(snapshot, operation)()
    assert snapshot.get_all_scans() == []
