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


def by_split(parts, protected=None):
    """The three splits' features and labels (and protected column) under the keywords that both
    pandas dataset classes take."""
    columns = {}
    for split_name, frame in zip(("train", "valid", "test"), parts):
        columns[f"x_{split_name}"] = frame[FEATURES]
        columns[f"y_{split_name}"] = frame["label"]
        if protected is not None:
            columns[f"protected_{split_name}"] = frame[protected]
    return columns


def roles():
    """What both datasets say alike of the features other than the numeric and text ones (new
    lists every time: a dataset may keep and change them)."""
    return dict(id_features=["cid"], date_features=["day"], target_name="label", name="people")


@pytest.fixture
def simple(parts):
    return SimplePandasDataset(
        **by_split(parts),
        feature_names=FEATURES,
        categorical_features=["city"],
        continuous_features=["age"],
        **roles(),
    )


@pytest.fixture
def bias(parts):
    return BiasPandasDataset(
        **by_split(parts, protected="sex"),
        col={"features_col": FEATURES, "cat_col": ["city"], "cont_col": ["age"]},
        protected_name="sex",
        **roles(),
    )
