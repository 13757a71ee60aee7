import datetime as dt

import pytest

SCHEMA = "b string, a double, i long, d timestamp, p long, y long"
FEATURES = ["b", "a", "i", "d", "p"]
DAY = dt.datetime(2020, 1, 1)


def day(offset):
    return DAY + dt.timedelta(days=offset)


@pytest.fixture
def splits(spark):
    """Three splits (3/2/1 rows): text b, number a, id i, date d, prediction p, target y."""
    training = spark.createDataFrame(
        [("x", 1.0, 1, day(0), 0, 0), ("x", 2.0, 2, day(1), 1, 1), ("y", None, 3, day(2), 1, 0)], SCHEMA
    )
    validation = spark.createDataFrame([("x", 1.0, 4, day(0), 0, 1), (None, 3.0, None, day(1), 0, 0)], SCHEMA)
    testing = spark.createDataFrame([("y", 4.0, 5, day(3), 1, 1)], SCHEMA)
    return training, validation, testing


def roles(**overrides):
    arguments = dict(
        feature_names=FEATURES,
        categorical_features=["b", "p"],
        continuous_features=["a"],
        id_features=["i"],
        date_features=["d"],
        target_name="y",
    )
    arguments.update(overrides)
    return arguments
