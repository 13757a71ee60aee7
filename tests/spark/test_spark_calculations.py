"""Drift histograms, the Kolmogorov-Smirnov test, accuracy and bias metrics and the data-quality
counts over Spark frames: their checkable values, and the same numbers as the pandas path."""

import math

import numpy as np
import pandas as pd
import pytest
from scipy import stats

pytest.importorskip("pyspark")

import ovix_vantrel.spark  # noqa: E402,F401
from pyspark.sql.classic.dataframe import DataFrame as ClassicFrame  # noqa: E402
from pyspark.sql.dataframe import DataFrame as Frame  # noqa: E402

from ovix_vantrel.core.calculation_handlers import (  # noqa: E402
    default_histogram_handler,
    get_calculation_handler,
    get_histogram_calculator,
)
from ovix_vantrel.core.metrics.accuracy import accuracy, true_neg_rate, true_pos_rate  # noqa: E402
from ovix_vantrel.core.metrics.bias import (  # noqa: E402
    demographic_parity,
    equal_odds_tnr,
    equal_odds_tpr,
    equal_opportunity,
)
from ovix_vantrel.core.metrics.bias.metrics import individual_fairness, individual_fairness_cf  # noqa: E402
from ovix_vantrel.core.metrics.metrics import metric_diff  # noqa: E402
from ovix_vantrel.core.snapshots.snapshot_scans._column_counts import (  # noqa: E402
    empty_cell_density,
    missing_fractions,
)
from ovix_vantrel.spark.calculation_handlers import (  # noqa: E402
    computeNumericHistogram,
    spark_histogram_handler,
    spark_ks_2samp,
    spark_missing_data,
    spark_outliers_by_zscore,
    spark_sparsity,
)
from ovix_vantrel.spark.datasets import SimpleSparkDataset  # noqa: E402
from ovix_vantrel.spark.metrics.bias.metrics import spark_individual_fairness, spark_metric_diff  # noqa: E402


def _column(spark, values, kind="double"):
    if kind == "double":
        values = [None if value is None else float(value) for value in values]
    return spark.createDataFrame([(value,) for value in values], f"x {kind}")


def test_importing_the_package_registers_both_frame_classes(spark):
    for frame_class in (Frame, ClassicFrame):
        assert get_histogram_calculator(frame_class) is spark_histogram_handler
        assert get_calculation_handler("ks_2samp", frame_class) is spark_ks_2samp
    assert get_calculation_handler("ks_2samp", pd.DataFrame) is None
    assert get_histogram_calculator(type("Sub", (ClassicFrame,), {})) is default_histogram_handler


@pytest.mark.parametrize(
    "base, new, kwargs, expected",
    [
        ([1, 2, 3, 4], [1, 1, 4, 5], {"breakpoints": [0, 2, 4, 6]}, ([0.25, 0.5, 0.25], [0.5, 0.0, 0.5])),
        # The last bucket is closed: the maximum counts, and a constant column fills one bucket.
        ([0, 5, 10], [10], {}, None),
        ([3, 3, 3], [3, 3], {}, None),
        ([1, 2, 3, 4, None, float("nan")], [1, 1, 4, 5, 7, 9], {"bucket_type": "quantiles", "number_of_bins": 4}, None),
        ([1, 2, 3], [], {"breakpoints": [0, 2, 4]}, ([1 / 3, 2 / 3], [])),
        (["a", "a", "b", None], ["b", "c"], {"is_categorical": True, "breakpoints": [0, 1]}, None),
    ],
)
def test_histograms_equal_the_default_handler(spark, base, new, kwargs, expected):
    kind = "string" if isinstance(base[0], str) else "double"
    found = spark_histogram_handler(_column(spark, base, kind), _column(spark, new, kind), unknown=1, **kwargs)
    if expected is None:
        as_array = (lambda values: np.array(values, dtype=object)) if kind == "string" else (
            lambda values: np.array(values, dtype=float))
        expected = default_histogram_handler(as_array(base), as_array(new), **kwargs)
    assert found[0] == pytest.approx(expected[0]) and found[1] == pytest.approx(expected[1])


@pytest.mark.parametrize("base, new", [([1, 2, 3, 4], [2, 3]), ([], [])], ids=["values", "empty"])
def test_histograms_refuse_an_unknown_bucket_type_as_the_default_handler_does(spark, base, new):
    with pytest.raises(ValueError, match=r"bucket_type: 'grid' is not a bucket type; the known ones are 'bins'"):
        spark_histogram_handler(_column(spark, base), _column(spark, new), bucket_type="grid")


def test_equal_width_histogram_counts_its_top_edge(spark):
    edges, counts = computeNumericHistogram(_column(spark, [0, 1, 2, 9.5, 10, 11]), "x", 10.0, 0.0, 5)
    assert edges == [0.0, 2.0, 4.0, 6.0, 8.0, 10.0] and counts == [2, 1, 0, 0, 2]


@pytest.mark.parametrize(
    "base, new, statistic",
    [
        ([1, 2, 3], [1, 2, 3], 0.0),
        ([1, 2, 3], [1, 2, 3, 4], 0.25),
        ([1, 2, 3], [5, 6, 7], 1.0),
        ([1, 1, 2], [1, 2, 2, None, float("nan")], 1 / 3),
        ([1, 2], [], None),
        ([], [], None),
    ],
)
def test_kolmogorov_smirnov(session, base, new, statistic):
    found_statistic, found_p = spark_ks_2samp(_column(session, base), _column(session, new))
    assert found_statistic == (None if statistic is None else pytest.approx(statistic))
    present = [[value for value in sample if value is not None and value == value] for sample in (base, new)]
    if statistic is None:
        assert math.isnan(found_p)
    else:
        # The pandas path's p-value: SciPy's own choice of method, here the exact distribution.
        assert found_p == pytest.approx(stats.ks_2samp(*present).pvalue, rel=1e-12)


def test_kolmogorov_smirnov_equals_scipy(spark):
    rng = np.random.default_rng(3)
    base, new = rng.normal(0, 1, 60).round(1), rng.normal(0.3, 1.2, 45).round(1)
    statistic, p_value = spark_ks_2samp(_column(spark, base.tolist()), _column(spark, new.tolist()))
    reference = stats.ks_2samp(base, new)
    assert statistic == pytest.approx(reference.statistic, rel=1e-12)
    assert p_value == pytest.approx(reference.pvalue, rel=1e-9)


def test_kolmogorov_smirnov_refuses_text_without_casting_it(session):
    with pytest.raises(ValueError, match="no order"):
        spark_ks_2samp(_column(session, ["a", "b"], "string"), _column(session, ["b"], "string"))


def _labelled(spark, labels, predictions, groups=None):
    groups = ["m"] * len(labels) if groups is None else groups
    rows = list(zip(labels, predictions, groups))
    return spark.createDataFrame(rows, "y long, p long, g string")


@pytest.mark.parametrize(
    "metric, kwargs, value",
    [
        (accuracy, {}, 0.75),
        (true_pos_rate, {"positive_outcome_label": 1}, 0.5),
        (true_neg_rate, {"negative_outcome_label": 0}, 1.0),
        (equal_odds_tpr, {"positive_outcome_label": 1}, 0.5),
        (equal_opportunity, {"positive_outcome_label": 1}, 0.5),
        (equal_odds_tnr, {"negative_outcome_label": 0}, 1.0),
        (demographic_parity, {"positive_outcome_label": 1}, 0.25),
        (true_pos_rate, {"positive_outcome_label": None}, math.nan),
        (true_pos_rate, {"positive_outcome_label": 7}, math.nan),
    ],
)
def test_rate_metrics_match_the_pandas_metrics(spark, metric, kwargs, value):
    labels, predictions = [1, 1, 0, 0], [1, 0, 0, 0]
    frame = _labelled(spark, labels, predictions)
    spark_value = metric(data=frame, pred="p", label="y", protected="g", privileged="m", **kwargs).value
    pandas_value = metric(pred=pd.Series(predictions), label=pd.Series(labels), **kwargs).value
    assert spark_value == pytest.approx(value, nan_ok=True)
    assert pandas_value == pytest.approx(value, nan_ok=True)


def test_nothing_to_count_gives_nan_in_either_ansi_mode(session):
    empty = _labelled(session, [], [])
    for metric in (accuracy, true_pos_rate, demographic_parity, equal_odds_tnr):
        value = metric(data=empty, pred="p", label="y", positive_outcome_label=1, negative_outcome_label=0).value
        assert math.isnan(value), metric.__name__
    empty_dataset = SimpleSparkDataset(
        training_data=session.createDataFrame([], "x double, y long"), feature_names=["x"],
        continuous_features=["x"], target_name="y",
    )
    assert math.isnan(spark_sparsity(empty_dataset)) and math.isnan(spark_missing_data(empty_dataset)["x"])
    assert spark_outliers_by_zscore(empty_dataset, 3.0, features=["x"]) == {"x": 0}


def test_group_difference_is_plain_also_when_the_unprivileged_value_is_zero(spark):
    frame = _labelled(spark, [1, 1, 0, 0, 1, 0], [1, 0, 1, 0, 0, 0], ["m", "m", "m", "m", "f", "f"])
    found = metric_diff(metric=demographic_parity, pred="p", label="y", protected="g", data=frame,
                        privileged="m", unprivileged=["f"], positive_outcome_label=1, negative_outcome_label=0)
    assert found == {"demographic_parity": pytest.approx(0.5)}


@pytest.mark.parametrize(
    "privileged, unprivileged, expected",
    [
        ("m", "f", 0.5),
        ("f", "m", -0.5),
        (["m", "x"], "f", 2 / 3 - 0.5),
        # The row without a protected value is in neither group.
        (["m", "x", "f"], ["f"], 0.6 - 0.5),
        ("f", "x", 0.5),
        ("m", "nobody", math.nan),
    ],
)
def test_group_difference_of_spark_rows(spark, privileged, unprivileged, expected):
    frame = _labelled(spark, [1] * 6, [1, 1, 0, 1, 0, 1], ["m", "m", "x", "f", "f", None])
    found = spark_metric_diff(demographic_parity, "p", "y", "g", frame, privileged, unprivileged, 1, 0, threshold=0.5)
    assert found == pytest.approx(expected, nan_ok=True)


def test_counterfactual_fairness_has_no_group_difference(spark):
    frame = _labelled(spark, [1], [1])
    assert math.isnan(spark_metric_diff(individual_fairness_cf, "p", "y", "g", frame, "m", "f", 1, 0))


def test_individual_fairness_matches_the_pandas_metric(spark):
    rng = np.random.default_rng(11)
    features = pd.DataFrame({"a": rng.normal(0, 1, 40), "b": rng.integers(0, 1000, 40), "flag": rng.random(40) > 0.5})
    predictions = (features["a"] + rng.normal(0, 0.5, 40) > 0).astype(int)
    # Repartitioned, so that Spark's row order is not the order of creation.
    frame = spark.createDataFrame(
        features.assign(name=[f"n{i}" for i in range(40)], y=predictions[::-1].to_numpy(), p=predictions)
    ).repartition(3)
    rows = frame.toPandas()
    expected = individual_fairness(data=rows[["a", "b", "flag"]], pred=rows["p"]).value
    assert spark_individual_fairness(pred="p", label="y", data=frame, protected="g") == pytest.approx(expected)


@pytest.mark.parametrize("rows, value", [(10, 0.5), (9, math.nan), (0, math.nan)])
def test_individual_fairness_below_ten_rows_is_not_computable(spark, rows, value):
    frame = spark.createDataFrame([(float(i), i % 2, 0) for i in range(rows)], "a double, p long, y long")
    assert spark_individual_fairness(pred="p", label="y", data=frame) == pytest.approx(value, nan_ok=True)


def test_data_quality_counts_match_the_pandas_counts(session):
    pdf = pd.DataFrame({
        "x": [0.0, 1.5, np.nan, 2.0, 100.0, 2.5, 1.0, 0.5],
        "k": [0, 1, 2, 0, 1, 2, 1, 1],
        "flag": [False, True, True, True, False, True, True, True],
        "s": ["a", None, "0", "b", "a", "a", "c", "a"],
        "y": [0, 1, 1, 0, 1, 0, 1, 1],
    })
    frame = session.createDataFrame(pdf.astype({"s": object}).replace({np.nan: None}).assign(x=pdf["x"]))
    dataset = SimpleSparkDataset(
        training_data=frame, feature_names=["x", "k", "flag", "s"], categorical_features=["k", "flag", "s"],
        continuous_features=["x"], target_name="y",
    )
    assert spark_missing_data(dataset) == pytest.approx(missing_fractions(pdf))
    assert spark_sparsity(dataset) == pytest.approx(empty_cell_density(pdf))
    x = pdf["x"].dropna()
    expected = int((np.abs((x - x.mean()) / x.std(ddof=0)) > 2.0).sum())
    assert spark_outliers_by_zscore(dataset, 2.0, features=["x", "k"]) == {"x": expected, "k": 0}


@pytest.mark.parametrize("scale", [1.0, 1e300, 1.9e307, 1e-300, 1e-310],
                         ids=["ordinary", "huge", "sums overflow", "tiny", "subnormal"])
def test_outliers_of_any_magnitude_are_those_of_the_values_brought_near_one(session, scale):
    """A z-score does not change with the scale of the values, whose squares overflow or vanish near the
    ends of the doubles (and whose plain sum overflows near the largest one)."""
    values = np.random.default_rng(3).normal(0, 1, 300)
    values[[7, 70]] = [8.0, -9.0]
    frame = session.createDataFrame([(float(v) * scale, i % 2) for i, v in enumerate(values)], "x double, y long")
    dataset = SimpleSparkDataset(training_data=frame, feature_names=["x"], categorical_features=[],
                                 continuous_features=["x"], target_name="y")
    expected = int((np.abs(stats.zscore(values)) > 3.0).sum())
    assert expected >= 2
    assert spark_outliers_by_zscore(dataset, 3.0, features=["x"]) == {"x": expected}
