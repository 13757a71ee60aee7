"""The fairness workflow end to end: a baseline data pipeline, a debias pipeline with identify and
repair phases, and the evaluation of the repair, on the recidivism records."""

from __future__ import annotations

import copy
import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.metrics.accuracy import true_pos_rate
from ovix_vantrel.core.models import DefaultRandomForestClassifier, Model
from ovix_vantrel.core.pipelines import (
    DataPipeline,
    DataPipelineKPIsStep,
    DebiasPipeline,
    DebiasPipelineKPIsStep,
    EvaluateDebiasPipeline,
    FitModelStep,
    FitRepairedModelStep,
    FitSegmentStep,
    GetGroupLabelStep,
    PipelineState,
    ProfilerStep,
    ProtectedStatsStep,
    RankBiasedSegmentsStep,
    RepairResamplePipeline,
)
from ovix_vantrel.core.pipelines.pipeline import Pipeline
from ovix_vantrel.core.pipelines.steps import BinningStep, CalculateMetricsStep, ResampleUnbiasedSegmentsStep
from ovix_vantrel.core.store import Store
from tests.core.pipelines.steps_support import BIAS_PARAMS, bias_dataset

COMPAS_PARAMS = BiasParams(protected="race", privileged=["Caucasian"], unprivileged=["African-American"],
                           positive_outcome_label=1, negative_outcome_label=0)


@pytest.fixture(scope="module")
def compas_dataset():
    frame = pd.read_csv("/work/shared/data/compas_train.csv")
    frame = frame[frame["race"].isin(["Caucasian", "African-American"])].reset_index(drop=True)
    features = frame[["age", "priors_count", "juv_fel_count", "sex", "c_charge_degree"]].copy()
    features["sex"] = (features["sex"] == "Male").astype(float)
    features["c_charge_degree"] = (features["c_charge_degree"] == "F").astype(float)
    features = features.astype(float)
    target = frame["two_year_recid"].to_numpy()
    race = frame["race"].to_numpy()
    cut = int(len(features) * 0.7)
    return bias_dataset(features.iloc[:cut].reset_index(drop=True), target[:cut], race[:cut],
                        features.iloc[cut:].reset_index(drop=True), target[cut:], race[cut:],
                        categorical=["sex", "c_charge_degree"])


class IdentifyPhase(Pipeline):
    """A bias-source identification built from the library's steps: clusters, per-segment bias,
    ranking, profile and protected statistics."""

    TYPE = "identify"

    def __init__(self, model, **kwargs):
        steps = [GetGroupLabelStep(nr_groups=4, group_def=["unsupervised", "feature_level"]),
                 FitSegmentStep(model=model), RankBiasedSegmentsStep(cutoff=0.05),
                 ProfilerStep(group_threshold=50), ProtectedStatsStep(group_threshold=50)]
        super().__init__(steps=steps, **kwargs)
        self.random_seed = 4


def baseline(dataset, **kwargs):
    model = Model(model_architecture=LogisticRegression(max_iter=1000))
    pipeline = DataPipeline(dataset=dataset, bias_params=COMPAS_PARAMS, model=model, **kwargs)
    pipeline.run()
    return pipeline


def test_data_then_debias_with_identify_and_repair_on_compas(compas_dataset):
    data_pipeline = baseline(compas_dataset)
    assert data_pipeline.state is PipelineState.COMPLETE
    baseline_kpis = copy.deepcopy(data_pipeline.store.kpis)
    baseline_model = data_pipeline.get_model()
    baseline_coef = baseline_model.model_fitted.coef_.copy()
    assert baseline_kpis["nr_pipelines_run"] == 1 and baseline_kpis["types_pipeline_run"] == ["data pipeline"]
    assert 0 <= baseline_kpis["percentage_fn_privileged"] <= 100

    identify = IdentifyPhase(model=baseline_model)
    repair = RepairResamplePipeline()
    debias = DebiasPipeline(data_pipeline=data_pipeline, identify_pipeline=identify, repair_pipeline=repair)
    assert [type(s).__name__ for s in debias.steps] == [
        "IdentifyPhase", "RepairResamplePipeline", "FitRepairedModelStep", "CalculateRepairedMetricsStep",
        "CalculatePipelineChangeStatsStep", "DebiasPipelineKPIsStep"]
    debias.run()
    assert debias.state is PipelineState.COMPLETE

    # The baseline keeps its model and its KPIs.
    assert data_pipeline.get_model() is baseline_model and debias.get_model() is not baseline_model
    np.testing.assert_array_equal(baseline_model.model_fitted.coef_, baseline_coef)
    assert data_pipeline.store.kpis == baseline_kpis

    repaired = debias.store.repaired_datasets[-1]
    assert repaired.number_of_training_samples != compas_dataset.number_of_training_samples
    changes = debias.store.compared_pred_metrics
    assert changes["all_outcome_changed"] > 0 and changes["pos_outcome_changed"] + changes["neg_outcome_changed"] > 0
    kpis = debias.get_kpis()
    assert kpis is not data_pipeline.store.kpis
    assert kpis["nr_pipelines_run"] == 0 and kpis["nr_issues_tested"] > 0
    assert set(kpis) >= set(baseline_kpis)
    assert debias.name in data_pipeline.store.computed_metrics

    evaluation = EvaluateDebiasPipeline(debias_pipeline=debias)
    evaluation.run()
    assert evaluation.state is PipelineState.COMPLETE
    assert evaluation.get_dataset() is repaired
    assert evaluation.get_debias_params_all() is COMPAS_PARAMS
    label = evaluation.get_identify_segment_all_labels()[0]
    features, target, protected = evaluation.get_identify_segment_by_label(label)
    assert len(features) == len(target) == len(protected) == int(np.sum(evaluation.get_identify_segment_labels()[label]))
    # The identify pipeline the debias run used keeps its own store and results.
    assert identify.store is debias.store
    assert evaluation.name in evaluation.store.computed_metrics
