"""Verdicts of the embeddings and time-series scans on real data, and the refusals of what they
cannot read: each refusal names what is wrong before anything is measured."""

from __future__ import annotations

import logging
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.datasets.pandas.pandas_embeddings_dataset import PandasEmbeddingsDataset
from ovix_vantrel.core.datasets.pandas.timeseries_dataset import PandasTimeSeriesDataset

SENTENCE_EMBEDDINGS = Path(__file__).resolve().parent.parent / "data" / "sentence_embeddings.npz"
SENTENCE_TOPICS = Path(__file__).resolve().parent.parent / "data" / "sentence_topics.npz"
# Yearly sunspot counts of 1700 to 2008, a public series.
SUNSPOTS = Path(__file__).resolve().parent.parent / "data" / "sunspots.csv"


@pytest.fixture(scope="module")
def sentences():
    """Sentence-model vectors (see tools/make_sentence_embeddings.py): two samples of cooking
    sentences and one of finance sentences, as frames of an item column and one column per component."""
    with np.load(SENTENCE_EMBEDDINGS) as stored:
        sets = {name: stored[name].astype(np.float64) for name in ("cooking_a", "cooking_b", "finance")}

    def frame(vectors):
        table = pd.DataFrame(vectors, columns=[f"c{i}" for i in range(vectors.shape[1])])
        table.insert(0, "item_id", np.arange(len(table)))
        return table

    return {name: frame(vectors) for name, vectors in sets.items()}


def _drift_scan(project, base, comparison):
    snapshot = project.embeddings_snapshots.create(name="sentences", dataset=base, comparison_dataset=comparison)
    return snapshot.scan_drift_metrics()


@pytest.mark.parametrize("backend", ["pandas", "spark-ansi", "spark"])
def test_sentence_embeddings_resample_passes_and_a_topic_change_is_flagged(project, sentences, backend, request):
    if backend == "pandas":
        make = PandasEmbeddingsDataset
    else:
        import ovix_vantrel.spark  # noqa: F401 - the Spark back-ends of the metrics
        from ovix_vantrel.spark.datasets.base_spark_embeddings_dataset import SparkEmbeddingsDataset

        spark = request.getfixturevalue("spark")
        before = spark.conf.get("spark.sql.ansi.enabled")
        spark.conf.set("spark.sql.ansi.enabled", str(backend == "spark-ansi").lower())
        request.addfinalizer(lambda: spark.conf.set("spark.sql.ansi.enabled", before))

        def make(frame):
            return SparkEmbeddingsDataset(spark.createDataFrame(frame))

    _, resample, _ = _drift_scan(project, make(sentences["cooking_a"]), make(sentences["cooking_b"]))
    assert list(resample["name"]) == []
    _, change, _ = _drift_scan(project, make(sentences["cooking_a"]), make(sentences["finance"]))
    assert list(change["name"]) == ["encoding_drift_above_threshold", "hypercube_iou_below_threshold"]
    # The overlap of 384 dimensions stays a readable share, not a product near zero.
    overlap = change.set_index("name")["metric_value"]["hypercube_iou_below_threshold"]
    assert 0.5 < overlap < 0.75


def test_sentence_embeddings_overlap_orders_pairs_as_the_volume_ratio(sentences):
    from ovix_vantrel.core.metrics.encodings import hypercube_iou

    def overlap_and_log_volume_ratio(first, second):
        a, b = (sentences[name].drop(columns="item_id").to_numpy() for name in (first, second))
        union = np.maximum(a.max(0), b.max(0)) - np.minimum(a.min(0), b.min(0))
        inner = np.minimum(a.max(0), b.max(0)) - np.maximum(a.min(0), b.min(0))
        spread = union > 0
        value = hypercube_iou(base_embedding=PandasEmbeddingsDataset(sentences[first]).embedding_values,
                              comparison_embedding=PandasEmbeddingsDataset(sentences[second]).embedding_values,
                              index_feature="item_id").value
        return value, np.sum(np.log(inner[spread] / union[spread])), int(spread.sum())

    pairs = [overlap_and_log_volume_ratio(*pair) for pair in
             [("cooking_a", "cooking_b"), ("cooking_a", "finance"), ("cooking_b", "finance")]]
    for value, log_ratio, dimensions in pairs:
        assert value == pytest.approx(np.exp(log_ratio / dimensions), rel=1e-9)
    # The resample overlaps most, by either reading.
    assert np.argsort([value for value, _, _ in pairs]).tolist() == np.argsort([ratio for _, ratio, _ in pairs]).tolist()
    assert pairs[0][0] > max(pairs[1][0], pairs[2][0])


def _sentence_frame(vectors, first_item=0):
    table = pd.DataFrame(vectors.astype(np.float64), columns=[f"c{i}" for i in range(vectors.shape[1])])
    table.insert(0, "item_id", np.arange(first_item, first_item + len(table)))
    return table


@pytest.fixture(scope="module")
def topics():
    """Sport (two samples), travel and medicine sentences from all-mpnet-base-v2 (768 dimensions, unit
    length) and paraphrase-multilingual-MiniLM-L12-v2 (384, norms near 5); see tools/make_sentence_embeddings.py."""
    with np.load(SENTENCE_TOPICS) as stored:
        sets = {name: stored[name] for name in stored.files if not name.endswith("/model")}
    frames = {name: _sentence_frame(vectors) for name, vectors in sets.items()}
    for model in ("mpnet", "multilingual"):
        # Half sport of the other sample, half travel: a mix of the two populations.
        frames[f"{model}/mix"] = _sentence_frame(np.vstack([sets[f"{model}/sport_b"][:50], sets[f"{model}/travel"][:50]]))
    return frames


_BOTH = ["encoding_drift_above_threshold", "hypercube_iou_below_threshold"]


@pytest.mark.parametrize("model", ["mpnet", "multilingual"])
@pytest.mark.parametrize("base, comparison, issues", [
    ("sport_a", "sport_b", []),
    ("sport_b", "sport_a", []),
    # The near pair: fixed bounds set on another model let it pass.
    ("sport_a", "travel", _BOTH),
    ("sport_a", "medicine", _BOTH),
    ("travel", "medicine", _BOTH),
    # Half of the comparison is another topic: its mean moves, its box still overlaps the base's.
    ("sport_a", "mix", ["encoding_drift_above_threshold"]),
])
def test_topic_changes_are_flagged_and_resamples_not_whatever_the_sentence_model(project, topics, model, base,
                                                                                 comparison, issues):
    _, found, aggregates = _drift_scan(project, PandasEmbeddingsDataset(topics[f"{model}/{base}"]),
                                       PandasEmbeddingsDataset(topics[f"{model}/{comparison}"]))
    assert list(found["name"]) == issues
    # The bounds applied are those learned from the base, shown with every verdict.
    learned = aggregates.set_index("name")["threshold"]
    drift_bound, overlap_bound = learned["encoding_drift_above_threshold"][1], learned["hypercube_iou_below_threshold"][0]
    assert 0.0 < drift_bound < 0.1 * (5.0 if model == "multilingual" else 1.0) and 0.5 < overlap_bound < 1.0


def test_vectors_not_of_unit_length_are_named_and_bounded_in_their_own_scale(project, topics, caplog):
    unit = _drift_scan(project, PandasEmbeddingsDataset(topics["mpnet/sport_a"]),
                       PandasEmbeddingsDataset(topics["mpnet/sport_b"]))[2].set_index("name")["threshold"]
    assert "not of unit length" not in caplog.text
    scaled = _drift_scan(project, PandasEmbeddingsDataset(topics["multilingual/sport_a"]),
                         PandasEmbeddingsDataset(topics["multilingual/sport_b"]))[2].set_index("name")["threshold"]
    assert "base_embedding: its vectors are not of unit length (norms 4.1" in caplog.text
    assert "comparison_embedding: its vectors are not of unit length" in caplog.text
    # Drift bounds follow the components' scale; the overlap has none.
    assert scaled["encoding_drift_above_threshold"][1] > 3 * unit["encoding_drift_above_threshold"][1]


@pytest.mark.parametrize("ansi", [True, False])
def test_spark_embeddings_learn_the_bounds_and_verdicts_of_pandas(project, topics, spark, ansi, monkeypatch):
    import ovix_vantrel.spark  # noqa: F401 - the Spark back-ends of the metrics
    from ovix_vantrel.spark.datasets.base_spark_embeddings_dataset import SparkEmbeddingsDataset

    before = spark.conf.get("spark.sql.ansi.enabled")
    spark.conf.set("spark.sql.ansi.enabled", str(ansi).lower())
    try:
        for comparison in ("sport_b", "travel"):
            base, other = topics["multilingual/sport_a"].copy(), topics[f"multilingual/{comparison}"].copy()
            # Text item ids, a few missing components: both back-ends split and read them alike.
            base["item_id"] = [f"sentence {i}" for i in range(len(base))]
            base.iloc[3, 5] = np.nan
            pandas_result = _drift_scan(project, PandasEmbeddingsDataset(base), PandasEmbeddingsDataset(other))
            spark_result = _drift_scan(project, SparkEmbeddingsDataset(spark.createDataFrame(base)),
                                       SparkEmbeddingsDataset(spark.createDataFrame(other)))
            for pandas_table, spark_table in zip(pandas_result[1:], spark_result[1:]):
                pd.testing.assert_frame_equal(pandas_table, spark_table, check_exact=False, rtol=1e-9)
            assert list(spark_result[1]["name"]) == ([] if comparison == "sport_b" else _BOTH)
    finally:
        spark.conf.set("spark.sql.ansi.enabled", before)


@pytest.mark.parametrize("backend", ["pandas", "spark"])
@pytest.mark.parametrize("role", ["base_embedding", "comparison_embedding"])
def test_an_infinite_component_is_refused_naming_its_set(project, topics, backend, role, request):
    base, comparison = topics["mpnet/sport_a"].copy(), topics["mpnet/sport_b"].copy()
    (base if role == "base_embedding" else comparison).iloc[7, 3] = np.inf
    make = PandasEmbeddingsDataset
    if backend == "spark":
        import ovix_vantrel.spark  # noqa: F401 - the Spark back-ends of the metrics
        from ovix_vantrel.spark.datasets.base_spark_embeddings_dataset import SparkEmbeddingsDataset

        spark = request.getfixturevalue("spark")

        def make(frame):
            return SparkEmbeddingsDataset(spark.createDataFrame(frame))

    with pytest.raises(ValueError, match=f"^{role}: 1 component\\(s\\) of its vectors are infinite"):
        _drift_scan(project, make(base), make(comparison))


def test_too_few_base_vectors_to_learn_bounds_from_are_refused_unless_bounds_are_given(project, topics):
    few = PandasEmbeddingsDataset(topics["mpnet/sport_a"].head(6))
    other = PandasEmbeddingsDataset(topics["mpnet/travel"])
    with pytest.raises(ValueError, match="^base_embedding: holds 6 vectors; .* need at least 10"):
        _drift_scan(project, few, other)
    snapshot = project.embeddings_snapshots.create(name="few", dataset=few, comparison_dataset=other)
    _, issues, _ = snapshot.scan_drift_metrics(metric_thresholds={"encoding_drift": (0.0, 0.01),
                                                                  "hypercube_iou": (0.0, 1.0)})
    assert list(issues["name"]) == ["encoding_drift_above_threshold"]


@pytest.mark.parametrize("sections, issues", [
    # The tabular drift scan's settings are its own.
    ({"scan_drift_metrics": {"ignore_upper_threshold": True}}, _BOTH),
    ({"scan_embeddings_drift_metrics": {"metric_filter": ["hypercube_iou"]}}, ["hypercube_iou_below_threshold"]),
    ({"scan_embeddings_drift_metrics": {"extras": {"metric_thresholds": {"hypercube_iou": [0.0, 1.0]}}}},
     ["encoding_drift_above_threshold"]),
])
def test_the_embeddings_scan_reads_its_own_configuration_section(project, topics, tmp_path, sections, issues):
    import json

    from ovix_vantrel.core.config import ovix_config

    path = tmp_path / "config.json"
    path.write_text(json.dumps(sections))
    with ovix_config(path):
        _, found, _ = _drift_scan(project, PandasEmbeddingsDataset(topics["mpnet/sport_a"]),
                                  PandasEmbeddingsDataset(topics["mpnet/travel"]))
    assert list(found["name"]) == issues


_VECTORLESS = {
    "only the item column": (pd.DataFrame({"item_id": [1, 2, 3]}),
                             "holds no vector column besides its item column 'item_id'"),
    "every component missing": (pd.DataFrame({"item_id": [1, 2], "a": [np.nan, np.nan], "b": [None, None]}),
                                "every component of its vectors is missing"),
    "a column of arrays": (pd.DataFrame({"item_id": [1, 2], "vec": [np.zeros(3), np.ones(3)]}),
                           "column 'vec' holds arrays; give one numeric column per component"),
    "ragged arrays": (pd.DataFrame({"item_id": [1, 2], "vec": [[0.0, 1.0, 2.0], [1.0] * 5]}),
                      r"column 'vec' holds arrays of unlike lengths \(3 and 5\)"),
    "a text component": (pd.DataFrame({"item_id": [1, 2], "a": [0.1, 0.2], "topic": ["food", "money"]}),
                         r"column 'topic' is not numeric \(object\)"),
    "no item column": (pd.DataFrame({"id": [1], "a": [0.5]}), r"has no item column 'item_id' \(item_col\)"),
}


@pytest.mark.parametrize("frame, message", _VECTORLESS.values(), ids=_VECTORLESS.keys())
def test_pandas_embeddings_without_usable_vectors_are_refused_naming_them(frame, message):
    with pytest.raises(ValueError, match=f"^embeddings: .*{message}"):
        PandasEmbeddingsDataset(frame)


def test_a_one_dimensional_array_is_refused_as_embeddings():
    with pytest.raises(ValueError, match="^embeddings: must be a pandas DataFrame .* not a 1-dimensional numpy array$"):
        PandasEmbeddingsDataset(np.arange(4.0))


@pytest.mark.parametrize("rows, schema, message", [
    ([(1,), (2,)], "item_id long", "holds no vector column besides its item column 'item_id'"),
    ([(1, [0.0, 1.0]), (2, [1.0, 2.0, 3.0])], "item_id long, vec array<double>", "column 'vec' holds arrays"),
    ([(1, "food", 0.1)], "item_id long, topic string, a double", r"column 'topic' is not numeric \(string\)"),
], ids=["only the item column", "arrays", "a text component"])
def test_spark_embeddings_without_usable_vectors_are_refused_naming_them(spark, rows, schema, message):
    from ovix_vantrel.spark.datasets.base_spark_embeddings_dataset import SparkEmbeddingsDataset

    with pytest.raises(ValueError, match=f"^embeddings: .*{message}"):
        SparkEmbeddingsDataset(spark.createDataFrame(rows, schema))


def test_spark_embeddings_with_every_component_missing_are_refused_by_the_scan(project, spark):
    import ovix_vantrel.spark  # noqa: F401 - the Spark back-ends of the metrics
    from ovix_vantrel.spark.datasets.base_spark_embeddings_dataset import SparkEmbeddingsDataset

    present = SparkEmbeddingsDataset(spark.createDataFrame([(1, 0.1, 0.2), (2, 0.3, 0.1)], "item_id long, a double, b double"))
    missing = SparkEmbeddingsDataset(spark.createDataFrame([(1, None, None), (2, None, None)],
                                                           "item_id long, a double, b double"))
    with pytest.raises(ValueError, match="^comparison_embedding: every component of its vectors is missing$"):
        _drift_scan(project, present, missing)


# ---- time series ---------------------------------------------------------------------------------


def _co2_monthly() -> pd.Series:
    """Mauna Loa CO2 by month (the public series statsmodels ships): a trend and a yearly season."""
    from statsmodels.datasets import co2

    return co2.load_pandas().data["co2"].resample("MS").mean().interpolate()


def _verdicts(project, dataset, **arguments):
    snapshot = project.timeseries_snapshots.create(name="series", dataset=dataset)
    _, issues, _ = snapshot.scan_timeseries_metrics(**arguments)
    return {name: value for name, value in zip(issues["name"], issues["metric_value"])}


def _scalars(verdicts):
    """The numbers of each flagged profile's result: the series' own lists are in time order anyway."""
    return {name: {key: value for key, value in result.items() if not isinstance(value, list)}
            for name, result in verdicts.items()}


def test_a_series_given_in_shuffled_order_gives_the_verdicts_of_the_sorted_series(project):
    values = _co2_monthly()
    predictions = values.shift(12).bfill()
    order = np.random.default_rng(3).permutation(len(values))
    in_order = _verdicts(project, PandasTimeSeriesDataset(values, "co2", predictions=predictions), period=12)
    shuffled = _verdicts(project, PandasTimeSeriesDataset(values.iloc[order], "co2",
                                                          predictions=predictions.iloc[order]), period=12)
    assert {"adf_pvalue_above_threshold", "kpss_pvalue_below_threshold"} <= set(in_order)
    assert list(shuffled) == list(in_order)
    # The reference: statsmodels' own test of the series in time order.
    from statsmodels.tsa.stattools import adfuller

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)  # the form of statsmodels' result, not its value
        reference = adfuller(values.to_numpy(), autolag="AIC")[1]
    assert shuffled["adf_pvalue_above_threshold"]["adf_pvalue"] == pytest.approx(reference, rel=1e-12)
    for name in in_order:
        assert _scalars(shuffled)[name] == pytest.approx(_scalars(in_order)[name], nan_ok=True)


def test_white_noise_is_not_seasonal_and_a_weekly_season_is(project):
    days = pd.date_range("2024-01-01", periods=365, freq="D")
    noise = pd.Series(np.random.default_rng(7).normal(20, 2, 365), index=days)
    season = noise + 6 * np.sin(2 * np.pi * np.arange(365) / 7)
    seasonal = {"seasonality_ratio_above_threshold", "stvr_above_threshold"}
    assert not seasonal & set(_verdicts(project, PandasTimeSeriesDataset(noise, "noise")))
    assert seasonal <= set(_verdicts(project, PandasTimeSeriesDataset(season, "season")))


_MONTHS = pd.date_range("1949-01-01", periods=48, freq="MS")
_PASSENGERS = pd.Series(np.linspace(112.0, 300.0, 48), index=_MONTHS, name="passengers")

_UNREADABLE_SERIES = {
    "values without their dates": ((_PASSENGERS.values, "passengers"), {},
                                   "^'data' must be timeseries data with timeseries index; it is no pandas series or "
                                   r"frame \(a ndarray\)"),
    "a text among the values": ((_PASSENGERS.astype(object).where(_PASSENGERS.index != _MONTHS[5], "n/a"),
                                 "passengers"), {},
                                r"^data \(column 'passengers'\): holds values that are not numbers, first 'n/a' at "
                                r"1949-06-01; a time series holds numbers$"),
    # Numbers read from a file as text pass for numbers until a profile subtracts or sums them.
    "numbers written as text": ((_PASSENGERS.map("{:.1f}".format), "passengers"), {},
                                r"^data \(column 'passengers'\): holds values that are not numbers, first '112.0' at "
                                r"1949-01-01; a time series holds numbers: convert text to numbers first "
                                r"\(pd.to_numeric\)$"),
    "numbers in pandas' string dtype": ((_PASSENGERS.astype("string"), "passengers"), {},
                                        r"^data \(column 'passengers'\): holds values that are not numbers, first "
                                        r"'112.0' at 1949-01-01"),
    # Undated predictions pair with the series' rows by position: the refusal names the date they pair with.
    "a plain list of predictions written as text": (
        (_PASSENGERS, "passengers"), {"predictions": [f"{value:.1f}" for value in _PASSENGERS]},
        r"^predictions: holds values that are not numbers, first '112.0' at 1949-01-01; a time series holds "
        r"numbers: convert text to numbers first \(pd.to_numeric\)$"),
    "an array of predictions with a text": (
        (_PASSENGERS, "passengers"), {"predictions": np.array([*_PASSENGERS.iloc[:3], "high", *_PASSENGERS.iloc[4:]],
                                                              dtype=object)},
        r"^predictions: holds values that are not numbers, first 'high' at 1949-04-01; a time series holds numbers$"),
    "predictions written as text": ((_PASSENGERS, "passengers"), {"predictions": _PASSENGERS.astype(str)},
                                    r"^predictions \(column 'passengers'\): holds values that are not numbers, first "
                                    r"'112.0' at 1949-01-01"),
    "numbers as categories": ((_PASSENGERS.astype("category"), "passengers"), {},
                              r"^data \(column 'passengers'\): holds categories \(dtype category\), not numbers; "
                              r"a time series holds numbers: convert them first \(.astype\(float\)\)$"),
    "a text among the predictions": ((_PASSENGERS, "passengers"),
                                     {"predictions": pd.DataFrame({"forecast": ["high"] * 48}, index=_MONTHS)},
                                     r"^predictions \(column 'forecast'\): holds values that are not numbers, first "
                                     r"'high' at 1949-01-01"),
    "predictions of other years": ((_PASSENGERS, "passengers"),
                                   {"predictions": pd.Series(_PASSENGERS.values,
                                                             index=pd.date_range("1999-01-01", periods=48, freq="MS"))},
                                   r"^predictions: dated 1999-01-01 to 2002-12-01, none of them a date of the series "
                                   r"\(1949-01-01 to 1952-12-01\)"),
    "zoned values, predictions without a zone": (
        (_PASSENGERS.tz_localize("Europe/Berlin"), "passengers"), {"predictions": _PASSENGERS.shift(1).bfill()},
        r"^predictions: dated 1949-01-01 to 1952-12-01, none of them a date of the series \(1949-01-01 to "
        r"1952-12-01\): its dates are without a time zone and the series' in Europe/Berlin"),
    "values without a zone, zoned predictions": (
        (_PASSENGERS, "passengers"), {"predictions": _PASSENGERS.tz_localize("UTC")},
        r"^predictions: .*: its dates are in UTC and the series' without a time zone"),
    "a repeated date": ((pd.concat([_PASSENGERS, _PASSENGERS.iloc[[7, 3]]]), "passengers"), {},
                        r"^data: 2 date\(s\) hold more than one value, first 1949-04-01; a time series holds one "
                        r"value per date: aggregate them first"),
    "an infinite value": ((_PASSENGERS.where(_PASSENGERS.index != _MONTHS[9], np.inf), "passengers"), {},
                          r"^data: holds an infinite value at 1949-10-01; a time series holds finite numbers$"),
    "an infinite prediction": ((_PASSENGERS, "passengers"),
                               {"predictions": _PASSENGERS.where(_PASSENGERS.index != _MONTHS[2], -np.inf)},
                               r"^predictions: holds an infinite value at 1949-03-01"),
}


@pytest.mark.parametrize("arguments, keywords, message", _UNREADABLE_SERIES.values(), ids=_UNREADABLE_SERIES.keys())
def test_time_series_that_the_profiles_cannot_read_are_refused_naming_what_is_wrong(arguments, keywords, message):
    with pytest.raises(ValueError, match=message):
        PandasTimeSeriesDataset(*arguments, **keywords)


def test_undated_predictions_of_the_series_length_still_pair_by_position(project):
    from ovix_vantrel.core.metrics.timeseries.metrics import rca_residual_diagnostics_profile

    plain = list(_PASSENGERS.values * 1.1)
    dated = pd.Series(plain, index=_MONTHS)
    assert rca_residual_diagnostics_profile(_PASSENGERS, predictions=plain).value["wMAPE"] == pytest.approx(
        rca_residual_diagnostics_profile(_PASSENGERS, predictions=dated).value["wMAPE"])


def _rows_shuffled(values):
    return values.iloc[np.random.default_rng(4).permutation(len(values))]


def _a_value_missing(values):
    return values.where(values.index != _MONTHS[6])


@pytest.mark.parametrize("rows", [_rows_shuffled, _a_value_missing], ids=["rows shuffled", "a value missing"])
def test_undated_predictions_pair_with_the_rows_as_given(rows):
    from ovix_vantrel.core.metrics.timeseries.metrics import (
        rca_model_overfitting_check_profile, rca_residual_diagnostics_profile)

    given = rows(_PASSENGERS)
    # A model's output for the rows as the user holds them: a plain list, one prediction per row (a row
    # whose value is missing has its prediction too).
    predicted = _PASSENGERS.reindex(given.index).to_numpy() * (1 + 0.1 * np.sin(np.arange(len(given))))
    paired = ~np.isnan(given.to_numpy())
    expected = 100 * np.abs(predicted - given.to_numpy())[paired].sum() / np.abs(given.to_numpy()[paired]).sum()
    diagnostics = rca_residual_diagnostics_profile(given, predictions=list(predicted)).value
    overfitting = rca_model_overfitting_check_profile(given, predictions=list(predicted), comparison_dataset=given,
                                                      comparison_dataset_predictions=predicted).value
    assert diagnostics["wMAPE"] == pytest.approx(expected, rel=1e-12)
    assert overfitting["wMAPE_train"] == overfitting["wMAPE_test"] == pytest.approx(expected, rel=1e-12)


def _co2_weekly() -> pd.Series:
    """Mauna Loa CO2 by week as statsmodels ships it: 59 of its 2284 weeks hold no value."""
    from statsmodels.datasets import co2

    return co2.load_pandas().data["co2"]


def _stl_share(values: pd.Series, period: int) -> float:
    from statsmodels.tsa.seasonal import STL

    return float(np.var(STL(values, period=period).fit().seasonal) / np.var(values))


@pytest.mark.parametrize("gaps", ["missing values", "missing dates"])
def test_a_public_series_with_gaps_is_measured_on_its_calendar(project, caplog, gaps):
    weekly = _co2_weekly()
    series = weekly if gaps == "missing values" else weekly.dropna()
    with caplog.at_level(logging.WARNING):
        verdicts = _verdicts(project, PandasTimeSeriesDataset(series, "co2"), metric_filter=[
            "regularity_stl_decomposition_profile", "regularity_stationarity_checks_profile",
            "rca_seasonality_strength_check_profile"], threshold_lookup={
            "regularity_stl_decomposition_profile": {"seasonality_ratio": (None, 0.0)},
            "regularity_stationarity_checks_profile": {"adf_pvalue": (None, 0.05)}})
    assert "59 of the 2284 dates of its calendar (weekly) hold no value, the longest gap from" in caplog.text
    # The reference: the whole calendar, its gaps filled, and a year of weeks as the season.
    filled = weekly.interpolate()
    ratio = verdicts["seasonality_ratio_above_threshold"]["seasonality_ratio"]
    assert ratio == pytest.approx(_stl_share(filled, 52), rel=1e-9)
    from statsmodels.tsa.stattools import adfuller

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        reference = adfuller(filled.to_numpy(), autolag="AIC")[1]
    assert verdicts["adf_pvalue_above_threshold"]["adf_pvalue"] == pytest.approx(reference, rel=1e-9)


@pytest.mark.parametrize("missing", [0.0, 0.1, 0.25])
@pytest.mark.parametrize("gaps", ["missing values", "missing dates"])
def test_a_weekly_season_is_found_whatever_share_of_its_days_is_missing(project, missing, gaps):
    days = pd.date_range("2024-01-01", periods=365, freq="D")
    rng = np.random.default_rng(11)
    season = pd.Series(rng.normal(20, 2, 365) + 6 * np.sin(2 * np.pi * np.arange(365) / 7), index=days)
    dropped = days[rng.choice(np.arange(1, 364), int(missing * 365), replace=False)]
    series = season.drop(dropped) if gaps == "missing dates" else season.where(~season.index.isin(dropped))
    assert {"seasonality_ratio_above_threshold", "stvr_above_threshold"} <= set(
        _verdicts(project, PandasTimeSeriesDataset(series, "season")))


@pytest.mark.parametrize("freq, period", [("D", 7), ("B", 5), ("W-SUN", 52), ("MS", 12), ("ME", 12),
                                          (pd.DateOffset(months=1), 12), ("QS", 4), ("QE-DEC", 4), ("h", 24)])
def test_the_default_period_follows_the_calendar_of_the_dates(freq, period):
    from ovix_vantrel.core.metrics.timeseries import metrics as tsm

    dates = pd.date_range("2021-01-04", periods=6 * period, freq=freq)
    rng = np.random.default_rng(2)
    values = pd.Series(rng.normal(0, 1, len(dates)) + 5 * np.sin(2 * np.pi * np.arange(len(dates)) / period),
                       index=dates).drop(dates[[4, 9]])
    assert tsm.rca_seasonality_strength_check_profile(values).value["stvr"] == pytest.approx(
        _stl_share(values.reindex(dates).interpolate(), period), rel=1e-9)


# Series of a step of several units (a reading every 2 hours, every quarter of an hour, every other day,
# every half hour), each missing one value.
OWN_STEPS = [("2h", 12), ("15min", 96), ("2D", 7), ("30min", 48)]


@pytest.mark.parametrize("freq, period", OWN_STEPS)
def test_a_series_of_its_own_step_missing_a_value_has_one_gap_to_fill(caplog, freq, period):
    from ovix_vantrel.core.metrics.timeseries import metrics as tsm

    dates = pd.date_range("2024-03-01", periods=8 * period, freq=freq)
    rng = np.random.default_rng(3)
    values = pd.Series(rng.normal(0, 1, len(dates)) + 5 * np.sin(2 * np.pi * np.arange(len(dates)) / period),
                       index=dates).drop(dates[[11]])
    assert tsm.rca_seasonality_strength_check_profile(values, period=period).value["stvr"] == pytest.approx(
        _stl_share(values.reindex(dates).interpolate(), period), rel=1e-9)
    assert f"1 of the {len(dates)} dates of its calendar ({freq}) hold no value" in caplog.text


@pytest.mark.parametrize("dates, calendar", [
    *[(pd.date_range("2024-03-01", periods=200, freq=freq).delete(11), "of a multiple step") for freq, _ in OWN_STEPS],
    *[(pd.date_range("2024-03-01", periods=200, freq=freq), "of a multiple step") for freq, _ in OWN_STEPS],
    (pd.DatetimeIndex(["2024-01-01 00:00", "2024-01-01 00:07", "2024-01-01 03:10", "2024-01-02 11:00",
                       "2024-01-04 09:01"] * 1).append(pd.date_range("2024-02-01", periods=60, freq="37min")
                                                      + pd.to_timedelta(np.arange(60) ** 2, unit="s")),
     "irregular dates"),
], ids=[*[f"{freq} gap" for freq, _ in OWN_STEPS], *[freq for freq, _ in OWN_STEPS], "irregular"])
def test_the_seasonal_checks_ask_for_the_period_that_no_calendar_implies(dates, calendar):
    from ovix_vantrel.core.metrics.timeseries import metrics as tsm

    values = pd.Series(np.random.default_rng(5).normal(0, 1, len(dates)), index=dates)
    for profile in (tsm.regularity_stl_decomposition_profile, tsm.rca_seasonality_strength_check_profile):
        assert profile(values).value["error"] == (f"period: no seasonal period follows from the series' calendar "
                                                  f"({calendar}); give period")


def test_a_series_mostly_missing_from_its_calendar_is_refused_naming_the_gap(project):
    days = pd.date_range("2024-01-01", periods=100, freq="D")
    sparse = pd.Series(np.arange(100.0), index=days).drop(days[10:70])
    with pytest.raises(ValueError, match="^dataset: 60 of the 100 dates of its calendar \\(daily\\) hold no value, "
                                         "the longest gap from 2024-01-11 to 2024-03-10; too few"):
        _verdicts(project, PandasTimeSeriesDataset(sparse, "sparse"))


def test_a_profile_that_fails_is_recorded_as_failed_not_as_a_healthy_value(project, monkeypatch):
    import statsmodels.tsa.stattools as stattools

    def unconverged(*args, **kwargs):
        raise np.linalg.LinAlgError("SVD did not converge")

    monkeypatch.setattr(stattools, "adfuller", unconverged)
    years = pd.Series(np.random.default_rng(4).normal(10, 1, 40), index=pd.date_range("1980-01-01", periods=40,
                                                                                       freq="YS"))
    snapshot = project.timeseries_snapshots.create(name="years", dataset=PandasTimeSeriesDataset(years, "years"))
    _, issues, aggregates = snapshot.scan_timeseries_metrics()
    failed = issues[issues["name"] == "profile_failed"]
    errors = {getattr(metric, "__name__", metric): value["error"] for metric, value in
              zip(failed["metric"], failed["metric_value"])}
    assert errors == {
        "regularity_stl_decomposition_profile": "period: no seasonal period follows from the series' calendar "
                                                "(yearly); give period",
        "regularity_stationarity_checks_profile": "SVD did not converge",
        "rca_seasonality_strength_check_profile": "period: no seasonal period follows from the series' calendar "
                                                  "(yearly); give period",
    }
    # Given a period, the yearly series' seasonal profiles run.
    _, issues, _ = snapshot.scan_timeseries_metrics(period=4)
    assert list(issues["name"]).count("profile_failed") == 1


def _sunspots(index_of) -> pd.Series:
    """Yearly sunspot counts of 1700 to 2008, one year missing."""
    data = pd.read_csv(SUNSPOTS)
    counts = pd.Series(data["sunspots"].to_numpy(), index=index_of(data["year"]))
    return counts.drop(counts.index[150])


def _years(first: int, unit: str):
    return lambda years: pd.DatetimeIndex((years - 1700 + first).astype(str).to_numpy().astype(f"datetime64[{unit}]"))


# More than 292 years: a span no difference of nanoseconds holds, of dates as pandas reads them and of
# dates before 1677, which only a coarser unit holds.
_LONG_CALENDARS = {"years": _years(1700, "ns"), "years from 1100, in seconds": _years(1100, "s")}


@pytest.mark.parametrize("index_of", list(_LONG_CALENDARS.values()), ids=list(_LONG_CALENDARS))
def test_a_long_yearly_series_with_a_gap_is_read_on_its_calendar(project, index_of):
    gapped = _sunspots(index_of)
    every_year = pd.date_range(gapped.index[0], periods=len(gapped) + 1, freq="YS", unit=gapped.index.unit)
    filled = gapped.reindex(every_year).interpolate()
    found, expected = (_scalars(_verdicts(project, PandasTimeSeriesDataset(series, "sunspots"), period=11))
                       for series in (gapped, filled))
    assert "profile_failed" not in found
    assert found == expected


def test_a_long_series_of_periods_with_a_gap_is_read_on_its_calendar():
    from ovix_vantrel.core.metrics.timeseries.metrics import regularity_stationarity_checks_profile

    gapped = _sunspots(lambda years: pd.PeriodIndex(years - 600, freq="Y"))
    filled = pd.Series(gapped.to_numpy(), index=gapped.index.year).reindex(range(1100, 1409)).interpolate()
    found = regularity_stationarity_checks_profile(gapped).value
    assert "error" not in found
    assert found == regularity_stationarity_checks_profile(filled.to_numpy()).value


def test_a_profile_whose_calendar_cannot_be_built_is_recorded_as_failed(project, monkeypatch):
    """A fault met putting the series on its calendar is the profile's failure, as one of its computation."""
    from ovix_vantrel.core.metrics.timeseries import metrics as tsm

    def overflowing(series, argument="dataset"):
        raise OverflowError("Python int too large to convert to C long")

    monkeypatch.setattr(tsm, "on_calendar", overflowing)
    snapshot = project.timeseries_snapshots.create(name="years", dataset=PandasTimeSeriesDataset(
        _sunspots(_LONG_CALENDARS["years"]), "sunspots"))
    _, issues, _ = snapshot.scan_timeseries_metrics(period=11)
    failed = issues[issues["name"] == "profile_failed"]
    assert {getattr(metric, "__name__", metric): value["error"] for metric, value in
            zip(failed["metric"], failed["metric_value"])} == {
        name: "Python int too large to convert to C long" for name in (
            "regularity_stl_decomposition_profile", "regularity_acf_pacf_analysis_profile",
            "regularity_stationarity_checks_profile", "rca_seasonality_strength_check_profile")}
