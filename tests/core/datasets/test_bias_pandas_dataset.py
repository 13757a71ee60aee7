"""The pandas dataset with a protected attribute."""

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.datasets import DatasetSegment
from ovix_vantrel.core.datasets.dataprofile import FeatureType
from ovix_vantrel.core.datasets.pandas import BiasPandasDataset

FEATURES = ["age", "city", "cid", "day"]


def minimal(**kwargs):
    return BiasPandasDataset(col={"features_col": ["a"], "cat_col": ["a"], "cont_col": []}, **kwargs)


def test_construction_checks_and_defaults():
    with pytest.raises(ValueError, match="col must not be None"):
        BiasPandasDataset(x_train=pd.DataFrame({"a": [1]}))
    with pytest.raises(KeyError, match="cat_col"):
        BiasPandasDataset(col={"features_col": ["a"]})
    with pytest.raises(ValueError, match="training protected attribute has 1 rows but the training features have 2"):
        minimal(x_train=pd.DataFrame({"a": [1, 2]}), y_train=pd.Series([0, 1]), protected_train=pd.Series([1]))
    empty = minimal()
    assert empty.protected_name == "protected" and empty.protected_training.dtype == np.int64
    assert empty.checksum["protected_valid"] == "0" and len(empty.protected) == 0
    assert minimal(is_algorithmic=True).checksum == {"x_train": "0", "x_valid": "0", "x_test": "0"}


def test_checksums_and_history(bias):
    assert list(bias.checksum) == [
        "x_train", "x_valid", "x_test", "y_train", "protected_train",
        "y_valid", "protected_valid", "y_test", "protected_test",
    ]
    earlier = [("x", "older", {})]
    derived = minimal(x_train=pd.DataFrame({"a": [1]}), y_train=pd.Series([1]), history=earlier, name="d")
    assert earlier == [("x", "older", {})] and derived.history[0] == earlier[0]
    assert derived.history[-1] == (derived.id, "d", derived.checksum)


def test_protected_values_by_segment(bias):
    assert bias.protected.tolist() == ["m", "f", "f", "m", "m", "f"]
    assert list(bias.protected.index) == [0, 1, 2, 0, 1, 0]
    # Rows 1 and 4 of the whole dataset: positions, not the repeated split labels.
    assert bias.get_segment_data("sex", DatasetSegment.ALL, "`city` == 'O\\'Hara'").tolist() == ["f"]
    nice = bias.get_segment_data("sex", DatasetSegment.ALL, "`city` == 'Nice'")
    assert nice.tolist() == ["m", "f", "m"] and list(nice.index) == [0, 2, 1]
    assert bias.get_segment_data("sex", DatasetSegment.TRAINING) is bias.protected_training
    assert bias.get_segment_data("sex", DatasetSegment.VALIDATION, "`age` > 30").tolist() == ["m"]
    assert bias.get_feature_categories("sex") == ()


def test_protected_metric_params_read_the_trees_single_quotes(bias):
    assert bias.get_protected_metric_calculation_params().tolist() == ["m", "m"]
    condition = "`city` == 'Nice'"
    protected = bias.get_protected_metric_calculation_params(condition)
    _, _, target, _ = bias.get_metric_calculation_params(condition)
    assert protected.tolist() == ["m"] and len(protected) == len(target)
    assert list(protected.index) == [0]


def test_filter_carries_unfiltered_splits_and_hashes_its_content(bias):
    derived = bias.filter("`sex` == 'f'", DatasetSegment.TRAINING)
    assert (derived.number_of_training_samples, derived.number_of_validation_samples,
            derived.number_of_testing_samples) == (2, 2, 1)
    assert derived.protected_training.tolist() == ["f", "f"]
    assert derived.protected_validation.tolist() == ["m", "m"]
    assert derived.col is not bias.col and derived.col["features_col"] == FEATURES
    assert len(derived.history) == len(bias.history) + 1
    assert derived.overall_checksum not in ("0", bias.filter("`sex` == 'm'").overall_checksum)
    assert derived.name == "people|`sex` == 'f'"


def test_to_dataframe_and_profile_add_the_protected_attribute(bias):
    frame = bias.to_dataframe()
    assert list(frame.columns) == FEATURES + ["label", "sex"]
    profile = bias.generate_data_profile(group_by="city")
    last = profile.feature_profiles[-1]
    assert (last.feature, last.type, last.condition, last.distinct_values) == ("sex", FeatureType.Categorical, None, 2)
    assert all(p.condition is not None for p in profile.feature_profiles[:-1])


def test_a_profile_grouped_by_the_protected_attribute_profiles_each_group(bias):
    profile = bias.generate_data_profile(group_by="sex")
    groups = {}
    for record in profile.feature_profiles:
        groups.setdefault(record.condition, []).append(record)
    frame = bias.to_dataframe()
    assert set(groups) == {f'"sex" = "{value}"' for value in frame["sex"].unique()}
    for condition, records in groups.items():
        assert [record.feature for record in records] == FEATURES + ["label", "sex"]
        own = next(record for record in records if record.feature == "sex")
        assert (own.type, own.distinct_values) == (FeatureType.Categorical, 1)
    with pytest.raises(ValueError, match="Cannot group the profile by 'gender'.*not a column"):
        bias.generate_data_profile(group_by="gender")


def test_profile_of_a_protected_attribute_that_is_also_a_feature():
    dataset = BiasPandasDataset(
        x_train=pd.DataFrame({"a": [1, 2], "g": ["x", "y"]}),
        y_train=pd.Series([0, 1], name="target"),
        protected_train=pd.Series(["x", "y"]),
        col={"features_col": ["a", "g"], "cat_col": ["g"], "cont_col": ["a"]},
        protected_name="g",
    )
    features = [p.feature for p in dataset.generate_data_profile().feature_profiles]
    assert features == ["a", "g", "target"]
    assert len(dataset.to_dataframe().columns) == 3
    assert dataset.get_segment_data("g").tolist() == ["x", "y"]


def test_ordering_check_gives_the_base_form_and_accepts_the_protected_name(bias):
    rows = list(bias.check_column_ordering_violations("label", "age", ids=()))
    assert [label for label, _ in rows] == [0, 1, 3, 4, 5]
    assert list(rows[0][1].index) == ["order_violation_id", "age", "label"]
    named = list(bias.check_column_ordering_violations("city", "sex"))  # lower-case letters sort last
    assert [row["order_violation_id"] for _, row in named][:2] == ["cid=1.0", "cid=2.0"]
    assert list(named[0][1].index) == ["order_violation_id", "sex", "city"]
    with pytest.raises(ValueError, match="Feature or target nope does not exist."):
        bias.check_column_ordering_violations("sex", "nope")


def test_compare_feature_of_the_protected_attribute(bias, simple):
    assert bias.compare_feature(bias, "sex")
    assert not bias.compare_feature(simple, "sex")
    assert bias.compare_feature(simple, "age") and bias.compare_feature(simple, "label")


def test_prediction_cache_evaluates_single_quoted_conditions(bias):
    frame = bias.features_validation.assign(label=bias.target_validation, sex=bias.protected_validation, p=[0, 1])
    bias.cache_predictions(frame, "p")
    cache = bias.get_predictions_cache()
    condition = "`city` == 'Nice'"
    assert cache.get_protected(condition).tolist() == ["m"] and cache.get_predicted(condition).tolist() == [1]
    assert cache.get_data("`sex` == 'm' and `age` < 30").index.tolist() == [1]
    bias.cache_predictions(frame, "p", "`city` == 'Lyon'")
    assert cache.get_target("").tolist() == [1]
