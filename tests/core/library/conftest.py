"""The census income data set as the library's users meet it: two pandas bias datasets and a model."""

from __future__ import annotations

import pandas as pd
import pytest
from sklearn.compose import ColumnTransformer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler

from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.datasets.builders import BiasDatasetBuilder
from ovix_vantrel.core.models import Model
from ovix_vantrel.core.utils import load_sample

LABEL = "income-per-year"
CATEGORICAL = ["workclass", "education", "marital-status", "occupation", "relationship", "race", "native-country"]
CONTINUOUS = ["age", "fnlwgt", "education-num", "capital-gain", "capital-loss", "hours-per-week"]
BIAS = BiasParams("sex", "Male", "Female", 1, 0)


def census_frame(name: str, rows: int) -> pd.DataFrame:
    frame = load_sample(name).head(rows).reset_index(drop=True)
    frame[LABEL] = (frame[LABEL] == ">50K").astype(int)
    return frame


def bias_dataset_split(frame: pd.DataFrame, name: str, *, label: str, categorical: list[str],
                       continuous: list[str], bias_params: BiasParams):
    """Three quarters of the rows for training, the rest for validation."""
    cut = len(frame) * 3 // 4
    return BiasDatasetBuilder.datasets(
        training_features=frame.iloc[:cut], validation_features=frame.iloc[cut:], label=label,
        cat_col=categorical, cont_col=continuous, bias_params=bias_params, name=name, register_creation=False,
    )


def census_dataset(frame: pd.DataFrame, name: str):
    return bias_dataset_split(frame, name, label=LABEL, categorical=CATEGORICAL, continuous=CONTINUOUS,
                              bias_params=BIAS)


def census_model() -> Model:
    encoder = ColumnTransformer(
        [("categories", OneHotEncoder(handle_unknown="ignore"), CATEGORICAL), ("numbers", StandardScaler(), CONTINUOUS)]
    )
    return Model(model_architecture=make_pipeline(encoder, LogisticRegression(max_iter=300)), model_label="census-lr")


@pytest.fixture(scope="session")
def census_frames():
    return census_frame("adult", 2000), census_frame("adult_test", 1000)


@pytest.fixture
def census(census_frames):
    """(base dataset, comparison dataset, unfitted model); new objects for every test."""
    train, test = census_frames
    return census_dataset(train, "census train"), census_dataset(test, "census test"), census_model()


@pytest.fixture
def project(db):
    from ovix_vantrel.core import projects

    return projects.open("census")
