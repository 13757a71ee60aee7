"""The plain pandas dataset: checksums, filtering, feature comparison and its prediction cache."""

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.datasets import DatasetSegment
from ovix_vantrel.core.datasets.pandas import SimplePandasDataset


def one_column(values, **kwargs):
    return SimplePandasDataset(
        x_train=pd.DataFrame({"v": values}), feature_names=["v"], categorical_features=["v"], **kwargs
    )


def test_checksum_worked_example():
    dataset = SimplePandasDataset(
        x_train=pd.DataFrame({"v": ["abc"]}), y_train=pd.Series(["abc"]), feature_names=["v"], categorical_features=["v"]
    )
    assert dataset.checksum == {
        "x_train": "900150983cd24fb0d6963f7d28e17f72",
        "x_valid": "0",
        "x_test": "0",
        "y_train": "900150983cd24fb0d6963f7d28e17f72",
        "y_valid": "0",
        "y_test": "0",
    }
    assert dataset.overall_checksum == "2002a13079a49f61ad2c7efa51c2fee4"
    assert dataset.get_dataset_checksum() is dataset.checksum


def test_checksums_follow_content_not_identity(simple, parts):
    train, valid, test = parts
    names = list(simple.all_feature_names)
    swapped = SimplePandasDataset(
        x_train=test[names], y_train=test["label"], x_valid=valid[names], y_valid=valid["label"],
        x_test=train[names], y_test=train["label"], feature_names=names, categorical_features=["city"], continuous_features=["age"],
        id_features=["cid"], date_features=["day"], target_name="label",
    )
    assert swapped.overall_checksum == simple.overall_checksum and swapped.id != simple.id
    assert swapped.checksum["x_train"] == simple.checksum["x_test"]
    with_predictions = one_column([1, 2], y_train=pd.Series([0, 1]), prediction_name="p")
    assert list(with_predictions.checksum)[-3:] == ["prediction_train", "prediction_valid", "prediction_test"]
    assert one_column([1, 2], is_algorithmic=True).overall_checksum == "0"


@pytest.mark.parametrize(
    ("segment", "sizes"),
    [
        (DatasetSegment.ALL, (2, 1, 0)),
        (DatasetSegment.TRAINING, (2, 2, 1)),
        (DatasetSegment.TESTING, (3, 2, 0)),
    ],
)
def test_filter_keeps_the_splits_it_was_not_asked_to_filter(simple, segment, sizes):
    condition = "`city` == 'Nice' and `label` == 0"
    derived = simple.filter(condition, segment)
    assert type(derived) is SimplePandasDataset
    assert (
        derived.number_of_training_samples,
        derived.number_of_validation_samples,
        derived.number_of_testing_samples,
    ) == sizes
    assert derived.name == "people|" + condition and derived.history is simple.history
    assert not derived.has_predictions and derived.id != simple.id
    assert derived.id_feature_names == ("cid",) and derived.categorical_features == ("city",)


def test_filtered_datasets_get_checksums_of_their_own_content(simple):
    nice = simple.filter("`city` == 'Nice'")
    lyon = simple.filter("`city` == 'Lyon'")
    assert nice.overall_checksum not in ("0", lyon.overall_checksum)
    with pytest.raises(ValueError, match="Invalid condition"):
        simple.filter("`age`.max() > 0")


def test_compare_feature_counts_missing_as_equal(simple, parts):
    copy = SimplePandasDataset(
        x_train=simple.all_features, y_train=simple.target, feature_names=list(simple.all_feature_names),
        categorical_features=["city"], continuous_features=["age"], id_features=["cid"], date_features=["day"],
        target_name="label",
    )
    assert simple.compare_feature(copy, "age")  # age holds a NaN on both sides
    assert simple.compare_feature(copy, "label")
    shorter = one_column([1, 2, 3, 4, 5])
    assert not simple.compare_feature(shorter, "nope")  # sizes differ: no column is read
    assert one_column([1, np.nan]).compare_feature(one_column([1, 2]), "v") is False
    assert one_column([]).compare_feature(one_column([]), "v")


def test_prediction_cache_reads_by_condition(simple):
    assert simple.get_predictions_cache() is None
    frame = simple.features_validation.assign(label=simple.target_validation, p1=[1, 1])
    simple.cache_predictions(frame, "p1", "")
    cache = simple.get_predictions_cache()
    assert cache.get_data("") is cache.get_data() and len(cache.get_data("")) == 2
    assert cache.get_protected("`city` == 'Nice'") is None
    condition = "`city` == 'Nice'"
    assert cache.get_predicted(condition).tolist() == [1]
    assert cache.get_data(condition) is cache.get_data(condition)
    simple.cache_predictions(frame.assign(p2=[0, 7]), "p2", "")
    assert simple.get_predictions_cache() is cache
    assert cache.get_predicted(condition).tolist() == [7]
    simple.filter_count("`age` > 30", DatasetSegment.VALIDATION)  # fills the shared validation mask cache
    assert cache.get_target("`age` > 30").tolist() == [1]
    simple.cache_predictions(frame, "p1", "`age` > 30")
    assert cache.get_data("").index.tolist() == [0] and cache.get_data("`age` > 30").index.tolist() == [0]
    with pytest.raises(TypeError):
        simple.cache_predictions(frame, "p1")
