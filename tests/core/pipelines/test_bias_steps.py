"""Fitting, metric, segment, ranking, repair and comparison steps."""

from __future__ import annotations

import logging
import math

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.linear_model import LogisticRegression

from ovix_vantrel.core import pipelines
from ovix_vantrel.core.metrics.accuracy import accuracy, true_pos_rate
from ovix_vantrel.core.metrics.bias import equal_opportunity, individual_fairness_cf
from ovix_vantrel.core.metrics.metrics import predictions_changed
from ovix_vantrel.core.models import Model
from ovix_vantrel.core.pipelines import steps as steps_module
from ovix_vantrel.core.pipelines.steps import (
    BinningStep,
    CalculateMetricsStep,
    CalculatePipelineChangeStatsStep,
    CalculateRepairedMetricsStep,
    FitModelStep,
    FitRepairedModelStep,
    FitSegmentStep,
    GetGroupLabelStep,
    NearestNeighborsStep,
    RankBiasedSegmentsStep,
    ResampleBiasedSegmentsStep,
    ResampleCustomSegmentsStep,
    ResampleUnbiasedSegmentsStep,
    make_repaired_dataset,
    resample_group,
)
from tests.core.pipelines.steps_support import BIAS_PARAMS, StepPipeline, bias_dataset, store_with

LOGGER = "ovix_vantrel.core.pipelines.pipeline"


def _rows(n=40, seed=0):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"a": rng.normal(size=n), "b": rng.integers(0, 3, size=n).astype(float)})
    y = (x["a"] + rng.normal(scale=0.5, size=n) > 0).astype(int).to_numpy()
    protected = np.where(np.arange(n) % 2 == 0, "p", "u")
    return x, y, protected


def _dataset(n=40, seed=0, **kwargs):
    x, y, protected = _rows(n, seed)
    valid_x, valid_y, valid_p = _rows(20, seed + 1)
    return bias_dataset(x, y, protected, valid_x, valid_y, valid_p, categorical=["b"], **kwargs)


class CountingModel(Model):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.fits, self.predictions = [], 0

    def fit(self, X, y):
        self.fits.append((X, y))
        return super().fit(X, y)

    def predict(self, X):
        self.predictions += 1
        return super().predict(X)


def _model(fitted_on=None):
    model = CountingModel(model_architecture=LogisticRegression())
    if fitted_on is not None:
        model.model_fitted = clone(LogisticRegression()).fit(*fitted_on)
    return model


def test_package_exports_steps_and_functions_but_not_cluster_labels():
    assert pipelines.FitModelStep is FitModelStep
    assert pipelines.resample_group is resample_group
    assert "generate_cluster_labels" not in pipelines.__all__
    assert pipelines.GetTreeSegmentLabelStep is steps_module.GetTreeSegmentLabelStep


@pytest.mark.parametrize(
    "step, attribute, expected",
    [
        (FitSegmentStep(model=None, fit_metrics=[]), "fit_metrics", [accuracy]),
        (BinningStep(binning_quantiles=[]), "binning_quantiles", [0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]),
        (CalculatePipelineChangeStatsStep(metrics=[]), "metrics", [predictions_changed]),
        (CalculateRepairedMetricsStep(step_metrics=[]), "step_metrics", []),
        (NearestNeighborsStep(n_neighbors=5), "nr_neighbors", 5),
        (CalculateMetricsStep(), "metrics", [true_pos_rate]),
    ],
)
def test_constructor_replacements(step, attribute, expected):
    assert getattr(step, attribute) == expected


def test_step_conventions():
    assert not hasattr(NearestNeighborsStep(n_neighbors=5), "n_neighbors")
    assert repr(FitModelStep(x=None, y=None)) == "<Step: FitModelStep>"
    assert BinningStep().binning_quantiles is not BinningStep().binning_quantiles
    with pytest.raises(TypeError):
        BinningStep().execute(logging.getLogger("t"), StepPipeline(), extra=1)


def test_thresholds_go_to_parent_store_and_repeat_per_run():
    parent = store_with(thresholds=[], segment_bias_metrics={0: 0.3})
    pipeline = StepPipeline(steps=[RankBiasedSegmentsStep(cutoff=0.5)], inherit_store=parent)
    pipeline.run()
    pipeline.run()
    assert parent.thresholds == [("RankBiasedSegmentsStep", "cutoff", 0.5)] * 2
    assert "thresholds" not in pipeline.store._db


@pytest.mark.parametrize(
    "fitted, refit, expected_log, fits",
    [(False, True, "Fitting model", 1), (True, True, "Refitting model", 1), (True, False, None, 0)],
)
def test_fit_model_step(caplog, fitted, refit, expected_log, fits):
    x, y, _ = _rows()
    model = _model((x, y) if fitted else None)
    caplog.set_level(logging.INFO, LOGGER)
    StepPipeline(steps=[FitModelStep(x=x, y=y, refit=refit)], model=model).run()
    assert len(model.fits) == fits
    if fits:
        assert model.fits[0][0] is x and model.fits[0][1] is y
    assert [r.getMessage() for r in caplog.records if "model" in r.getMessage()] == ([expected_log] if expected_log else [])


def _repaired(names):
    return [_dataset(seed=seed, name=name) for seed, name in enumerate(names)]


@pytest.mark.parametrize(
    "index, dataset_id, chosen",
    [(None, None, 2), (0, None, 0), (None, "id1", 1), (1, "id0", 1)],
)
def test_fit_repaired_model_selects_index_then_id_then_last(index, dataset_id, chosen):
    datasets = _repaired(["r0", "r1", "r2"])
    ids = {f"id{i}": d.id for i, d in enumerate(datasets)}
    model = _model()
    step = FitRepairedModelStep(repaired_dataset_index=index, repaired_dataset_id=ids.get(dataset_id))
    StepPipeline(steps=[step], model=model, store=store_with(repaired_datasets=datasets)).run()
    features, target = model.fits[0]
    # The frame itself, so a model that selects columns by name finds them.
    pd.testing.assert_frame_equal(features, datasets[chosen].features_training)


@pytest.mark.parametrize(
    "store, message",
    [
        ({}, "No repaired datasets are available in the pipeline store for the FitRepairedModelStep"),
        ({"repaired_datasets": []}, "There were no repaired datasets available"),
    ],
)
def test_fit_repaired_model_without_datasets(caplog, store, message):
    model = _model()
    pipeline = StepPipeline(steps=[FitRepairedModelStep()], model=model, store=store_with(**store))
    pipeline.get_model = None  # never asked for the model
    pipeline.run()
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR] == [message]
    assert model.fits == []


def _metric_store():
    return store_with(computed_metrics={}, protected_metrics={}, diff_metrics={}, bias_params=BIAS_PARAMS)


@pytest.mark.parametrize(
    "metrics, computed, per_group, differences",
    [
        ([true_pos_rate], ["true_pos_rate"], ["true_pos_rate"], []),
        ([equal_opportunity], [], ["equal_opportunity"], ["equal_opportunity"]),
        ([individual_fairness_cf], ["individual_fairness_cf"], [], []),
        ([accuracy, equal_opportunity], ["accuracy"], ["accuracy", "equal_opportunity"], ["equal_opportunity"]),
        ([], [], [], []),
    ],
)
def test_calculate_metrics_lists(metrics, computed, per_group, differences):
    dataset = _dataset()
    x, y = dataset.features_validation, dataset.target_validation
    step = CalculateMetricsStep(x=x, label=y, protected=dataset.protected_validation.to_numpy(),
                                bias_params=BIAS_PARAMS, metrics=metrics, pred=y.to_numpy())
    pipeline = StepPipeline(steps=[step], store=_metric_store())
    pipeline.run()
    names = lambda entries: [next(iter(entry)) for entry in entries]  # noqa: E731
    assert names(pipeline.store.computed_metrics[pipeline.name]) == computed
    assert names(pipeline.store.protected_metrics[pipeline.name]) == per_group
    assert names(pipeline.store.diff_metrics[pipeline.name]) == differences


def test_metric_steps_predict_on_every_run_unless_given():
    dataset = _dataset()
    x, y = dataset.features_training, dataset.target_training
    model = _model((x, y))
    step = CalculateMetricsStep(x=x, label=y, protected=dataset.protected_training.to_numpy(), bias_params=BIAS_PARAMS)
    pipeline = StepPipeline(steps=[step], model=model, store=_metric_store())
    pipeline.run()
    pipeline.run()
    assert model.predictions == 2 and step.pred is None

    repaired = CalculateRepairedMetricsStep()
    store = _metric_store()
    store.repaired_datasets = [_dataset(n=30, seed=3)]
    pipeline = StepPipeline(steps=[repaired], model=model, store=store)
    pipeline.run()
    # A newer repaired dataset with a validation split of another length is measured on its own rows.
    store.repaired_datasets.append(bias_dataset(*_rows(30, 5), *_rows(25, 6), categorical=["b"]))
    pipeline.run()
    assert repaired.pred is None and model.predictions == 4

    given = CalculateMetricsStep(x=x, label=y, protected=dataset.protected_training.to_numpy(),
                                 bias_params=BIAS_PARAMS, pred=y.to_numpy())
    StepPipeline(steps=[given], model=model, store=_metric_store()).run()
    assert model.predictions == 4


def test_repaired_metrics_merge_step_metrics_once_each(caplog):
    store = _metric_store()
    dataset = _dataset()
    store.repaired_datasets = [dataset]
    y = dataset.target_validation.to_numpy()
    step = CalculateRepairedMetricsStep(pred=y, step_metrics=[true_pos_rate])
    pipeline = StepPipeline(steps=[step], store=store, metrics=[true_pos_rate, accuracy])
    pipeline.run()
    assert [next(iter(e)) for e in store.computed_metrics[pipeline.name]] == ["true_pos_rate", "accuracy"]
    empty = StepPipeline(steps=[CalculateRepairedMetricsStep()], store=store_with(repaired_datasets=[]))
    empty.run()
    assert " There is no repaired dataset available for CalculateRepairedMetricsStep" in caplog.messages


def test_group_labels_clusters_then_levels_and_continue_numbering():
    dataset = _dataset(n=60)
    store = store_with(dataset=dataset)
    pipeline = StepPipeline(steps=[GetGroupLabelStep(group_def=["unsupervised", "feature_level"])], store=store)
    pipeline.run()
    assert store.segmentation_function == "kmeans"
    assert store.all_segment_labels == list(range(13))
    assert [store.segment_business_rules[i] for i in (0, 9, 10, 11, 12)] == [
        "kmeans segment 0", "kmeans segment 9", "`b` == 0.0", "`b` == 1.0", "`b` == 2.0"]
    levels = dataset.features_training["b"].to_numpy()
    np.testing.assert_array_equal(store.segment_masks[11], levels == 1.0)
    assert store.tags == ["IdentifyBiasSources - groups by unsupervised labels",
                          "IdentifyBiasSources - groups by feature levels"]

    again = StepPipeline(steps=[GetGroupLabelStep(cluster_labels=[5, 7] * 30, nr_groups=3, group_def=["unsupervised"])],
                         store=store)
    again.run()
    assert store.all_segment_labels == list(range(15))
    assert store.segment_business_rules[13] == "user_provided segment 5"
    assert store.segment_business_rules[0] == "kmeans segment 0"


def test_group_labels_missing_level_and_encoder_rules():
    x = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "b": [0.0, np.nan, 1.0, np.nan]})

    class Encoder:
        def inverse_transform(self, values):
            return ["it's " + str(values[0])]

    dataset = bias_dataset(x, [0, 1, 0, 1], ["p", "u", "p", "u"], categorical=["b"])
    store = store_with(dataset=dataset, encoder={"b": Encoder()})
    StepPipeline(steps=[GetGroupLabelStep(group_def={"feature_level"})], store=store).run()
    assert list(store.segment_business_rules.values()) == [
        "`b` == 'it\\'s 0.0'", "`b` == 'it\\'s 1.0'", "`b` == 'it\\'s nan'"]
    # Missing equals missing: the missing values form one level that selects them.
    np.testing.assert_array_equal(store.segment_masks[2], [False, True, False, True])
    assert "segmentation_function" not in store._db


def test_fit_segment_step_splits_and_failures():
    dataset = _dataset(n=40)
    x, y = dataset.features_training, dataset.target_training
    model = _model((x, y))
    masks = {0: np.arange(40) < 10, 1: np.arange(40) == 12, 2: np.arange(40) >= 10}
    store = store_with(dataset=dataset, segment_masks=masks, bias_params=BIAS_PARAMS, segment_bias_metrics={9: 1.0})
    StepPipeline(steps=[FitSegmentStep(model=model, fit_metrics=[])], store=store, model=model).run()
    assert model.fits == []
    fit_positions, eval_positions, pred = store.segment_data[0]
    assert (len(fit_positions), len(eval_positions), len(pred)) == (7, 3, 3)
    assert store.failed_fit_segment_labels == [1]
    assert list(store.segment_bias_metrics) == [0, 2]
    assert list(store.segment_fit_metrics[0]) == ["accuracy"]

    # A run in which every segment fails writes its empty results over the earlier ones.
    store.segment_masks = {1: np.arange(40) == 12}
    StepPipeline(steps=[FitSegmentStep(model=model)], store=store, model=model).run()
    assert store.segment_bias_metrics == {} and store.failed_fit_segment_labels == [1]


DIFFERENCES = {0: 0.30, 1: 0.10, 2: -0.05, 3: 0.20, 4: math.nan}


@pytest.mark.parametrize(
    "differences, cutoff, expected",
    [
        (DIFFERENCES, 0.4, [0]),
        (DIFFERENCES, 1.0, [0, 3, 1]),
        ({0: 0.3, 1: 0.2}, 0.4, []),
        ({i: 0.1 * (5 - i) for i in range(5)}, 0.4, [0, 1]),
        ({0: 0.0, 1: -0.1, 2: -0.2}, 1.0, []),
        ({0: 0.1, 1: 0.2, 2: 0.2}, 0.7, [1, 2]),  # equal differences keep the order of the map
        ({0: 0.2, 1: 0.1, 2: -0.1}, 2.0, [0, 1]),
    ],
)
def test_rank_biased_segments(differences, cutoff, expected):
    store = store_with(segment_bias_metrics=differences)
    StepPipeline(steps=[RankBiasedSegmentsStep(cutoff=cutoff)], store=store).run()
    assert store.biased_segment_labels == expected


def test_rank_without_bias_metrics_logs_and_keeps_earlier_labels(caplog):
    store = store_with(biased_segment_labels=[7])
    StepPipeline(steps=[RankBiasedSegmentsStep()], store=store).run()
    assert store.biased_segment_labels == [7]
    assert store.thresholds == [("RankBiasedSegmentsStep", "cutoff", 0.4)]
    assert ("There is no segment_bias_metrics in pipeline.store during the execution of the RankBiasedSegmentsStep"
            in caplog.messages)


def _cells(unpriv_pos, priv_pos, unpriv_neg, priv_neg, stray=0):
    groups = ["u"] * unpriv_pos + ["p"] * priv_pos + ["u"] * unpriv_neg + ["p"] * priv_neg + ["x"] * stray
    labels = [1] * (unpriv_pos + priv_pos) + [0] * (unpriv_neg + priv_neg) + [1] * stray
    order = np.random.default_rng(1).permutation(len(labels))
    labels, groups = np.array(labels)[order], np.array(groups)[order]
    return np.arange(len(labels), dtype=float).reshape(-1, 1), labels, groups


@pytest.mark.parametrize(
    "counts, ratio, sizes",
    [((2, 5, 3, 3), 1, (5, 5, 3, 3)), ((2, 5, 3, 3), 0, (2, 2, 3, 3)), ((3, 8, 4, 2), 0.5, (5, 5, 3, 3)),
     ((0, 5, 2, 4), 1, (0, 5, 4, 4))],
)
def test_resample_group_sizes_and_pcg64_draws(counts, ratio, sizes):
    data, labels, groups = _cells(*counts, stray=2)
    features, out_labels, out_groups, samples = resample_group(data, labels, groups, 1, 0, "p", ["u"], ratio, 11)
    assert tuple(len(s) for s in samples) == sizes
    rng = np.random.default_rng(11)
    cells = [(groups == "u") & (labels == 1), (groups == "p") & (labels == 1),
             (groups == "u") & (labels == 0), (groups == "p") & (labels == 0)]
    expected = []
    for outcome in (0, 1):
        first, second = cells[2 * outcome].nonzero()[0], cells[2 * outcome + 1].nonzero()[0]
        size = sizes[2 * outcome]
        if size and len(first) and len(second):
            expected += [rng.choice(first, size=size, replace=True), rng.choice(second, size=size, replace=True)]
        else:
            expected += [first, second]
    for drawn, wanted in zip(samples, expected):
        np.testing.assert_array_equal(drawn, wanted)
    joined = np.concatenate(samples)
    np.testing.assert_array_equal(features[:, 0], data[joined, 0])
    np.testing.assert_array_equal(out_labels, labels[joined])
    np.testing.assert_array_equal(out_groups, groups[joined])


def test_resample_group_of_no_rows_keeps_columns():
    features, labels, groups, samples = resample_group(np.empty((0, 3)), np.array([]), np.array([]), 1, 0, "p", "u",
                                                       1, 4)
    assert features.shape == (0, 3) and len(labels) == len(groups) == 0 and all(len(s) == 0 for s in samples)


def test_make_repaired_dataset_keeps_parent_history_and_protected_name():
    parent = _dataset(history=[(1, "root", "c")])
    child = make_repaired_dataset(
        parent_dataset=parent, x_train_r=parent.features_training, y_train_r=parent.target_training,
        protected_train_r=parent.protected_training, x_valid_r=parent.features_validation,
        y_valid_r=parent.target_validation, protected_valid_r=parent.protected_validation,
        x_test_r=parent.features_testing, protected_test_r=parent.protected_testing, y_test_r=parent.target_testing,
        col=parent.col, name="fixed")
    assert len(parent.history) == 2 and len(child.history) == 3
    assert (child.protected_name, child.name, child.target_name) == ("group", "fixed", "target")


def _repair_store(**extra):
    dataset = _dataset(n=40)
    masks = {label: np.arange(40) % 5 == label for label in range(5)}
    return store_with(dataset=dataset, bias_params=BIAS_PARAMS, segment_masks=masks,
                      all_segment_labels=[0, 1, 2, 3, 4], **extra)


def test_resample_biased_segments_reads_the_store_on_every_run(caplog):
    caplog.set_level(logging.INFO, LOGGER)
    store = _repair_store(biased_segment_labels=[3, 1])
    step = ResampleBiasedSegmentsStep()
    pipeline = StepPipeline(steps=[step], store=store)
    pipeline.run()
    assert "Biased Segments = [3, 1]" in caplog.messages
    assert list(store.resampling_indx) == [3, 1] and step.feature_list is None
    first = store.repaired_datasets[-1]
    assert first.name == "ResampleBiasedSegmentsStep"
    store.biased_segment_labels = [2]
    pipeline.run()
    assert list(store.resampling_indx) == [2] and len(store.repaired_datasets) == 2
    assert store.tags == ["Repair - Resample biased groups"] * 2
    # The same seed and segments give the same rows.
    pipeline.run()
    pd.testing.assert_frame_equal(store.repaired_datasets[1].features_training,
                                  store.repaired_datasets[2].features_training)


def test_resample_unbiased_segments_and_messages(caplog):
    store = _repair_store(biased_segment_labels=[3, 1])
    parent = store_with(repaired_datasets=[])
    pipeline = StepPipeline(steps=[ResampleUnbiasedSegmentsStep()], inherit_store=parent)
    for key, value in store._db.items():
        setattr(pipeline.store, key, value)
    pipeline.run()
    assert list(pipeline.store.resampling_indx) == [0, 2, 4] and len(parent.repaired_datasets) == 1
    missing = StepPipeline(steps=[ResampleUnbiasedSegmentsStep()], store=_repair_store())
    missing.run()
    # Other threads of the process may log after the step, so the message is looked for, not taken last.
    assert (
        "failed to retrieve a list of all segment labels from pipeline.store.all_segment_labels and a list of biased "
        "segments from pipeline.store.biased_segment_labels during step ResampleUnbiasedSegmentsStep"
    ) in caplog.messages
    assert "repaired_datasets" not in missing.store._db


def test_resample_without_masks_logs_each_label_then_fails(caplog):
    store = _repair_store()
    del store.segment_masks
    with pytest.raises(ValueError):
        StepPipeline(steps=[ResampleBiasedSegmentsStep(feature_list=[0, 1])], store=store).run()
    message = ("Failed to resample segment during ResampleBiasedSegmentsStep because there is no "
               "mask to define it in pipeline.store.segment_masks[seg]")
    assert caplog.messages.count(message) == 2


@pytest.mark.parametrize("step", [ResampleBiasedSegmentsStep(feature_list=[0]),
                                  ResampleCustomSegmentsStep(segment_masks={"a": [True] * 20})])
def test_repair_without_training_rows_is_refused(caplog, step):
    valid_x, valid_y, valid_p = _rows(20, 3)
    dataset = bias_dataset(valid_x.iloc[:0], [], [], valid_x, valid_y, valid_p, categorical=["b"])
    store = store_with(dataset=dataset, bias_params=BIAS_PARAMS, segment_masks={0: np.ones(20, bool)})
    StepPipeline(steps=[step], store=store).run()
    assert "repaired_datasets" not in store._db
    assert any("has no training rows" in r.getMessage() and r.levelno == logging.ERROR for r in caplog.records)


def test_resample_custom_segments(caplog):
    store = _repair_store()
    masks = {"B": np.arange(40) < 20, "short": np.ones(39, bool), "A": np.arange(40) >= 30}
    StepPipeline(steps=[ResampleCustomSegmentsStep(segment_masks=masks)], store=store).run()
    assert list(store.resampling_indx) == ["B", "A"]
    assert caplog.messages.count("Length of mask for segment is shorter than the length of the training dataset") == 1
    repaired = store.repaired_datasets[0]
    assert list(repaired.features_training.columns) == ["a", "b"]
    assert repaired.name == "ResampleCustomSegmentsStep"
    nothing = _repair_store()
    StepPipeline(steps=[ResampleCustomSegmentsStep(segment_masks={"x": np.ones(3, bool)})], store=nothing).run()
    assert "repaired_datasets" not in nothing._db and "resampling_indx" not in nothing._db


class FixedModel(Model):
    def __init__(self, value):
        super().__init__(model_fitted=self)
        self.value = value

    def predict(self, X):
        return np.full(len(X), self.value)


@pytest.mark.parametrize(
    "baseline_value, repaired_value, expected",
    [
        (1, 1, dict(pos_outcome_changed=0, neg_outcome_changed=0, all_outcome_changed=0, count_all_pos_changed=0,
                    count_all_neg_changed=0)),
        (1, 0, dict(pos_outcome_changed=20, neg_outcome_changed=0, all_outcome_changed=20, count_all_pos_changed=-20,
                    count_all_neg_changed=20)),
    ],
)
def test_pipeline_change_stats(baseline_value, repaired_value, expected):
    dataset = _dataset()
    baseline = StepPipeline(model=FixedModel(baseline_value), store=store_with(dataset=dataset))
    store = store_with(repaired_datasets=[dataset], bias_params=BIAS_PARAMS)
    step = CalculatePipelineChangeStatsStep(baseline_pipeline=baseline, metrics=[])
    StepPipeline(steps=[step], model=FixedModel(repaired_value), store=store).run()
    assert store.compared_pred_metrics == expected


def test_change_stats_on_a_cloned_debias_model_sees_the_repair():
    # The debias side works on its own copy of the model, so fitting it on the repaired data
    # leaves the baseline's fit in place and the comparison sees the change.
    dataset = _dataset(n=200)
    baseline_model = _model((dataset.features_training.to_numpy(), dataset.target_training.to_numpy()))
    baseline = StepPipeline(model=baseline_model, store=store_with(dataset=dataset))
    flipped = bias_dataset(dataset.features_training, 1 - dataset.target_training.to_numpy(),
                           dataset.protected_training.to_numpy(), dataset.features_validation,
                           dataset.target_validation.to_numpy(), dataset.protected_validation.to_numpy(),
                           categorical=["b"])
    debias_model = Model(model_architecture=clone(baseline_model.model_architecture))
    store = store_with(repaired_datasets=[flipped], bias_params=BIAS_PARAMS)
    StepPipeline(steps=[FitRepairedModelStep(), CalculatePipelineChangeStatsStep(baseline_pipeline=baseline)],
                 model=debias_model, store=store).run()
    assert store.compared_pred_metrics["all_outcome_changed"] > 0


@pytest.mark.parametrize(
    "store, baseline, message",
    [
        ({"repaired_datasets": []}, "ok", "There are no repaired datasets to compare to the initial dataset"),
        ({}, None, "There is no dataset available for the baseline pipeline"),
        ({}, "no-model", "There is no model available for the baseline pipeline"),
    ],
)
def test_change_stats_logged_failures(caplog, store, baseline, message):
    dataset = _dataset()
    values = {"repaired_datasets": [dataset], "bias_params": BIAS_PARAMS, **store}
    baseline_pipeline = None
    if baseline == "ok":
        baseline_pipeline = StepPipeline(model=FixedModel(1), store=store_with(dataset=dataset))
    elif baseline == "no-model":
        baseline_pipeline = StepPipeline(model=None, store=store_with(dataset=dataset))
    run_store = store_with(**values)
    StepPipeline(steps=[CalculatePipelineChangeStatsStep(baseline_pipeline=baseline_pipeline)], model=FixedModel(0),
                 store=run_store).run()
    assert message in caplog.messages
    assert "compared_pred_metrics" not in run_store._db


def test_steps_module_holds_its_names_in_order():
    names = [name for name, value in vars(steps_module).items()
             if getattr(value, "__module__", None) == steps_module.__name__ and not name.startswith("_")]
    assert names == [
        "FitModelStep", "CalculateMetricsStep", "GetGroupLabelStep", "generate_cluster_labels", "FitSegmentStep",
        "RankBiasedSegmentsStep", "ResampleBiasedSegmentsStep", "ResampleUnbiasedSegmentsStep", "resample_group",
        "make_repaired_dataset", "ResampleCustomSegmentsStep", "FitRepairedModelStep", "CalculateRepairedMetricsStep",
        "CalculatePipelineChangeStatsStep", "BinningStep", "make_binned_dataset", "NearestNeighborsStep",
        "ProfilerStep", "ProtectedStatsStep", "DataPipelineKPIsStep", "DebiasPipelineKPIsStep", "TargetLeakageStep",
        "DemographicLeakageStep", "GetTreeSegmentLabelStep",
    ]
