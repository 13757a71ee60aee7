"""The dataset contract: enumerations, abstract kinds, profiles and the package's exports."""

import numpy as np
import pytest

import ovix_vantrel.core.datasets as datasets
from ovix_vantrel.core.datasets import (
    AbstractDataset,
    BiasDataset,
    DataBackend,
    DatasetSegment,
    PredictionCache,
    SimpleDataset,
)
from ovix_vantrel.core.datasets.dataprofile import DataProfile, DatasetType, FeatureDataProfile, FeatureType


def test_enumerations_are_not_integers():
    assert [m.value for m in DatasetSegment] == [0, 1, 2, 3]
    assert list(DataBackend) == [DataBackend.PANDAS, DataBackend.SPARK]
    assert DatasetSegment.ALL != 0 and FeatureType.Categorical != 1
    assert FeatureType.Date.value == 4 and DatasetType.Comparison.value == 2
    with pytest.raises(ValueError):
        DatasetSegment(4)


def test_abstract_kinds_cannot_be_instantiated_until_complete():
    assert len(AbstractDataset.__abstractmethods__) == 77  # 79 members: two properties have setters
    for kind in (AbstractDataset, SimpleDataset, BiasDataset, PredictionCache):
        with pytest.raises(TypeError):
            kind()
    assert BiasDataset.__abstractmethods__ - AbstractDataset.__abstractmethods__ == {
        "protected_name",
        "protected_training",
        "protected_validation",
        "protected_testing",
        "protected",
        "get_protected_metric_calculation_params",
    }
    assert issubclass(BiasDataset, SimpleDataset) and not issubclass(SimpleDataset, BiasDataset)


def test_package_exports_the_interface_names():
    namespace = {}
    exec("from ovix_vantrel.core.datasets import *", namespace)
    assert "FeatureType" not in namespace and "DataProfile" not in namespace
    assert len(datasets.__all__) == 12
    for name in datasets.__all__:
        assert namespace[name] is getattr(datasets, name)
    assert datasets.BiasDataset is datasets.bias_dataset.BiasDataset


@pytest.mark.parametrize("name", ["", " ", "\t"])
def test_feature_profile_needs_a_name(name):
    with pytest.raises(ValueError, match="non-empty feature name"):
        FeatureDataProfile(feature=name)


def test_feature_profiles_are_keyed_by_feature_and_condition():
    plain = FeatureDataProfile("age")
    assert (plain.type, plain.distinct_values, plain.missing_values, plain.condition) == (
        FeatureType.Continuous, 0, 0, None)
    assert np.isnan(plain.minimum) and np.isnan(plain.maximum)
    other_stats = FeatureDataProfile("age", FeatureType.Categorical, distinct_values=3)
    assert plain == other_stats and hash(plain) == hash(other_stats)
    assert plain != FeatureDataProfile("age", condition="`a` == 1")
    assert FeatureDataProfile(" age ").feature == " age "
    with pytest.raises(Exception):
        plain.feature = "x"

    profile, other = DataProfile("d"), DataProfile("d")
    profile.add_feature_profile(plain)
    with pytest.raises(ValueError, match='A profile for "age" already exists.'):
        profile.add_feature_profile(other_stats)
    profile.add_feature_profile(FeatureDataProfile("age", condition="c"))
    assert len(profile.feature_profiles) == 2 and other.feature_profiles == []
