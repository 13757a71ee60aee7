"""The drift root-cause scans of Spark snapshots grow the trees the pandas snapshots grow on the same
data, in either ANSI mode, and the Spark jobs they run do not grow with the depth of the trees."""

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("pyspark")

from ovix_vantrel.core import projects  # noqa: E402
from ovix_vantrel.core.datasets.pandas import SimplePandasDataset  # noqa: E402
from ovix_vantrel.spark.datasets import SimpleSparkDataset  # noqa: E402
from tests.spark.spark_jobs import count_jobs  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::UserWarning", "ignore::RuntimeWarning")

FEATURES = ["income", "age", "city", "grade"]
ROLES = dict(feature_names=FEATURES, categorical_features=["city", "grade"], continuous_features=["income", "age"],
             target_name="label")


def frames(rows: int = 240):
    """What users bring: missing numbers and a missing city, text and whole-number categories, an odd
    label. In the new rows income rises where age > 50 and the city is Nice, and the label shifts with
    it, so the trees grow below the root."""
    rng = np.random.default_rng(11)

    def table(drifted: bool) -> pd.DataFrame:
        age = rng.integers(18, 80, rows).astype(float)
        city = rng.choice(["Lyon", "Nice", "O'Hara"], rows).astype(object)
        income = rng.normal(30.0, 6.0, rows).round(2)
        label = np.where(rng.random(rows) < 0.3, "yes", "no").astype(object)
        if drifted:
            planted = (age > 50) & (city == "Nice")
            income = np.where(planted, income + 25.0, income)
            label = np.where(planted & (rng.random(rows) < 0.8), "yes", label)
        income[::29] = np.nan
        city[7::31] = None
        return pd.DataFrame({"income": income, "age": age, "city": city, "grade": rng.integers(0, 3, rows),
                             "label": label})

    return table(False), table(True)


def pandas_dataset(frame: pd.DataFrame, name: str) -> SimplePandasDataset:
    return SimplePandasDataset(x_train=frame[FEATURES], y_train=frame["label"], name=name, **ROLES)


def spark_dataset(session, frame: pd.DataFrame, name: str, city_type: str = "string") -> SimpleSparkDataset:
    rows = session.createDataFrame(frame.astype(object).where(frame.notna(), None).values.tolist(),
                                   f"income double, age double, city {city_type}, grade long, label string")
    return SimpleSparkDataset(rows, None, None, name=name, **ROLES)


def snapshots(session, plant=None, rows: int = 240):
    base, comparison = frames(rows)
    if plant is not None:
        plant(base, comparison)
    project = projects.open("segment search on both back-ends")
    on_pandas = project.snapshots.create(name="pandas", dataset=pandas_dataset(base, "base"),
                                         comparison_dataset=pandas_dataset(comparison, "new"), model=None)
    on_spark = project.snapshots.create(name="spark", dataset=spark_dataset(session, base, "base"),
                                        comparison_dataset=spark_dataset(session, comparison, "new"), model=None)
    return on_pandas, on_spark


def found(result):
    segments, issues, aggregates = result
    listed = sorted((row["name"], row["business_rule"], int(row["number_of_samples"]))
                    for _, row in segments.iterrows())
    raised = sorted((row["name"], row["segment"], row["feature"], str(row["measure"]),
                     *(_rounded(row[column]) for column in ("measure_value", "noise_level", "family_level")))
                    for _, row in issues.iterrows())
    counted = sorted((row["name"], int(row["issues_found"]), int(row["total_issues_tested"]))
                     for _, row in aggregates.iterrows())
    return listed, raised, counted


def _rounded(value):
    """A value as the two back-ends must agree on it; None for none (NaN, which equals nothing)."""
    return None if pd.isna(value) else round(float(value), 12)


@pytest.mark.parametrize("scan", ["scan_drift_metrics_rca", "scan_target_drift_metrics_rca"])
def test_spark_drift_trees_equal_the_pandas_trees(session, db, scan):
    # Rows enough for the planted segment to pass the noise of the many segments the search weighs.
    on_pandas, on_spark = snapshots(session, rows=600)
    expected = found(getattr(on_pandas, scan)())
    assert found(getattr(on_spark, scan)()) == expected
    # The trees split below the root, and find the planted drift.
    rules = " ".join(rule for _, rule, _ in expected[0])
    assert "`age` >" in rules and expected[1]



@pytest.mark.parametrize("city_type, width", [("varchar(10)", 0), ("char(6)", 6)])
def test_spark_drift_trees_read_a_column_of_sized_text_as_text(session, db, city_type, width):
    # Spark keeps char and varchar types, which Arrow cannot carry, where the session preserves them.
    session.conf.set("spark.sql.preserveCharVarcharTypeInfo", "true")
    try:
        base, comparison = frames(600)
        for frame in (base, comparison):
            frame["city"] = frame["city"].str.ljust(width)  # a char column holds its text padded
        project = projects.open("segment search on sized text")
        on_pandas = project.snapshots.create(name="pandas", dataset=pandas_dataset(base, "base"),
                                             comparison_dataset=pandas_dataset(comparison, "new"), model=None)
        on_spark = project.snapshots.create(
            name="spark", dataset=spark_dataset(session, base, "base", city_type),
            comparison_dataset=spark_dataset(session, comparison, "new", city_type), model=None)
        expected = found(on_pandas.scan_drift_metrics_rca())
        assert found(on_spark.scan_drift_metrics_rca()) == expected
        assert "`city`" in " ".join(rule for _, rule, _ in expected[0])
    finally:
        session.conf.unset("spark.sql.preserveCharVarcharTypeInfo")

def _infinities_among_the_values(base: pd.DataFrame, comparison: pd.DataFrame) -> None:
    for frame in (base, comparison):
        frame.loc[frame.index[::7], "income"] = np.inf
        frame.loc[frame.index[3::11], "income"] = -np.inf


def _no_value_in_the_base(base: pd.DataFrame, comparison: pd.DataFrame) -> None:
    base["income"] = np.nan


@pytest.mark.parametrize("plant", [_infinities_among_the_values, _no_value_in_the_base],
                         ids=["infinities among the values", "no value in the base"])
def test_spark_drift_trees_bin_a_score_as_the_pandas_trees_do_whatever_its_values(session, db, plant):
    """Infinities lie beyond the bin edges of the finite values, and a side without values spreads none."""
    on_pandas, on_spark = snapshots(session, plant)
    arguments = dict(features=["income"], drift_measures=["psi"])
    assert found(on_spark.scan_drift_metrics_rca(**arguments)) == found(on_pandas.scan_drift_metrics_rca(**arguments))


def test_spark_drift_trees_run_no_more_spark_jobs_as_they_grow_deeper(spark, db):
    _, on_spark = snapshots(spark)
    segments = {}

    def scan(depth: int):
        def run():
            found_segments, _, _ = on_spark.scan_drift_metrics_rca(
                drift_measures=["psi"], features=["income"], max_tree_depth=depth, find_most_granular=True)
            segments[depth] = len(found_segments)
        return run

    shallow, deep = count_jobs(spark, scan(1), "shallow"), count_jobs(spark, scan(4), "deep")
    assert segments[1] == 3 and segments[4] > 10
    # Three more levels and many more nodes and candidates: at most a job for each level.
    assert deep - shallow <= 3


@pytest.mark.parametrize("scan", ["scan_drift_metrics_rca", "scan_target_drift_metrics_rca"])
def test_every_segment_rule_reads_back_to_the_segment_rows_on_both_back_ends(session, db, scan):
    """Each rule a segment carries, simplified (ranges, memberships) or not, is a condition of the base
    dataset that selects the segment's rows ("all" every row): texts with quotes, missing numbers and
    cities, whole-number categories."""
    read = 0
    for snapshot in snapshots(session):
        segments, _, _ = getattr(snapshot, scan)()
        for rule, raw_rule, size in zip(segments["business_rule"], segments["raw_business_rule"],
                                        segments["number_of_samples"]):
            for text in (rule, raw_rule):
                assert snapshot.dataset.filter_count(text) == size, text
                read += 1
    assert read
