"""The embeddings, recommender and time-series snapshots' scans, through a real project and its
library database."""

import inspect
import re

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.datasets.pandas.base_pandas_recommender_dataset import PandasRecommenderDataset
from ovix_vantrel.core.datasets.pandas.pandas_embeddings_dataset import PandasEmbeddingsDataset
from ovix_vantrel.core.datasets.pandas.timeseries_dataset import PandasTimeSeriesDataset
from ovix_vantrel.core.db.models import Metric as MetricRecord
from ovix_vantrel.core.db.models import Scan as ScanRecord
from ovix_vantrel.core.db.models import ScanStatus
from ovix_vantrel.core.utils import load_sample



def embedding_table(shift, seed):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(shift, 1.0, (60, 3)), columns=["x", "y", "z"])
    frame.insert(0, "item_id", range(60))
    return frame


def embeddings(shift, seed):
    return PandasEmbeddingsDataset(embedding_table(shift, seed))


def census_recommendations(rows=300):
    """Each census person is a user shown every occupation, scored by closeness of working hours;
    engagement follows their own occupation and education."""
    census = load_sample("adult").head(rows).dropna(subset=["occupation"])
    occupations = sorted(census["occupation"].unique())
    hours = census.groupby("occupation")["hours-per-week"].mean()
    log = census.reset_index().merge(pd.DataFrame({"item_id": occupations}), how="cross")
    log = log.rename(columns={"index": "user_id"})
    log["recommendation_score"] = (5 - (log["hours-per-week"] - log["item_id"].map(hours)).abs() / 10).clip(0, 5)
    log["engagement_score"] = np.where(log["occupation"] == log["item_id"], 5.0, log["education-num"] / 4)
    metadata = census.groupby("occupation")[["age", "hours-per-week", "education-num"]].mean()
    metadata = metadata.reset_index().rename(columns={"occupation": "item_id"})
    return PandasRecommenderDataset(log[["user_id", "item_id", "recommendation_score", "engagement_score"]], metadata)


def test_embeddings_scan_finds_drift_of_a_shifted_set(project):
    snapshot = project.embeddings_snapshots.create(name="emb", dataset=embeddings(0, 1),
                                                   comparison_dataset=embeddings(3.0, 2))
    segments, issues, aggregates = snapshot.scan_drift_metrics()
    assert list(segments["name"]) == ["all"]
    # Far apart sets: the mean embedding moved (a high drift) and the sets barely overlap.
    assert list(issues["name"]) == ["encoding_drift_above_threshold", "hypercube_iou_below_threshold"]
    assert list(aggregates["name"]) == ["encoding_drift_above_threshold", "hypercube_iou_below_threshold"]
    without = project.embeddings_snapshots.create(name="solo", dataset=embeddings(0, 1))
    with pytest.raises(ValueError, match="This snapshot needs a comparison dataset"):
        without.scan_drift_metrics()


def test_recommender_scan_is_recorded(project, db):
    snapshot = project.recommender_snapshots.create(name="census recs", dataset=census_recommendations())
    segments, issues, aggregates = snapshot.scan_accuracy_metrics(relevance_threshold=3.0, k=5)
    # Both sides of the nine scores, the upper side of the two errors and the three drift metrics.
    assert list(segments["name"]) == ["all"] and len(aggregates) == 23
    scan = db.query(ScanRecord).order_by(ScanRecord.start_time.desc()).first()
    assert scan.status == ScanStatus.COMPLETED
    names = {m.name for m in db.query(MetricRecord).filter(MetricRecord.scan_id == scan.id)}
    assert {"precision", "ndcg", "personalisation", "intra_list_similarity", "concept_drift"} <= names
    assert set(issues["name"]) <= set(aggregates["name"])


def test_failed_recommender_scan_is_recorded_failed(project, db, monkeypatch):
    from ovix_vantrel.core.pipelines.recommender_pipelines import RecommenderAccuracyMetricsScanPipeline

    def fail(self):
        raise TypeError("the metric could not be computed")

    data = census_recommendations(50)
    snapshot = project.recommender_snapshots.create(name="broken", dataset=data)
    # Bounds that are no numbers are refused before the scan is recorded; a failure inside the run is recorded.
    with pytest.raises(ValueError, match="each bound must be a finite number or None, not 'low'"):
        snapshot.scan_accuracy_metrics(metric_thresholds={"precision": ("low", "high")})
    assert db.query(ScanRecord).count() == 0
    monkeypatch.setattr(RecommenderAccuracyMetricsScanPipeline, "run", fail)
    with pytest.raises(TypeError, match="could not be computed"):
        snapshot.scan_accuracy_metrics()
    assert db.query(ScanRecord).order_by(ScanRecord.start_time.desc()).first().status == ScanStatus.FAILED


def weekly_series():
    index = pd.date_range("2024-01-01", periods=84, freq="D")
    rng = np.random.default_rng(0)
    values = pd.Series(20 + 5 * np.sin(2 * np.pi * np.arange(84) / 7) + rng.normal(0, 0.5, 84), index=index)
    return PandasTimeSeriesDataset(values, "weekly", predictions=values.shift(7).bfill())


def test_timeseries_scan_of_a_seasonal_series(project):
    snapshot = project.timeseries_snapshots.create(name="weekly", dataset=weekly_series())
    segments, issues, aggregates = snapshot.scan_timeseries_metrics(period=7)
    assert list(segments["name"]) == ["all"]
    assert {"seasonality_ratio_above_threshold", "stvr_above_threshold"} <= set(issues["name"])
    assert len(aggregates) == 30


def _monthly(values):
    return pd.Series(values, index=pd.date_range("1949-01-01", periods=len(values), freq="MS"))


def _airline_like(rows=144, seed=0):
    """Monthly passengers: a rising trend and a yearly season that grows with it."""
    months = np.arange(rows)
    noise = np.random.default_rng(seed).normal(0, 5, rows)
    return _monthly((100 + 2.5 * months) * (1 + 0.2 * np.sin(2 * np.pi * months / 12)) + noise)


@pytest.mark.parametrize("series, issues", [
    (_airline_like(), {"adf_pvalue_above_threshold", "kpss_pvalue_below_threshold"}),
    (_monthly(np.random.default_rng(1).normal(50, 3, 144)), set()),
], ids=["trending and seasonal", "stationary"])
def test_timeseries_stationarity_flags_a_series_that_is_not_stationary(project, series, issues):
    snapshot = project.timeseries_snapshots.create(name="monthly", dataset=PandasTimeSeriesDataset(series, "monthly"))
    _, found, aggregates = snapshot.scan_timeseries_metrics(metric_filter=["regularity_stationarity_checks_profile"])
    assert set(found["name"]) == issues
    assert len(aggregates) == 4


def test_a_timeseries_scan_with_a_period_beyond_the_series_is_refused(project):
    values = pd.Series(np.arange(84.0), index=pd.date_range("2024-01-01", periods=84, freq="D"))
    snapshot = project.timeseries_snapshots.create(name="short", dataset=PandasTimeSeriesDataset(values, "daily"))
    with pytest.raises(ValueError, match=r"^period: expected a whole number from 2 to the series' length \(84\), "
                                         r"got 1000000000$"):
        snapshot.scan_timeseries_metrics(period=10**9)


def _scanned_values(db, snapshot, **kwargs):
    snapshot.scan_accuracy_metrics(**kwargs)
    scan = db.query(ScanRecord).order_by(ScanRecord.start_time.desc()).first()
    assert scan.status == ScanStatus.COMPLETED
    return {m.name: m.value for m in db.query(MetricRecord).filter(MetricRecord.scan_id == scan.id)}


def test_recommender_scan_of_spark_data_records_the_pandas_values(project, db, spark):
    pytest.importorskip("pyspark")
    import ovix_vantrel.spark  # noqa: F401 - the Spark back-ends of the metrics
    from ovix_vantrel.spark.datasets.base_spark_recommender_dataset import SparkRecommenderDataset

    census = census_recommendations(40)
    log, metadata = census._user_item_engagement_scores.copy(), census._item_metadata
    # Scores apart by item, so that every ranking is the same whichever back-end breaks ties.
    log["recommendation_score"] += log["item_id"].rank(method="dense") * 1e-6
    pandas_values = _scanned_values(db, project.recommender_snapshots.create(
        name="pandas recs", dataset=PandasRecommenderDataset(log, metadata)), relevance_threshold=3.0, k=5)
    spark_dataset = SparkRecommenderDataset(spark.createDataFrame(log), spark.createDataFrame(metadata))
    spark_values = _scanned_values(db, project.recommender_snapshots.create(name="spark recs", dataset=spark_dataset),
                                   relevance_threshold=3.0, k=5)
    # The drift metrics need a test period that a recommender dataset does not have.
    assert {name for name, value in spark_values.items() if value is None or np.isnan(value)} == {
        "concept_drift", "prediction_drift", "reconstruction_loss"}
    assert spark_values == pytest.approx(pandas_values, nan_ok=True)


@pytest.mark.parametrize("gap", [False, True], ids=["complete", "one value missing"])
def test_embeddings_scan_of_spark_data_finds_the_pandas_issues(project, spark, gap):
    pytest.importorskip("pyspark")
    import ovix_vantrel.spark  # noqa: F401 - the Spark back-ends of the metrics
    from ovix_vantrel.spark.datasets.base_spark_embeddings_dataset import SparkEmbeddingsDataset

    def table(shift, seed):
        frame = embedding_table(shift, seed)
        if gap and shift:
            # One missing component hides no drift: the values present still moved.
            frame.loc[4, "y"] = np.nan
        return frame

    def scanned(make):
        snapshot = project.embeddings_snapshots.create(name="emb", dataset=make(0, 1), comparison_dataset=make(3.0, 2))
        segments, issues, aggregates = snapshot.scan_drift_metrics()
        return segments[["name", "number_of_samples"]], issues[["name", "metric_value"]], aggregates[["name"]]

    spark_result = scanned(lambda shift, seed: SparkEmbeddingsDataset(spark.createDataFrame(table(shift, seed))))
    pandas_result = scanned(lambda shift, seed: PandasEmbeddingsDataset(table(shift, seed)))
    assert list(spark_result[1]["name"]) == ["encoding_drift_above_threshold", "hypercube_iou_below_threshold"]
    for found, expected in zip(spark_result, pandas_result):
        pd.testing.assert_frame_equal(found, expected)


def _recommender_snapshot(project):
    return project.recommender_snapshots.create(name="recs", dataset=census_recommendations(50))


def _embeddings_snapshot(project):
    return project.embeddings_snapshots.create(name="emb", dataset=embeddings(0, 1), comparison_dataset=embeddings(3.0, 2))


def _timeseries_snapshot(project):
    return project.timeseries_snapshots.create(name="weekly", dataset=weekly_series())


@pytest.mark.parametrize("snapshot_of, operation, keywords, refused", [
    (_recommender_snapshot, "scan_accuracy_metrics", {"relevance_treshold": 3.0},
     "'relevance_treshold' (did you mean 'relevance_threshold'?)"),
    (_recommender_snapshot, "scan_accuracy_metrics", {"kk": 5, "k": 4}, "'kk' (did you mean 'k'?)"),
    (_recommender_snapshot, "scan_accuracy_metrics", {"metric_treshold": {}},
     "'metric_treshold' (did you mean 'metric_thresholds'?)"),
    (_embeddings_snapshot, "scan_drift_metrics", {"metric_tresholds": {"encoding_drift": (0.0, 0.1)}},
     "'metric_tresholds' (did you mean 'metric_thresholds'?)"),
    (_timeseries_snapshot, "scan_timeseries_metrics", {"periods": 7}, "'periods' (did you mean 'period'?)"),
    (_timeseries_snapshot, "scan_timeseries_metrics", {"threshold_lookups": {}},
     "'threshold_lookups' (did you mean 'threshold_lookup'?)"),
])
def test_a_misspelt_keyword_of_a_modality_scan_is_refused_before_the_scan_starts(
        project, db, snapshot_of, operation, keywords, refused):
    snapshot = snapshot_of(project)
    scans_before = db.query(ScanRecord).count()
    with pytest.raises(TypeError, match=f"^{operation}\\(\\) got keyword arguments that nothing in the scan takes: "
                                        f"{re.escape(refused)}$"):
        getattr(snapshot, operation)(**keywords)
    assert db.query(ScanRecord).count() == scans_before


@pytest.mark.parametrize("snapshot_of, operation, metric_filter, refused", [
    (_recommender_snapshot, "scan_accuracy_metrics", ["ndcg", "ndgc"], "'ndgc' (did you mean 'ndcg'?)"),
    (_embeddings_snapshot, "scan_drift_metrics", ["encoding_drift", "hypercube_iuo"],
     "'hypercube_iuo' (did you mean 'hypercube_iou'?)"),
    (_timeseries_snapshot, "scan_timeseries_metrics", "stationarity", None),
])
def test_a_misspelt_metric_name_of_a_modality_scan_is_refused_before_the_scan_starts(
        project, db, snapshot_of, operation, metric_filter, refused):
    snapshot = snapshot_of(project)
    scans_before = db.query(ScanRecord).count()
    if refused is None:
        with pytest.raises(TypeError, match="^metric_filter must be a list of names, not the text "):
            getattr(snapshot, operation)(metric_filter=metric_filter)
    else:
        with pytest.raises(ValueError, match=f"^metric_filter names what is not known: {re.escape(refused)}; "):
            getattr(snapshot, operation)(metric_filter=metric_filter)
    assert db.query(ScanRecord).count() == scans_before


def test_the_modality_scans_declare_every_setting_their_metrics_take():
    # A setting a metric takes that its scan does not declare would be refused as a misspelling.
    from ovix_vantrel.core.metrics.encodings.metrics import ENCODING_METRICS_REGISTRY
    from ovix_vantrel.core.metrics.recommender.metrics import RECOMMENDER_METRICS_REGISTRY
    from ovix_vantrel.core.metrics.timeseries.metrics import TIMESERIES_METRICS_REGISTRY
    from ovix_vantrel.core.snapshots import EmbeddingsSnapshot, RecommenderSnapshot, TimeseriesSnapshot

    def settings(registry, supplied):
        return {name for member in registry for name, parameter in inspect.signature(member).parameters.items()
                if parameter.kind is not parameter.VAR_KEYWORD} - supplied

    def declared(operation, options):
        return set(inspect.signature(operation).parameters) | set(options.__annotations__)

    from ovix_vantrel.core.snapshots._side_scan_options import (
        EmbeddingsScanOptions, RecommenderScanOptions, TimeseriesProfileOptions)

    recommender_supplied = {"pred", "label", "item_metadata", "user_col", "item_col"}
    assert settings(RECOMMENDER_METRICS_REGISTRY, recommender_supplied) <= declared(
        RecommenderSnapshot.scan_accuracy_metrics, RecommenderScanOptions)
    assert settings(ENCODING_METRICS_REGISTRY, {"base_embedding", "comparison_embedding", "index_feature"}) <= declared(
        EmbeddingsSnapshot.scan_drift_metrics, EmbeddingsScanOptions)
    timeseries_supplied = {"dataset", "predictions", "date_col", "comparison_dataset", "comparison_dataset_predictions"}
    assert settings(TIMESERIES_METRICS_REGISTRY, timeseries_supplied) <= declared(
        TimeseriesSnapshot.scan_timeseries_metrics, TimeseriesProfileOptions)


def test_recommender_scan_lists_its_settings_and_passes_them_on(project, db):
    from ovix_vantrel.core.snapshots import RecommenderSnapshot

    parameters = list(inspect.signature(RecommenderSnapshot.scan_accuracy_metrics).parameters)
    assert parameters[:5] == ["self", "issue_storage_limit", "relevance_threshold", "k", "threshold_interval"]
    snapshot = _recommender_snapshot(project)
    # Every metric falls outside an interval that holds no value, and inside one that holds them all.
    _, narrow, _ = snapshot.scan_accuracy_metrics(threshold_interval=(2.0, 2.0), metric_filter=["precision", "ndcg"])
    _, wide, _ = snapshot.scan_accuracy_metrics(threshold_interval=(-1.0, 2.0), metric_filter=["precision", "ndcg"])
    assert sorted(narrow["name"]) == ["ndcg_below_threshold", "precision_below_threshold"] and wide.empty


def _recommendations_of(change):
    census = census_recommendations(20)
    return PandasRecommenderDataset(change(census._user_item_engagement_scores), census._item_metadata)


@pytest.mark.parametrize("dataset, arguments, message", [
    # The scan's k is checked where every operation's counts are; a metric called alone says it its own way.
    (lambda: census_recommendations(20), dict(k=0), r"^k must be a whole number of at least 1, got 0\.$"),
    (lambda: census_recommendations(20), dict(k=-2), r"^k must be a whole number of at least 1, got -2\.$"),
    (lambda: census_recommendations(20), dict(k=2.5), r"^k must be a whole number of at least 1, got 2\.5\.$"),
    (lambda: census_recommendations(20), dict(relevance_threshold="high"),
     "^relevance_threshold: expected a finite score, got 'high'$"),
    (lambda: census_recommendations(20), dict(relevance_threshold=float("nan")),
     "^relevance_threshold: expected a finite score, got nan$"),
    (lambda: _recommendations_of(lambda log: log.head(0)), {},
     "^recommendation scores: the dataset holds no recommended row to measure$"),
    (lambda: _recommendations_of(lambda log: log.drop(columns="recommendation_score")), {},
     "^recommendation_score_col: the column 'recommendation_score' is not among the columns of the user-item "
     "scores \\('user_id', 'item_id', 'engagement_score'\\)$"),
    (lambda: _recommendations_of(lambda log: log.drop(columns="user_id")), {}, "^user_col: the column 'user_id' is not among the columns"),
], ids=["k 0", "k negative", "k not whole", "threshold text", "threshold NaN", "no row", "no score column",
        "no user column"])
def test_recommender_arguments_that_mean_nothing_are_refused_before_the_scan_is_recorded(
        project, db, dataset, arguments, message):
    snapshot = project.recommender_snapshots.create(name="recs", dataset=dataset())
    scans_before = db.query(ScanRecord).count()
    with pytest.raises(ValueError, match=message):
        snapshot.scan_accuracy_metrics(**arguments)
    assert db.query(ScanRecord).count() == scans_before


@pytest.mark.parametrize("arguments, message", [
    # Left as they were, each would let the outlier profile report no outlier (or every value one) as healthy.
    ({"method": "mad"}, r"^method: expected one of 'zscore', 'iqr' \(in any case\), got 'mad'$"),
    ({"method": None}, r"^method: expected one of 'zscore', 'iqr' \(in any case\), got None$"),
    ({"z_threshold": -1.0}, r"^z_threshold: expected a finite number of deviations, 0 or more, got -1.0$"),
    ({"z_threshold": float("nan")}, r"^z_threshold: expected a finite number of deviations, 0 or more, got nan$"),
    ({"z_threshold": "3"}, r"^z_threshold: expected a finite number of deviations, 0 or more, got '3'$"),
], ids=["unknown rule", "no rule", "negative bound", "NaN bound", "bound as text"])
def test_timeseries_outlier_settings_that_mean_nothing_are_refused_before_the_scan_starts(project, arguments, message):
    snapshot = _timeseries_snapshot(project)
    with pytest.raises(ValueError, match=message):
        snapshot.scan_timeseries_metrics(**arguments)
    _, issues, _ = snapshot.scan_timeseries_metrics(method="IQR", z_threshold=np.float32(2.5))
    assert "profile_failed" not in set(issues["name"])


def test_an_empty_time_series_is_refused_before_anything_is_tested(project):
    values = pd.Series([np.nan, np.nan], index=pd.date_range("2024-01-01", periods=2, freq="D"))
    for series in (values, values.iloc[:0]):
        snapshot = project.timeseries_snapshots.create(name="empty", dataset=PandasTimeSeriesDataset(series, "empty"))
        with pytest.raises(ValueError, match=rf"^dataset: the time series holds no value \({len(series)} rows, none "
                                             r"of them present\)$"):
            snapshot.scan_timeseries_metrics()
