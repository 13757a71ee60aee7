"""The same data as a pandas dataset and as a Spark dataset answers the same questions alike."""

import math

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("pyspark")

from pyspark.sql import DataFrame  # noqa: E402
from pyspark.sql import functions as F  # noqa: E402

from ovix_vantrel.core.datasets import DatasetSegment, split_candidates  # noqa: E402
from ovix_vantrel.core.datasets.dataprofile import FeatureType  # noqa: E402
from ovix_vantrel.core.datasets.pandas import SimplePandasDataset  # noqa: E402
from ovix_vantrel.spark.datasets import SimpleSparkDataset  # noqa: E402

FEATURES = ["num", "cnt", "city", "k", "m"]
ROLES = dict(
    feature_names=FEATURES,
    categorical_features=["cnt", "city"],
    continuous_features=["num"],
    id_features=["k", "m"],
    target_name="label",
    name="parity",
)
SIZES = (18, 8, 6)


def table() -> pd.DataFrame:
    rng = np.random.default_rng(7)
    n = sum(SIZES)
    num = rng.normal(10.0, 3.0, n).round(3)
    num[[2, 11, 25]] = np.nan
    city = rng.choice(["Lyon", "Nice", "Paris", "O'Hara"], n).astype(object)
    city[[4, 19]] = None
    m = np.arange(n, dtype=np.float64) + 100
    m[[3, 20, 30]] = np.nan
    frame = pd.DataFrame(
        {"num": num, "cnt": rng.integers(0, 5, n), "city": city, "k": np.arange(n), "m": m,
         "label": rng.integers(0, 2, n)}
    )
    frame.loc[7, ["num", "cnt", "city"]] = frame.loc[6, ["num", "cnt", "city"]].to_numpy()  # a duplicate pair
    frame.loc[30, ["cnt", "city"]] = frame.loc[1, ["cnt", "city"]].to_numpy()  # ... across splits
    return frame


@pytest.fixture
def both(spark):
    frame = table()
    cuts = np.cumsum((0,) + SIZES)
    parts = [frame.iloc[cuts[i] : cuts[i + 1]] for i in range(3)]
    pandas_dataset = SimplePandasDataset(
        x_train=parts[0][FEATURES], y_train=parts[0]["label"],
        x_valid=parts[1][FEATURES], y_valid=parts[1]["label"],
        x_test=parts[2][FEATURES], y_test=parts[2]["label"],
        **ROLES,
    )

    def spark_part(part):
        # pandas' NaN arrives in Spark as null; one of the missing numbers is a real NaN instead.
        rows = spark.createDataFrame(part).withColumn("m", F.col("m").cast("long"))
        return rows.withColumn("num", F.when(F.col("k") == 2, F.lit(float("nan"))).otherwise(F.col("num")))

    spark_dataset = SimpleSparkDataset(*[spark_part(part) for part in parts], **ROLES)
    return pandas_dataset, spark_dataset


def plain(value):
    if isinstance(value, float) and math.isnan(value):
        return None
    if isinstance(value, np.generic):
        return plain(value.item())
    return value


def column_values(data):
    """The values of a one-column Spark frame or a pandas series, missing as None, sorted."""
    found = [row[0] for row in data.collect()] if isinstance(data, DataFrame) else list(data)
    return sorted((plain(value) for value in found), key=lambda value: (value is None, value))


MASK = "`num` > 9.5 and not `city` == 'Nice'"
SEGMENTS = [DatasetSegment.ALL, DatasetSegment.TRAINING, DatasetSegment.TESTING]


def records(result, column):
    return sorted(row[column] for _, row in result)


CASES = {
    "counts": lambda d: (d.number_of_samples, d.number_of_training_samples, d.number_of_validation_samples,
                         d.number_of_testing_samples),
    "filter counts": lambda d: [d.filter_count(MASK, s) for s in SEGMENTS] + [d.filter_count("`m` != 105")],
    "segment data": lambda d: [column_values(d.get_segment_data(n, s, MASK)) for n in ("num", "label") for s in SEGMENTS],
    "categories": lambda d: [d.get_feature_categories(n, s, m) for n in ("cnt", "city", "label")
                             for s in SEGMENTS for m in ("", MASK)],
    "extremes": lambda d: [plain(f(n, s, MASK)) for f in (d.feature_min, d.feature_max)
                           for n in ("num", "cnt") for s in SEGMENTS],
    "means": lambda d: [pytest.approx(d.mean(n, s)) for n in ("num", "cnt") for s in SEGMENTS],
    "all identical": lambda d: [d.all_identical("cnt", mask=m) for m in ("`k` == 3", "`k` < 3", MASK)],
    "metric inputs": lambda d: metric_rows(d, MASK),
    "filtered sizes": lambda d: [(f.number_of_training_samples, f.number_of_validation_samples,
                                  f.number_of_testing_samples) for f in (d.filter(MASK), d.filter("`cnt` < 2"))],
    "ordering violations": lambda d: records(d.check_column_ordering_violations(gt_feature="num", lt_feature="cnt",
                                                                                 ids=("k",)), "order_violation_id"),
    "duplicate rows": lambda d: records(d.check_duplicate_row_violations(("cnt", "city", "num"), ids=("k",)),
                                        "duplicate_record_id"),
    "duplicate pairs": lambda d: records(d.check_duplicate_row_violations(("cnt", "city"), ids=("k",)),
                                         "duplicate_record_id"),
    "missing ids": lambda d: records(d.check_missing_ids("m", ["k"]), "missing_record_id"),
    "categorical histogram": lambda d: dict(zip(*d.histogram("city"))),
    "whole-number histogram": lambda d: d.histogram("cnt"),
    "numeric histogram counts": lambda d: d.histogram("num", 6)[1],
    "profiles": lambda d: profile_facts(d),
    "categorical split candidates": lambda d: [
        candidates(d.categorical_split_candidates(n, s, m))
        for n in ("city", "cnt") for s in (DatasetSegment.ALL, DatasetSegment.TRAINING) for m in ("", "`num` > 9.5")],
    "split band histograms": lambda d: [
        d.split_band_histograms("num", t, "cnt", [0, 1, 2, 4], DatasetSegment.ALL, "`city` != 'Nice'").tolist()
        for t in ([8.0, 10.0, 12.0], [9.5], [])],
}


def candidates(found):
    return found.values, found.left.tolist(), found.right.tolist()


def metric_rows(dataset, mask):
    frame, _, _, _ = dataset.get_metric_calculation_params(mask)
    if isinstance(frame, DataFrame):
        rows = [tuple(row) for row in frame.collect()]
    else:
        target = dataset.get_metric_calculation_params(mask)[2]
        rows = [tuple(row) + (label,) for row, label in zip(frame.itertuples(index=False), target)]
    return sorted(tuple(plain(value) for value in row) for row in rows)


def profile_facts(dataset):
    facts = []
    for profile in dataset.generate_data_profile().feature_profiles:
        fact = [profile.feature, profile.type, profile.missing_values, pytest.approx(profile.missing_values_percentage),
                profile.rows]
        if profile.type == FeatureType.Continuous:
            fact += [plain(profile.minimum), plain(profile.maximum)]
        else:
            # What the sampling error of a comparison is read from: the values seen once, those a new sample misses.
            fact += [profile.distinct_values, profile.values_seen_once,
                     pytest.approx(profile.values_a_resample_misses, rel=1e-12)]
        facts.append(fact)
    return facts


@pytest.mark.parametrize("case", sorted(CASES))
def test_pandas_and_spark_datasets_agree(both, case):
    pandas_dataset, spark_dataset = both
    assert CASES[case](spark_dataset) == CASES[case](pandas_dataset)


@pytest.mark.parametrize("segment", SEGMENTS)
def test_spark_quantiles_are_values_of_the_data_within_the_pandas_bracket(both, segment):
    pandas_dataset, spark_dataset = both
    probabilities = [0.1, 0.5, 0.9]
    known = pandas_dataset.get_segment_data("num", segment).dropna().to_numpy()
    found = spark_dataset.quantiles("num", probabilities, segment) + [spark_dataset.median("num", segment)]
    low = np.quantile(known, probabilities + [0.5], method="lower")
    high = np.quantile(known, probabilities + [0.5], method="higher")
    assert all(lo <= value <= hi and value in known for value, lo, hi in zip(found, low, high))


def test_spark_answers_do_not_depend_on_the_ansi_setting(spark):
    frame = table()
    rows = spark.createDataFrame(frame).withColumn("m", F.col("m").cast("long"))
    checked = ["filter counts", "profiles", "numeric histogram counts", "duplicate rows"]
    answers = []
    before = spark.conf.get("spark.sql.ansi.enabled")
    try:
        for enabled in ("true", "false"):
            spark.conf.set("spark.sql.ansi.enabled", enabled)
            dataset = SimpleSparkDataset(training_data=rows, **ROLES)
            answers.append([CASES[case](dataset) for case in checked] + [dataset.overall_checksum])
    finally:
        spark.conf.set("spark.sql.ansi.enabled", before)
    assert answers[0] == answers[1]


@pytest.mark.parametrize(("fractions", "mask"), [(None, "`cnt` < 4"), ([0.25, 0.5, 0.75], ""), ([0.5], "`num` > 100")])
def test_spark_continuous_candidates_count_as_the_conditions_do(both, fractions, mask):
    _, spark_dataset = both
    found = spark_dataset.continuous_split_candidates("num", fractions, DatasetSegment.ALL, mask)
    counted = split_candidates.generic_continuous(spark_dataset, "num", fractions, DatasetSegment.ALL, mask)
    assert candidates(found) == candidates(counted)


@pytest.mark.parametrize(
    ("thresholds", "edges", "message"),
    [
        ([2.0, 1.0], [0, 1], "thresholds must increase strictly"),
        ([1.0], [0], "edges must hold at least two values"),
        ([1.0], [1, 1], "edges must increase strictly"),
    ],
)
def test_band_histograms_refuse_the_same_bounds(both, thresholds, edges, message):
    for dataset in both:
        with pytest.raises(ValueError, match=message):
            dataset.split_band_histograms("num", thresholds, "cnt", edges)
