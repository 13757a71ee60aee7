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
    EvaluateDebiasPipeline,
    FitModelStep,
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
from tests.core.pipelines.steps_support import BIAS_PARAMS, bias_dataset, compas_records

COMPAS_PARAMS = BiasParams(protected="race", privileged=["Caucasian"], unprivileged=["African-American"],
                           positive_outcome_label=1, negative_outcome_label=0)


@pytest.fixture(scope="module")
def compas_dataset():
    features, target, race = compas_records()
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


# ---------------------------------------------------------------------------------------------
# Construction, step lists and getters on a small dataset

def small_dataset(rows=40):
    rng = np.random.default_rng(3)
    frame = pd.DataFrame({"x": rng.normal(size=rows), "y": rng.normal(size=rows)})
    target = (frame["x"] > 0).astype(int).to_numpy()
    group = np.where(np.arange(rows) % 2 == 0, "p", "u")
    return bias_dataset(frame, target, group, frame, target, group)


@pytest.mark.parametrize("kwargs, message", [
    (dict(dataset=None, bias_params=None), "A DataPipeline object needs a Dataset object to read data from"),
    (dict(dataset="dataset", bias_params=None), "A DataPipeline object needs bias parameters passed in the bias_params variable"),
])
def test_data_pipeline_argument_errors(kwargs, message):
    kwargs["dataset"] = small_dataset() if kwargs["dataset"] else None
    with pytest.raises(ValueError, match=message):
        DataPipeline(**kwargs)


def test_data_pipeline_construction_and_default_steps(caplog):
    dataset = small_dataset()
    with caplog.at_level(logging.INFO):
        pipeline = DataPipeline(dataset=dataset, bias_params=BIAS_PARAMS, metrics=[])
    store = pipeline.store
    assert isinstance(pipeline.get_model(), DefaultRandomForestClassifier) and store.model is None
    assert pipeline.metrics == [true_pos_rate] and store.tags == ["data pipeline"]
    assert store.repaired_datasets == [] and store.kpis == {} and store.computed_metrics == {}
    assert getattr(store, pipeline.name.lower()) is store and pipeline.name.startswith("DataPipeline")
    assert "Ovix removed the column encoding the protected attribute" in caplog.text
    assert "potential data leak" not in caplog.text
    # A note that holds on every run is for the log, not for the console.
    assert all(record.levelno < logging.WARNING for record in caplog.records)
    pipeline.run()
    assert [type(s) for s in pipeline.steps] == [FitModelStep, CalculateMetricsStep, DataPipelineKPIsStep, BinningStep]
    assert pipeline.get_model_fit() is not None
    assert list(store.computed_metrics[pipeline.name][0]) == ["true_pos_rate"] and store.diff_metrics[pipeline.name] == []
    assert hasattr(store, "binned_dataset") and pipeline.get_debias_params_by_key("x") is None


def test_fitted_model_warns_once_and_is_not_refitted(caplog):
    dataset = small_dataset()
    model = Model(model_architecture=LogisticRegression()).fit(dataset.features_training, dataset.target_training)
    with caplog.at_level(logging.INFO):
        pipeline = DataPipeline(dataset=dataset, bias_params=BIAS_PARAMS, model=model)
        pipeline.run()
    assert caplog.text.count("potential data leak") == 1
    assert "Fitting model" not in caplog.text and "Refitting model" not in caplog.text


class Phase(Pipeline):
    TYPE = "phase"

    def init_steps(self):
        pass


@pytest.mark.parametrize("identify, repair, names", [
    (True, True, ["Phase", "Phase", "FitRepairedModelStep", "CalculateRepairedMetricsStep",
                  "CalculatePipelineChangeStatsStep", "DebiasPipelineKPIsStep"]),
    (True, False, ["Phase", "FitModelStep", "CalculateMetricsStep", "DebiasPipelineKPIsStep"]),
    (False, True, ["Phase", "FitRepairedModelStep", "CalculateRepairedMetricsStep", "CalculatePipelineChangeStatsStep"]),
])
def test_debias_step_lists(identify, repair, names):
    data_pipeline = DataPipeline(dataset=small_dataset(), bias_params=BIAS_PARAMS)
    phases = dict(identify_pipeline=Phase(steps=[]) if identify else None,
                  repair_pipeline=Phase(steps=[]) if repair else None)
    debias = DebiasPipeline(data_pipeline=data_pipeline, **phases)
    assert [type(s).__name__ for s in debias.steps] == names
    assert debias.parent_id == data_pipeline.id and data_pipeline.store.tags[-1] == "debias pipeline"
    for phase in phases.values():
        assert phase is None or phase.parent_id is not None
    assert debias.get_kpis() == {} and debias.get_kpis() is not data_pipeline.store.kpis


def test_debias_without_data_pipeline_or_phases():
    with pytest.raises(ValueError, match="The DebiasPipeline needs a DataPipeline object"):
        DebiasPipeline()
    debias = DebiasPipeline(data_pipeline=DataPipeline(dataset=small_dataset(), bias_params=BIAS_PARAMS))
    assert debias.steps is None
    with pytest.raises(TypeError):
        debias.run()
    assert debias.state is PipelineState.FAILED


def test_debias_thresholds_table_and_segment_getters():
    dataset = small_dataset()
    debias = DebiasPipeline(data_pipeline=DataPipeline(dataset=dataset, bias_params=BIAS_PARAMS))
    store = debias.store
    store.thresholds += [("ProfilerStep", "group_threshold", 50), ("ProtectedStatsStep", "group_threshold", 50),
                         ("ProtectedStatsStep", "proxy_threshold", 0.5), ("OtherStep", "proxy_threshold", 0.1)]
    table = debias.get_thresholds()
    assert list(table.columns) == ["threshold", "value", "definition"]
    assert sorted(map(tuple, table[["threshold", "value"]].to_numpy().tolist())) == [("group_threshold", 50),
                                                                                     ("proxy_threshold", 0.5)]
    assert table["definition"].notna().all() and '"columns"' in debias.get_thresholds_json()
    with pytest.raises(AttributeError, match="there is no mask available for the segment"):
        debias.get_identify_segment_all_labels()
    store.all_segment_labels = [0]
    store.segment_masks = {0: np.arange(40) < 10}
    features, target, protected = debias.get_identify_segment_by_label(0)
    assert len(features) == len(target) == len(protected) == 10
    with pytest.raises(ValueError, match="7 not in the segments definedby the identify method"):
        debias.get_identify_segment_by_label(7)
    with pytest.raises(IndexError):
        debias.get_repaired_dataset()


def test_repair_pipeline_defaults():
    repair = RepairResamplePipeline()
    assert [type(s) for s in repair.steps] == [ResampleUnbiasedSegmentsStep] and repair.steps[0].ratio_resample == 1
    assert (repair.random_seed, repair.debias_metrics, repair.parent_id, repair.TYPE) == (4, None, None, "repair")
    assert repair.store.computed_metrics == {} and repair.name.startswith("RepairPipeline")
    assert repair.get_debias_params_all() == [] and repair.get_debias_params_all() is not repair.get_debias_params_all()
    data_pipeline = DataPipeline(dataset=small_dataset(), bias_params=BIAS_PARAMS)
    on_data = RepairResamplePipeline(pipeline=data_pipeline, steps=[])
    assert on_data.get_dataset() is data_pipeline.get_dataset() and on_data.parent_id == data_pipeline.id


def test_evaluation_needs_a_debias_pipeline_and_a_repaired_dataset():
    with pytest.raises(ValueError, match="The debias_pipeline parameter cannot be None"):
        EvaluateDebiasPipeline()
    data_pipeline = DataPipeline(dataset=small_dataset(), bias_params=BIAS_PARAMS)
    debias = DebiasPipeline(data_pipeline=data_pipeline, identify_pipeline=Phase(steps=[]))
    evaluation = EvaluateDebiasPipeline(debias_pipeline=debias)
    assert evaluation.get_issues_list_after_repair() == [] and evaluation.get_identify_segment_labels() == []
    with pytest.raises(IndexError):
        evaluation.run()
    assert evaluation.state is PipelineState.FAILED
