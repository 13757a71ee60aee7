"""Drift, concept-drift, accuracy and bias threshold pipelines and their steps."""

import logging
import math
import re

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder
from ovix_vantrel.core.measures.drift_measures import (
    CONCEPT_DRIFT_MEASURES,
    DRIFT_MEASURES,
    DriftMeasure,
    jensen_shannon,
    kolmogorov_smirnov,
    psi,
)
from ovix_vantrel.core.metrics.accuracy.metrics import ACCURACY_METRICS_REGISTRY
from ovix_vantrel.core.pipelines import (
    AccuracyMetricsScanPipeline,
    BiasMetricsScanPipeline,
    IdentifyConceptDriftPipeline,
    IdentifyFeatureDriftPipeline,
    IdentifyTargetDriftPipeline,
    Pipeline,
    PipelineState,
)
from ovix_vantrel.core.pipelines.identify_concept_drift_pipeline import (
    CalculateConceptDriftMetricsStep,
    TestConceptDriftMeasureIssue,
)
from ovix_vantrel.core.pipelines.identify_drift_pipeline import (
    CalculateDriftMetricsStep,
    REGISTERED_DRIFT_MEASURES,
    TestDriftMeasureIssue,
    TestTargetDriftMeasureIssue,
)
from ovix_vantrel.core.pipelines.identify_metric_issues_pipeline import (
    CalculateAccuracyMetrics,
    CalculateBiasMetrics,
    TestMetricIssue,
)
from ovix_vantrel.core.pipelines.steps import FitModelStep
from ovix_vantrel.core.store import Store


def run_steps(*steps, store=None):
    pipeline = Pipeline(steps=list(steps), store=store if store is not None else Store())
    pipeline.run()
    return pipeline


def drift_store(values, masks=None, size=50):
    store = Store()
    store.segment_masks = masks if masks is not None else {"all": np.array([])}
    store.segment_business_rules = {label: label for label in store.segment_masks}
    store.global_segment_size = size
    store.drift_measures = values
    return store


def counts(pipeline):
    return {
        (aggregate.name, aggregate.measure.__name__ if aggregate.measure else aggregate.metric.__name__): (
            aggregate.total_issues_tested,
            aggregate.issues_found,
        )
        for aggregate in pipeline.aggregate_issues
    }


BELOW, ABOVE = "feature_drift_below_threshold", "feature_drift_above_threshold"


@pytest.mark.parametrize(
    "value, flags, issue, expected",
    [
        (0.5, (False, False), None, {(BELOW, "psi"): (1, 0), (ABOVE, "psi"): (1, 0)}),
        (1.0, (False, False), None, {(BELOW, "psi"): (1, 0), (ABOVE, "psi"): (1, 0)}),
        (0.4, (False, False), BELOW, {(BELOW, "psi"): (1, 1), (ABOVE, "psi"): (1, 0)}),
        (0.4, (True, False), None, {(ABOVE, "psi"): (1, 0)}),
        (1.2, (False, True), None, {(BELOW, "psi"): (1, 0)}),
        (1.2, (None, None), ABOVE, {(ABOVE, "psi"): (1, 1)}),
        (0.3, (None, None), None, {(ABOVE, "psi"): (1, 0)}),
        # A value that cannot be computed is tested, never found.
        (math.nan, (False, False), None, {(BELOW, "psi"): (1, 0), (ABOVE, "psi"): (1, 0)}),
        (None, (False, False), None, {(BELOW, "psi"): (1, 0), (ABOVE, "psi"): (1, 0)}),
    ],
)
def test_drift_threshold_test(value, flags, issue, expected):
    step = TestDriftMeasureIssue(
        threshold_interval=(0.5, 1.0),
        ignore_lower_threshold=flags[0],
        ignore_upper_threshold=flags[1],
        drift_measures=[psi],
    )
    pipeline = run_steps(step, store=drift_store({"age": {"psi": value}}))
    assert [i.name for i in pipeline.issues] == ([issue] if issue else [])
    if issue:
        found = pipeline.issues[0]
        assert (found.feature, found.measure, found.measure_value, found.segment, found.threshold) == (
            "age", psi, value, "all", (0.5, 1.0)
        )
        aggregate = next(a for a in pipeline.aggregate_issues if a.name == issue)
        assert (aggregate.features, aggregate.segments) == ({"age"}, {"all"})
    assert counts(pipeline) == expected


def test_drift_test_per_measure_intervals_and_sides():
    values = {f: {"psi": v, "kolmogorov_smirnov": p} for f, v, p in [("a", 0.1, 0.5), ("b", 0.6, 0.01), ("c", 2.0, 0.2)]}
    step = TestDriftMeasureIssue(
        threshold_interval=(0.5, 1.0), threshold_lookup={"psi": (0.0, 0.2)}, drift_measures=[psi, kolmogorov_smirnov, jensen_shannon]
    )
    pipeline = run_steps(step, store=drift_store(values))
    assert [(i.feature, i.name, i.measure.__name__) for i in pipeline.issues] == [
        ("b", ABOVE, "psi"),
        ("b", BELOW, "kolmogorov_smirnov"),
        ("c", ABOVE, "psi"),
        ("c", BELOW, "kolmogorov_smirnov"),
    ]
    # A measure without values still reports its aggregates, with nothing counted.
    assert counts(pipeline)[(ABOVE, "jensen_shannon")] == (0, 0)


def test_segments_reported_from_the_store():
    masks = {"all": np.array([]), "x": np.array([True, False, True])}
    for step in (
        TestDriftMeasureIssue(drift_measures=[psi]),
        TestConceptDriftMeasureIssue(concept_drift_measures=[psi]),
    ):
        store = drift_store({}, masks=masks, size=50)
        store.concept_drift_measure_values = {}
        segments = {s.name: s for s in run_steps(step, store=store).segments}
        assert (segments["all"].is_global, segments["all"].number_of_samples) == (True, 50)
        assert (segments["x"].is_global, segments["x"].number_of_samples) == (False, 2)
        assert segments["all"].tags == {"psi"}


def test_target_drift_issue_has_no_feature():
    store = drift_store({})
    store.target_drift_measure_values = {"psi": 3.0}
    pipeline = run_steps(TestTargetDriftMeasureIssue(drift_measures=[psi]), store=store)
    (issue,) = pipeline.issues
    assert (issue.name, issue.feature) == ("target_drift_above_threshold", None)
    aggregate = next(a for a in pipeline.aggregate_issues if a.name == issue.name)
    assert (aggregate.features, aggregate.segments) == (set(), {"all"})


@pytest.mark.parametrize(
    "value, flags, summary, expected",
    [
        (0.3, (False, False), ["accuracy_below_threshold"], {"accuracy_below_threshold": (1, 1), "accuracy_above_threshold": (1, 0)}),
        (0.7, (False, False), [], {"accuracy_below_threshold": (1, 0), "accuracy_above_threshold": (1, 0)}),
        (math.nan, (False, True), [], {"accuracy_below_threshold": (1, 0)}),
        (0.3, (True, False), [], {"accuracy_above_threshold": (1, 0)}),
    ],
)
def test_metric_threshold_test(caplog, value, flags, summary, expected):
    store = Store()
    store.metrics = {"accuracy": value}
    step = TestMetricIssue(
        threshold_interval=(0.5, 1.0),
        metrics_list=ACCURACY_METRICS_REGISTRY,
        ignore_lower_threshold=flags[0],
        ignore_upper_threshold=flags[1],
    )
    with caplog.at_level(logging.INFO):
        pipeline = run_steps(step, store=store)
    table = store.issues_summary
    assert list(table.columns) == ["issue", "feature", "metric", "segment"]
    assert list(table["issue"]) == summary
    if summary:
        assert table.iloc[0]["metric"] == "accuracy" and table.iloc[0]["segment"] == ["all"]
        assert pd.isna(table.iloc[0]["feature"]) and pipeline.issues[0].threshold == (0.5, 1.0)
    assert {a.name: (a.total_issues_tested, a.issues_found) for a in pipeline.aggregate_issues} == expected
    assert list(store.segment_masks) == ["all"] and store.segment_business_rules == {"all": "all"}
    assert [s.name for s in pipeline.segments] == ["all"]
    if math.isnan(value):
        assert "Min threshold = 0.5, Max threshold = 1.0" in caplog.text


# --- calculation steps on small datasets ------------------------------------------------------------


def small_dataset(columns, rows=40, seed=0, name="d", shift=0.0, categorical=None):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({column: rng.normal(size=rows) + shift for column in columns})
    if categorical:
        frame[categorical] = rng.choice(["p", "q", "r"], size=rows)
    frame["y"] = (rng.random(rows) > 0.5).astype(int)
    return SimpleDatasetBuilder.datasets(
        training_features=frame, label="y", cat_col=[categorical] if categorical else None, name=name
    )


@pytest.mark.parametrize(
    "features, measured, message",
    [
        (None, ["b", "c"], None),
        (["a", "b"], ["b"], None),
        (["a"], None, "Cannot run feature drift as the datasets have no features in common present in specified feature list."),
    ],
)
def test_drift_step_features(features, measured, message):
    base, comparison = small_dataset(["a", "b", "c"]), small_dataset(["b", "c", "d"], seed=1)
    if message:
        with pytest.raises(ValueError, match=re.escape(message)):
            CalculateDriftMetricsStep(datasets=(base, comparison), drift_measures=[psi], features=features)
        return
    step = CalculateDriftMetricsStep(datasets=(base, comparison), drift_measures=[psi], features=features)
    store = run_steps(step).store
    assert sorted(store.drift_measures) == measured
    assert store.global_segment_size == base.number_of_samples and store.segment_business_rules == {"all": "all"}


def test_drift_step_without_common_features():
    with pytest.raises(ValueError, match=re.escape("datasets have no features in common.")):
        CalculateDriftMetricsStep(datasets=(small_dataset(["a"]), small_dataset(["b"])), drift_measures=[psi])


def test_drift_step_keeps_an_existing_whole_dataset_segment():
    store = Store()
    store.segment_masks = {"all": "kept"}
    store.segment_business_rules = {"all": "rule"}
    store.global_segment_size = 7
    run_steps(CalculateDriftMetricsStep(datasets=(small_dataset(["a"]), small_dataset(["a"], seed=1)), drift_measures=[psi]), store=store)
    assert (store.segment_masks, store.segment_business_rules, store.global_segment_size) == ({"all": "kept"}, {"all": "rule"}, 7)


def test_categorical_feature_measures_text_categories():
    base = small_dataset(["a"], categorical="k")
    comparison = small_dataset(["a"], seed=1, categorical="k")
    store = run_steps(CalculateDriftMetricsStep(datasets=(base, comparison), drift_measures=DRIFT_MEASURES)).store
    assert list(store.drift_measures["k"]) == ["psi", "jensen_shannon", "kolmogorov_smirnov"]
    assert math.isnan(store.drift_measures["k"]["kolmogorov_smirnov"])


@pytest.mark.parametrize(
    "values, largest", [([0.2, 0.5, 0.3], 0.5), ([0.2, math.nan, 0.1], 0.2), ([0.2, 0.1, math.nan], 0.2), ([math.nan] * 3, math.nan)]
)
def test_concept_drift_takes_the_largest_computable_value(answering_measure, values, largest):
    frame = pd.DataFrame({"k": ["p", "q", "r"] * 4, "y": [0, 1] * 6})
    datasets = [SimpleDatasetBuilder.datasets(training_features=frame, label="y", cat_col=["k"], name=n) for n in "ab"]
    step = CalculateConceptDriftMetricsStep(datasets=datasets, concept_drift_measures=[answering_measure("sequence", values)])
    stored = run_steps(step).store.concept_drift_measure_values["k"]["sequence"]
    assert stored == largest or (math.isnan(stored) and math.isnan(largest))


# --- pipelines --------------------------------------------------------------------------------------


@pytest.fixture
def pair():
    return small_dataset(["a", "b"], name="base"), small_dataset(["a", "b"], seed=1, name="comparison")


def test_feature_drift_pipeline_defaults(pair):
    pipeline = IdentifyFeatureDriftPipeline(datasets=pair)
    assert pipeline.threshold_interval == (0.5, 1.0) and not pipeline.ignore_lower and not pipeline.ignore_upper
    assert pipeline.drift_measures is REGISTERED_DRIFT_MEASURES is DRIFT_MEASURES
    assert pipeline.features == pair[0].feature_names and pipeline.number_of_bins == 10
    assert pipeline.store.drift_measures == {} and pipeline.steps == []
    assert re.fullmatch(r"IdentifyFeatureDriftPipeline\d{4}", pipeline.name)
    assert re.fullmatch(r"IdentifyTargetDriftPipeline\d{4}", IdentifyTargetDriftPipeline(datasets=pair, name="x").name)
    assert IdentifyFeatureDriftPipeline(datasets=pair, name="mine").name == "mine"


@pytest.mark.parametrize("pipeline_class", [IdentifyFeatureDriftPipeline, IdentifyTargetDriftPipeline])
def test_drift_pipelines_take_their_leading_arguments_by_position_as_by_name(pair, pipeline_class):
    store = Store()
    by_position = pipeline_class(None, pair, [psi], 0.1, 0.9, {"psi": (0.2, 0.3)}, True, False, store=store)
    by_name = pipeline_class(
        datasets=pair, drift_measures=[psi], threshold_lower=0.1, threshold_upper=0.9,
        threshold_lookup={"psi": (0.2, 0.3)}, ignore_upper=True, ignore_lower=False,
    )
    for pipeline in (by_position, by_name):
        assert pipeline.threshold_interval == (0.1, 0.9) and pipeline.drift_measures == [psi]
        assert (pipeline.ignore_upper, pipeline.ignore_lower) == (True, False)
        assert pipeline.threshold_lookup == {"psi": (0.2, 0.3)}
    assert by_position.store is store


def test_concept_drift_pipeline_defaults(pair):
    pipeline = IdentifyConceptDriftPipeline(datasets=pair, name="concept check", threshold_on_significance=True)
    assert pipeline.threshold_interval == (0.0, 0.2) and (pipeline.ignore_lower, pipeline.ignore_upper) == (True, False)
    assert pipeline.concept_drift_measures is CONCEPT_DRIFT_MEASURES and pipeline.store.concept_drift_measures == {}
    pipeline.run()
    calculation = pipeline.steps[0]
    assert calculation.threshold_on_siginificance is True and calculation.kwargs == {"name": "concept check"}
    for inner in pipeline.store.concept_drift_measure_values.values():
        assert list(inner) == ["earth_mover_distance", "jensen_shannon_distance", "kl_divergence"]
    assert list(pipeline.store.concept_drift_measure_values) == list(pair[0].feature_names)


TARGET_MESSAGE = "An IdentifyTargetDriftPipeline object needs a pair of Dataset objects from which to read data."


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda p: IdentifyFeatureDriftPipeline(datasets=None, ignore_lower=True, ignore_upper=True),
         "An IdentifyFeatureDriftPipeline object needs a pair of Dataset objects from which to read data."),
        (lambda p: IdentifyTargetDriftPipeline(datasets=[]), TARGET_MESSAGE),
        (lambda p: IdentifyConceptDriftPipeline(datasets=None, ignore_upper=True), TARGET_MESSAGE),
        (lambda p: IdentifyFeatureDriftPipeline(datasets=p, ignore_lower=True, ignore_upper=True), "Both thresholds cannot be ignored."),
        (lambda p: IdentifyConceptDriftPipeline(datasets=p, ignore_upper=True), "Both thresholds cannot be ignored."),
        (lambda p: AccuracyMetricsScanPipeline(dataset=None, ignore_lower_threshold=True, ignore_upper_threshold=True),
         "Both the upper and lower threshold cannot be ignored."),
        (lambda p: BiasMetricsScanPipeline(dataset=None, ignore_lower_threshold=True, ignore_upper_threshold=True),
         "A BiasMetricsScanPipeline object needs a Dataset object to read data from."),
        (lambda p: AccuracyMetricsScanPipeline(dataset=None), "A AccuracyMetricsScanPipeline object needs a Dataset object to read data from."),
        (lambda p: BiasMetricsScanPipeline(dataset=p[0]), "A BiasMetricsScanPipeline object needs bias parameters"),
    ],
)
def test_pipelines_refuse(pair, make, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        make(pair)


@pytest.mark.parametrize("datasets", [lambda p: p[:1], lambda p: (*p, p[0])])
def test_drift_pipelines_need_a_pair(pair, datasets):
    for pipeline_class in (IdentifyFeatureDriftPipeline, IdentifyTargetDriftPipeline, IdentifyConceptDriftPipeline):
        with pytest.raises(ValueError):
            pipeline_class(datasets=datasets(pair))


def test_identical_datasets_find_nothing(pair):
    base = pair[0]
    pipeline = IdentifyFeatureDriftPipeline(datasets=(base, base))
    pipeline.run()
    steps = list(pipeline.steps)
    pipeline.run()
    assert pipeline.steps == steps and pipeline.state is PipelineState.COMPLETE
    assert pipeline.issues == []
    # Each measure tests the side on which it shows drift, once per feature.
    assert counts(pipeline) == {(ABOVE, "psi"): (2, 0), (ABOVE, "jensen_shannon"): (2, 0), (BELOW, "kolmogorov_smirnov"): (2, 0)}
    (segment,) = pipeline.segments
    assert (segment.name, segment.is_global, segment.number_of_samples) == ("all", True, base.number_of_samples)
    target = IdentifyTargetDriftPipeline(datasets=(base, base))
    target.run()
    assert target.issues == [] and set(target.store.target_drift_measure_values) == {"psi", "jensen_shannon", "kolmogorov_smirnov"}
    concept = IdentifyConceptDriftPipeline(datasets=(base, base))
    concept.run()
    assert concept.issues == [] and len(concept.aggregate_issues) == 3


def test_number_of_bins_reaches_every_measure(pair):
    seen = []

    def spy(expected_dist, new_dist, **kwargs):
        seen.append(kwargs["number_of_bins"])
        return DriftMeasure("spy", 0.0)

    IdentifyFeatureDriftPipeline(datasets=pair, drift_measures=[spy], number_of_bins=20).run()
    assert seen == [20, 20]


# --- metric calculation steps ------------------------------------------------------------------------


class CountingModel:
    def __init__(self, predictions):
        self.predictions = predictions
        self.calls = 0
        self.model_fitted = object()

    def predict(self, x):
        self.calls += 1
        return self.predictions


@pytest.mark.parametrize(
    "metric_filter, keys",
    [(None, ["accuracy", "true_pos_rate", "true_neg_rate"]), (["accuracy"], ["accuracy"]), ([], []), (["nope"], []),
     (["true_neg_rate", "accuracy"], ["accuracy", "true_neg_rate"])],
)
def test_accuracy_step_metric_filter(metric_filter, keys):
    step = CalculateAccuracyMetrics(metric_filter=metric_filter, x=pd.DataFrame({"a": [1, 2]}), pred=pd.Series([1, 0]), label=pd.Series([1, 1]))
    assert list(run_steps(step).store.metrics) == keys


def test_accuracy_step_predicts_on_every_run_unless_given():
    x, label = pd.DataFrame({"a": [1, 2, 3, 4]}), pd.Series([1, 0, 1, 0])
    pipeline = Pipeline(steps=[CalculateAccuracyMetrics(x=x, label=label, metric_filter=["accuracy"])])
    pipeline.model = CountingModel(pd.Series([1, 0, 0, 0]))
    pipeline.run()
    assert pipeline.store.metrics == {"accuracy": 0.75}
    pipeline.model.predictions = pd.Series([1, 0, 1, 0])  # as after a refit
    pipeline.run()
    assert pipeline.model.calls == 2 and pipeline.store.metrics == {"accuracy": 1.0}
    given = run_steps(CalculateAccuracyMetrics(x=x, pred=pd.Series([0, 0, 0, 0]), label=label, metric_filter=["accuracy"]))
    assert given.model is None and given.store.metrics == {"accuracy": 0.5}


@pytest.mark.parametrize(
    "cls, missing, message",
    [
        (CalculateAccuracyMetrics, "x", "Input feature(s) need to be specified in order to calculate accuracy metrics."),
        (CalculateAccuracyMetrics, "label", "Output labels/values need to be specified in order to calculate accuracy metrics."),
        (CalculateBiasMetrics, "x", "Input feature(s) need to be specified in order to calculate bias metrics."),
        (CalculateBiasMetrics, "label", "Output labels/values need to be specified in order to calculate bias metrics."),
    ],
)
def test_metric_steps_need_data(cls, missing, message):
    arguments = {"x": pd.DataFrame({"a": [1]}), "label": pd.Series([1])}
    del arguments[missing]
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        cls(**arguments)


@pytest.mark.parametrize(
    "unprivileged_predictions, expected",
    [([1, 1, 1, 1, 0], 0.2), ([0, 0, 0, 0, 0], 0.6)],  # privileged 0.6; an unprivileged 0 is a real difference
)
def test_bias_step_differences(unprivileged_predictions, expected):
    pred = pd.Series([1, 1, 1, 0, 0] + unprivileged_predictions)
    step = CalculateBiasMetrics(
        metric_filter=["demographic_parity", "individual_fairness_cf"],
        x=pd.DataFrame({"a": range(10)}),
        pred=pred,
        label=pd.Series([1] * 10),
        protected=pd.Series(["m"] * 5 + ["f"] * 5),
        bias_params=BiasParams(protected="sex", privileged=["m"], unprivileged=["f"], positive_outcome_label=1, negative_outcome_label=0),
    )
    metrics = run_steps(step).store.metrics
    assert metrics["demographic_parity"] == pytest.approx(expected) and math.isnan(metrics["individual_fairness_cf"])


# --- metric scan pipelines ---------------------------------------------------------------------------


class Classifier:
    def fit(self, x, y):
        return self

    def predict(self, x):
        return np.ones(len(x), dtype=int)


def test_metric_scan_defaults_and_steps(pair, caplog):
    from ovix_vantrel.core.models.model import Model

    model = Model(model_architecture=Classifier())
    with caplog.at_level(logging.WARNING):
        accuracy = AccuracyMetricsScanPipeline(dataset=pair[0], model=model)
    assert caplog.records == []  # no bias parameters: nothing to warn about
    assert accuracy.threshold_interval == (0.5, 1.0)
    assert (accuracy.ignore_lower_threshold, accuracy.ignore_upper_threshold) == (False, False)
    assert accuracy.store.model is model is accuracy.get_model() and accuracy.store.tags == ["scan accuracy metrics pipeline"]
    assert re.fullmatch(r"AccuracyMetricsIssuePipeline\d{4}", accuracy.name)
    accuracy.init_steps()
    steps = list(accuracy.steps)
    accuracy.init_steps()
    assert accuracy.steps == steps and [type(s) for s in steps] == [FitModelStep, CalculateAccuracyMetrics, TestMetricIssue]
    assert steps[1].pred is None and steps[2].metrics_list is ACCURACY_METRICS_REGISTRY
    accuracy.run()
    assert accuracy.get_issues_summary() is accuracy.store.issues_summary
    with caplog.at_level(logging.INFO):  # a note of every run: for the log, not the console
        bias = BiasMetricsScanPipeline(
            dataset=pair[0], bias_params=BiasParams(protected="sex", privileged=["m"], unprivileged=["f"], positive_outcome_label=1, negative_outcome_label=0)
        )
    assert bias.threshold_interval == (0.0, 0.2) and (bias.ignore_lower_threshold, bias.ignore_upper_threshold) == (True, False)
    assert "protected attribute values" in caplog.text
    with pytest.raises(ValueError):
        bias.get_model_fit()


# --- the census data set, split in time ----------------------------------------------------------------

NUMERIC = ["age", "fnlwgt", "education-num", "capital-gain", "capital-loss", "hours-per-week"]


@pytest.fixture(scope="module")
def census():
    from ovix_vantrel.core.utils import load_sample

    frame = load_sample("adult").head(8000)
    out = frame[NUMERIC + ["sex"]].reset_index(drop=True)
    out["income"] = (frame["income-per-year"].str.strip() == ">50K").astype(int).to_numpy()
    # The file's row order stands for time: earlier records first.
    return out.iloc[:4000].reset_index(drop=True), out.iloc[4000:].reset_index(drop=True)


def census_dataset(frame, name, **parts):
    return SimpleDatasetBuilder.datasets(training_features=frame, label="income", cat_col=["sex"], name=name, **parts)


def test_census_feature_drift_flags_the_planted_drift_only(census):
    early, late = census
    late = late.assign(**{"hours-per-week": late["hours-per-week"] + 10})
    pipeline = IdentifyFeatureDriftPipeline(datasets=(census_dataset(early, "early"), census_dataset(late, "late")))
    pipeline.run()
    assert {issue.feature for issue in pipeline.issues} == {"hours-per-week"}
    assert {issue.measure.__name__ for issue in pipeline.issues} == {"psi", "jensen_shannon", "kolmogorov_smirnov"}
    # Kolmogorov-Smirnov orders values: the text categories of "sex" are no test of it.
    tested = {measure: tested for (_, measure), (tested, _) in counts(pipeline).items()}
    assert tested == {"psi": 7, "jensen_shannon": 7, "kolmogorov_smirnov": 6}


def test_census_accuracy_scan_flags_an_accuracy_below_the_bound(census):
    early, late = census
    label = late["income"].to_numpy()
    rng = np.random.default_rng(3)
    wrong = rng.random(len(late)) < 0.6  # predictions right on about 40% of the validation rows
    validation = late.assign(prediction=np.where(wrong, 1 - label, label))
    train = early.assign(prediction=early["income"])
    dataset = SimpleDatasetBuilder.datasets(
        training_features=train, validation_features=validation, label="income", prediction="prediction", cat_col=["sex"], name="census"
    )
    pipeline = AccuracyMetricsScanPipeline(dataset=dataset)
    pipeline.run()
    assert pipeline.store.metrics["accuracy"] == pytest.approx(1 - wrong.mean())
    summary = pipeline.get_issues_summary()
    assert list(summary["issue"]) == ["accuracy_below_threshold"] + [
        name for name in ("true_pos_rate_below_threshold", "true_neg_rate_below_threshold") if name in set(summary["issue"])
    ]
    assert pipeline.segments[0].number_of_samples == dataset.number_of_samples


def test_census_bias_scan_flags_a_group_that_never_gets_the_positive_outcome(census):
    from ovix_vantrel.core.datasets.builders import BiasDatasetBuilder

    early, late = census
    params = BiasParams(protected="sex", privileged=["Male"], unprivileged=["Female"], positive_outcome_label=1, negative_outcome_label=0)
    # Men get the truth, women never the positive outcome: an unprivileged rate of 0.
    biased = late.assign(prediction=np.where(late["sex"] == "Male", late["income"], 0))
    dataset = BiasDatasetBuilder.datasets(
        training_features=early.assign(prediction=early["income"]), validation_features=biased, label="income",
        prediction="prediction", cat_col=["sex"], bias_params=params, name="census",
    )
    pipeline = BiasMetricsScanPipeline(dataset=dataset, bias_params=params)
    pipeline.run()
    assert [type(step) for step in pipeline.steps] == [CalculateBiasMetrics, TestMetricIssue]
    assert pipeline.store.metrics["demographic_parity"] > 0.2
    assert "demographic_parity_above_threshold" in set(pipeline.get_issues_summary()["issue"])
    assert not any(name.endswith("_below_threshold") for name in pipeline.get_issues_summary()["issue"])
