"""Segment root-cause pipelines: the publication of a tree's segments, the steps' refusals, sides,
names and counts, and the drift pipelines' minimum segment size, depth and bin edges."""

from __future__ import annotations

import re
import weakref

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import FunctionTransformer

from ovix_vantrel.core._histogram_bins import default_number_of_bins
from ovix_vantrel.core.algorithms.segment_types import SegmentSummary
from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
from ovix_vantrel.core.datasets.utils import calculate_histogram_bin_breakpoints
from ovix_vantrel.core.issues import IssueAggregate
from ovix_vantrel.core.measures import jensen_shannon, kl_divergence, kolmogorov_smirnov, psi
from ovix_vantrel.core.measures.drift_measures import DRIFT_MEASURES
from ovix_vantrel.core.models import Model
from ovix_vantrel.core.pipelines import (
    IdentifyAccuracyMetricIssuesRCA,
    IdentifyBiasMetricIssuesRCA,
    IdentifyConceptDriftIssuesRCA,
    IdentifyFeatureDriftIssuesRCA,
    IdentifyTargetDriftIssuesRCA,
)
from ovix_vantrel.core.pipelines.identify_metric_issues_rca_pipeline import (
    AccuracyMetricsSegmentsStep,
    BiasMetricsSegmentsStep,
)
from ovix_vantrel.core.pipelines.identify_rca_concept_drift_pipeline import RCAConceptDriftSegmentsStep
from ovix_vantrel.core.pipelines.identify_rca_drift_pipeline import (
    RCAFeatureDriftSegmentsStep,
    RCATargetDriftSegmentsStep,
    calculate_breakpoints,
)
from ovix_vantrel.core.pipelines.pipeline import Pipeline, PipelineState
from ovix_vantrel.core.pipelines.pipeline_steps.utils import update_segments
from ovix_vantrel.core.store import Store

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

BIAS = BiasParams("sex", 1, 0, 1, 0)


def drift_frames(rows: int = 1200, seed: int = 3, shift: float = 2.0):
    """Base and comparison frames; in the comparison, `a` is shifted where `region` is 2."""
    rng = np.random.default_rng(seed)

    def frame(drifted: bool) -> pd.DataFrame:
        data = pd.DataFrame({
            "a": rng.normal(0, 1, rows),
            "b": rng.normal(0, 1, rows),
            "region": rng.choice([0, 1, 2], rows, p=[0.4, 0.4, 0.2]),
            "colour": rng.choice(["red", "blue"], rows),
        })
        if drifted:
            data.loc[data["region"] == 2, "a"] += shift
        data["y"] = (data["b"] > 0).astype(int)
        return data

    return frame(False), frame(True)


def simple(data: pd.DataFrame, name: str = "data"):
    return SimpleDatasetBuilder.datasets(
        training_features=data, label="y", cat_col=[c for c in ("region", "colour") if c in data],
        cont_col=[c for c in ("a", "b") if c in data], name=name, register_creation=False,
    )


@pytest.fixture(scope="module")
def drift_pair():
    base, comparison = drift_frames()
    return simple(base, "base"), simple(comparison, "comparison")


def rows_dataset(rows: int, validation_rows: int = 0):
    rng = np.random.default_rng(0)
    data = pd.DataFrame({"a": rng.normal(0, 1, rows + validation_rows), "y": rng.integers(0, 2, rows + validation_rows)})
    return BiasDatasetBuilder.datasets(
        training_features=data.iloc[:rows].assign(sex=1),
        validation_features=data.iloc[rows:].assign(sex=0) if validation_rows else None, label="y", cont_col=["a"], bias_params=BIAS, register_creation=False,
    )


# ---- update_segments


def summaries(**scores):
    """A tree's listing: one summary per rule, in order, with the given scores."""
    return {
        rule.replace("_", " "): SegmentSummary(None, score, 10 * (k + 1), 100, raw_business_rule=rule)
        for k, (rule, score) in enumerate(scores.items())
    }


def publish(pipeline, every, critical, aggregate, labels=None, **extra):
    labels = labels if labels is not None else list(range(len(every)))
    update_segments(
        segment_masks={label: every[rule] for label, rule in zip(labels, every)},
        segment_business_rules=dict(zip(labels, every)),
        all_segments=every,
        critical_segments={rule: every[rule] for rule in critical},
        pipeline=pipeline,
        issue_name="x_RCA_above_threshold",
        athreshold_interval=(0.0, 0.2),
        issue_aggregate=aggregate,
        **extra,
    )


def test_update_segments_publishes_every_segment_and_raises_the_critical_ones():
    pipeline = Pipeline(steps=[object()])
    aggregate = IssueAggregate(name="x_RCA_above_threshold", measure=psi)
    every = summaries(all=0.1, a_gt_1=0.7, a_le_1=0.05)
    publish(pipeline, every, ["a gt 1"], aggregate, feature="a", measure=psi)
    assert [(s.name, s.business_rule, s.number_of_samples, s.tags, s.is_global) for s in pipeline.segments] == [
        (0, "all", 10, {"psi"}, True), (1, "a gt 1", 20, {"psi"}, False), (2, "a le 1", 30, {"psi"}, False),
    ]
    [issue] = pipeline.issues
    assert (issue.name, issue.segment, issue.feature, issue.measure, issue.measure_value, issue.threshold) == (
        "x_RCA_above_threshold", 1, "a", psi, 0.7, (0.0, 0.2)
    )
    assert (aggregate.total_issues_tested, aggregate.issues_found, aggregate.segments) == (3, 1, {1})


def test_a_rule_published_again_keeps_its_first_segment_and_gains_the_tag():
    pipeline = Pipeline(steps=[object()])
    publish(pipeline, summaries(all=0.1), [], None, measure=psi)
    publish(pipeline, summaries(all=0.5), ["all"], None, labels=[7], measure=jensen_shannon)
    [segment] = pipeline.segments
    assert segment.name == 0 and segment.tags == {"psi", "jensen_shannon"}
    assert pipeline.issues[0].segment == 0


@pytest.mark.parametrize(
    "aggregate_name, limit, stored, tested, found",
    [
        ("x_RCA_above_threshold", 1, 1, 3, 2),  # a full issue list still counts every found issue
        ("x_RCA_below_threshold", 10, 2, 1, 0),  # issues of another name are not counted found
    ],
)
def test_update_segments_counts(aggregate_name, limit, stored, tested, found):
    pipeline = Pipeline(steps=[object()], issue_storage_limit=limit)
    aggregate = IssueAggregate(name=aggregate_name)
    publish(pipeline, summaries(all=0.1, a=0.7, b=0.9), ["a", "b"], aggregate, metric=psi)
    assert len(pipeline.issues) == stored
    assert (aggregate.total_issues_tested, aggregate.issues_found) == (tested, found)
    assert pipeline.issues[0].metric is psi and np.isnan(pipeline.issues[0].measure_value)


# ---- construction


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda d: AccuracyMetricsSegmentsStep(model=None, dataset=None, ignore_lower=True, ignore_upper=True),
         "A AccuracyMetricsSegmentsStep object needs a Dataset object to read data from."),
        (lambda d: BiasMetricsSegmentsStep(model=None, dataset=d[0], ignore_lower=True, ignore_upper=True),
         "Both thresholds cannot be ignored."),
        (lambda d: IdentifyAccuracyMetricIssuesRCA(dataset=None),
         "A AccuracyMetricsSegmentsStep object needs a Dataset object to read data from."),
        (lambda d: IdentifyBiasMetricIssuesRCA(dataset=d[0], ignore_upper_threshold=True),
         "Both thresholds cannot be ignored."),
        (lambda d: RCAConceptDriftSegmentsStep(d[0], None),
         "A RCAConceptDriftSegmentsStep object needs base and comparison dataset object to read data from."),
        (lambda d: IdentifyConceptDriftIssuesRCA(base_dataset=d[0], comparison_dataset=d[1],
                                                 ignore_upper_threshold=True, ignore_lower_threshold=True),
         "Both thresholds cannot be ignored."),
        (lambda d: IdentifyFeatureDriftIssuesRCA(base_dataset=None, comparison_dataset=d[1]),
         "A RCAFeatureDriftSegmentsStep object needs base and comparison dataset object to read data from."),
        (lambda d: IdentifyTargetDriftIssuesRCA(base_dataset=d[0], comparison_dataset=None, min_segment_size=3),
         "A RCATargetDriftSegmentsStep object needs base and comparison dataset object to read data from."),
        (lambda d: RCAFeatureDriftSegmentsStep(d[0], d[1], ignore_upper=True, ignore_lower=True),
         "Both thresholds cannot be ignored."),
    ],
)
def test_refused_constructions(drift_pair, build, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        build(drift_pair)


@pytest.mark.parametrize(
    "pipeline_class, rows, validation_rows, given, expected",
    [
        (IdentifyFeatureDriftIssuesRCA, 1000, 0, None, 20.0),
        (IdentifyFeatureDriftIssuesRCA, 1234, 0, None, 25.0),
        (IdentifyTargetDriftIssuesRCA, 1, 0, None, 1.0),
        (IdentifyTargetDriftIssuesRCA, 350, 0, None, 7.0),  # exact: 0.02 x 350 is not a float above 7
        (IdentifyFeatureDriftIssuesRCA, 1000, 0, 0, 0),
        (IdentifyAccuracyMetricIssuesRCA, 10, 1000, None, 20.0),
        (IdentifyBiasMetricIssuesRCA, 10, 49, None, 1.0),
        (IdentifyAccuracyMetricIssuesRCA, 10, 51, None, 2.0),
        (IdentifyAccuracyMetricIssuesRCA, 10, 51, 7, 7),
        (IdentifyConceptDriftIssuesRCA, 1001, 0, None, 20.02),
    ],
)
def test_minimum_segment_size(pipeline_class, rows, validation_rows, given, expected):
    dataset = rows_dataset(rows, validation_rows)
    if pipeline_class in (IdentifyAccuracyMetricIssuesRCA, IdentifyBiasMetricIssuesRCA):
        pipeline = pipeline_class(dataset=dataset, min_segment_size=given)
    else:
        pipeline = pipeline_class(base_dataset=dataset, comparison_dataset=dataset, min_segment_size=given)
    [step] = pipeline.steps
    assert pipeline.min_segment_size == expected and step.group_threshold == expected
    assert pytest.approx(expected) == pipeline.min_segment_size


@pytest.mark.parametrize(
    "pipeline_class, step_class, type_name, name_start",
    [
        (IdentifyAccuracyMetricIssuesRCA, AccuracyMetricsSegmentsStep, "accuracy-metrics-issue", "AccuracyMetricsIssuePipeline"),
        (IdentifyBiasMetricIssuesRCA, BiasMetricsSegmentsStep, "bias-metrics-issue", "BiasMetricsIssuePipeline"),
        (IdentifyConceptDriftIssuesRCA, RCAConceptDriftSegmentsStep, "identify-concept-drift", "IdentifyConceptDriftPipeline"),
        (IdentifyFeatureDriftIssuesRCA, RCAFeatureDriftSegmentsStep, "identify-feature-drift", "IdentifyFeatureDriftPipeline"),
        (IdentifyTargetDriftIssuesRCA, RCATargetDriftSegmentsStep, "identify-target-drift", "IdentifyTargetDriftPipeline"),
    ],
)
def test_each_pipeline_holds_its_one_step_and_a_child_store_of_its_parent(
    drift_pair, pipeline_class, step_class, type_name, name_start
):
    parent = Pipeline(steps=[object()])
    parent.store.shared = "from the parent"
    if pipeline_class in (IdentifyAccuracyMetricIssuesRCA, IdentifyBiasMetricIssuesRCA):
        pipeline = pipeline_class(pipeline=parent, dataset=drift_pair[0], issue_storage_limit=3)
    else:
        pipeline = pipeline_class(pipeline=parent, base_dataset=drift_pair[0], comparison_dataset=drift_pair[1],
                                  issue_storage_limit=3)
    assert [type(step) for step in pipeline.steps] == [step_class]
    assert pipeline.TYPE == type_name and re.fullmatch(name_start + r"\d{4}", pipeline.name)
    assert pipeline.store.shared == "from the parent" and pipeline.parent_id == parent.id
    assert pipeline.issue_storage_limit == 3


def test_metric_pipeline_writes_its_run_values_into_a_given_store(drift_pair):
    store = Store()
    store.model = "kept?"
    IdentifyAccuracyMetricIssuesRCA(store=store, dataset=drift_pair[0])
    assert store.dataset is drift_pair[0] and store.model is None and store.bias_params is None


def test_bias_pipeline_defaults_test_the_gap_above_0_2(drift_pair):
    [step] = IdentifyBiasMetricIssuesRCA(dataset=drift_pair[0]).steps
    assert (step.threshold_interval, step.ignore_lower, step.ignore_upper) == ((0.0, 0.2), True, False)
    [step] = IdentifyAccuracyMetricIssuesRCA(dataset=drift_pair[0]).steps
    assert (step.threshold_interval, step.ignore_lower, step.ignore_upper) == ((0.5, 1.0), False, True)


# ---- drift steps


def run_drift(pipeline_class, pair, **arguments):
    pipeline = pipeline_class(base_dataset=pair[0], comparison_dataset=pair[1], **arguments)
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    return pipeline


def aggregate_rows(pipeline):
    return sorted((a.name, a.measure.__name__, a.threshold) for a in pipeline.aggregate_issues)


@pytest.mark.parametrize(
    "flags, expected",
    [
        # Unset: a distance is searched above its bound, a p-value below its own interval.
        ({}, [("feature_drift_RCA_above_threshold", "jensen_shannon", (0.0, 0.2)),
              ("feature_drift_RCA_above_threshold", "psi", (0.0, 0.2)),
              ("feature_drift_RCA_below_threshold", "kolmogorov_smirnov", (0.05, 1.0))]),
        ({"ignore_upper_threshold": True}, [("feature_drift_RCA_below_threshold", "jensen_shannon", (0.0, 0.2)),
                                            ("feature_drift_RCA_below_threshold", "kolmogorov_smirnov", (0.05, 1.0)),
                                            ("feature_drift_RCA_below_threshold", "psi", (0.0, 0.2))]),
        ({"ignore_lower_threshold": True, "drift_measures": [psi]}, [("feature_drift_RCA_above_threshold", "psi", (0.0, 0.2))]),
        ({"ignore_lower_threshold": False, "ignore_upper_threshold": False, "drift_measures": [psi]},
         [("feature_drift_RCA_above_threshold", "psi", (0.0, 0.2)), ("feature_drift_RCA_below_threshold", "psi", (0.0, 0.2))]),
        ({"drift_measures": [psi], "threshold_lookup": {"psi": (0.0, 0.4)}},
         [("feature_drift_RCA_above_threshold", "psi", (0.0, 0.4))]),
    ],
)
def test_drift_sides_and_aggregates(drift_pair, flags, expected):
    pipeline = run_drift(IdentifyFeatureDriftIssuesRCA, drift_pair, features=["a"], threshold_lower=0.0,
                         threshold_upper=0.2, **flags)
    assert aggregate_rows(pipeline) == expected
    # One aggregate per measure and side: each counts exactly the issues of its own name.
    for aggregate in pipeline.aggregate_issues:
        own = [i for i in pipeline.issues if i.name == aggregate.name and i.measure is aggregate.measure]
        assert aggregate.issues_found == len(own)


def test_drift_measures_default_to_the_registered_ones(drift_pair):
    [step] = IdentifyFeatureDriftIssuesRCA(base_dataset=drift_pair[0], comparison_dataset=drift_pair[1]).steps
    assert step.measures_list == DRIFT_MEASURES


def test_feature_drift_finds_the_planted_region_and_its_depth_is_limited(drift_pair):
    pipeline = run_drift(IdentifyFeatureDriftIssuesRCA, drift_pair, features=["a"], drift_measures=[psi],
                         threshold_lower=0.0, threshold_upper=0.4, max_tree_depth=1, find_most_granular=True)
    rules = {s.name: s.business_rule for s in pipeline.segments}
    assert any(re.search(r"`region`\s*==\s*2", rules[issue.segment]) for issue in pipeline.issues)
    assert all(" and " not in rule for rule in rules.values())


def test_a_test_of_order_is_not_taken_on_categories_and_counts_them_neither_tested_nor_found(drift_pair):
    pipeline = run_drift(IdentifyFeatureDriftIssuesRCA, drift_pair, features=["colour"],
                         drift_measures=[kolmogorov_smirnov])
    [aggregate] = pipeline.aggregate_issues
    assert aggregate.issues_found == 0 and aggregate.total_issues_tested == 0 and pipeline.issues == []
    assert pipeline.segments == []


def test_target_drift_tests_every_segment_under_every_measure():
    base, comparison = drift_frames(shift=0.0)
    comparison.loc[comparison["region"] == 2, "y"] = 1
    pair = simple(base), simple(comparison)
    pipeline = run_drift(IdentifyTargetDriftIssuesRCA, pair, drift_measures=[psi, jensen_shannon],
                         threshold_lower=0.0, threshold_upper=0.2)
    rules = {s.name: s.business_rule for s in pipeline.segments}
    planted = {issue.measure.__name__ for issue in pipeline.issues if re.search(r"`region`\s*==\s*2", rules[issue.segment])}
    assert planted == {"psi", "jensen_shannon"}
    assert {issue.feature for issue in pipeline.issues} == {"y"}
    assert all(a.features == {"y"} and a.total_issues_tested > 0 for a in pipeline.aggregate_issues)


def test_concept_drift_aggregates_one_per_measure_and_side(drift_pair):
    pipeline = IdentifyConceptDriftIssuesRCA(
        base_dataset=drift_pair[0], comparison_dataset=drift_pair[1], drift_measures=[kl_divergence], features=["b"],
        ignore_upper_threshold=False, threshold_lower=0.0, threshold_upper=0.2,
    )
    pipeline.run()
    assert [a.name for a in pipeline.aggregate_issues] == [
        "concept_drift_RCA_below_threshold", "concept_drift_RCA_above_threshold"
    ]


# ---- bin edges


@pytest.mark.parametrize(
    "values, check",
    [
        ([3.0] * 40, lambda edges, pair: list(edges) == [3.0, 3.0]),
        # One far outlier: Scott's rule alone would make thousands of bins.
        (list(np.random.default_rng(1).normal(0, 1, 400)) + [1e5],
         lambda edges, pair: len(edges) == default_number_of_bins(802) + 1 and edges[-1] == pytest.approx(1e5)),
        # Below the cap the edges are Scott's rule, those of the drift steps.
        (list(np.random.default_rng(2).normal(0, 1, 20)),
         lambda edges, pair: np.allclose(edges, calculate_histogram_bin_breakpoints(pair[0], pair[1], "a"))),
    ],
)
def test_calculate_breakpoints(values, check):
    pair = tuple(simple(pd.DataFrame({"a": values, "y": 0}), name) for name in ("base", "comparison"))
    assert check(calculate_breakpoints(pair[0], pair[1], "a"), pair)


class _FailingModel:
    """A fitted classifier whose predictions fail, as a user's model may on rows it was not made for."""

    def fit(self, x, y):
        return self

    def predict(self, x):
        raise RuntimeError("the model cannot predict these rows")


def test_a_failing_model_stops_the_accuracy_search_and_leaves_no_sorting_thread():
    # The split columns are sorted while the model predicts: its failure reaches the caller, and the sort
    # started beside it is over by then.
    import threading

    rng = np.random.default_rng(4)
    data = pd.DataFrame({"a": rng.normal(size=3000), "b": rng.normal(size=3000), "y": rng.integers(0, 2, 3000)})
    dataset = SimpleDatasetBuilder.datasets(training_features=data.iloc[:1000], validation_features=data.iloc[1000:],
                                            label="y", cont_col=["a", "b"], name="failing", register_creation=False)
    pipeline = IdentifyAccuracyMetricIssuesRCA(model=_FailingModel(), dataset=dataset)
    with pytest.raises(RuntimeError, match="cannot predict"):
        pipeline.run()
    assert not [thread for thread in threading.enumerate() if thread.name.startswith("sort-ahead")]


def test_trees_are_published_without_their_growth_caches_or_a_copy_of_the_validation_rows(monkeypatch, drift_pair):
    # What the trees of a search share while they grow goes before their segments are published, and
    # the accuracy trees read the dataset's own validation values rather than a copy of them.
    import ovix_vantrel.core.pipelines._segment_search as search
    import ovix_vantrel.core.pipelines.identify_metric_issues_rca_pipeline as metric_search
    import ovix_vantrel.core.pipelines.identify_rca_drift_pipeline as drift_search

    made = []
    for module, name in ((metric_search, "SharedSplitColumns"), (drift_search, "SharedQuantiles"),
                         (drift_search, "SharedSweeps")):
        def recorded(*arguments, _make=getattr(module, name), **options):
            cache = _make(*arguments, **options)
            made.append(weakref.ref(cache))
            return cache
        monkeypatch.setattr(module, name, recorded)
    published = []
    for module in (search, metric_search):
        def keep(pipeline, tree, *arguments, _publish=module.publish_tree, **options):
            published.append((tree, *(getattr(tree, name, None)
                                      for name in ("shared_split_columns", "shared_quantiles", "shared_sweeps"))))
            # Nothing else holds them either: they are freed, not only taken from the trees.
            assert made and not [cache for cache in made if cache() is not None]
            return _publish(pipeline, tree, *arguments, **options)
        monkeypatch.setattr(module, "publish_tree", keep)

    rng = np.random.default_rng(5)
    data = pd.DataFrame({"a": rng.normal(size=3000), "b": rng.normal(size=3000), "y": rng.integers(0, 2, 3000)})
    dataset = SimpleDatasetBuilder.datasets(training_features=data.iloc[:1000], validation_features=data.iloc[1000:],
                                            label="y", cont_col=["a", "b"], name="kept", register_creation=False)
    model = Model(model_architecture=LogisticRegression(), model_label="logistic")
    model.fit(dataset.features_training, dataset.target_training)
    IdentifyAccuracyMetricIssuesRCA(model=model, dataset=dataset).run()
    run_drift(IdentifyFeatureDriftIssuesRCA, drift_pair, drift_measures=[psi, jensen_shannon])
    metric_trees = [tree for tree, *_ in published if hasattr(tree, "shared_split_columns")]
    assert metric_trees and len(metric_trees) < len(published)
    assert all(caches == [None, None, None] for _, *caches in published)
    validation_a = dataset.shared_features_validation()["a"].to_numpy()
    for tree in metric_trees:
        assert np.shares_memory(tree._x_column_values[tree.x_columns.index("a")], validation_a)


def _run_accuracy_search():
    rng = np.random.default_rng(3)
    data = pd.DataFrame({"a": rng.normal(size=2000), "y": rng.integers(0, 2, 2000)})
    dataset = SimpleDatasetBuilder.datasets(training_features=data.iloc[:1000], validation_features=data.iloc[1000:],
                                            label="y", cont_col=["a"], name="freed", register_creation=False)
    model = Model(model_architecture=LogisticRegression(), model_label="logistic")
    model.fit(dataset.features_training, dataset.target_training)
    IdentifyAccuracyMetricIssuesRCA(model=model, dataset=dataset).run()


@pytest.mark.parametrize("search", ["accuracy", "feature drift", "concept drift"])
def test_a_search_frees_its_trees_once_their_segments_are_published(monkeypatch, drift_pair, search):
    # The segments hold their rows as bits: no tree of the search, the last one included, is kept while
    # the scan goes on to its verdicts and its tables.
    import ovix_vantrel.core.pipelines._segment_search as side_by_side
    import ovix_vantrel.core.pipelines.identify_metric_issues_rca_pipeline as metric_search

    module = metric_search if search == "accuracy" else side_by_side
    trees, alive = [], []
    def keep(pipeline, tree, *arguments, _publish=module.publish_tree, **options):
        trees.append(weakref.ref(tree))
        return _publish(pipeline, tree, *arguments, **options)
    monkeypatch.setattr(module, "publish_tree", keep)
    if search == "accuracy":
        monkeypatch.setattr(metric_search, "return_freed_memory", lambda: alive.append([tree() for tree in trees]))
        _run_accuracy_search()
    else:
        def judged(family, _judge=side_by_side.SearchFamily.judge):
            alive.append([tree() for tree in trees])
            return _judge(family)
        monkeypatch.setattr(side_by_side.SearchFamily, "judge", judged)
        if search == "feature drift":
            run_drift(IdentifyFeatureDriftIssuesRCA, drift_pair, drift_measures=[psi, jensen_shannon])
        else:
            run_drift(IdentifyConceptDriftIssuesRCA, drift_pair, drift_measures=[jensen_shannon, kl_divergence],
                      features=["b"])
    assert len(trees) > 1 and alive[-1] == [None] * len(trees)


def _rescale_in_place(frame):
    frame.loc[:, "a"] = frame["a"] * 100.0
    frame["b"] *= -1.0
    return frame


def test_a_model_that_writes_into_its_input_leaves_the_dataset_and_the_segments_alone():
    # The trees read the dataset's own validation values: a model's step that rescales the frame it is
    # given in place must change neither the dataset nor what the trees split on.
    rng = np.random.default_rng(8)
    data = pd.DataFrame({"a": rng.normal(size=2000), "b": rng.normal(size=2000)})
    data["y"] = ((data["a"] > 0.5) ^ (rng.random(2000) < 0.2)).astype(int)
    dataset = SimpleDatasetBuilder.datasets(training_features=data.iloc[:1000], validation_features=data.iloc[1000:],
                                            label="y", cont_col=["a", "b"], name="in place", register_creation=False)
    before = dataset.features_validation.copy()
    rescaling = make_pipeline(FunctionTransformer(_rescale_in_place), LogisticRegression())
    model = Model(model_fitted=rescaling.fit(dataset.features_training.copy(), dataset.target_training),
                  model_label="rescaling")
    plain = Model(model_fitted=make_pipeline(FunctionTransformer(lambda frame: frame.assign(
        a=frame["a"] * 100.0, b=-frame["b"])), LogisticRegression()).fit(
        dataset.features_training.copy(), dataset.target_training), model_label="plain")
    found = []
    for chosen in (model, plain):
        pipeline = IdentifyAccuracyMetricIssuesRCA(model=chosen, dataset=dataset)
        pipeline.run()
        found.append([(segment.business_rule, segment.number_of_samples) for segment in pipeline.segments])
    pd.testing.assert_frame_equal(dataset.features_validation, before)
    assert found[0] and found[0] == found[1]
