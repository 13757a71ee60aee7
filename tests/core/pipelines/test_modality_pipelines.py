"""The embeddings, recommender and time-series scan pipelines and their threshold steps, run on
real pandas datasets."""

import math

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.datasets.pandas.base_pandas_recommender_dataset import PandasRecommenderDataset
from ovix_vantrel.core.datasets.pandas.pandas_embeddings_dataset import PandasEmbeddingsDataset
from ovix_vantrel.core.datasets.pandas.timeseries_dataset import PandasTimeSeriesDataset
from ovix_vantrel.core.metrics.timeseries.metrics import TIMESERIES_METRICS_REGISTRY
from ovix_vantrel.core.pipelines.embeddings_pipelines import EmbeddingsDriftScanPipeline
from ovix_vantrel.core.pipelines.embeddings_pipelines import identify_embeddings_drift_issues_pipeline as emb
from ovix_vantrel.core.pipelines.identify_timeseries_pipeline import (
    DEFAULT_THRESHOLD_LOOKUP,
    TestMetricIssue as TimeseriesTest,
    TimeseriesPipeline,
)
from ovix_vantrel.core.pipelines.pipeline import Pipeline, PipelineState
from ovix_vantrel.core.pipelines.recommender_pipelines import RecommenderAccuracyMetricsScanPipeline
from ovix_vantrel.core.pipelines.recommender_pipelines import identify_recommender_metric_issues_pipeline as recp
from ovix_vantrel.core.store import Store


def embeddings(shift, seed=0, n=40):
    # Components of the size those of unit-length vectors have.
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(shift, 0.05, (n, 4)), columns=list("abcd"))
    frame.insert(0, "item_id", range(n))
    return PandasEmbeddingsDataset(frame)


def recommender_dataset(seed=0, users=30, per_user=6):
    rng = np.random.default_rng(seed)
    rows = pd.DataFrame({"user_id": np.repeat(np.arange(users), per_user),
                         "item_id": rng.integers(0, 20, users * per_user)}).drop_duplicates()
    rows["recommendation_score"] = rng.uniform(1, 5, len(rows)).round(1)
    rows["engagement_score"] = np.clip(rows["recommendation_score"] + rng.normal(0, 1, len(rows)), 1, 5)
    metadata = pd.DataFrame({"item_id": range(20), "f1": rng.random(20), "f2": rng.random(20)})
    return PandasRecommenderDataset(rows, metadata)


def seasonal_dataset(n=70, seed=0, with_predictions=True):
    rng = np.random.default_rng(seed)
    index = pd.date_range("2024-01-01", periods=n, freq="D")
    values = pd.Series(10 + 3 * np.sin(2 * np.pi * np.arange(n) / 7) + rng.normal(0, 0.3, n), index=index)
    predictions = values + rng.normal(0, 0.3, n) if with_predictions else None
    return PandasTimeSeriesDataset(values, "series", predictions=predictions)


def aggregate_counts(pipeline):
    return {(a.name, getattr(a.metric, "__name__", None)): (a.total_issues_tested, a.issues_found)
            for a in pipeline.get_aggregate_issues()}


# ---- embeddings --------------------------------------------------------------------------------


def test_embeddings_pipeline_defaults_and_flag_check():
    pipeline = EmbeddingsDriftScanPipeline(dataset=embeddings(0), comparison_dataset=embeddings(0, 1))
    # Unset: each metric keeps its own unhealthy side.
    assert (pipeline.ignore_lower_threshold, pipeline.ignore_upper_threshold) == (None, None)
    assert pipeline.store.tags == ["Scan encodings drift pipeline."] and pipeline.TYPE == "embeddings-drift-metrics-issue"
    with pytest.raises(ValueError, match="Both the upper and lower threshold cannot be ignored."):
        EmbeddingsDriftScanPipeline(dataset=None, comparison_dataset=None, ignore_lower_threshold=True,
                                    ignore_upper_threshold=True)
    with pytest.raises(TypeError):
        EmbeddingsDriftScanPipeline(embeddings(0), embeddings(1))
    with pytest.raises(AttributeError, match="issues_summary"):
        pipeline.get_issues_summary()


@pytest.mark.parametrize("shift, flags, issues", [
    # Alike sets: a small drift of the mean and a large overlap are healthy.
    (0.0025, {}, []),
    # Far apart: the mean moved (a high drift) and the sets barely overlap.
    (0.15, {}, ["encoding_drift_above_threshold", "hypercube_iou_below_threshold"]),
    # A flag given applies to both metrics alike, and an interval given to every metric.
    (0.0025, {"ignore_upper_threshold": True, "threshold_interval": (0.5, 1.0)}, ["encoding_drift_below_threshold"]),
])
def test_embeddings_pipeline_flags_a_high_drift_and_a_low_overlap(shift, flags, issues):
    pipeline = EmbeddingsDriftScanPipeline(dataset=embeddings(0), comparison_dataset=embeddings(shift, 1), **flags)
    pipeline.run()
    metrics = pipeline.store.metrics
    assert list(metrics) == ["encoding_drift", "hypercube_iou"]
    assert [i.name for i in pipeline.get_issues_output()] == issues
    drift_side = "below" if flags else "above"
    assert aggregate_counts(pipeline) == {
        (f"encoding_drift_{drift_side}_threshold", "encoding_drift"): (1, int(f"encoding_drift_{drift_side}_threshold" in issues)),
        ("hypercube_iou_below_threshold", "hypercube_iou"): (1, int("hypercube_iou_below_threshold" in issues))}
    segment, = pipeline.get_segments()
    assert segment.name == "all" and segment.tags == {"encoding_drift", "hypercube_iou"}
    assert list(pipeline.get_issues_summary()["issue"]) == issues


@pytest.mark.parametrize("metric_filter, keys", [(["hypercube_iou"], ["hypercube_iou"]), ([], []), (["nope"], [])])
def test_embeddings_metric_filter(metric_filter, keys):
    pipeline = EmbeddingsDriftScanPipeline(dataset=embeddings(0), comparison_dataset=embeddings(2, 1),
                                           metric_filter=metric_filter)
    pipeline.run()
    assert list(pipeline.store.metrics) == keys
    assert list(pipeline.get_issues_summary().columns) == ["issue", "feature", "metric", "segment"]


# ---- the shared threshold step ----------------------------------------------------------------


def metric(name):
    def f(**kwargs):
        return None
    f.__name__ = name
    return f


def run_step(step, values):
    pipeline = Pipeline(store=Store(), steps=[step])
    pipeline.store.metrics = values
    step.execute(pipeline.log, pipeline)
    return pipeline


@pytest.mark.parametrize("step, value, issues, counts", [
    (emb.TestMetricIssue(metrics_list=[metric("m")]), 0.3, ["m_below_threshold"], {("m_below_threshold", "m"): (1, 1)}),
    (emb.TestMetricIssue(metrics_list=[metric("m")]), 7.5, [], {("m_below_threshold", "m"): (1, 0)}),
    (recp.TestMetricIssue(metrics_list=[metric("m")]), 1.2, ["m_above_threshold"],
     {("m_below_threshold", "m"): (1, 0), ("m_above_threshold", "m"): (1, 1)}),
    (recp.TestMetricIssue(metrics_list=[metric("m")]), 1.0, [],
     {("m_below_threshold", "m"): (1, 0), ("m_above_threshold", "m"): (1, 0)}),
    (recp.TestMetricIssue(metrics_list=[metric("m")]), math.nan, [],
     {("m_below_threshold", "m"): (1, 0), ("m_above_threshold", "m"): (1, 0)}),
    (recp.TestMetricIssue(metrics_list=[metric("m")]), None, [],
     {("m_below_threshold", "m"): (1, 0), ("m_above_threshold", "m"): (1, 0)}),
    (recp.TestMetricIssue(metrics_list=[metric("m")], ignore_lower_threshold=True), -3, [],
     {("m_above_threshold", "m"): (1, 0)}),
    (recp.TestMetricIssue(metrics_list=[metric("m")], metric_thresholds={"m": (0.2, 0.9)}), 0.95,
     ["m_above_threshold"], {("m_below_threshold", "m"): (1, 0), ("m_above_threshold", "m"): (1, 1)}),
])
def test_metric_threshold_step(step, value, issues, counts):
    pipeline = run_step(step, {"m": value})
    assert [i.name for i in pipeline.get_issues_output()] == issues
    assert aggregate_counts(pipeline) == counts
    assert len(pipeline.store.issues_summary) == len(issues)


def test_threshold_step_issue_limit_keeps_the_counts():
    names = ["a", "b", "c"]
    pipeline = Pipeline(store=Store(), steps=[], issue_storage_limit=1)
    pipeline.store.metrics = {n: 5.0 for n in names}
    recp.TestMetricIssue(metrics_list=[metric(n) for n in names]).execute(pipeline.log, pipeline)
    assert len(pipeline.get_issues_output()) == 1 and len(pipeline.store.issues_summary) == 3
    assert all(found == 1 for (name, _), (_, found) in aggregate_counts(pipeline).items() if "above" in name)


# ---- recommender -------------------------------------------------------------------------------


def test_recommender_pipeline_default_scan_runs_to_the_end():
    pipeline = RecommenderAccuracyMetricsScanPipeline(recommender_dataset())
    assert pipeline.store.tags == ["scan recommender accuracy metrics pipeline"]
    pipeline.run()
    metrics = pipeline.store.metrics
    assert len(metrics) == 14 and pipeline.state == PipelineState.COMPLETE
    # The drift metrics have no test period here: not computable, and never an issue.
    assert all(math.isnan(metrics[m]) for m in ("concept_drift", "prediction_drift", "reconstruction_loss"))
    assert metrics["mae"] > 0 and not math.isnan(metrics["personalisation"])
    issue_metrics = {i.name.rsplit("_", 2)[0] for i in pipeline.get_issues_output()}
    assert "mae" in issue_metrics or metrics["mae"] <= 1.0
    assert not issue_metrics & {"concept_drift", "prediction_drift", "reconstruction_loss"}
    assert all(a.total_issues_tested == 1 for a in pipeline.get_aggregate_issues())


def test_recommender_pipeline_options_reach_steps_and_metrics():
    data = recommender_dataset()
    half = len(data.recommendation_scores) // 2
    pipeline = RecommenderAccuracyMetricsScanPipeline(data, metric_kwargs=dict(
        relevance_threshold=3.5, k=4, metric_thresholds={"rmse": (0.0, 1.5)},
        pred_test=data.recommendation_scores[["recommendation_score"]].iloc[:half],
        label_test=data.engagement_scores[["engagement_score"]].iloc[:half],
        metric_filter=["precision", "rmse", "concept_drift"]))
    pipeline.run()
    assert list(pipeline.store.metrics) == ["precision", "rmse", "concept_drift"]
    assert pipeline.store.metrics["precision"] == pytest.approx(
        recp.RECOMMENDER_METRICS_REGISTRY[0](pred=data.recommendation_scores, label=data.engagement_scores,
                                             relevance_threshold=3.5).value)
    rmse_aggregates = [a for a in pipeline.get_aggregate_issues() if a.name.startswith("rmse")]
    assert {a.threshold for a in rmse_aggregates} == {(0.0, 1.5)}


@pytest.mark.parametrize("options, message", [
    ({"ignore_lower_threshold": True, "ignore_upper_threshold": True}, "Both the upper and lower threshold"),
    ({}, "A RecommenderAccuracyMetricsScanPipeline object needs a Dataset object to read data from."),
])
def test_recommender_pipeline_refusals(options, message):
    with pytest.raises(ValueError, match=message):
        RecommenderAccuracyMetricsScanPipeline(None, metric_kwargs=options)


ERRORS_AND_DRIFT = ["mae", "rmse", "concept_drift", "prediction_drift", "reconstruction_loss"]


@pytest.mark.parametrize("noise, test_shift", [
    # Predictions close to the engagement, and a test period like the training one: all low, all healthy.
    (0.05, 0.0),
    # Far off, and a test period whose predictions moved: the high errors and drift are the issues.
    (4.0, 3.0),
])
def test_recommender_errors_and_drift_are_issues_when_high_only(noise, test_shift):
    data = recommender_dataset()
    rows = data.recommendation_scores.copy()
    rng = np.random.default_rng(1)
    engagement = data.engagement_scores.copy()
    engagement["engagement_score"] = rows["recommendation_score"] + rng.normal(0, noise, len(rows))
    data = PandasRecommenderDataset(rows.merge(engagement), data.item_metadata)
    moved = data.recommendation_scores.assign(recommendation_score=lambda f: f["recommendation_score"] + test_shift)
    pipeline = RecommenderAccuracyMetricsScanPipeline(data, metric_kwargs=dict(
        pred_test=moved, label_test=data.engagement_scores, metric_filter=ERRORS_AND_DRIFT + ["precision"]))
    pipeline.run()
    metrics = pipeline.store.metrics
    high = {name for name in ERRORS_AND_DRIFT if metrics[name] > 1.0}
    if test_shift:
        assert {"mae", "rmse"} <= high
    else:
        assert all(metrics[name] < 0.5 for name in ERRORS_AND_DRIFT)
    assert {i.name for i in pipeline.get_issues_output()} - {"precision_below_threshold"} == {
        f"{name}_above_threshold" for name in high}
    # Only the upper side of an error or a drift is tested; a score keeps both.
    assert {name for name, _ in aggregate_counts(pipeline)} == {
        *(f"{name}_above_threshold" for name in ERRORS_AND_DRIFT), "precision_below_threshold",
        "precision_above_threshold"}


def test_recommender_flags_absent_are_false_in_check_and_step():
    # Only the upper side ignored: accepted, and the lower side alone is tested.
    pipeline = RecommenderAccuracyMetricsScanPipeline(recommender_dataset(), metric_kwargs={
        "ignore_upper_threshold": True, "metric_filter": ["mae"]})
    pipeline.run()
    assert [a.name for a in pipeline.get_aggregate_issues()] == ["mae_below_threshold"]


# ---- time series -------------------------------------------------------------------------------


def test_timeseries_pipeline_without_comparison_or_predictions_runs():
    pipeline = TimeseriesPipeline(dataset=seasonal_dataset(with_predictions=False), threshold_lookup=None)
    assert pipeline.store.tags == ["Timeseries pipeline."] and pipeline.TYPE == "timeseries-metrics-issue"
    pipeline.run()
    metrics = pipeline.store.metrics
    assert list(metrics) == [m.__name__ for m in TIMESERIES_METRICS_REGISTRY]
    assert metrics["anomalies_statistical_drift_profile"]["message"] == "One or both datasets are empty."
    assert metrics["rca_residual_diagnostics_profile"]["error"] == "Empty residuals or original data"
    issues = {i.name for i in pipeline.get_issues_output()}
    # A strongly weekly series: its seasonality shows in both seasonal checks.
    assert {"seasonality_ratio_above_threshold", "stvr_above_threshold"} <= issues


def test_timeseries_pipeline_with_comparison_and_predictions():
    comparison = seasonal_dataset(seed=3)
    shifted = PandasTimeSeriesDataset(comparison.data + 5, "shifted", predictions=comparison.predictions + 5)
    pipeline = TimeseriesPipeline(dataset=seasonal_dataset(), comparison_dataset=shifted, threshold_lookup=None,
                                  period=7, lags=5)
    pipeline.run()
    metrics = pipeline.store.metrics
    assert metrics["anomalies_statistical_drift_profile"]["ks_pvalue"] < 0.05
    assert metrics["rca_model_overfitting_check_profile"]["wMAPE_train"] < 20
    names = [i.name for i in pipeline.get_issues_output()]
    assert "ks_pvalue_below_threshold" in names and "wMAPE_train_below_threshold" in names
    # Each profile keeps its own aggregates: two per tested key, 15 keys.
    counts = aggregate_counts(pipeline)
    assert len(pipeline.get_aggregate_issues()) == 30
    assert ("adf_pvalue_below_threshold", "regularity_stationarity_checks_profile") in counts
    assert ("adf_pvalue_below_threshold", "rca_residual_diagnostics_profile") in counts
    assert all(tested == 1 for tested, _ in counts.values())


@pytest.mark.parametrize("profile, result, issues", [
    ("anomalies_statistical_drift_profile", {"ks_pvalue": 0.05, "t_pvalue": 0.5}, []),
    ("anomalies_statistical_drift_profile", {"ks_pvalue": 0.049, "t_pvalue": 0.5}, ["ks_pvalue_below_threshold"]),
    # The seasonal share of white noise (0.25) is no issue; a series mostly seasonal is.
    ("regularity_stl_decomposition_profile", {"seasonality_ratio": 0.61}, ["seasonality_ratio_above_threshold"]),
    ("regularity_stl_decomposition_profile", {"seasonality_ratio": 0.25}, []),
    ("rca_seasonality_strength_check_profile", {"stvr": 0.6}, []),
    ("regularity_acf_pacf_analysis_profile", {"num_of_acf_peaks": 2, "num_of_pacf_peaks": 0},
     ["num_of_acf_peaks_above_threshold"]),
    ("anomalies_value_consistency_profile", {"num_of_outliers": 1}, ["num_of_outliers_above_threshold"]),
    # Not stationary: a unit root kept (large ADF p-value), stationarity rejected (small KPSS p-value).
    ("regularity_stationarity_checks_profile", {"adf_pvalue": 0.99, "kpss_pvalue": 0.01},
     ["adf_pvalue_above_threshold", "kpss_pvalue_below_threshold"]),
    ("regularity_stationarity_checks_profile", {"adf_pvalue": 0.01, "kpss_pvalue": 0.1}, []),
    ("rca_residual_diagnostics_profile", {"shapiro_pvalue": 0.5, "ljungbox_pvalue": 0.5, "adf_pvalue": 0.06,
                                          "wMAPE": 3.0}, ["adf_pvalue_above_threshold"]),
    ("rca_residual_diagnostics_profile", {"shapiro_pvalue": 0.5, "ljungbox_pvalue": 0.5, "adf_pvalue": 0.05,
                                          "wMAPE": 3.0}, []),
    ("rca_model_overfitting_check_profile", {"wMAPE_train": 12.0, "wMAPE_test": 35.0},
     ["wMAPE_train_below_threshold", "wMAPE_test_above_threshold"]),
    # Empty and failure results: nothing to test, nothing fails.
    ("regularity_stationarity_checks_profile", {"adf_pvalue": None, "kpss_pvalue": None, "error": "x"}, []),
    ("rca_model_overfitting_check_profile", {"message": "Empty data provided for model overfitting check"}, []),
    ("anomalies_value_consistency_profile", {"outliers": [], "message": "No variability in data"}, []),
])
def test_timeseries_default_table(profile, result, issues):
    pipeline = run_step(TimeseriesTest(metrics_list=TIMESERIES_METRICS_REGISTRY), {profile: result})
    assert [i.name for i in pipeline.get_issues_output()] == issues
    assert list(pipeline.store.issues_summary["issue"]) == issues
    for aggregate in pipeline.get_aggregate_issues():
        assert (aggregate.total_issues_tested, aggregate.issues_found) == (1, int(aggregate.name in issues))


def test_timeseries_step_tables():
    first, second = TimeseriesTest(), TimeseriesTest(threshold_lookup={})
    first.threshold_lookup["rca_seasonality_strength_check_profile"]["stvr"] = (0, 1)
    assert second.threshold_lookup == DEFAULT_THRESHOLD_LOOKUP
    # One bound given replaces that bound only: the other keys and profiles keep the built-in table.
    only = {"rca_model_overfitting_check_profile": {"wMAPE_test": (None, 40.0)}}
    results = {"rca_model_overfitting_check_profile": {"wMAPE_train": 1.0, "wMAPE_test": 30.0},
               "rca_seasonality_strength_check_profile": {"stvr": 0.9}}
    pipeline = run_step(TimeseriesTest(threshold_lookup=only, metrics_list=TIMESERIES_METRICS_REGISTRY), results)
    assert [i.name for i in pipeline.get_issues_output()] == ["wMAPE_train_below_threshold", "stvr_above_threshold"]
    assert DEFAULT_THRESHOLD_LOOKUP["rca_model_overfitting_check_profile"]["wMAPE_test"] == (None, 20.0)
    opened = {"rca_seasonality_strength_check_profile": {"stvr": (None, None)}}
    pipeline = run_step(TimeseriesTest(threshold_lookup=opened, metrics_list=TIMESERIES_METRICS_REGISTRY), results)
    assert [i.name for i in pipeline.get_issues_output()] == ["wMAPE_train_below_threshold",
                                                             "wMAPE_test_above_threshold"]
    assert [s.name for s in pipeline.get_segments()] == ["all"]
    # A lower bound above the upper one is refused by the issue record.
    with pytest.raises(ValueError, match="The lower threshold cannot be greater than the upper threshold."):
        run_step(TimeseriesTest(threshold_lookup={"rca_seasonality_strength_check_profile": {"stvr": (5, 1)}},
                                metrics_list=TIMESERIES_METRICS_REGISTRY),
                 {"rca_seasonality_strength_check_profile": {"stvr": 3}})
