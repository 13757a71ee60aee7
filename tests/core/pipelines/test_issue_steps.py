"""Binning, neighbours, profiler and the protected-group statistics."""

from __future__ import annotations

import json
import logging
import math
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.measures import Measure
from ovix_vantrel.core.metrics.bias import equal_opportunity
from ovix_vantrel.core.models import Model
from ovix_vantrel.core.pipelines.pipeline import PipelineState
from ovix_vantrel.core.pipelines.steps import (
    BinningStep,
    FitSegmentStep,
    GetGroupLabelStep,
    NearestNeighborsStep,
    ProfilerStep,
    ProtectedStatsStep,
    RankBiasedSegmentsStep,
    _issue_summary,
    _issue_table,
)
from tests.core.pipelines.steps_support import BIAS_PARAMS, StepPipeline, bias_dataset, compas_records, store_with


def _frame(**columns):
    return pd.DataFrame({name: np.asarray(values, dtype=float) for name, values in columns.items()})


def test_binning_edges_right_closed_and_other_splits_use_training_edges():
    train = _frame(c=[1, 2, 3, 4, 5], k=[7, 7, 8, 8, 9])
    valid = _frame(c=[0, 1, 2, 3, 4, 6], k=[1, 2, 3, 4, 5, 6])
    dataset = bias_dataset(train, [0, 1, 0, 1, 0], list("pupup"), valid, [0] * 6, list("pupupu"),
                           categorical=["k"], continuous=["c"])
    store = store_with(dataset=dataset)
    StepPipeline(steps=[BinningStep(binning_quantiles=[0, 0.5])], store=store).run()
    np.testing.assert_array_equal(store.feature_thresholds["c"], [1.0, 3.0])
    binned = store.binned_dataset
    np.testing.assert_array_equal(binned.features_validation["c"], [0, 0, 1, 1, 2, 2])
    np.testing.assert_array_equal(binned.features_validation["k"], [1, 2, 3, 4, 5, 6])
    assert list(binned.continuous_features) == ["c"] and len(binned.history) == 2


@pytest.mark.parametrize("rows_in_training", [True, False])
def test_binning_default_levels_and_reference_split(rows_in_training):
    values = np.arange(1.0, 101.0)
    other = _frame(c=[-5.0, 1000.0, np.nan])
    if rows_in_training:
        dataset = bias_dataset(_frame(c=values), [0] * 100, ["p"] * 100, other, [0] * 3, ["p"] * 3)
        binned = lambda ds: ds.features_validation["c"]  # noqa: E731
    else:
        dataset = bias_dataset(_frame(c=values).iloc[:0], [], [], _frame(c=values), [0] * 100, ["p"] * 100)
    store = store_with(dataset=dataset)
    StepPipeline(steps=[BinningStep()], store=store).run()
    np.testing.assert_array_equal(store.feature_thresholds["c"], np.quantile(values, np.arange(10) / 10))
    if rows_in_training:
        np.testing.assert_array_equal(binned(store.binned_dataset), [0, 10, np.nan])
    else:
        assert len(store.binned_dataset.features_training) == 0


def test_nearest_neighbours():
    rows = _frame(a=[0, 3, 10, 20, 40], b=[0, 4, 0, 0, 0])
    store = store_with(dataset=bias_dataset(rows, [0] * 5, ["p"] * 5))
    StepPipeline(steps=[NearestNeighborsStep(n_neighbors=3, scale_data=False)], store=store).run()
    found = store.nearest_neighbors
    np.testing.assert_array_equal(found["indxs"][:, 0], np.arange(5))
    assert found["distances"][0, 1] == 5.0 and found["indxs"].shape == (5, 3)
    assert store.thresholds == [("NearestNeighborsStep", "scale_data", False)]


@pytest.mark.parametrize(
    "segment_value, index, comparison",
    [(2.5, 125, "above_average"), (2.4, 120, "within_avg_interval"), (2.41, 120, "within_avg_interval"),
     (1.6, 80, "within_avg_interval"), (1.58, 79, "below_average"), (-0.01, 0, "below_average")],
)
def test_profiler_index_and_labels(segment_value, index, comparison):
    # The statistic of column "f" is 2 over all rows and segment_value over the segment's 2 rows;
    # column "g" is 0 everywhere.
    def statistic(column):
        if not column.any():
            return 0.0
        return 2.0 if len(column) > 2 else segment_value

    rows = _frame(f=np.ones(6), g=np.zeros(6))
    mask = np.arange(6) < 2
    store = store_with(dataset=bias_dataset(rows, [0] * 6, ["p"] * 6), segment_masks={0: mask},
                       segment_bias_metrics={0: 0.21})
    StepPipeline(steps=[ProfilerStep(descriptive_metric=statistic, group_threshold=0)], store=store).run()
    row = store.profiler_dataframe_clean.set_index("feature_name").loc["f"]
    assert row["feature_all_statistic"] == 2.0
    assert (row["feature_segment_index"], row["comparison_with_average"]) == (index, comparison)
    assert row["feature_index_ranking"] == abs(index - 100)
    # A = 0 takes 0.1 as the divisor: S = 0 gives 100 for "g".
    assert store.profiler_dataframe_clean.set_index("feature_name").loc["g", "feature_segment_index"] == 100
    assert row["limited_features_issue"] == "limited_features_issue"


def test_profiler_tables_volumes_ranks_and_records():
    rows = _frame(a=np.r_[np.full(5, 3.0), np.full(5, 1.0)], b=np.r_[np.full(5, 3.0), np.full(5, 1.0)],
                  c=np.full(10, 1.0))
    masks = {0: np.arange(10) < 5, 1: np.arange(10) >= 6}
    store = store_with(dataset=bias_dataset(rows, [0] * 10, ["p"] * 10), segment_masks=masks,
                       segment_bias_metrics={0: 0.2, 1: -0.5, 7: 0.9})
    StepPipeline(steps=[ProfilerStep(group_threshold=5)], store=store).run()
    clean = store.profiler_dataframe_clean
    assert set(clean["segment"]) == {0}
    assert list(clean["rank_index"]) == [3.0, 1.5, 1.5]
    assert set(clean["limited_features_issue"]) == {"no_issue"}
    assert list(store.profiler_dataframe_top5.columns) == [
        "segment", "feature_name", "feature_segment_statistic", "feature_segment_index", "comparison_with_average",
        "group_volume"]
    assert len(json.loads(store.profiler_json_top5)) == 3
    assert store.thresholds[0] == ("ProfilerStep", "descriptive_metric", np.mean)


def test_profiler_decides_entropies_of_zero_without_dividing_by_it():
    one_value = np.zeros(10)
    one_value[0] = 5.0  # a whole column of entropy 0
    rows = _frame(a=np.arange(10.0) + 1, z=one_value)
    masks = {0: np.arange(10) < 5, 1: np.arange(10) >= 6}
    store = store_with(dataset=bias_dataset(rows, [0] * 10, ["p"] * 10), segment_masks=masks,
                       segment_bias_metrics={})
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        StepPipeline(steps=[ProfilerStep(group_threshold=0)], store=store).run()
    # Segment 1 holds only zeros of "z": no distribution, so neither entropy is computable.
    assert store.entropy_segment_failed == [(1, "z")]
    assert store.relative_entropy_segment_failed == [(0, "z"), (1, "z")]


def test_profiler_with_no_bias_values_writes_empty_results():
    rows = _frame(a=[1.0, 2.0, 3.0])
    store = store_with(dataset=bias_dataset(rows, [0] * 3, ["p"] * 3), segment_masks={0: np.ones(3, bool)},
                       segment_bias_metrics={}, entropy_segment_failed=[("old", "x")])
    StepPipeline(steps=[ProfilerStep(group_threshold=0)], store=store).run()
    assert store.profiler_dataframe_clean["equal_opp_diff"].isna().all()
    assert store.entropy_segment_failed == []


def _stats_store(groups, labels, masks, features=None, bias=None, categorical=None, business_rules=None):
    n = len(labels)
    features = _frame(f=np.arange(n) % 7) if features is None else features
    dataset = bias_dataset(features, labels, groups, categorical=categorical)
    rules = business_rules or {label: f"rule {label}" for label in masks}
    return store_with(dataset=dataset, segment_masks=masks, segment_business_rules=rules, bias_params=BIAS_PARAMS,
                      segment_bias_metrics={} if bias is None else bias)


def _segment(priv_pos, priv_neg, unpriv_pos, unpriv_neg, stray=0):
    groups = ["p"] * (priv_pos + priv_neg) + ["u"] * (unpriv_pos + unpriv_neg) + ["x"] * stray
    labels = [1] * priv_pos + [0] * priv_neg + [1] * unpriv_pos + [0] * unpriv_neg + [1] * stray
    return groups, labels


@pytest.mark.parametrize(
    "cells, issues",
    [
        ((40, 40, 10, 10), ("no_issue", "no_issue", "no_issue")),
        ((41, 40, 10, 9), ("no_issue", "low_unpriv_sample", "no_issue")),
        ((10, 9, 41, 40), ("no_issue", "low_priv_sample", "no_issue")),
        ((25, 25, 30, 10), ("no_issue", "no_issue", "skewed_priv_sample")),
        ((30, 10, 25, 25), ("no_issue", "no_issue", "skewed_unpriv_sample")),
        ((0, 10, 5, 5), ("missing_sample", "missing_sample", "missing_sample")),
    ],
)
def test_sample_checks(cells, issues):
    groups, labels = _segment(*cells, stray=3)
    store = _stats_store(groups, labels, {0: np.ones(len(labels), bool)})
    pipeline = StepPipeline(steps=[ProtectedStatsStep(group_threshold=len(labels))], store=store)
    pipeline.run()
    row = store.sampling_dataframe_clean.iloc[0]
    assert tuple(row[["sample_issue1", "sample_issue2", "sample_issue3"]]) == issues
    assert tuple(row[["vol_priv_pos", "vol_priv_neg", "vol_unpriv_pos", "vol_unpriv_neg"]]) == cells
    assert row["group_volume"] == len(labels)
    aggregates = {a.name: a for a in pipeline.aggregate_issues if a.name in issues}
    found = {issue.name for issue in pipeline.issues if "sample" in issue.name}
    assert found == {issue for issue in issues if issue != "no_issue"}
    for name in found:
        assert aggregates[name].issues_found == 1


def test_thresholds_aggregates_and_low_volume():
    groups, labels = _segment(10, 10, 10, 10)
    masks = {0: np.ones(40, bool), 1: np.arange(40) < 39}
    store = _stats_store(groups, labels, masks)
    pipeline = StepPipeline(steps=[ProtectedStatsStep(group_threshold=40)], store=store)
    pipeline.run()
    assert [t[1:] for t in store.thresholds] == [
        ("group_threshold", 40), ("low_priv_sample_threshold", 0.8), ("low_unpriv_sample_threshold", 0.8),
        ("priv_skew_threshold", 0.2), ("unpriv_skew_threshold", 0.2), ("correlation_threshold", 0.2),
        ("limited_features_threshold", 0.2), ("proxy_threshold", 0.5)]
    names = [a.name for a in pipeline.aggregate_issues]
    assert names[:7] == ["missing_sample", "low_unpriv_sample", "low_priv_sample", "skewed_priv_sample",
                         "skewed_unpriv_sample", "low_volume_group", "limited_features_issue"]
    low = pipeline.aggregate_issues[5]
    assert (low.total_issues_tested, low.issues_found, low.threshold) == (2, 1, (40, np.inf))
    assert [s.name for s in pipeline.segments] == [0, 1]
    assert list(store.sampling_dataframe_clean["segment"]) == [0]
    assert store.nr_issues_tested == 6


def _measure(name, values):
    """A measure that answers from a table of values by feature, keyed on the first value it sees."""

    def measure(x, y):
        return Measure(name, values.pop(0))

    measure.__name__ = name
    return measure


def test_proxy_ranks_by_absolute_value_and_nan_passes():
    groups, labels = _segment(10, 10, 10, 10)
    features = _frame(f1=np.arange(40), f2=np.arange(40), f3=np.arange(40))
    store = _stats_store(groups, labels, {0: np.ones(40, bool)}, features=features)
    proxy = _measure("fixed", [0.1, -0.6, math.nan])
    store.measure_dict = {"proxy": {"f1": proxy, "f2": proxy, "f3": proxy}, "correlation": {}}
    pipeline = StepPipeline(steps=[ProtectedStatsStep(group_threshold=0)], store=store)
    pipeline.run()
    table = store.proxy_dataframe_clean
    assert list(table["feature_name"]) == ["f2", "f1", "f3"]
    assert list(table["correlation"][:2]) == [-0.6, 0.1]
    assert list(table["proxy_issue"]) == ["proxy_issue", "no_issue", "no_issue"]
    proxy_issues = [i for i in pipeline.issues if i.name == "proxy_issue"]
    assert [(i.feature, i.measure_value) for i in proxy_issues] == [("f2", -0.6)]
    aggregate = next(a for a in pipeline.aggregate_issues if a.name == "proxy_issue")
    assert (aggregate.total_issues_tested, aggregate.issues_found) == (3, 1)


def test_correlation_nan_difference_is_tested_not_an_issue():
    # One privileged row: the privileged correlation is not computable.
    groups, labels = ["p"] + ["u"] * 20, [1] + [0, 1] * 10
    store = _stats_store(groups, labels, {0: np.ones(21, bool)}, features=_frame(f=np.arange(21.0)))
    pipeline = StepPipeline(steps=[ProtectedStatsStep(group_threshold=0)], store=store)
    pipeline.run()
    row = store.corr_dataframe_clean.iloc[0]
    assert math.isnan(row["corr_privileged"]) and row["correlation_issue"] == "no_issue"
    aggregate = next(a for a in pipeline.aggregate_issues if a.name == "correlation_issue")
    assert (aggregate.total_issues_tested, aggregate.issues_found) == (1, 0)


def test_no_segments_and_no_bias_values():
    groups, labels = _segment(3, 3, 3, 3)
    store = _stats_store(groups, labels, {})
    pipeline = StepPipeline(steps=[ProtectedStatsStep()], store=store)
    pipeline.run()
    assert len(pipeline.aggregate_issues) == 7 and pipeline.issues == []
    assert list(store.issues_dataframe_final.columns) == ["segment", "issue", "features"]
    assert store.issues_summary.empty and json.loads(store.issues__summary_json) == []
    # Segments whose bias values are all missing: no bias-metric issue.
    store = _stats_store(groups, labels, {0: np.ones(12, bool)}, bias={})
    pipeline = StepPipeline(steps=[ProtectedStatsStep(group_threshold=0)], store=store)
    pipeline.run()
    assert "limited_features_issue" not in set(store.issues_dataframe_final["issue"].dropna())


def _worked_example_tables(skew_priv=False):
    sampling = pd.DataFrame({
        "segment": [0, 1, 2],
        "sample_issue1": ["no_issue"] * 3,
        "sample_issue2": ["low_priv_sample", "no_issue", "no_issue"],
        "sample_issue3": ["no_issue", "skewed_unpriv_sample", "skewed_priv_sample" if skew_priv else "no_issue"],
        "group_volume": [5000, 800, 3000],
        "group_volume_issue": ["no_volume_issue", "low_volume_group", "no_volume_issue"],
    })
    bias = pd.DataFrame({"equal_opp_diff": [0.35, 0.1, 0.05], "segment": [0, 1, 2],
                         "limited_features_issue": ["limited_features_issue", "no_issue", "no_issue"]}, index=[0, 1, 2])
    rows = [(s, f) for s in (0, 1, 2) for f in ("age", "income", "zip")]
    corr = pd.DataFrame([(s, f, "correlation_issue" if s == 0 and f != "zip" else "no_issue") for s, f in rows],
                        columns=["segment", "feature_name", "correlation_issue"])
    proxy = pd.DataFrame([(s, f, "proxy_issue" if (s, f) == (1, "zip") else "no_issue") for s, f in rows],
                         columns=["segment", "feature_name", "proxy_issue"])
    return sampling, bias, corr, proxy


def _records(frame):
    return [tuple(None if not isinstance(v, list) and pd.isna(v) else v for v in row)
            for row in frame.itertuples(index=False)]


def test_worked_example_issue_table_and_summary():
    sampling, bias, corr, proxy = _worked_example_tables()
    table = _issue_table(sampling, bias, corr, proxy)
    assert _records(table) == [
        (0, "correlation_issue", ["age", "income"]), (0, "limited_features_issue", None), (0, "low_priv_sample", None),
        (1, "low_volume_group", None), (1, "proxy_issue", ["zip"]), (1, "skewed_unpriv_sample", None),
        (1, None, None), (2, None, None)]
    summary = _issue_summary(table, sampling)
    assert _records(summary) == [
        ("correlation_issue", "age", [0]), ("correlation_issue", "income", [0]),
        ("limited_features_issue", "N/A", [0]), ("low_priv_sample", "N/A", [0]), ("low_volume_group", None, [1])]
    assert json.loads(summary.to_json(orient="records"))[-1]["features"] is None


def test_privileged_skew_is_kept_in_the_issue_table():
    sampling, bias, corr, proxy = _worked_example_tables(skew_priv=True)
    table = _issue_table(sampling, bias, corr, proxy)
    assert (2, "skewed_priv_sample", None) in _records(table)
    assert ("skewed_priv_sample", "N/A", [2]) in _records(_issue_summary(table, sampling))


@pytest.fixture(scope="module")
def compas():
    features, target, race = compas_records()
    # A planted segment: charge degree F and older than 50 gets a high positive rate for the
    # unprivileged group only.
    planted = (features["c_charge_degree"] == 1) & (features["age"] > 45)
    rng = np.random.default_rng(0)
    target = np.where(planted & (race == "African-American"), (rng.random(len(target)) < 0.95).astype(int),
                      np.where(planted, (rng.random(len(target)) < 0.3).astype(int), target))
    cut = int(len(features) * 0.7)
    dataset = bias_dataset(features.iloc[:cut].reset_index(drop=True), target[:cut], race[:cut],
                           features.iloc[cut:].reset_index(drop=True), target[cut:], race[cut:],
                           categorical=["sex", "c_charge_degree"])
    return dataset, planted.to_numpy()[:cut]


def test_bias_source_steps_on_compas(compas):
    dataset, planted = compas
    params = BiasParams(protected="race", privileged=["Caucasian"], unprivileged=["African-American"],
                        positive_outcome_label=1, negative_outcome_label=0)
    model = Model(model_architecture=LogisticRegression(max_iter=1000))
    model.fit(dataset.features_training, dataset.target_training)
    labels = np.where(planted, 1, 0)
    store = store_with(dataset=dataset, bias_params=params)
    pipeline = StepPipeline(
        steps=[GetGroupLabelStep(cluster_labels=labels, group_def=["unsupervised", "feature_level"]),
               FitSegmentStep(model=model, bias_metric=equal_opportunity), RankBiasedSegmentsStep(),
               ProfilerStep(group_threshold=100), ProtectedStatsStep(group_threshold=100)],
        model=model, store=store, random_seed=4)
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    assert model.has_model_fit_run and len(pipeline.segments) == 6
    assert store.segment_business_rules[1] == "user_provided segment 1"
    sampling = store.sampling_dataframe_clean.set_index("segment")
    assert sampling.loc[1, "sample_issue3"] == "skewed_priv_sample"
    assert sampling.loc[0, "sample_issue3"] != "skewed_priv_sample"
    assert any(i.name == "skewed_priv_sample" and i.segment == 1 for i in pipeline.issues)
    summary = store.issues_summary
    assert [1] in list(summary.loc[summary["issue"] == "skewed_priv_sample", "segments"])
    assert {a.name for a in pipeline.aggregate_issues} >= {"proxy_issue", "correlation_issue", "missing_sample"}
    assert json.loads(store.issues__summary_json)
    assert not store.profiler_dataframe_top5.empty


def test_text_protected_side_is_coded_in_sorted_order_for_point_biserial():
    groups = ["u", "p", "u", "p", "p", "u", "p", "u"]
    labels = [1, 0, 1, 0, 1, 0, 0, 1]
    feature = np.array([5.0, 1.0, 4.0, 2.0, 1.5, 3.0, 0.5, 6.0])
    store = _stats_store(groups, labels, {0: np.ones(8, bool)}, features=_frame(f=feature))
    StepPipeline(steps=[ProtectedStatsStep(group_threshold=0)], store=store).run()
    coded = np.array([1.0 if g == "u" else 0.0 for g in groups])  # "p" < "u"
    value = store.proxy_dataframe_clean.iloc[0]["correlation"]
    assert math.isclose(value, np.corrcoef(coded, feature)[0, 1])
