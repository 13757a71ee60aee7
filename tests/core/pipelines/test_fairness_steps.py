"""KPI, leakage and tree-segment steps: the checkable values of each on small, exact datasets."""

from __future__ import annotations

import logging
import sys
import types

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from ovix_vantrel.core.measures import Measure, pearsons, pointbiserial
from ovix_vantrel.core.models import Model
from ovix_vantrel.core.pipelines import (
    DataPipelineKPIsStep,
    DebiasPipelineKPIsStep,
    DemographicLeakageStep,
    GetTreeSegmentLabelStep,
    PipelineState,
    ProtectedStatsStep,
    TargetLeakageStep,
)
from tests.core.pipelines.steps_support import BIAS_PARAMS, StepPipeline, bias_dataset, store_with


class FixedPredictions:
    """An estimator whose predictions are given: the KPI values then follow from the counts."""

    def __init__(self, pred):
        self.pred = np.asarray(pred)

    def fit(self, x, y):
        return self

    def predict(self, x):
        return self.pred[: len(x)]


def kpi_case(priv_fn, priv_pos, unpriv_fn, unpriv_pos, negatives=5):
    """A validation split with the given false negatives among the actual positives of each group,
    plus a few actual negatives per group."""
    protected, target, pred = [], [], []
    for group, fn, pos in (("p", priv_fn, priv_pos), ("u", unpriv_fn, unpriv_pos)):
        protected += [group] * (pos + negatives)
        target += [1] * pos + [0] * negatives
        pred += [0] * fn + [1] * (pos - fn) + [0] * negatives
    frame = pd.DataFrame({"f": np.arange(len(target), dtype=float)})
    dataset = bias_dataset(frame, target, protected, frame, target, protected)
    return dataset, Model(model_fitted=FixedPredictions(pred))


def run_step(step, store, model=None, **kwargs):
    pipeline = StepPipeline(steps=[step], model=model, store=store, **kwargs)
    pipeline.run()
    return pipeline


@pytest.mark.parametrize("counts, expected", [
    ((10, 100, 60, 200), [10.0, 30.0, 20.0, 12.0, 6.0]),
    ((30, 100, 20, 200), [30.0, 10.0, 0, 0, 0]),
    ((0, 100, 0, 200), [0.0, 0.0, 0.0, 0.0, 0.0]),
])
def test_data_pipeline_kpis(counts, expected):
    dataset, model = kpi_case(*counts)
    store = store_with(dataset=dataset, bias_params=BIAS_PARAMS, kpis={}, tags=["data pipeline", "data pipeline"])
    run_step(DataPipelineKPIsStep(), store, model)
    keys = ["percentage_fn_privileged", "percentage_fn_unprivileged", "diff_priv_unpriv_due_mislabel",
            "nr_customers_mislabeled_due_bias", "additional_good_customers_potential_gain"]
    assert [store.kpis[k] for k in keys] == expected
    assert [type(store.kpis[k]) for k in keys[2:]] == [type(v) for v in expected[2:]]  # clipped values are int 0
    assert store.kpis["nr_pipelines_run"] == 1 and store.kpis["types_pipeline_run"] == ["data pipeline"]
    assert all(store.kpis[k] == 0 for k in ("decrease_in_diff_priv_unpriv_due_mislabel",
                                            "decrease_in_nr_customers_mislabeled_due_bias",
                                            "percentage_capture_additional_good_customers"))


def test_a_group_without_actual_positives_gives_a_nan_rate_with_a_warning(caplog):
    dataset, model = kpi_case(0, 0, 60, 200)
    store = store_with(dataset=dataset, bias_params=BIAS_PARAMS, kpis={}, tags=[])
    with caplog.at_level(logging.WARNING):
        pipeline = run_step(DataPipelineKPIsStep(), store, model)
    assert pipeline.state is PipelineState.COMPLETE
    assert np.isnan(store.kpis["percentage_fn_privileged"]) and store.kpis["percentage_fn_unprivileged"] == 30.0
    assert np.isnan(store.kpis["diff_priv_unpriv_due_mislabel"])
    assert "not computable" in caplog.text


def test_kpi_step_without_dataset_logs_and_keeps_the_counts(caplog):
    store = store_with(kpis={}, tags=["data pipeline"])
    with caplog.at_level(logging.ERROR):
        run_step(DataPipelineKPIsStep(), store, None)
    assert set(store.kpis) == {"nr_pipelines_run", "types_pipeline_run"}
    assert "There is no dataset available for the baseline pipeline" in caplog.text


def test_unfitted_model_is_fitted_once_and_a_fitted_one_is_left_alone(caplog):
    dataset, model = kpi_case(10, 100, 60, 200)
    unfitted = Model(model_architecture=model.model_fitted)
    store = store_with(dataset=dataset, bias_params=BIAS_PARAMS, kpis={}, tags=[])
    with caplog.at_level(logging.INFO):
        run_step(DataPipelineKPIsStep(), store, unfitted)
        assert "Fitting model on the baseline pipeline dataset" in caplog.text
        caplog.clear()
        run_step(DataPipelineKPIsStep(), store, unfitted)
    assert "Fitting model" not in caplog.text


class DebiasStub(StepPipeline):
    def __init__(self, data_pipeline, labels, **kwargs):
        super().__init__(**kwargs)
        self.data_pipeline = data_pipeline
        self.labels = labels

    def get_identify_segment_all_labels(self):
        return self.labels


def debias_case(counts, baseline_kpis, summary_segments=([1, 2], [], [3]), repaired=True):
    dataset, model = kpi_case(*counts)
    baseline = StepPipeline(store=store_with(kpis=dict(baseline_kpis)))
    store = store_with(dataset=dataset, bias_params=BIAS_PARAMS, kpis={}, tags=["debias pipeline"],
                       repaired_datasets=[dataset] if repaired else [], nr_issues_tested=6,
                       issues_summary=pd.DataFrame({"segments": list(summary_segments)}))
    return DebiasStub(baseline, [0, 1, 2, 3], steps=[DebiasPipelineKPIsStep()], model=model, store=store), baseline


BASELINE = {"diff_priv_unpriv_due_mislabel": 20.0, "nr_customers_mislabeled_due_bias": 12.0,
            "additional_good_customers_potential_gain": 0}


@pytest.mark.parametrize("counts, decreases", [
    ((10, 100, 60, 200), [0.0, 0.0, 0]),  # same as the baseline; a baseline of 0 gives 0
    ((30, 100, 20, 200), [100.0, 100.0, 0]),  # gap closed
    ((10, 100, 30, 200), [100 * (20 - 5) / 20, 100 * (12 - 1.5) / 12, 0]),  # 75% smaller gap
])
def test_debias_kpis_and_decreases(counts, decreases):
    pipeline, baseline = debias_case(counts, BASELINE)
    pipeline.run()
    kpis = pipeline.store.kpis
    assert kpis["nr_issues_found"] == 3 and kpis["nr_issues_tested"] == 24 and kpis["nr_pipelines_run"] == 0
    assert [kpis[k] for k in ("decrease_in_diff_priv_unpriv_due_mislabel",
                              "decrease_in_nr_customers_mislabeled_due_bias",
                              "percentage_capture_additional_good_customers")] == pytest.approx(decreases)
    assert baseline.store.kpis == BASELINE


def test_debias_kpis_without_issue_summary_write_nothing():
    pipeline, _ = debias_case((10, 100, 60, 200), BASELINE)
    del pipeline.store.issues_summary
    pipeline.run()
    assert pipeline.store.kpis == {}


def test_debias_kpis_without_repairs_evaluate_the_baseline_dataset():
    pipeline, _ = debias_case((10, 100, 60, 200), BASELINE, summary_segments=(), repaired=False)
    pipeline.run()
    assert pipeline.store.kpis["nr_issues_found"] == 0 and pipeline.store.kpis["percentage_fn_unprivileged"] == 30.0


# ---------------------------------------------------------------------------------------------
# Leakage

def leakage_store(rows, flip_value=True, other="target"):
    """One feature equal to the target (a perfect leak) and one that is noise, over ``rows`` rows."""
    rng = np.random.default_rng(0)
    target = np.arange(rows) % 2
    frame = pd.DataFrame({"leak": target.astype(float) * (-1.0 if flip_value else 1.0), "noise": rng.normal(size=rows)})
    protected = target.copy() if other == "protected" else rng.integers(0, 2, rows)
    dataset = bias_dataset(frame, target, protected)
    return store_with(dataset=dataset, segment_masks={"all": np.ones(rows, dtype=bool)})


@pytest.mark.parametrize("rows, volume_label, issues_built, pairs_tested", [
    # Below the minimum segment size nothing is judged: no pair counts as tested.
    (999, "low_volume_group", 0, 0),
    (1000, "no_issue", 1, 2),
    (1001, "no_issue", 1, 2),
])
def test_target_leakage_volume_labels_and_issues(rows, volume_label, issues_built, pairs_tested):
    store = leakage_store(rows)
    pipeline = run_step(TargetLeakageStep(), store)
    leak_row, noise_row = store.target_leakage_data
    assert leak_row[:4] == ("all", "leak", pytest.approx(-1.0), "target_leakage_issue")
    assert leak_row[4:] == (rows, volume_label) and noise_row[3] == "no_issue"
    assert store.target_leakage_issues == [leak_row]
    assert len(pipeline.issues) == issues_built
    aggregate = pipeline.aggregate_issues[0]
    assert (aggregate.total_issues_tested, aggregate.issues_found) == (pairs_tested, issues_built)
    if issues_built:
        issue = pipeline.issues[0]
        assert (issue.name, issue.feature, issue.segment, issue.threshold) == ("target_leakage_issue", "leak", "all", (0.0, 0.9))
        assert issue.measure is np.corrcoef and issue.measure_value == pytest.approx(-1.0)


@pytest.mark.parametrize("metric", [np.corrcoef, lambda a, b: np.corrcoef(a, b)])
def test_native_and_python_association_paths_agree(metric):
    store = leakage_store(1200, flip_value=False)
    run_step(TargetLeakageStep(issue_metric=metric, issue_threshold=0.5), store)
    values = [row[2] for row in store.target_leakage_data]
    reference = [np.corrcoef(store.dataset.features_training[f], store.dataset.target_training)[0, 1]
                 for f in ("leak", "noise")]
    assert values == pytest.approx(reference, rel=1e-12)


@pytest.mark.parametrize("value, threshold, expected", [
    (0.9, 0.9, "no_issue"),
    (-0.95, 0.9, "target_leakage_issue"),
    (np.nan, 0.9, "no_issue"),
])
def test_leakage_threshold_is_strict_and_nan_is_no_issue(value, threshold, expected):
    store = leakage_store(20)
    run_step(TargetLeakageStep(issue_metric=lambda a, b: [[1.0, value], [value, 1.0]], issue_threshold=threshold,
                               group_threshold=5), store)
    assert store.target_leakage_data[0][3] == expected


@pytest.mark.parametrize("metric", [np.corrcoef, lambda a, b: np.corrcoef(a, b)])
@pytest.mark.parametrize("missing_in", ["feature", "target"])
def test_leakage_is_measured_on_the_rows_that_hold_both_values(metric, missing_in):
    store = leakage_store(1200, flip_value=False)
    dataset = store.dataset
    frame, target = dataset.features_training.copy(), dataset.target_training.to_numpy().astype(float)
    if missing_in == "feature":
        frame.loc[frame.index[3], "leak"] = np.nan
    else:
        target[7] = np.nan
    store.dataset = bias_dataset(frame, target, dataset.protected_training.to_numpy())
    run_step(TargetLeakageStep(issue_metric=metric), store)
    values = {row[1]: row[2] for row in store.target_leakage_data}
    present = ~(np.isnan(frame["noise"].to_numpy()) | np.isnan(target))
    present_leak = present & ~np.isnan(frame["leak"].to_numpy())
    assert values["leak"] == pytest.approx(stats.pearsonr(frame["leak"][present_leak], target[present_leak])[0])
    assert values["noise"] == pytest.approx(stats.pearsonr(frame["noise"][present], target[present])[0])
    assert store.target_leakage_issues and store.target_leakage_issues[0][1] == "leak"


def test_demographic_step_summarises_both_steps_and_records_thresholds():
    store = leakage_store(1500, other="protected")
    run_step(TargetLeakageStep(), store)  # an earlier execution on the same store
    pipeline = StepPipeline(steps=[TargetLeakageStep(), DemographicLeakageStep()], store=store)
    pipeline.run()
    assert [row[3] for row in store.demographic_leakage_data] == ["demographic_leakage_issue", "no_issue"]
    assert store.issues_summary == store.target_leakage_issues + store.demographic_leakage_issues
    assert len(store.issues_summary) == 2
    assert [t[:2] for t in store.thresholds[-3:]] == [("DemographicLeakageStep", "group_threshold"),
                                                     ("DemographicLeakageStep", "issue_threshold"),
                                                     ("DemographicLeakageStep", "issue_metric")]
    assert len(store.thresholds) == 9  # three records per execution
    assert "Identify Data Leakage - Demographic leakage" in store.tags


def test_leakage_without_segments_hands_over_an_empty_aggregate():
    store = leakage_store(10)
    store.segment_masks = {}
    store.target_leakage_issues = []
    pipeline = run_step(DemographicLeakageStep(), store)
    aggregate = pipeline.aggregate_issues[0]
    assert (aggregate.total_issues_tested, aggregate.issues_found, aggregate.measure) == (0, 0, None)
    assert store.issues_summary == []


def test_demographic_step_without_target_step_fails_after_writing_its_rows():
    store = leakage_store(10)
    pipeline = StepPipeline(steps=[DemographicLeakageStep()], store=store)
    with pytest.raises(AttributeError, match="target_leakage_issues"):
        pipeline.run()
    assert pipeline.state is PipelineState.FAILED and len(store.demographic_leakage_data) == 2
    assert not hasattr(store, "issues_summary")


# ---------------------------------------------------------------------------------------------
# Tree segments. The issue trees are a separate module; a stand-in module with trees that report
# fixed segments checks the numbering, merging and store writes of the step.

class StandInTree:
    reports: dict = {}

    def __init__(self, x, y, **config):
        self.config = config
        kind = type(self).__name__
        self.score_measure = {"ProxyIssueDecisionTree": pointbiserial, "CorrelationIssueDecisionTree": pearsons}.get(kind)
        self.segments = self.reports.get((kind, config.get("score_feature")), {})
        StandInTree.built.append((kind, config.get("score_feature"), config))

    def get_segments(self):
        return self.segments


@pytest.fixture
def stand_in_trees(monkeypatch):
    module = types.ModuleType("ovix_vantrel.core.algorithms.decisiontree")
    for name in ("ProxyIssueDecisionTree", "CorrelationIssueDecisionTree", "SkewIssueDecisionTree"):
        setattr(module, name, type(name, (StandInTree,), {}))
    monkeypatch.setitem(sys.modules, "ovix_vantrel.core.algorithms.decisiontree", module)
    StandInTree.built = []
    StandInTree.reports = {}
    return StandInTree


def tree_store(**extra):
    frame = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "group": [9, 9, 9, 9], "b": [0, 1, 0, 1]})
    dataset = bias_dataset(frame, [1, 0, 1, 0], ["p", "u", "p", "u"], categorical=["b"])
    return store_with(dataset=dataset, bias_params=BIAS_PARAMS, encoder=None, **extra)


def test_no_reported_segment_gives_the_single_all_segment(stand_in_trees):
    store = tree_store()
    run_step(GetTreeSegmentLabelStep(), store)
    assert store.all_segment_labels == [0] and store.segment_business_rules == {0: "All"}
    assert store.segment_masks == {0: [True] * 4} and store.segmentation_function == "tree_segmentation"
    # The protected column is neither scored nor split on; every other feature is recorded.
    assert list(store.measure_dict["proxy"]) == ["a", "b"] and store.measure_dict["correlation"]["b"] is pearsons
    kinds = [(kind, feature) for kind, feature, _ in stand_in_trees.built]
    assert kinds == [("ProxyIssueDecisionTree", "a"), ("CorrelationIssueDecisionTree", "a"),
                     ("ProxyIssueDecisionTree", "b"), ("CorrelationIssueDecisionTree", "b"),
                     ("SkewIssueDecisionTree", None)]
    skew_config = stand_in_trees.built[-1][2]
    assert skew_config["threshold"] == 0.2 and "max_depth" not in skew_config and skew_config["positive_class"] == 1


def test_tree_segments_are_numbered_after_existing_labels_and_merged_by_rule(stand_in_trees):
    first, second, third = (np.array(m, dtype=bool) for m in ([1, 1, 0, 0], [0, 0, 1, 1], [1, 0, 1, 0]))
    stand_in_trees.reports = {
        ("ProxyIssueDecisionTree", "a"): {"a <= 2": first},
        ("CorrelationIssueDecisionTree", "b"): {"b == 1": second, "a <= 2": third},
    }
    labels = list(range(10))
    store = tree_store(all_segment_labels=labels, segment_masks={i: None for i in labels},
                       segment_business_rules={i: str(i) for i in labels})
    run_step(GetTreeSegmentLabelStep(), store)
    assert store.all_segment_labels is labels and labels[10:] == [10, 11]
    assert store.segment_business_rules[10] == "a <= 2" and store.segment_business_rules[11] == "b == 1"
    assert store.segment_masks[10] is third and store.segment_masks[0] is None


def test_tree_step_without_encoder_fails_after_the_tag(stand_in_trees):
    store = tree_store()
    del store.encoder
    pipeline = StepPipeline(steps=[GetTreeSegmentLabelStep()], store=store)
    with pytest.raises(AttributeError, match="encoder"):
        pipeline.run()
    assert store.tags == ["IdentifyBiasSources - group by tree segmentation"]
    assert not hasattr(store, "segment_masks") and stand_in_trees.built == []


# ---------------------------------------------------------------------------------------------
# Choice of the association measure per pair of variable kinds (inside the protected statistics)

TARGET_MARKERS = {10, 20, 30}


def spy_measures(calls):
    """The four measure slots as spies that record whether they measured against the target."""
    def spy(slot):
        def measure(x, y):
            values = set(np.asarray(x).tolist()) | set(np.asarray(y).tolist())
            calls.append(("correlation" if values & TARGET_MARKERS else "proxy", slot))
            return Measure(slot, 0.0)
        measure.__name__ = slot
        return measure
    return dict(continuous_continuous_measure=spy("cont_cont"), categorical_categorical_measure=spy("cat_cat"),
                binary_continuous_measure=spy("binary_cont"), categorical_continuous_measure=spy("cat_cont"))


@pytest.mark.parametrize("feature_kind, groups, target, target_categorical, proxy, correlation", [
    ("continuous", "pu", [10, 20], True, "binary_cont", "binary_cont"),
    ("continuous", "puv", [10, 20], True, "cat_cont", "binary_cont"),
    ("continuous", "pu", [10, 20, 30], True, "binary_cont", "cat_cont"),
    ("continuous", "pu", [10, 20, 30], False, "binary_cont", "cont_cont"),
    ("categorical", "puv", [10, 20], True, "cat_cat", "cat_cat"),
    ("categorical", "pu", [10, 20, 30], False, "cat_cat", "cat_cont"),
])
def test_measure_selection_table(feature_kind, groups, target, target_categorical, proxy, correlation):
    rows = 60
    frame = pd.DataFrame({"f": 100.0 + np.arange(rows) % 4})
    labels = [target[i % len(target)] for i in range(rows)]
    protected = [groups[(i // len(target)) % len(groups)] for i in range(rows)]
    dataset = bias_dataset(frame, labels, protected, categorical=["f"] if feature_kind == "categorical" else [],
                           target_categorical=target_categorical)
    params = BIAS_PARAMS if "v" not in groups else type(BIAS_PARAMS)(
        protected="group", privileged=["p"], unprivileged=["u", "v"], positive_outcome_label=20,
        negative_outcome_label=10)
    store = store_with(dataset=dataset, segment_masks={0: np.ones(rows, bool)}, segment_business_rules={0: "all"},
                       bias_params=params, segment_bias_metrics={})
    calls = []
    run_step(ProtectedStatsStep(group_threshold=0, **spy_measures(calls)), store)
    assert {slot for kind, slot in calls if kind == "proxy"} == {proxy}
    assert {slot for kind, slot in calls if kind == "correlation"} == {correlation}
