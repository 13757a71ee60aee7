"""Checksums, filtering, column comparison and prediction caches of the simple and bias Spark datasets."""

import pytest

pytest.importorskip("pyspark")

from pyspark.sql import functions as F  # noqa: E402

from ovix_vantrel.core.datasets import DatasetSegment  # noqa: E402
from ovix_vantrel.spark.datasets import utils as spark_dataset_utils  # noqa: E402
from ovix_vantrel.spark.datasets.bias_spark_dataset import BiasSparkDataset  # noqa: E402
from ovix_vantrel.spark.datasets.simple_spark_dataset import SimpleSparkDataset  # noqa: E402
from ovix_vantrel.spark.datasets.utils import checksum_text, hash_df, wrap_int64  # noqa: E402

from .conftest import roles  # noqa: E402

ZEROS = "0" * 16


@pytest.fixture
def simple(splits):
    return SimpleSparkDataset(*splits, **roles(prediction_name="p"), name="s")


@pytest.fixture
def bias(splits):
    return BiasSparkDataset(*splits, **roles(prediction_name="p"), protected_name="b", name="fair")


def keys(frame):
    return sorted(row[0] for row in frame.select("i").collect() if row[0] is not None)


def test_checksums_are_per_split_and_wrapped_overall(simple, splits):
    values = [hash_df(frame) for frame in splits]
    assert simple.checksum == dict(zip(("training_data", "validation_data", "testing_data"), map(checksum_text, values)))
    assert simple.overall_checksum == checksum_text(wrap_int64(sum(values)))
    assert all(len(text) == 16 for text in simple.checksum.values())


@pytest.mark.parametrize("dataset_class", [SimpleSparkDataset, BiasSparkDataset])
@pytest.mark.parametrize("given", ["all", "training only", "validation only", "empty training"])
def test_checksums_of_one_pass_equal_each_splits_hash(session, splits, dataset_class, given, monkeypatch):
    training, validation, testing = splits
    frames = {
        "all": (training, validation, testing),
        "training only": (training, None, None),
        "validation only": (None, validation, None),
        "empty training": (training.limit(0), validation, testing),
    }[given]
    extra = dict(protected_name="b") if dataset_class is BiasSparkDataset else {}
    dataset = dataset_class(*frames, **roles(), **extra)
    values = [0 if frame is None else hash_df(frame) for frame in frames]
    assert list(dataset.checksum.values()) == [checksum_text(value) for value in values]
    assert dataset.overall_checksum == checksum_text(sum(values))
    rows = sum(frame.count() for frame in frames if frame is not None)
    # The checksum pass counted the rows: asking for them runs no job of its own.
    monkeypatch.setattr(type(dataset._all_data), "count", lambda frame: pytest.fail("counted again"))
    assert dataset.number_of_samples == rows


def test_overall_checksum_of_negative_and_positive_splits(splits, monkeypatch):
    monkeypatch.setattr(spark_dataset_utils, "hash_parts_measured", lambda whole, parts, *_: ([-1, 2, 0], 5, None))
    dataset = SimpleSparkDataset(*splits, **roles())
    assert list(dataset.checksum.values()) == ["f" * 16, "0" * 15 + "2", ZEROS]
    assert dataset.overall_checksum == "0" * 15 + "1"


@pytest.mark.parametrize("dataset_class", [SimpleSparkDataset, BiasSparkDataset])
def test_algorithmic_datasets_hash_nothing(splits, monkeypatch, dataset_class):
    monkeypatch.setattr(spark_dataset_utils, "hash_df", lambda frame: pytest.fail("hashed"))
    monkeypatch.setattr(spark_dataset_utils, "hash_parts_measured", lambda *_: pytest.fail("hashed"))
    extra = dict(protected_name="b") if dataset_class is BiasSparkDataset else {}
    dataset = dataset_class(*splits, **roles(), **extra, is_algorithmic=True)
    assert set(dataset.checksum.values()) == {ZEROS} and dataset.overall_checksum == ZEROS


@pytest.mark.parametrize("source", ["simple", "bias"])
@pytest.mark.parametrize(
    ("segment", "expected"),
    [
        (DatasetSegment.ALL, ([2, 3], [], [5])),
        (DatasetSegment.TRAINING, ([2, 3], [], [])),
        (DatasetSegment.VALIDATION, ([], [], [])),
        (DatasetSegment.TESTING, ([], [], [5])),
    ],
)
def test_filter_derives_a_dataset_that_keeps_its_predictions(request, source, segment, expected):
    dataset = request.getfixturevalue(source)
    derived = dataset.filter("`p` == 1", segment)
    assert type(derived) is type(dataset)
    assert derived.name == f"{dataset.name}|`p` == 1"
    assert (keys(derived._training_data), keys(derived._validation_data), keys(derived._testing_data)) == expected
    # The prediction name and the features that go with it survive.
    assert derived.prediction_name == "p" and derived.all_feature_names == dataset.all_feature_names
    assert derived.get_predictions_cache() is None
    assert set(derived.checksum.values()) == {ZEROS} and derived.overall_checksum == ZEROS
    again = derived.filter("`a` > 1")
    assert again.name == f"{dataset.name}|`p` == 1|`a` > 1"


def test_filter_of_a_bias_dataset_keeps_the_protected_attribute(bias, splits):
    derived = bias.filter("`a` > 1")
    assert derived.protected_name == "b" and derived.feature_names == ("a",)
    retained = BiasSparkDataset(*splits, **roles(), protected_name="b", retain_protected_feature=True)
    derived = retained.filter("`a` > 1")
    assert derived.feature_names == ("b", "a", "p") and derived._retain_protected_feature


def test_compare_feature(simple, bias, splits):
    training, validation, testing = splits
    shuffled = SimpleSparkDataset(testing, training, validation, **roles())
    assert simple.compare_feature(shuffled, "a") and simple.compare_feature(shuffled, "y")
    changed = SimpleSparkDataset(training, validation, testing.withColumn("a", F.lit(1.0)), **roles())
    assert not simple.compare_feature(changed, "a") and simple.compare_feature(changed, "b")
    assert not simple.compare_feature(SimpleSparkDataset(training, **roles()), "a")
    # The protected attribute is compared only with another dataset's own protected attribute.
    assert not bias.compare_feature(simple, "b")
    renamed = BiasSparkDataset(*(f.withColumnRenamed("i", "j") for f in splits),
                               **roles(feature_names=["b", "a", "j", "d", "p"], id_features=["j"]), protected_name="b")
    assert bias.compare_feature(renamed, "b")


def test_simple_prediction_cache(simple, spark):
    predictions = spark.createDataFrame([(0, 1, "x"), (1, 1, "y"), (1, 0, "x")], "y long, guess long, b string")
    fresh = simple.filter("`a` > 0")
    assert fresh.get_predictions_cache() is None
    fresh.cache_predictions(predictions, "guess", "")
    cache = fresh.get_predictions_cache()
    assert cache.get_data() is cache.get_data("") and cache.get_data().count() == 3
    assert cache.get_data("`b` == 'x'").count() == 2
    assert (cache.get_target("`b` == 'x'"), cache.get_predicted(), cache.get_protected("x")) == ("y", "guess", None)
    fresh.cache_predictions(predictions.withColumnRenamed("guess", "g2"), "g2", "`y` == 1")
    assert fresh.get_predictions_cache() is cache
    assert cache.get_predicted() == "g2" and cache.get_data().count() == 2


def test_bias_prediction_cache_memo_follows_its_rows(bias, spark):
    predictions = spark.createDataFrame([(0, 1, "x"), (1, 1, "y"), (1, 0, "x")], "y long, guess long, b string")
    derived = bias.filter("`a` > 0")
    derived.cache_predictions(predictions, "guess", "")
    cache = derived.get_predictions_cache()
    assert cache.get_data("`b` == 'x'") is cache.get_data("`b` == 'x'")
    assert cache.get_data("`b` == 'x'").count() == 2
    assert (cache.get_target(), cache.get_protected("`y` == 1"), cache.get_predicted()) == ("y", "b", "guess")
    derived.cache_predictions(predictions.filter("y = 1"), "guess", "")
    assert derived.get_predictions_cache() is cache
    assert cache.get_data("`b` == 'x'").count() == 1  # not the memo of the earlier rows


def test_bias_construction_messages(splits):
    with pytest.raises(ValueError, match="^Protected name not provided$"):
        BiasSparkDataset(*splits, **roles())
    with pytest.raises(ValueError, match="^Protected name not present in training data.$"):
        BiasSparkDataset(*splits, **roles(), protected_name="zz")


def test_bias_roles_segments_and_metric_parameters(bias, splits):
    assert bias.get_restricted_features() == ("y", "p", "b")
    assert bias.feature_names == ("a",) and bias.features.columns == ["a"]
    assert bias.protected_testing.columns == ["b"]
    frame, prediction, target, protected = bias.get_metric_calculation_params("`a` > 1")
    assert (frame.columns, prediction, target, protected) == (["a", "y", "b", "p"], "p", "y", ["b"])
    assert frame.count() == 1
    assert bias.get_protected_metric_calculation_params() == "b"
    assert sorted(r[0] for r in bias.get_segment_data("b", DatasetSegment.TESTING, "`a` > 1").collect()) == ["y"]
    assert bias.get_feature_categories("b", DatasetSegment.TRAINING) == ("x", "y")
    assert bias.get_segment_data("a") is bias.get_segment_data("a")
    retained = BiasSparkDataset(*splits, **roles(), protected_name="b", retain_protected_feature=True)
    assert retained.get_restricted_features() == ("y",)
    # A retained protected attribute is also a feature: selected once.
    assert retained.get_metric_calculation_params()[0].columns == ["b", "a", "p", "y"]


def test_package_exports_the_datasets_and_their_builders():
    import importlib
    import sys

    package = importlib.import_module("ovix_vantrel.spark.datasets")
    namespace = {}
    exec("from ovix_vantrel.spark.datasets import *", namespace)
    exported = [
        "SimpleSparkDataset", "BiasSparkDataset", "SimpleSparkDatasetBuilder", "BiasSparkDatasetBuilder",
        "SparkRecommenderDataset", "SparkEmbeddingsDataset", "SparkTimeSeriesDataset",
    ]
    assert sorted(name for name in namespace if not name.startswith("__")) == sorted(exported)
    assert package.__all__ == exported
    assert {"ovix_vantrel.spark.datasets.utils", "ovix_vantrel.spark.datasets.base_spark_dataset"} <= set(sys.modules)
