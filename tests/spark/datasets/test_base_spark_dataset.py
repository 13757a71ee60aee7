"""Construction, roles, profiles, histograms, segment statistics and violation checks of Spark datasets."""

import datetime as dt
import math

import numpy as np
import pytest

pytest.importorskip("pyspark")

from pyspark.errors import AnalysisException  # noqa: E402
from pyspark.sql import functions as F  # noqa: E402

from ovix_vantrel.core.datasets import DatasetSegment  # noqa: E402
from ovix_vantrel.core.datasets.dataprofile import FeatureType  # noqa: E402
from ovix_vantrel.spark.datasets import base_spark_dataset  # noqa: E402
from ovix_vantrel.spark.datasets.simple_spark_dataset import SimpleSparkDataset  # noqa: E402

from .conftest import roles  # noqa: E402


@pytest.fixture
def people(splits):
    training, validation, testing = splits
    return SimpleSparkDataset(training, validation, testing, **roles(prediction_name="p"), name="people")


def values(frame):
    return sorted((row[0] for row in frame.collect()), key=lambda value: (value is None, value))


# ---------------------------------------------------------------- construction


def reordered(frame):
    return frame.select("a", "b", "i", "d", "p", "y")


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        (dict(feature_names=None, training_data=None), "No feature names specified."),
        (dict(training_data=None, validation_data=None, testing_data=None), "Expected training, validation or test data."),
        (dict(target_name="p", testing_data=lambda t: t.drop("p")), "p not in test data"),
        (dict(prediction_name="q", validation_data=lambda v: v.withColumn("z", F.lit(1))), "q not in training data"),
        (dict(categorical_features=["zz"]), 'Categorical feature "zz" not present in features.'),
        (dict(continuous_features=["zz"]), 'Continuous feature" zz" not present in features.'),
        (dict(date_features=["zz"]), 'Date feature" zz" not present in features.'),
        (dict(id_features=["zz"]), 'ID feature" zz" not present in features.'),
        (dict(categorical_features=["b", "a", "p"]), r"Features \['a'\] are bothcategorical and continuous."),
        (dict(categorical_features=["p"]), r"Category of features \{'b'\} not specified."),
        (dict(feature_names=["b", "a"], categorical_features=["b"], id_features=[], date_features=[]),
         "Expecting 6 feature names but you provided 2."),
        (dict(validation_data=reordered), "Expecting 6 features in validationdata but you provided 6."),
        (dict(testing_data=lambda t: t.drop("p").withColumn("p", F.lit(0))),
         "Expecting 6 features in testdata but you provided 6."),
    ],
)
def test_construction_reports_the_first_fault(splits, arguments, message):
    frames = dict(zip(("training_data", "validation_data", "testing_data"), splits))
    for key in list(arguments):
        if key in frames and callable(arguments[key]):
            frames[key] = arguments.pop(key)(frames[key])
        elif key in frames:
            frames[key] = arguments.pop(key)
    with pytest.raises(ValueError, match=f"^{message}$"):
        SimpleSparkDataset(**frames, **roles(**arguments))


def test_prediction_missing_from_validation_only(splits):
    training, validation, testing = splits
    with pytest.raises(ValueError, match="^p not in validation data$"):
        SimpleSparkDataset(training, validation.drop("p"), testing, **roles(prediction_name="p"))


def test_a_lone_testing_split_gets_empty_companions_and_the_last_column_as_target(splits):
    testing = splits[2]
    dataset = SimpleSparkDataset(testing_data=testing, **roles(target_name=None))
    assert dataset.target_name == "y"
    assert dataset._training_data.columns == testing.columns == dataset._validation_data.columns
    assert (dataset.number_of_training_samples, dataset.number_of_samples) == (0, 1)
    assert len(dataset.id) == 36 and dataset.name == dataset.id


def test_roles_given_twice_and_the_dataset_history(splits):
    history = []
    dataset = SimpleSparkDataset(*splits, **roles(categorical_features=["b", "p", "i"]), history=history)
    assert "i" not in dataset.categorical_features and dataset.is_id_feature("i")
    history.append(("step", "x", {}))
    assert dataset.history == [("step", "x", {})]
    other = SimpleSparkDataset(*splits, **roles())
    assert other.id != dataset.id


def test_feature_limit_keeps_the_first_features_the_target_and_the_prediction(splits, monkeypatch, capsys):
    monkeypatch.setattr(base_spark_dataset, "_MAX_FEATURES", 2)
    dataset = SimpleSparkDataset(*splits, **roles(prediction_name="p", id_features=["i", "b"]))
    out = capsys.readouterr().out.splitlines()
    assert out == [
        "The training dataset has 4 features",
        "The training dataset has more than 2 features.We included only the first 2 features in the dataset",
    ]
    assert dataset._training_data.columns == ["b", "a", "y", "p"]
    assert dataset._feature_names == ["b", "a", "p"]
    assert dataset.id_feature_names == ("b",) and dataset.date_feature_names == ()
    assert dataset.all_feature_names == ("b", "a")


# ---------------------------------------------------------------- roles and accessors


def test_names_frames_and_predictions(people, splits):
    assert people.all_feature_names == ("b", "a", "i", "d")
    assert people.feature_names == ("b", "a") and people.number_of_features == 2
    assert people.all_features.columns == ["b", "a", "i", "d"]
    assert people.features.columns == ["b", "a"]
    assert people.get_restricted_features() == ("y", "p")
    assert people.prediction_validation.columns == ["p"]
    assert people.get_metric_calculation_params()[0].columns == ["b", "a", "y", "p"]
    plain = SimpleSparkDataset(*splits, **roles())
    assert plain.get_restricted_features() == ("y",)
    assert plain.prediction is plain.prediction_testing is plain.empty_pred
    assert plain.empty_pred.columns == [] and plain.prediction_categorical == plain.target_categorical
    assert not plain.has_predictions


def test_role_setters(splits):
    dataset = SimpleSparkDataset(*splits, **roles())
    with pytest.raises(ValueError, match=r"^Feature\(s\) \{'zz'\} not in dataset features.$"):
        dataset.categorical_features = ["b", "y", "zz"]
    assert dataset.categorical_features == ("b", "p")
    dataset.categorical_features = ["a", "a", "y"]
    assert dataset.categorical_features == ("a",) and dataset.continuous_features == ("b", "p")
    dataset.categorical_features = ["i"]
    assert not dataset.is_id_feature("i") and dataset.feature_names == ("b", "a", "i", "p")
    assert dataset.features.columns == ["b", "a", "p"]  # fixed at construction
    dataset.continuous_features = []
    assert set(dataset.categorical_features) == {"b", "a", "i", "p"}


def test_feature_reads_under_a_mask(people):
    assert values(people.feature("a", "`b` == 'x'")) == [1.0, 1.0, 2.0]
    assert values(people.feature_training("a", "`y` == 0")) == [1.0, None]
    with pytest.raises(ValueError, match='^Problem with mask "`a` > 1" for feature "zz"$') as raised:
        people.feature("zz", "`a` > 1")
    assert raised.value.__cause__ is not None
    with pytest.raises(AnalysisException):
        people.feature("zz")
    with pytest.raises(ValueError, match="Invalid condition"):
        people.feature_training("a", "a > 1")


def test_is_numerical_reads_the_schema(spark):
    frame = spark.createDataFrame(
        [], "t tinyint, s smallint, i int, l long, f float, o double, m decimal(30,4), c string, b boolean, "
        "d date, ts timestamp, y long"
    )
    dataset = SimpleSparkDataset(
        training_data=frame, feature_names=frame.columns[:-1], categorical_features=frame.columns[:-1]
    )
    assert [dataset.is_numerical(name) for name in frame.columns] == [True] * 7 + [False] * 4 + [True]
    assert dataset.is_numerical("missing") is None


def test_sample_counts_are_memoised(splits):
    dataset = SimpleSparkDataset(*splits, **roles())
    counter = type(dataset).number_of_samples.fget
    before = counter.cache_info()
    assert dataset.number_of_samples == dataset.number_of_samples == 6
    after = counter.cache_info()
    assert (after.misses - before.misses, after.hits - before.hits) == (1, 1)


# ---------------------------------------------------------------- profiles and histograms


def test_data_profile_lists_features_then_target_then_prediction(people):
    profile = people.generate_data_profile()
    assert profile.name == "people" and profile.hash == people.overall_checksum
    by_name = {p.feature: p for p in profile.feature_profiles}
    assert [p.feature for p in profile.feature_profiles] == ["b", "a", "i", "d", "y", "p"]
    b, a, i, d = by_name["b"], by_name["a"], by_name["i"], by_name["d"]
    assert (b.type, b.distinct_values, b.missing_values, b.missing_values_percentage) == (
        FeatureType.Categorical, 2, 1, 1 / 6)
    assert math.isnan(b.minimum) and math.isnan(b.maximum)
    # A continuous feature reports its own distinct count, not the row count.
    assert (a.type, a.distinct_values, a.minimum, a.maximum, a.missing_values) == (
        FeatureType.Continuous, 4, 1.0, 4.0, 1)
    assert (i.type, i.distinct_values, i.missing_values) == (FeatureType.ID, 5, 1)
    epoch = dt.datetime(1970, 1, 1)
    assert (d.type, d.minimum, d.maximum) == (
        FeatureType.Date, (dt.datetime(2020, 1, 1) - epoch).total_seconds(), (dt.datetime(2020, 1, 4) - epoch).total_seconds())
    with pytest.raises(NotImplementedError, match="Group By not implemented for Spark"):
        people.generate_data_profile("")


def test_feature_profile_of_an_all_missing_column(people, spark):
    frame = spark.createDataFrame([(None,), (float("nan"),)], "v double")
    profile = people.get_feature_profile("v", frame, FeatureType.Continuous)
    assert (profile.minimum, profile.maximum, profile.missing_values, profile.distinct_values) == (None, None, 2, 0)


@pytest.fixture
def histogram_data(spark):
    rows = [
        ("x", 0, 0, 5, 0.5),
        ("x", 0, 10, 5, 1.5),
        ("y", 0, 10, 5, 2.5),
        (None, 1, 0, 5, 3.5),
        ("x", 2, 0, 5, float("nan")),
        ("y", 2, 0, 5, 9.5),
    ]
    frame = spark.createDataFrame(
        [row + (0,) for row in rows], "t string, small long, wide long, constant long, f double, y long"
    )
    names = frame.columns[:-1]
    return SimpleSparkDataset(training_data=frame, feature_names=names, categorical_features=names)


@pytest.mark.parametrize(
    ("feature", "bins", "expected"),
    [
        ("t", 15, (["x", "y"], [3, 2])),
        ("small", 15, [["0", "1", "2"], [3, 1, 2]]),
        # Whole-number buckets are labelled by their values, and a constant column keeps its rows.
        ("wide", 15, [["0", "10"], [4, 2]]),
        ("constant", 15, [["5"], [6]]),
        ("f", 3, [["0.5", "3.5", "6.5", "9.5"], [3, 1, 1]]),
    ],
)
def test_histograms(histogram_data, feature, bins, expected):
    assert histogram_data.histogram(feature, bins) == expected


def test_histogram_of_many_values_and_of_an_unknown_name(spark):
    frame = spark.range(150).select((F.col("id") * 1.0).alias("v"), F.lit(0).alias("y"))
    dataset = SimpleSparkDataset(training_data=frame, feature_names=["v"], continuous_features=["v"])
    labels, counts = dataset.histogram("v")
    assert (len(labels), len(counts), sum(counts)) == (16, 15, 150)
    with pytest.raises(ValueError, match="^No feature, protected feature or target zz in dataset.$"):
        dataset.histogram("zz")


# ---------------------------------------------------------------- segment data and statistics


def test_segment_statistics(people, splits):
    assert people.get_segment_data("a", DatasetSegment.TESTING, "`a` > 0") is people.get_segment_data(
        "a", DatasetSegment.TESTING, "`a` > 0")
    assert values(people.get_segment_data("y", DatasetSegment.TRAINING, "`b` == 'x'")) == [0, 1]
    assert values(people.get_segment_data("y", DatasetSegment.VALIDATION)) == [0, 1]
    assert people.filter_count("") == 6 and people.filter_count("`p` == 1", DatasetSegment.TRAINING) == 2
    assert people.filter_count("`i` > 1", DatasetSegment.VALIDATION) == 1
    assert (people.feature_min("a"), people.feature_max("a")) == (1.0, 4.0)
    assert people.mean("a") == pytest.approx(11 / 5) and people.median("a") == 2.0
    assert people.quantiles("a", [0.75, 0.25, 0.5]) == [3.0, 1.0, 2.0]
    assert people.get_feature_categories("b") == ("x", "y", np.nan)  # one missing category, last
    assert people.get_feature_categories("b", DatasetSegment.TRAINING) == ("x", "y")
    assert not people.all_identical("b") and people.all_identical("b", mask="`a` < 2")
    other = SimpleSparkDataset(*splits, **roles())
    # The values' own spread, as the pandas datasets give it (the bins of both back-ends depend on it).
    assert people.feature_combined_std(other, "a", DatasetSegment.TRAINING, "`a` > 0") == pytest.approx(
        np.std([1.0, 2.0, 1.0, 2.0]))


def test_statistics_of_an_empty_and_of_an_all_missing_segment(people):
    nothing = "`a` > 100"
    # NaN as on pandas: it compares false with a bound, where None would raise.
    assert math.isnan(people.feature_min("a", mask=nothing)) and math.isnan(people.feature_max("b", mask=nothing))
    assert math.isnan(people.mean("a", mask=nothing)) and math.isnan(people.median("a", mask=nothing))
    assert all(math.isnan(value) for value in people.quantiles("a", [0.1, 0.9], mask=nothing))
    assert people.get_feature_categories("a", mask=nothing) == ()
    assert not people.all_identical("a", mask=nothing)
    assert people.filter_count(nothing) == 0
    missing = "`b` != 'x' and `b` != 'y'"
    assert people.all_identical("b", mask=missing) and people.get_feature_categories("b", mask=missing) == (np.nan,)
    assert math.isnan(people.mean("i", DatasetSegment.VALIDATION, "`a` > 2"))


def test_feature_combined_std_pools_both_datasets(spark):
    def dataset(numbers):
        frame = spark.createDataFrame([(float(n), 0) for n in numbers], "v double, y long")
        return SimpleSparkDataset(training_data=frame, feature_names=["v"], continuous_features=["v"])

    assert dataset([1, 2]).feature_combined_std(dataset([3, 4]), "v") == pytest.approx(np.std([1, 2, 3, 4]))

    class Pandas:
        data_backend = base_spark_dataset.DataBackend.PANDAS

    with pytest.raises(ValueError, match="^Incompatible dataset backends$"):
        dataset([1]).feature_combined_std(Pandas(), "v")


# ---------------------------------------------------------------- violation checks


@pytest.fixture
def checked(spark):
    schema = "lo double, hi double, k long, `pct%` string, y long"
    training = spark.createDataFrame(
        [(1.0, 2.0, 1, "u", 0), (3.0, 2.0, 2, "v", 1), (2.0, 2.0, 3, "w", 0), (None, 1.0, None, "u", 0)], schema
    )
    testing = spark.createDataFrame([(3.0, 2.0, 9, "v", 0), (float("nan"), 0.0, 4, "z", 1)], schema)
    names = ["lo", "hi", "k", "pct%"]
    return SimpleSparkDataset(
        training_data=training, testing_data=testing, feature_names=names,
        continuous_features=["lo", "hi"], categorical_features=["pct%"], id_features=["k"], target_name="y",
    )


def rows(result):
    return [row.to_dict() for _, row in result]


def test_ordering_violations(checked):
    found = rows(checked.check_column_ordering_violations(gt_feature="hi", lt_feature="lo"))
    assert sorted(found, key=lambda row: row["k"]) == [
        {"order_violation_id": "k=2", "lo": 3.0, "hi": 2.0, "k": 2},
        {"order_violation_id": "k=9", "lo": 3.0, "hi": 2.0, "k": 9},
    ]
    unnamed = rows(checked.check_column_ordering_violations(gt_feature="y", lt_feature="lo", ids=()))
    assert sorted(row["order_violation_id"] for row in unnamed) == [
        "hi=2.0|k=1|pct%=u", "hi=2.0|k=2|pct%=v", "hi=2.0|k=3|pct%=w", "hi=2.0|k=9|pct%=v"]


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        (dict(gt_feature="zz", lt_feature="qq"), "^Feature or target zz does not exist.$"),
        (dict(gt_feature="hi", lt_feature="qq"), "^Feature or target qq does not exist.$"),
        (dict(gt_feature="hi", lt_feature="lo", ids=("lo",)), "^lo is not a valid id feature.$"),
    ],
)
def test_ordering_check_refusals(checked, arguments, message):
    with pytest.raises(ValueError, match=message):
        checked.check_column_ordering_violations(**arguments)


def test_duplicate_rows_span_splits_and_hold_missing_equal_to_missing(checked):
    found = rows(checked.check_duplicate_row_violations())
    assert sorted(row["duplicate_record_id"] for row in found) == ["k=2", "k=9"]
    # A missing lo (null in training, NaN in testing) repeats a missing lo, as on pandas.
    by_lo = rows(checked.check_duplicate_row_violations(duplicate_features_subset=("lo",)))
    assert sorted(row["duplicate_record_id"] for row in by_lo) == ["k=2", "k=4", "k=9", "k=null"]
    assert found[0]["lo"] == 3.0 and list(found[0]) == ["lo", "hi", "k", "pct%", "duplicate_record_id"]
    by_text = rows(checked.check_duplicate_row_violations(duplicate_features_subset=("pct%", "pct%"), ids=()))
    # Rows come sorted by the subset; rows equal on it stand together in no fixed order.
    assert [row["pct%"] for row in by_text] == ["u", "u", "v", "v"]
    assert sorted(row["duplicate_record_id"] for row in by_text) == [
        "hi=1.0|k=null|lo=null", "hi=2.0|k=1|lo=1.0", "hi=2.0|k=2|lo=3.0", "hi=2.0|k=9|lo=3.0"]
    with pytest.raises(ValueError, match="^hi is not a valid id feature.$"):
        checked.check_duplicate_row_violations(ids=("hi",))


def test_missing_ids(checked):
    assert [row["missing_record_id"] for row in rows(checked.check_missing_ids("k"))] == ["hi=1.0|lo=null|pct%=u"]
    assert [row["missing_record_id"] for row in rows(checked.check_missing_ids("k", ["pct%"]))] == ["pct%=u"]
    assert rows(checked.check_missing_ids("hi")) == []


# ---------------------------------------------------------------- band histograms


@pytest.mark.parametrize(("thresholds", "bins"), [(0, 1), (1, 2), (7, 5), (400, 600)])
def test_band_histograms_with_hundreds_of_bounds_equal_numpy(session, thresholds, bins):
    rng = np.random.default_rng(thresholds + bins)
    threshold_points = np.sort(rng.choice(np.arange(-300, 300) / 3.0, thresholds, replace=False)) if thresholds else []
    edges = np.linspace(-50.0, 50.0, bins + 1)
    # Values on thresholds and edges, signed zeros, infinities and missing values among random ones.
    x = np.concatenate([rng.normal(0, 40, 400), threshold_points[:20], [-0.0, 0.0, math.inf, -math.inf, math.nan]])
    y = np.concatenate([rng.normal(0, 30, 400), edges[:20], [-0.0, 50.0, -50.0, math.inf, math.nan]])
    y = np.resize(y, len(x))
    rows = [(None if i % 37 == 0 else float(a), float(b), i % 2) for i, (a, b) in enumerate(zip(x, y))]
    frame = session.createDataFrame(rows, "x double, z double, y long")
    dataset = SimpleSparkDataset(frame, None, None, feature_names=["x", "z"], categorical_features=[],
                                 continuous_features=["x", "z"], target_name="y")
    found = dataset.split_band_histograms("x", list(threshold_points), "z", list(edges))
    expected = np.zeros((thresholds + 1, bins), dtype=np.int64)
    for a, b, _ in rows:
        if a is None or math.isnan(a) or math.isnan(b) or not edges[0] <= b <= edges[-1]:
            continue
        band = int(np.searchsorted(threshold_points, a, side="left"))
        slot = min(int(np.searchsorted(edges, b, side="right")) - 1, bins - 1)
        expected[band, slot] += 1
    assert found.tolist() == expected.tolist()
