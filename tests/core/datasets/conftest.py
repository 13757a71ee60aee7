import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.datasets.pandas import BiasPandasDataset, SimplePandasDataset

FEATURES = ["age", "city", "cid", "day"]


def split(rows, start):
    frame = pd.DataFrame(rows, columns=FEATURES + ["label", "sex"])
    frame.index = range(start, start + len(frame))  # labels that are not 0..n-1
    return frame


@pytest.fixture
def parts():
    """Three splits (3/2/1 rows) with a numeric, a text, an id and a date feature."""
    day = pd.Timestamp("2020-01-01")
    train = split(
        [
            [30, "Nice", 1, day, 0, "m"],
            [45.5, "O'Hara", 2, day + pd.Timedelta(days=1), 1, "f"],
            [np.nan, "Nice", 3, day + pd.Timedelta(days=2), 0, "f"],
        ],
        10,
    )
    valid = split([[50, "Lyon", 4, day, 1, "m"], [20, "Nice", None, day, 0, "m"]], 40)
    test = split([[61, "Lyon", 6, day, 1, "f"]], 7)
    return train, valid, test


@pytest.fixture
def simple(parts):
    train, valid, test = parts
    return SimplePandasDataset(
        x_train=train[FEATURES],
        y_train=train["label"],
        x_valid=valid[FEATURES],
        y_valid=valid["label"],
        x_test=test[FEATURES],
        y_test=test["label"],
        feature_names=FEATURES,
        categorical_features=["city"],
        continuous_features=["age"],
        id_features=["cid"],
        date_features=["day"],
        target_name="label",
        name="people",
    )


@pytest.fixture
def bias(parts):
    train, valid, test = parts
    return BiasPandasDataset(
        x_train=train[FEATURES],
        y_train=train["label"],
        protected_train=train["sex"],
        x_valid=valid[FEATURES],
        y_valid=valid["label"],
        protected_valid=valid["sex"],
        x_test=test[FEATURES],
        y_test=test["label"],
        protected_test=test["sex"],
        col={"features_col": FEATURES, "cat_col": ["city"], "cont_col": ["age"]},
        id_features=["cid"],
        date_features=["day"],
        target_name="label",
        protected_name="sex",
        name="people",
    )
