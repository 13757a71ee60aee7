"""The bias-source and leakage identify pipelines: their step lists and settings, the hand-over of
the parent's model, their getters, and what a leakage run saves as segments."""

import logging

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.measures import cramersv, rankbiserial, spearmans
from ovix_vantrel.core.metrics.accuracy import accuracy, true_pos_rate
from ovix_vantrel.core.models import DefaultRandomForestClassifier
from ovix_vantrel.core.pipelines import (
    IdentifyBiasSources,
    IdentifyBiasSourcesAuto,
    IdentifyDemographicLeakagePipeline,
    IdentifyFeatureLeakPipelineAuto,
    IdentifyLeakagePipeline,
    IdentifyTargetLeakagePipeline,
    PipelineState,
)
from ovix_vantrel.core.pipelines.pipeline import Step
from ovix_vantrel.core.pipelines.pipeline_steps import DemographicCustomMetricLeakageStep
from ovix_vantrel.core.store import Store
from tests.core.pipelines.steps_support import BIAS_PARAMS, StepPipeline, bias_dataset, store_with

THRESHOLDS = {"proxy_issue": (0.0, 0.5), "correlation_issue": (0.0, 0.2), "skew_threshold": (0.0, 0.2),
              "limited_features_threshold": (0.0, 0.2), "sampling_threshold": (0.8, 1.0)}


@pytest.mark.parametrize(
    ("pipeline_class", "steps", "tag"),
    [
        (IdentifyBiasSources, ["GetGroupLabelStep", "FitSegmentStep", "RankBiasedSegmentsStep", "ProfilerStep",
                               "ProtectedStatsStep"], None),
        (IdentifyBiasSourcesAuto, ["GetTreeSegmentLabelStep", "FitSegmentStep", "RankBiasedSegmentsStep",
                                   "ProfilerStep", "ProtectedStatsStep"], None),
        (IdentifyLeakagePipeline, ["GetGroupLabelStep", "TargetLeakageStep", "DemographicLeakageStep"],
         "IdentifyDataLeakage"),
        (IdentifyTargetLeakagePipeline, ["GetGroupLabelStep", "TargetCustomMetricLeakageStep"], "IdentifyDataLeakage"),
        (IdentifyDemographicLeakagePipeline, ["GetGroupLabelStep", "DemographicCustomMetricLeakageStep"],
         "IdentifyDataLeakage"),
        (IdentifyFeatureLeakPipelineAuto, ["GetTreeSegmentLabelStep", "TargetLeakageStep", "DemographicLeakageStep"],
         "IdentifyDataLeakageAuto"),
    ],
)
def test_default_steps_store_and_tag(pipeline_class, steps, tag):
    for given in (None, []):
        pipeline = pipeline_class(steps=given)
        assert [type(step).__name__ for step in pipeline.steps] == steps
        assert all(getattr(pipeline.store, key) == {} for key in ("computed_metrics", "protected_metrics",
                                                                   "diff_metrics"))
        assert pipeline.store.get("tags", None) == ([tag] if tag else None)
    custom = [StepPipeline()]
    assert pipeline_class(steps=custom).steps is custom


def test_bias_source_defaults_and_thresholds_reach_their_steps():
    first, second = IdentifyBiasSources(), IdentifyBiasSources()
    assert isinstance(first.model, DefaultRandomForestClassifier) and first.model is not second.model
    assert first.model.model_fitted is None
    assert (first.fit_metrics, first.bias_metric, first.random_seed) == ([accuracy], true_pos_rate, 4)
    assert first.thresholds == THRESHOLDS and first.thresholds is not second.thresholds
    assert first.get_algorithm_class_name() is None
    label, fit, rank, profiler, stats = IdentifyBiasSources(
        nr_groups=3, group_def=["unsupervised"], cutoff=0.3, min_cluster_size=37.5, fit_metrics=[],
        continuous_continuous_measure=spearmans).steps
    assert (label.nr_groups, label.group_def) == (3, ["unsupervised"])
    assert fit.model is not None and fit.fit_metrics == [accuracy] and fit.bias_metric is true_pos_rate
    assert rank.cutoff == 0.3
    # The profiler keeps its own size; the protected statistics take the pipeline's.
    assert (profiler.group_threshold, stats.group_threshold) == (1000, 37.5)
    assert (stats.continuous_continuous_measure, stats.categorical_categorical_measure) == (spearmans, cramersv)

    tree, fit, _, profiler, stats = IdentifyBiasSourcesAuto(min_cluster_size=37.5,
                                                            categorical_continuous_measure=spearmans).steps
    assert (tree.group_threshold, profiler.group_threshold, stats.group_threshold) == (37.5, 37.5, 37.5)
    assert (tree.max_tree_depth, tree.proxy_threshold, tree.categorical_continuous_measure) == (5, 0.5, spearmans)
    assert stats.categorical_continuous_measure is rankbiserial  # the tree step's choice reaches it via the store
    assert IdentifyFeatureLeakPipelineAuto().steps[0].proxy_threshold == 0.6


def test_a_given_store_is_kept_and_a_parent_store_read_through():
    parent = StepPipeline(store=store_with(dataset="data", computed_metrics={"kept": 1}))
    for pipeline_class in (IdentifyBiasSources, IdentifyBiasSourcesAuto, IdentifyTargetLeakagePipeline):
        child = pipeline_class(pipeline=parent)
        assert child.get_dataset() == "data" and child.store.computed_metrics == {"kept": 1}
        assert child.parent is parent
        given = Store()
        assert pipeline_class(pipeline=parent, store=given).store is given


class ModelProbe(Step):
    """A step that works with a model, as the fit step does."""

    def __init__(self):
        self.model = None
        self.seen = None

    def execute(self, log, pipeline, **kwargs):
        self.seen = self.model


@pytest.mark.parametrize("pipeline_class", [IdentifyBiasSources, IdentifyBiasSourcesAuto, IdentifyLeakagePipeline])
def test_the_parent_model_is_handed_to_the_pipeline_and_its_steps(caplog, pipeline_class):
    probe = ModelProbe()
    child = pipeline_class(steps=[probe])
    parent_model = DefaultRandomForestClassifier()
    # No segments: a leakage run saves the segments it finds in the store.
    parent = StepPipeline(steps=[child], model=parent_model, store=store_with(segment_masks={}))
    with caplog.at_level(logging.INFO):
        parent.run()
    assert child.model is parent_model and probe.seen is parent_model
    assert "Using parent model" in caplog.messages
    assert child.state is PipelineState.COMPLETE


def test_without_a_parent_the_identify_model_stays(caplog):
    probe = ModelProbe()
    pipeline = IdentifyBiasSources(steps=[probe])
    own = pipeline.model
    with caplog.at_level(logging.INFO):
        pipeline.run()
    assert pipeline.model is own and probe.seen is None
    assert "Using parent model" not in caplog.messages


def test_a_fitted_identify_model_is_noted_once_in_the_log(caplog):
    model = DefaultRandomForestClassifier()
    model.fit(np.array([[0.0], [1.0], [0.0], [1.0]]), np.array([0, 1, 0, 1]))
    with caplog.at_level(logging.INFO):
        IdentifyBiasSourcesAuto(identify_model=model)
    assert [message for message in caplog.messages if message.startswith("Warning: potential data leak.")] != []
    assert len([m for m in caplog.messages if "potential data leak" in m]) == 1


class RepairedDebias:
    def __init__(self):
        self.data_pipeline = StepPipeline(store=store_with(bias_params=BIAS_PARAMS))
        self.store = Store(parent_store=self.data_pipeline.store)
        self.store.repaired_datasets = ["first", "second"]


@pytest.mark.parametrize("pipeline_class", [IdentifyBiasSources, IdentifyBiasSourcesAuto])
def test_from_debias_pipeline_reads_the_latest_repair(pipeline_class):
    debias = RepairedDebias()
    pipeline = pipeline_class.from_debias_pipeline(debias)
    assert type(pipeline) is pipeline_class and pipeline.get_dataset() == "second"
    assert pipeline.parent is debias.data_pipeline
    assert pipeline.get_debias_params_by_key("protected") == "group"
    assert pipeline.get_debias_params_by_key("no such field") is None
    assert pipeline.get_debias_params_all() is BIAS_PARAMS
    debias.store.repaired_datasets = []
    with pytest.raises(IndexError):
        pipeline_class.from_debias_pipeline(debias)


def leakage_dataset(rows=120):
    rng = np.random.default_rng(11)
    target = rng.choice([0, 1], rows)
    x = pd.DataFrame({"leak": target + rng.normal(0, 0.01, rows), "noise": rng.normal(0, 1, rows),
                      "level": rng.choice(["a", "b"], rows)})
    return bias_dataset(x, target, rng.choice(["p", "u"], rows), categorical=["level"])


def test_a_rerun_on_the_same_store_reports_its_own_segments_and_findings_once():
    pipeline = IdentifyTargetLeakagePipeline(group_def=["feature_level"], leak_threshold=0.5, group_threshold=10)
    pipeline.store.dataset = leakage_dataset()
    for _ in range(2):
        pipeline.run()
        assert [segment.business_rule for segment in pipeline.get_segments()] == ["`level` == 'a'", "`level` == 'b'"]
        assert [(issue.feature, issue.segment) for issue in pipeline.get_issues_output()] == [("leak", 0), ("leak", 1)]
        assert len(pipeline.get_issues()) == 2 and len(pipeline.get_issues_all()) == 6
    # Each segment carries the measures that tested its features, not only the last one used.
    assert [segment.tags for segment in pipeline.get_segments()] == [{"pointbiserial", "cramersv"}] * 2
    assert pipeline.leakage_step.issue_measure_used is cramersv


def test_leakage_pipeline_fields_and_tags():
    target = IdentifyTargetLeakagePipeline(leak_threshold=0.5)
    assert (target.issue_threshold, target.leakage_step.issue_threshold, target.group_threshold) == (0.5, 0.5, 1000)
    assert target.label_step.group_def == ["cluster_level", "feature_level"]
    demographic = IdentifyDemographicLeakagePipeline(issue_threshold=0.7, cont_cont_measure=spearmans)
    assert (demographic.leakage_step.issue_threshold, demographic.leakage_step.cont_cont_measure) == (0.7, spearmans)
    assert demographic.model is None and demographic.TYPE == target.TYPE == "identify-feature-leak"

    leakage = IdentifyLeakagePipeline(group_def=["feature_level"], issue_threshold=0.5, group_threshold=10)
    assert leakage.issue_metric is np.corrcoef
    leakage.store.dataset = leakage_dataset()
    leakage.run()
    assert [segment.tags for segment in leakage.get_segments()] == [{"corrcoef"}] * 2
    target_rows, demographic_rows = leakage.get_issues_all()
    assert len(target_rows) == len(demographic_rows) == 6
    assert {issue.name for issue in leakage.get_issues_output()} == {"target_leakage_issue"}


def test_default_grouping_of_a_dataset_without_categorical_features_yields_nothing():
    rng = np.random.default_rng(2)
    dataset = bias_dataset(pd.DataFrame({"a": rng.normal(0, 1, 30)}), rng.choice([0, 1], 30), rng.choice(["p", "u"], 30))
    pipeline = IdentifyDemographicLeakagePipeline()
    pipeline.store.dataset = dataset
    pipeline.run()
    assert (pipeline.get_segments(), pipeline.get_issues_output(), pipeline.get_issues_all()) == ([], [], [])


def test_the_demographic_step_refuses_a_dataset_without_protected_attribute():
    pipeline = IdentifyDemographicLeakagePipeline(steps=[DemographicCustomMetricLeakageStep()])
    pipeline.store.dataset = "not a dataset"
    pipeline.store.segment_masks = {}
    with pytest.raises(ValueError, match='Unable to run "DemographicLeakageStep" analysis on pipeline dataset.'):
        pipeline.run()
    assert pipeline.state is PipelineState.FAILED
