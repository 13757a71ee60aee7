"""Scans of Spark snapshots give the pandas results on the same data, in either ANSI mode, without
bringing the frames to the driver. Drift: histogram counts on hundreds of edges, the exact
Kolmogorov-Smirnov statistic and its p-value, text categories, missing values, and a Spark failure
confined to one column's measure. Expectations on Great Expectations' Spark engine, and
fingerprints as Spark aggregates."""

import json
import logging
import math
import os
import re
import subprocess
import sys
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
from scipy import stats

pytest.importorskip("pyspark")

from pyspark.errors import PySparkException  # noqa: E402
from pyspark.sql import functions as F  # noqa: E402

import ovix_vantrel.spark.drift.buckets as drift_buckets  # noqa: E402
import ovix_vantrel.spark.drift.columns as drift_columns  # noqa: E402
import ovix_vantrel.spark.drift.expressions as drift_expressions  # noqa: E402
import ovix_vantrel.spark.drift.grid as drift_grid  # noqa: E402
import ovix_vantrel.spark.drift.grid_scan as drift_grid_scan  # noqa: E402
import ovix_vantrel.spark.drift.ks as drift_ks  # noqa: E402
import ovix_vantrel.spark.drift.workers as drift_workers  # noqa: E402
from ovix_vantrel.core import projects  # noqa: E402
from ovix_vantrel.core._histogram_bins import expected_new_shares  # noqa: E402
from ovix_vantrel.core.datasets.pandas import SimplePandasDataset  # noqa: E402
from ovix_vantrel.core.datasets.utils import histogram_bin_breakpoints  # noqa: E402
from ovix_vantrel.core.db.models import ScanStatus  # noqa: E402
from ovix_vantrel.core.expectations import get_validator  # noqa: E402
from ovix_vantrel.core.measures.drift_measures import DRIFT_MEASURES  # noqa: E402
from ovix_vantrel.core.snapshots.snapshot_scans.drift_metrics_scan import calculate_drift_measures  # noqa: E402
from ovix_vantrel.spark.calculation_handlers import spark_combined_population_std  # noqa: E402
from ovix_vantrel.spark.datasets import SimpleSparkDataset  # noqa: E402
from ovix_vantrel.spark.drift import SparkDriftColumns, bucket_counts, histogram_buckets  # noqa: E402
from tests.spark.spark_jobs import count_all_jobs  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::UserWarning")
REPOSITORY = Path(__file__).resolve().parents[2]

FEATURES = ["weight (kg)", "score", "city", "grade"]
ROLES = dict(
    feature_names=FEATURES,
    categorical_features=["city", "grade"],
    continuous_features=["weight (kg)", "score"],
    target_name="label",
)


def table(seed: int, shift: float, rows: int = 160) -> pd.DataFrame:
    """What users bring: a float column with missing values and an odd label, rounded scores (ties),
    text categories with a missing one, whole-number categories."""
    rng = np.random.default_rng(seed)
    weight = rng.normal(70 + 10 * shift, 12, rows).round(1)
    weight[::17] = np.nan
    city = rng.choice(["Lyon", "Nice", "O'Hara"], rows, p=[0.5 - shift / 2, 0.3, 0.2 + shift / 2]).astype(object)
    city[5::23] = None
    return pd.DataFrame({
        "weight (kg)": weight,
        "score": rng.gamma(2.0 + shift, 1.5, rows).round(1),
        "city": city,
        "grade": rng.integers(0, 4 + int(shift > 0), rows),
        "label": rng.integers(0, 2, rows),
    })


def pandas_dataset(frame: pd.DataFrame, name: str) -> SimplePandasDataset:
    half = len(frame) // 2
    parts = frame.iloc[:half], frame.iloc[half:]
    return SimplePandasDataset(x_train=parts[0][FEATURES], y_train=parts[0]["label"], x_valid=parts[1][FEATURES],
                               y_valid=parts[1]["label"], name=name, **ROLES)


def spark_dataset(session, frame: pd.DataFrame, name: str) -> SimpleSparkDataset:
    half = len(frame) // 2
    # pandas' NaN arrives as null in a double column; one missing weight is a real NaN instead.
    numbered = frame.assign(__row=np.arange(len(frame))).astype(object)
    rows = session.createDataFrame(
        numbered.where(numbered.notna(), None).values.tolist(),
        "`weight (kg)` double, score double, city string, grade long, label long, __row long")
    first, second = rows.where(F.col("__row") < half), rows.where(F.col("__row") >= half)
    nan_weight = F.when(F.col("weight (kg)").isNull() & (F.col("score") > 3), F.lit(float("nan")))
    parts = [part.drop("__row").withColumn("weight (kg)", F.coalesce(F.col("weight (kg)"), nan_weight))
             for part in (first, second)]
    return SimpleSparkDataset(parts[0], parts[1], None, name=name, **ROLES)


def _issue_rows(issues: pd.DataFrame):
    rows = []
    for _, issue in issues.iterrows():
        measure = issue["measure"].__name__ if callable(issue["measure"]) else issue["measure"]
        rows.append((issue["name"], issue["feature"], measure, round(float(issue["measure_value"]), 9)))
    return sorted(rows)


def _measures(aggregates: pd.DataFrame):
    return sorted((row["name"], int(row["issues_found"]), int(row["total_issues_tested"])) for _, row in aggregates.iterrows())


def _with_infinities(base: pd.DataFrame, comparison: pd.DataFrame) -> None:
    base.loc[3, "score"] = np.inf
    comparison.loc[[7, 9], "score"] = [-np.inf, np.inf]


def snapshots_on_both(session, base: pd.DataFrame, comparison: pd.DataFrame):
    """A data-only snapshot of the two tables on pandas, and one on Spark."""
    project = projects.open("drift on both back-ends")
    on_pandas = project.snapshots.create(
        name="pandas", dataset=pandas_dataset(base, "base"), comparison_dataset=pandas_dataset(comparison, "new"),
        model=None)
    on_spark = project.snapshots.create(
        name="spark", dataset=spark_dataset(session, base, "base"),
        comparison_dataset=spark_dataset(session, comparison, "new"), model=None)
    return on_pandas, on_spark


def test_infinite_values_are_outliers_on_both_back_ends(session, db):
    """An infinite value lies beyond any distance from the mean; the finite ones are scored on the mean
    and spread of the finite values, which the infinities would make infinite and not a number."""
    base, comparison = table(1, 0.0), table(2, 0.3)
    base.loc[[3, 40, 41, 90], "score"] = [np.inf, -np.inf, np.inf, np.inf]
    finite = base["score"][np.isfinite(base["score"])]
    expected = 4 + int(((finite - finite.mean()).abs() > 2.0 * finite.std(ddof=0)).sum())
    counts = []
    for snapshot in snapshots_on_both(session, base, comparison):
        _, issues, _ = snapshot.scan_outliers(threshold=2.0, features=["score"])
        counts.append(dict(zip(issues["feature"], issues["measure_value"])))
    assert counts == [{"score": expected}] * 2


@pytest.mark.parametrize("plant", [None, _with_infinities], ids=["finite", "infinities"])
def test_drift_scans_of_spark_datasets_give_the_pandas_results(session, db, plant):
    # The weights move by half their spread: beyond the noise of every value the scan judges together.
    base, comparison = table(1, 0.0), table(2, 0.6)
    if plant is not None:
        plant(base, comparison)
    on_pandas, on_spark = snapshots_on_both(session, base, comparison)

    found = {}
    for scan in ("scan_drift_metrics", "scan_target_drift_metrics"):
        _, pandas_issues, pandas_aggregates = getattr(on_pandas, scan)()
        _, spark_issues, spark_aggregates = getattr(on_spark, scan)()
        found[scan] = _issue_rows(spark_issues)
        assert found[scan] == _issue_rows(pandas_issues)
        assert _measures(spark_aggregates) == _measures(pandas_aggregates)
    # The data drifts, so the comparison means something.
    assert {feature for _, feature, _, _ in found["scan_drift_metrics"]} >= {"city", "weight (kg)"}
    assert {scan.status for scan in on_spark.get_all_scans()} == {ScanStatus.COMPLETED}


def _measured_on_both(session, base: pd.DataFrame, comparison: pd.DataFrame):
    """Every drift measure of every feature, as pandas and as Spark give it; the Spark values are
    compared with pandas' (a measure pandas cannot compute, such as a test of text, neither can Spark)."""
    log = logging.getLogger("drift-parity")
    expected = calculate_drift_measures(
        SimpleNamespace(dataset=pandas_dataset(base, "b"), comparison_dataset=pandas_dataset(comparison, "c")),
        FEATURES, DRIFT_MEASURES, log)
    found = calculate_drift_measures(
        SimpleNamespace(dataset=spark_dataset(session, base, "b"),
                        comparison_dataset=spark_dataset(session, comparison, "c")),
        FEATURES, DRIFT_MEASURES, log)
    for name in FEATURES:
        for measure, value in expected[name].items():
            other = found[name][measure].value
            if value.value is None or math.isnan(value.value):
                assert other is None or math.isnan(other), (name, measure)
            else:
                assert other == pytest.approx(value.value, rel=1e-9, abs=1e-15), (name, measure)
    return found


def test_every_measure_of_every_column_equals_the_pandas_value(session):
    base, comparison = table(3, 0.0), table(4, 0.2)
    found = _measured_on_both(session, base, comparison)
    assert math.isnan(found["city"]["kolmogorov_smirnov"].value)
    # A column with missing values (null and NaN on Spark) is tested on its present values.
    for name in ("weight (kg)", "score"):
        reference = stats.ks_2samp(base[name].dropna(), comparison[name].dropna()).pvalue
        assert found[name]["kolmogorov_smirnov"].value == pytest.approx(reference, rel=1e-12)


def _edge_cases():
    rng = np.random.default_rng(11)
    values = np.concatenate([rng.normal(0, 1, 3000), [-0.0, 0.0, -5.0, 5.0, np.nan]])
    even = np.linspace(-4, 4, 501)
    uneven = np.sort(np.concatenate([rng.normal(0, 1.5, 400), [0.0, 0.0, 1.0, 1.0, 1.0]]))
    scan_like = np.arange(0, 316) / 315.3 * 8 - 4  # the scans' rule: the last edge past the largest value
    width = 8 / 400
    grid = np.linspace(-4, 4, 401)
    # Edges moved off an even grid: by under half a bin every value is placed by arithmetic and one
    # correcting step; by more than a bin the placing falls back to a search.
    near = grid + np.r_[0, rng.uniform(-0.45, 0.45, 399) * width, 0]
    far = np.sort(grid + np.r_[0, rng.uniform(-1.6, 1.6, 399) * width, 0])
    extremes = np.concatenate([values, [np.inf, -np.inf, 1e300, -1e300, 4.0, -4.0, *near[::7]]])
    return [
        (values, even),
        (np.concatenate([values, near]), near),
        (np.concatenate([values, far]), far),
        (extremes, near),
        (extremes, scan_like),
        (np.concatenate([values, even]), even),  # every edge taken by a value
        (values, uneven),  # repeated edges leave empty bins, as in NumPy
        (np.concatenate([values, uneven]), uneven),
        (values, scan_like),
        (values, np.array([0.0, 0.0])),
    ]


@pytest.mark.parametrize("values, edges", _edge_cases(), ids=[
    "500 even", "near even on edges", "uneven on edges", "infinities near even", "infinities past the top",
    "on edges", "repeats", "repeats on edges", "past the top", "one point"])
def test_bucket_counts_equal_numpy_on_hundreds_of_edges(session, values, edges):
    frame = session.createDataFrame([(None if math.isnan(v) else float(v),) for v in values], "x double")
    found = bucket_counts(frame, "x", edges)
    present = values[~np.isnan(values)]
    shares, _ = expected_new_shares(present, present, breakpoints=edges)
    assert found == [int(round(share * len(present))) for share in shares]
    if np.all(np.diff(edges) > 0):
        assert found == np.histogram(present, edges)[0].tolist()


@pytest.mark.parametrize("partitions", [1, 3, 40], ids=["one partition", "three", "mostly empty"])
def test_counts_do_not_depend_on_how_the_rows_are_split(session, partitions):
    rng = np.random.default_rng(8)
    base = pd.DataFrame({"x": rng.normal(0, 1, 30).round(1), "city": rng.choice(["Lyon", "Nice", None], 30)})
    new = pd.DataFrame({"x": rng.normal(0.5, 1, 25).round(1), "city": rng.choice(["Lyon", "O'Hara"], 25)})

    def frame(data):
        rows = [(float(x), city, None) for x, city in zip(data["x"], data["city"])]
        return session.createDataFrame(rows, "x double, city string, gone double").repartition(partitions)

    columns = SparkDriftColumns(frame(base), frame(new), ["x", "city", "gone"], {"city"})
    edges = columns.breakpoints("x")
    both = np.concatenate([base["x"], new["x"]])
    assert edges == pytest.approx(histogram_bin_breakpoints(len(both), both.min(), both.max(), np.std(both)), rel=1e-12)
    found = columns.histogram("x", edges)
    assert found[0] == pytest.approx((np.histogram(base["x"], edges)[0] / len(base)).tolist())
    assert found[1] == pytest.approx((np.histogram(new["x"], edges)[0] / len(new)).tolist())
    assert columns.ks_2samp("x")[0] == pytest.approx(stats.ks_2samp(base["x"], new["x"]).statistic, rel=1e-12)
    cities = columns.histogram("city", None)
    shares = {side: pd.Series(data["city"]).value_counts(normalize=True) for side, data in enumerate((base, new))}
    for side in (0, 1):  # over the categories of both sides, of the values present
        assert len(cities[side]) == 3
        assert sorted(share for share in cities[side] if share) == pytest.approx(sorted(shares[side]))
    assert columns.histogram("gone", np.array([0.0, 1.0])) == ([], [])
    assert columns.ks_2samp("gone") == (None, pytest.approx(math.nan, nan_ok=True))
    assert bucket_counts(frame(base), "gone", [0.0, 1.0]) == [0]


def _samples(seed: int):
    rng = np.random.default_rng(seed)
    return [
        (rng.normal(0, 1, 900).round(2), rng.normal(0.1, 1, 700).round(2)),  # ties
        (rng.normal(0, 1, 800), rng.normal(0, 1, 800)),  # no drift: the distance is small everywhere
        (np.concatenate([rng.exponential(1, 900), [1e6]]), rng.exponential(1.2, 600)),  # one far outlier
        (rng.integers(0, 3, 700).astype(float), rng.integers(0, 4, 500).astype(float)),  # point masses
        (rng.normal(0, 1, 100), rng.normal(0.2, 1, 100)),  # SciPy's exact distribution
        # Infinities at either end, the largest distance at an infinity's step or among the finite values.
        (np.concatenate([rng.normal(0, 1, 600), [-np.inf] * 3, [np.inf] * 90]),
         np.concatenate([rng.normal(0.3, 1, 500), [-np.inf] * 60])),
        (np.concatenate([[-np.inf] * 300, [1.5] * 40, [np.inf] * 20]),
         np.concatenate([[-np.inf] * 30, [1.5] * 50, [np.inf] * 200])),  # one finite value
        (np.full(70, np.inf), np.concatenate([[np.inf] * 50, [-np.inf] * 30])),  # no finite value at all
    ]


def test_narrowed_kolmogorov_smirnov_statistic_and_p_value_equal_scipy(session, monkeypatch):
    # A handful of buckets per level and a small final count make every search narrow several times.
    monkeypatch.setattr(drift_ks, "_KS_FIRST_BUCKETS", 8)
    monkeypatch.setattr(drift_ks, "_KS_BUCKETS", 8)
    monkeypatch.setattr(drift_ks, "_KS_FINAL_ROWS", 40)
    pairs = _samples(5)
    names = [f"c{i}" for i in range(len(pairs))]

    def frame(side):
        rows = max(len(pair[side]) for pair in pairs)
        columns = {name: pd.Series(pair[side]).reindex(range(rows)) for name, pair in zip(names, pairs)}
        data = pd.DataFrame(columns).astype(object).where(pd.DataFrame(columns).notna(), None)
        return session.createDataFrame(data.values.tolist(), ", ".join(f"{n} double" for n in names))

    # Samples of unequal length travel as columns padded with nulls; each test reads its own rows.
    base, comparison = frame(0), frame(1)
    for index, name in enumerate(names):
        first = base.select(name).where(F.col(name).isNotNull())
        second = comparison.select(name).where(F.col(name).isNotNull())
        columns = SparkDriftColumns(first, second, [name], set())
        statistic, p_value = columns.ks_2samp(name)
        reference = stats.ks_2samp(*pairs[index])
        assert statistic == pytest.approx(reference.statistic, rel=1e-12, abs=1e-15), name
        assert p_value == pytest.approx(reference.pvalue, rel=1e-9, abs=1e-300), name


def test_kolmogorov_smirnov_verdicts_agree_with_pandas_at_a_hundred_rows_a_side(session):
    rng = np.random.default_rng(42)
    pairs = [(rng.normal(0, 1, 100).round(1), rng.normal(rng.uniform(0, 0.5), 1, 100).round(1)) for _ in range(24)]
    names = [f"c{i}" for i in range(len(pairs))]
    schema = ", ".join(f"{n} double" for n in names)
    base = session.createDataFrame([[float(p[0][r]) for p in pairs] for r in range(100)], schema)
    comparison = session.createDataFrame([[float(p[1][r]) for p in pairs] for r in range(100)], schema)
    columns = SparkDriftColumns(base, comparison, names, set())
    verdicts = []
    for name, (first, second) in zip(names, pairs):
        expected = stats.ks_2samp(first, second).pvalue
        found = columns.ks_2samp(name)[1]
        assert found == pytest.approx(expected, rel=1e-9)
        verdicts.append(found < 0.05)
    assert 0 < sum(verdicts) < len(verdicts)  # both verdicts occur


def test_a_drift_scan_reads_text_categories_off_the_built_datasets_and_counts_the_rest_in_a_few_jobs(session):
    """Text categories come from what both datasets counted when they were built, with no job of their own;
    numbers, and numbers declared categorical, from the grid's passes, however many columns."""
    base, comparison = table(12, 0.0), table(13, 0.4)
    on_pandas = calculate_drift_measures(
        SimpleNamespace(dataset=pandas_dataset(base, "b"), comparison_dataset=pandas_dataset(comparison, "c")),
        FEATURES, DRIFT_MEASURES, logging.getLogger("pandas"))
    snapshot = SimpleNamespace(dataset=spark_dataset(session, base, "b"),
                               comparison_dataset=spark_dataset(session, comparison, "c"))
    jobs, found = {}, {}
    for names in (["city"], ["score"], FEATURES):
        jobs[tuple(names)] = count_all_jobs(session, lambda: found.update(calculate_drift_measures(
            snapshot, names, DRIFT_MEASURES, logging.getLogger("spark"))))
    assert jobs[("city",)] == 0 and 0 < jobs[("score",)] == jobs[tuple(FEATURES)] <= 3, jobs
    for feature in FEATURES:
        for name, measured in on_pandas[feature].items():
            assert found[feature][name].value == pytest.approx(measured.value, rel=1e-9, nan_ok=True), (feature, name)


def test_a_spark_failure_in_one_column_leaves_the_others_measured(session, monkeypatch):
    base, comparison = table(6, 0.0), table(7, 0.4)
    first, second = spark_dataset(session, base, "b"), spark_dataset(session, comparison, "c")
    counted = SparkDriftColumns._count_statistics

    def failing_for_grade(self, names):
        if "grade" in names:
            raise PySparkException("the job over grade failed")
        return counted(self, names)

    monkeypatch.setattr(SparkDriftColumns, "_count_statistics", failing_for_grade)
    found = calculate_drift_measures(SimpleNamespace(dataset=first, comparison_dataset=second), FEATURES,
                                     DRIFT_MEASURES, logging.getLogger("failing"))
    assert math.isnan(found["grade"]["kolmogorov_smirnov"].value)
    assert found["score"]["kolmogorov_smirnov"].value == pytest.approx(
        stats.ks_2samp(base["score"], comparison["score"]).pvalue, rel=1e-9)
    assert found["grade"]["psi"].value is not None

@pytest.mark.parametrize("module", ["numpy", "pyarrow.compute"])
def test_executors_without_numpy_or_pyarrow_leave_the_counts_to_spark(session, monkeypatch, caplog, module):
    """A scan's own edges need nothing of the executors' Python; a bin count the caller chose bins the
    frames with it where it can, and Spark's expressions count once it is found unable."""
    base, comparison = table(8, 0.0), table(9, 0.4)
    first, second = spark_dataset(session, base, "b"), spark_dataset(session, comparison, "c")
    pandas_snapshot = SimpleNamespace(dataset=pandas_dataset(base, "b"),
                                      comparison_dataset=pandas_dataset(comparison, "c"))

    def counter_on_a_bare_executor(requests):
        def count(batches):
            raise ModuleNotFoundError(f"No module named '{module}'")
            yield

        return count

    monkeypatch.setattr(drift_workers, "_partition_counter", counter_on_a_bare_executor)
    monkeypatch.setattr(drift_workers, "_PYTHON_COUNTING", {})
    context = session.sparkContext
    root = context._jvm.org.apache.logging.log4j.LogManager.getRootLogger()
    level = str(root.getLevel().toString())
    levels = []
    set_level = type(context).setLogLevel
    monkeypatch.setattr(type(context), "setLogLevel", lambda self, value: (levels.append(value), set_level(self, value)))
    for chosen in ({}, {"number_of_bins": 12}):
        caplog.clear()
        on_pandas = calculate_drift_measures(pandas_snapshot, FEATURES, DRIFT_MEASURES, logging.getLogger("pandas"),
                                             **chosen)
        with caplog.at_level(logging.WARNING, logger="ovix_vantrel.spark.drift"):
            found = calculate_drift_measures(SimpleNamespace(dataset=first, comparison_dataset=second), FEATURES,
                                             DRIFT_MEASURES, logging.getLogger("bare executor"), **chosen)
        notes = [record.getMessage() for record in caplog.records if record.name == "ovix_vantrel.spark.drift"]
        for feature in FEATURES:
            for name, measured in on_pandas[feature].items():
                assert found[feature][name].value == pytest.approx(measured.value, rel=1e-9, nan_ok=True), (
                    chosen, feature, name)
        if not chosen:
            assert notes == [] and levels == [] and drift_workers._PYTHON_COUNTING == {}
    # The one line below says what to do: Spark's own report of the failed tasks was kept off the console
    # while the first count found the executors unable, and its log is back at its level.
    assert levels == ["OFF", level] and str(root.getLevel().toString()) == level
    (note,) = notes
    # The module named is the first one the executors miss: this one, or one the session's own lack.
    assert re.fullmatch(
        r"Spark's executors have no module '(numpy|pyarrow\.compute|pyarrow|pandas)' in their Python: the drift "
        r"measures are counted with Spark's own expressions instead, which is slower\. For the faster count, point "
        r"PYSPARK_PYTHON at an interpreter with NumPy and PyArrow \(for a local session, the one running this "
        r"program\) before the session starts\.", note), note


def _by_key(table) -> dict:
    rows = table.to_pylist()
    return {(row["c"], row["b"], row["k"], row["v"]): (row["n0"] or 0, row["n1"] or 0, row["low"], row["high"])
            for row in rows}


def test_spark_expressions_count_what_the_executors_python_counts(session):
    """The two ways of counting, side by side on the same rows and requests: the partition counter run
    over the rows' Arrow batches here, and Spark's expressions."""
    values = [0.0, -0.0, 1.0, 1.0, 2.5, None, float("nan"), float("inf"), float("-inf"), 1e300, -3.0, 7.0, 0.5]
    rows = [(side, value, None if value is None else f"c{int(abs(value) % 3) if math.isfinite(value) else 9}")
            for side in (0, 1) for value in values[side:]]
    frame = session.createDataFrame(rows, "s int, x double, t string")
    tagged = frame.select(F.col("s").alias("__side"), F.expr(drift_columns._numeric_sql(frame, "x")).alias("__v0"),
                          F.col("t").alias("__v1"))
    stretches = [drift_ks._Stretch(-3.0, 0.5, (0, 0), (3, 3)), drift_ks._Stretch(1.0, 2.5, (4, 4), (3, 2))]
    requests = [
        drift_buckets._request(0, histogram_buckets([-1.0, 0.0, 0.5, 1.0, 1.0, 7.0])),
        drift_buckets._request(0, histogram_buckets(np.linspace(-3.0, 7.0, 300))),
        drift_buckets._request(0, drift_buckets._Grid(-3.0, 1e300, 64)),
        drift_buckets._request(0, drift_buckets._Grid(float("-inf"), float("inf"), 8)),
        drift_buckets._request(0, drift_ks._stretch_lookup(stretches, 4)[0]),
        drift_buckets._request(0, drift_ks._stretch_lookup(stretches, 1)[0], "values"),
        drift_buckets._request(1, None),
    ]
    arrow_reports = pa.Table.from_batches(
        drift_workers._partition_counter(requests)(tagged.toArrow().to_batches()))
    by_python = drift_buckets._added_up(session.createDataFrame(arrow_reports.to_pandas(), drift_buckets._REPORT))
    by_spark = drift_expressions._expression_added_up(tagged, requests)
    expected, found = _by_key(by_python.toArrow()), _by_key(by_spark.toArrow())
    assert found == expected
    assert {key[0] for key in found} == set(range(len(requests)))  # every request counted something


def _integers_on_edges(base: pd.DataFrame, comparison: pd.DataFrame) -> None:
    # Whole numbers from 0 to 40 over a range the scans' edges divide into 40 bins: values on edges.
    base["score"] = np.arange(len(base)) % 41.0
    comparison["score"] = (np.arange(len(comparison)) * 7) % 41.0


def _constant_and_one_sided(base: pd.DataFrame, comparison: pd.DataFrame) -> None:
    base["score"], comparison["score"] = 2.5, 2.5
    comparison["weight (kg)"] = np.nan


def _huge_magnitudes(base: pd.DataFrame, comparison: pd.DataFrame) -> None:
    # Squares past the largest double, and a mean a million spreads away from zero: the cells' sums of values
    # and squares cannot give such spreads, summing the squared distances from the mean can.
    for frame in (base, comparison):
        frame["score"] = frame["score"] * 1e150 + 1e160
        frame["weight (kg)"] = frame["weight (kg)"] + 1e7


def _zeros_and_subnormals(base: pd.DataFrame, comparison: pd.DataFrame) -> None:
    base.loc[:5, "score"] = [0.0, -0.0, 5e-324, -5e-324, 1e-310, -2.2250738585072014e-308]
    comparison.loc[:3, "score"] = [-0.0, 4e-320, -1e-315, 0.0]


@pytest.fixture
def expressions_count(session, monkeypatch):
    """The counts made by Spark's expressions, as once the executors were found without NumPy or PyArrow."""
    monkeypatch.setattr(drift_workers, "_PYTHON_COUNTING", {session.sparkContext.applicationId: False})


_GRID_CASES = {
    f"{data}, {grid}": (plant, bits, final_rows, direct_rows, values_rows, mask_bytes)
    for data, plant in [("finite", None), ("infinities", _with_infinities), ("integers on edges", _integers_on_edges),
                        ("constant and one-sided", _constant_and_one_sided), ("huge magnitudes", _huge_magnitudes),
                        ("zeros and subnormals", _zeros_and_subnormals)]
    for grid, bits, final_rows, direct_rows, values_rows, mask_bytes in [
        ("fine grid, chosen cells' values as they stand", 8, 2_500_000, 20_000, 8_000_000, 1 << 20),
        ("fine grid, chosen cells' values as they stand, cells past the mask", 8, 2_500_000, 20_000, 8_000_000, 0),
        ("coarse grid, chosen cells' values as they stand", 0, 2_500_000, 0, 8_000_000, 1 << 20),
        ("fine grid", 8, 2_500_000, 20_000, 0, 1 << 20), ("coarse grid", 0, 2_500_000, 20_000, 0, 1 << 20),
        ("coarse grid, open cells split", 0, 2_500_000, 0, 0, 1 << 20),
        ("coarse grid, open cells split, few values on the driver", 0, 40, 0, 0, 1 << 20),
        ("coarse grid, few values on the driver", 0, 40, 20_000, 0, 1 << 20)]
}


@pytest.mark.parametrize("plant, bits, final_rows, direct_rows, values_rows, mask_bytes", list(_GRID_CASES.values()),
                         ids=list(_GRID_CASES))
def test_spark_expressions_measure_on_grids_as_pandas_does(session, expressions_count, monkeypatch, plant, bits,
                                                           final_rows, direct_rows, values_rows, mask_bytes):
    """Histograms from grid cells, the values of the cells an edge cuts and the search leaves open brought as
    they stand (the chosen cells read from a mask, or past its size looked up in a set), or else the cut cells
    counted bin by bin and the Kolmogorov-Smirnov search settled in the same pass, narrowed on the parts of its
    open cells and settled in one more, or, past the values the driver takes, narrowed from the grid."""
    monkeypatch.setattr(drift_grid, "_GRID_BITS", bits)
    monkeypatch.setattr(drift_ks, "_KS_FINAL_ROWS", final_rows)
    monkeypatch.setattr(drift_grid_scan, "_KS_DIRECT_ROWS", direct_rows)
    monkeypatch.setattr(drift_grid_scan, "_GRID_VALUES_ROWS", values_rows)
    monkeypatch.setattr(drift_grid, "_CELL_MASK_BYTES", mask_bytes)
    base, comparison = table(3, 0.0), table(4, 0.2)
    if plant is not None:
        plant(base, comparison)
    _measured_on_both(session, base, comparison)


@pytest.mark.parametrize("road", ["executors count", "expressions count"])
@pytest.mark.parametrize("scale", [1e306, 1e300, 1e-160, 1e-310],
                         ids=["sums overflow", "huge", "squares subnormal", "subnormal"])
def test_spreads_of_magnitudes_whose_squares_overflow_or_vanish_are_those_pandas_gives(session, monkeypatch, road,
                                                                                       scale):
    """The spread behind the bin edges, and the combined spread of the datasets, of values near the ends of
    the doubles: summed as they are, their squared distances from the mean overflow or lose their digits,
    and near the largest double their plain sum overflows too."""
    counting = {session.sparkContext.applicationId: road == "executors count"}
    monkeypatch.setattr(drift_workers, "_PYTHON_COUNTING", counting)
    base, comparison = table(3, 0.0), table(4, 0.2)
    for frame in (base, comparison):
        frame["score"] *= scale
        frame["weight (kg)"] *= scale
    found = _measured_on_both(session, base, comparison)
    assert not math.isnan(found["score"]["psi"].value)
    pandas_sides = pandas_dataset(base, "b"), pandas_dataset(comparison, "c")
    spark_sides = spark_dataset(session, base, "b"), spark_dataset(session, comparison, "c")
    for name in ("score", "weight (kg)"):
        expected = pandas_sides[0].feature_combined_std(pandas_sides[1], name=name)
        assert expected > 0
        assert spark_sides[0].feature_combined_std(spark_sides[1], name=name) == pytest.approx(expected, rel=1e-12)
        assert spark_combined_population_std(*spark_sides, name) == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("road", ["executors count", "expressions count"])
def test_a_column_of_infinities_and_missing_values_alone_is_measured_as_pandas_measures_it(session, monkeypatch,
                                                                                           road):
    """No finite value to bin: its shares are not computable, as a column without values, where its
    infinities taken for values to bin made the scan fail; its test of ordered values has a value."""
    monkeypatch.setattr(drift_workers, "_PYTHON_COUNTING", {session.sparkContext.applicationId: road == "executors count"})
    base, comparison = table(3, 0.0), table(4, 0.2)
    rng = np.random.default_rng(2)
    for frame in (base, comparison):
        frame["score"] = rng.choice([np.inf, -np.inf, np.nan], len(frame))
    found = _measured_on_both(session, base, comparison)
    assert found["score"]["psi"].value is None or math.isnan(found["score"]["psi"].value)
    assert found["score"]["kolmogorov_smirnov"].value > 0


@pytest.mark.parametrize("values, edges", _edge_cases(), ids=[
    "500 even", "near even on edges", "uneven on edges", "infinities near even", "infinities past the top",
    "on edges", "repeats", "repeats on edges", "past the top", "one point"])
def test_spark_expressions_bin_grid_cells_on_any_edges_as_numpy_does(session, expressions_count, monkeypatch,
                                                                     values, edges):
    monkeypatch.setattr(drift_grid, "_GRID_BITS", 0)  # cells of many values, most of them cut by an edge
    frame = session.createDataFrame([(None if math.isnan(v) else float(v),) for v in values], "x double")
    half = frame.where(F.col("x") < 0.5)
    columns = SparkDriftColumns(frame, half, ["x"], set())
    found = columns.histogram("x", np.asarray(edges, dtype=np.float64))
    present = values[~np.isnan(values)]
    for side, sample in enumerate((present, present[present < 0.5])):
        shares, _ = expected_new_shares(sample, sample, breakpoints=edges)
        assert found[side] == pytest.approx(list(shares), abs=1e-12)


@pytest.mark.parametrize("grid_bits, direct_rows, values_rows, expected",
                         [(0, 0, 8_000_000, 3), (8, 20_000, 0, 2), (0, 0, 0, 4)],
                         ids=["chosen cells' values as they stand", "open cells' values at once", "open cells split"])
def test_spark_expressions_measure_every_column_in_a_few_passes_whatever_the_columns_or_bins(
        session, expressions_count, monkeypatch, grid_bits, direct_rows, values_rows, expected):
    """The grid counts with the ranges and spreads, then one pass for the cells edges cut and the cells the
    Kolmogorov-Smirnov search leaves open (all their values as they stand, or the cut cells bin by bin and the
    open cells' values, or their parts and then the values of the parts still open in one more pass), with
    the categories counted beside it in a job of their own where neither the built datasets nor the grid
    counted them (the whole numbers' on a coarse grid; the text's come from the datasets): the number of
    passes does not grow with the columns or the bins."""
    monkeypatch.setattr(drift_grid, "_GRID_BITS", grid_bits)
    monkeypatch.setattr(drift_grid, "_SUB_BITS", 0)  # one part a cell: the parts still open take one more pass
    monkeypatch.setattr(drift_grid_scan, "_KS_DIRECT_ROWS", direct_rows)
    monkeypatch.setattr(drift_grid_scan, "_GRID_VALUES_ROWS", values_rows)
    from pyspark.sql.classic.dataframe import DataFrame

    passes = []
    for action in ("collect", "toArrow", "first"):
        run = getattr(DataFrame, action)
        monkeypatch.setattr(DataFrame, action, lambda self, *a, _run=run, _action=action, **k: (
            passes.append(_action), _run(self, *a, **k))[1])
    base, comparison = table(5, 0.0), table(6, 0.3)
    first, second = spark_dataset(session, base, "b"), spark_dataset(session, comparison, "c")
    passes.clear()
    found = calculate_drift_measures(SimpleNamespace(dataset=first, comparison_dataset=second), FEATURES,
                                     DRIFT_MEASURES, logging.getLogger("passes"))
    assert len(passes) == expected, passes
    assert found["score"]["kolmogorov_smirnov"].value == pytest.approx(
        stats.ks_2samp(base["score"], comparison["score"]).pvalue, rel=1e-9)


def test_spark_expressions_run_every_job_of_the_scan_in_the_callers_job_group(session, expressions_count):
    """The categories are counted in a job of their own beside the values': it too belongs to the caller's job
    group (cancelling the group cancels the whole scan) and the caller's group is left as it was."""
    context = session.sparkContext
    tracker = context.statusTracker()
    base, comparison = table(11, 0.0), table(12, 0.3)
    first, second = spark_dataset(session, base, "b"), spark_dataset(session, comparison, "c")
    # The tracker keeps only the latest jobs of a long session, so only jobs newer than these are the scan's.
    last_ungrouped = max(tracker.getJobIdsForGroup(None), default=-1)
    context.setJobGroup("drift scan", "the scan's jobs")
    try:
        found = calculate_drift_measures(SimpleNamespace(dataset=first, comparison_dataset=second), FEATURES,
                                         DRIFT_MEASURES, logging.getLogger("job group"))
        assert context.getLocalProperty("spark.jobGroup.id") == "drift scan"
    finally:
        context.setLocalProperty("spark.jobGroup.id", None)
    assert [job for job in tracker.getJobIdsForGroup(None) if job > last_ungrouped] == []
    assert tracker.getJobIdsForGroup("drift scan")
    on_pandas = calculate_drift_measures(
        SimpleNamespace(dataset=pandas_dataset(base, "b"), comparison_dataset=pandas_dataset(comparison, "c")),
        FEATURES, DRIFT_MEASURES, logging.getLogger("job group"))
    assert found["city"]["psi"].value == pytest.approx(on_pandas["city"]["psi"].value, rel=1e-12)


EXPECTATIONS = [
    {"expect_column_values_to_be_between": {"column": "weight (kg)", "min_value": 50, "max_value": 90}},
    {"expect_column_values_to_be_in_set": {"column": "city", "value_set": ["Lyon", "Nice"]}},
    {"expect_column_values_to_not_be_null": "city"},
]


def _counts(aggregates):
    return sorted(zip(aggregates["name"], aggregates["total_issues_tested"], aggregates["issues_found"]))


def test_spark_snapshot_expectations_run_on_spark_and_match_pandas(session, db, monkeypatch):
    frame = table(8, 0.0)
    dataset = spark_dataset(session, frame, "spark")
    validator = get_validator(dataset)
    assert type(validator.execution_engine).__name__ == "SparkDFExecutionEngine"

    def no_collect(self):
        raise AssertionError("the whole frame was brought to the driver")

    monkeypatch.setattr(SimpleSparkDataset, "to_dataframe", no_collect)
    project = projects.open("expectations on both back-ends")
    on_spark = project.snapshots.create(name="spark", dataset=dataset, comparison_dataset=None, model=None)
    on_pandas = project.snapshots.create(name="pandas", dataset=pandas_dataset(frame, "pandas"),
                                         comparison_dataset=None, model=None)
    _, _, spark_aggregates = on_spark.scan_expectations(json_suite=EXPECTATIONS)
    _, _, pandas_aggregates = on_pandas.scan_expectations(json_suite=EXPECTATIONS)
    assert _counts(spark_aggregates) == _counts(pandas_aggregates)
    assert any(found for _, _, found in _counts(spark_aggregates))


@pytest.mark.parametrize("grouping", [None, "grade"], ids=["whole", "grouped"])
def test_spark_fingerprints_are_spark_aggregates_equal_to_pandas(session, db, monkeypatch, grouping):
    first, second = table(9, 0.0), table(10, 0.3, rows=120)
    # Weights moved beyond what samples of a group's few dozen rows give, so each back-end reports them.
    second["weight (kg)"] += 30
    project = projects.open("fingerprints on both back-ends")
    made = {}
    for backend, build in (("pandas", pandas_dataset), ("spark", lambda frame, name: spark_dataset(session, frame, name))):
        made[backend] = [project.snapshots.create(name=f"{backend} {i}", dataset=build(frame, f"{backend} {i}"),
                                                  comparison_dataset=None, model=None)
                         for i, frame in enumerate((first, second))]
    _, pandas_issues, pandas_aggregates = made["pandas"][1].scan_fingerprints(made["pandas"][0], grouping=grouping)
    monkeypatch.setattr(SimpleSparkDataset, "to_dataframe", lambda self: pytest.fail("the frame reached the driver"))
    _, spark_issues, spark_aggregates = made["spark"][1].scan_fingerprints(made["spark"][0], grouping=grouping)
    assert _counts(spark_aggregates) == _counts(pandas_aggregates)
    assert sorted(zip(spark_issues["feature"], spark_issues["metric"])) == sorted(
        zip(pandas_issues["feature"], pandas_issues["metric"]))
    assert len(spark_issues) > 0



@pytest.mark.parametrize("change, grouping", [
    (lambda frame: frame.drop(columns="score").rename(columns={"city": "town"}), None),
    (lambda frame: frame[frame["grade"] != 2], "grade"),
    (lambda frame: pd.DataFrame({"other": [1.0, 2.0]}), None),
], ids=["dropped and renamed", "group gone", "nothing in common"])
def test_spark_fingerprints_name_columns_and_groups_gone_as_pandas_does(session, change, grouping):
    from ovix_vantrel.core.pipelines.fingerprint import compare_datasets
    from ovix_vantrel.spark.fingerprints import spark_compare_datasets

    first = table(9, 0.0).drop(columns="label")
    second = change(first)

    def named(result):
        return [(r.description, r.feature, r.group, r.metric_value, r.metric_value_other) for r in result.results
                if r.description != "measure"]

    expected = named(compare_datasets(first, second, grouping=grouping))
    assert expected
    found = named(spark_compare_datasets(session.createDataFrame(first), session.createDataFrame(second),
                                         grouping=grouping))
    assert found == expected


def test_spark_fingerprints_take_one_row_per_group_for_an_aggregate_as_pandas_does(session):
    from ovix_vantrel.core.pipelines.fingerprint import ValidationType, compare_datasets
    from ovix_vantrel.spark.fingerprints import spark_compare_datasets

    first = table(9, 0.0).drop(columns="label")
    first["city"] = first["city"].fillna("Paris")
    grouped = first.groupby(["city", "grade"], as_index=False).mean(numeric_only=True)
    sample = first.sample(len(grouped), random_state=2)
    for second, relation in ((grouped, ValidationType.PIVOT), (sample, ValidationType.SAMPLE)):
        assert compare_datasets(first, second).type is relation
        found = spark_compare_datasets(session.createDataFrame(first), session.createDataFrame(second))
        assert found.type is relation


_SCAN_ON_BARE_EXECUTORS = """
import json, logging, sys
from types import SimpleNamespace

from pyspark.sql import SparkSession

from ovix_vantrel.core.measures.drift_measures import DRIFT_MEASURES
from ovix_vantrel.core.snapshots.snapshot_scans.drift_metrics_scan import calculate_drift_measures
from tests.spark.test_spark_snapshot_scans import FEATURES, pandas_dataset, spark_dataset, table

logging.basicConfig(level=logging.WARNING, stream=sys.stdout, format="LOG %(name)s %(message)s")
session = SparkSession.builder.master("local[2]").config("spark.ui.enabled", "false").getOrCreate()
base, comparison = table(10, 0.0), table(11, 0.4)
expected, found = {}, {}
# The scan's own edges first, then a bin count the caller chose, which bins the frames apart.
for binning, chosen in (("own edges", {}), ("chosen bins", {"number_of_bins": 12})):
    print("BINNING " + binning, flush=True)
    measured = calculate_drift_measures(
        SimpleNamespace(dataset=pandas_dataset(base, "b"), comparison_dataset=pandas_dataset(comparison, "c")),
        FEATURES, DRIFT_MEASURES, logging.getLogger("pandas"), **chosen)
    expected[binning] = {f: {n: m.value for n, m in measured[f].items()} for f in FEATURES}
    for ansi in ("true", "false"):
        session.conf.set("spark.sql.ansi.enabled", ansi)
        measured = calculate_drift_measures(
            SimpleNamespace(dataset=spark_dataset(session, base, "b"),
                            comparison_dataset=spark_dataset(session, comparison, "c")),
            FEATURES, DRIFT_MEASURES, logging.getLogger("spark"), **chosen)
        found[(binning, ansi)] = {f: {n: m.value for n, m in measured[f].items()} for f in FEATURES}
print("RESULT " + json.dumps({"expected": expected, "found": [[*key, value] for key, value in found.items()]}))
"""


def test_a_plain_session_whose_executors_lack_numpy_and_pyarrow_scans_drift_as_pandas_does(tmp_path):
    """As a script run with the project's interpreter meets it: Spark's workers run another Python, here a
    bare one, in a session of its own and a clean environment."""
    bare = tmp_path / "bare"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(bare)], check=True, timeout=600)
    bare_python = str(bare / "bin" / "python")
    probe = subprocess.run([bare_python, "-c", "import numpy"], capture_output=True, timeout=600)
    assert probe.returncode != 0
    env = {name: os.environ[name] for name in ("PATH", "HOME", "JAVA_HOME", "LANG") if name in os.environ}
    env.update(PYSPARK_PYTHON=bare_python, XDG_DATA_HOME=str(tmp_path / "data"))
    result = subprocess.run([sys.executable, "-c", _SCAN_ON_BARE_EXECUTORS], cwd=REPOSITORY, env=env,
                            capture_output=True, text=True, timeout=1800)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    lines = result.stdout.splitlines()
    notes = [at for at, line in enumerate(lines) if re.match(
        r"LOG ovix_vantrel\.spark\.drift Spark's executors have no module '(numpy|pyarrow)' in their Python", line)]
    # The scan's own edges need nothing of the executors' Python; a chosen bin count finds them unable, and the
    # note names the first module the bare Python lacks.
    assert len(notes) == 1 and notes[0] > lines.index("BINNING chosen bins"), lines
    report = json.loads(next(line for line in lines if line.startswith("RESULT "))[len("RESULT "):])
    assert len(report["found"]) == 4
    for binning, ansi, measured in report["found"]:
        for feature, values in report["expected"][binning].items():
            for name, value in values.items():
                assert measured[feature][name] == pytest.approx(value, rel=1e-9, nan_ok=True), (
                    binning, ansi, feature, name)
