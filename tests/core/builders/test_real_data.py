"""The builders on a real public data set: identifiers, dates, a protected attribute and a split."""

from pathlib import Path

import pandas as pd
import pytest

from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.datasets.builders import BiasDatasetBuilder

DATA = Path("/work/shared/data")
COLUMNS = ["id", "compas_screening_date", "sex", "dob", "age", "race", "priors_count", "c_charge_degree", "two_year_recid"]


@pytest.fixture(scope="module")
def compas():
    if not (DATA / "compas_train.csv").exists():
        pytest.skip("shared data sets are not available")
    read = lambda name: pd.read_csv(DATA / name, index_col=0)[COLUMNS]  # noqa: E731
    return read("compas_train.csv"), read("compas_test.csv")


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
