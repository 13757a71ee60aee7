"""The builders on a real public data set: identifiers, dates, a protected attribute and a split."""

import pandas as pd
import pytest

from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.datasets.builders import BiasDatasetBuilder
from ovix_vantrel.core.utils import load_sample

COLUMNS = ["id", "compas_screening_date", "sex", "dob", "age", "race", "priors_count", "c_charge_degree", "two_year_recid"]


@pytest.fixture(scope="module")
def compas():
    return load_sample("compas")[COLUMNS], load_sample("compas_test")[COLUMNS]


def test_compas_train_and_test_become_one_bias_dataset(compas):
    train, test = compas
    dataset = BiasDatasetBuilder.datasets(
        training_features=train,
        testing_features=test,
        label="two_year_recid",
        bias_params=BiasParams("race", "Caucasian", "African-American", 0, 1),
        id_col=["id"],
        date_col=["compas_screening_date", "dob"],
        convert_date_cols=True,
        name="compas",
    )
    assert (dataset.number_of_training_samples, dataset.number_of_testing_samples) == (len(train), len(test))
    assert dataset.protected_name == "race" and "race" not in dataset.feature_names
    assert dataset.id_feature_names == ("id",)
    assert set(dataset.date_feature_names) == {"compas_screening_date", "dob"}
    assert pd.api.types.is_datetime64_any_dtype(dataset.date_features_training["dob"])
    assert dataset.date_features_training["dob"].min() > pd.Timestamp("1900-01-01")
    assert {"sex", "c_charge_degree"} <= set(dataset.categorical_features)
    assert dataset.target_categorical is True
    assert dataset.protected_training.tolist() == train["race"].tolist()
