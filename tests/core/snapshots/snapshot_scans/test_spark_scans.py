"""The scans give the same answers on a snapshot of Spark datasets as on the pandas snapshot of
the same census data, both made through a project as a library user makes them."""

import math

import numpy as np
import pytest

pytest.importorskip("pyspark")

import ovix_vantrel.spark  # noqa: E402,F401 - switches the Spark back-end on
from ovix_vantrel.core import projects  # noqa: E402
from ovix_vantrel.core.biasparams import BiasParams  # noqa: E402
from ovix_vantrel.core.datasets.builders import BiasDatasetBuilder  # noqa: E402
from ovix_vantrel.core.db.models import Scan  # noqa: E402
from ovix_vantrel.core.snapshots.snapshot_scans import (  # noqa: E402
    AccuracyMetricScan,
    BiasMetricScan,
    DriftMetricScan,
    MissingDataScan,
    OutlierScan,
    SparsityScan,
)
from ovix_vantrel.spark.datasets import BiasSparkDatasetBuilder  # noqa: E402

from .conftest import LABEL, NUMERIC  # noqa: E402

PARAMS = BiasParams("sex", "Male", "Female", 1, 0)
ROWS = (300, 150)


@pytest.fixture(scope="module")
def census_parts(adult_frames):
    """Training and validation parts with a prediction column, a zero-heavy column and missing ages."""
    train, test = (frame.head(rows).copy() for frame, rows in zip(adult_frames, ROWS))
    for frame in (train, test):
        # A rule standing in for a model, so that predictions differ between the sexes.
        frame["pred"] = ((frame["education-num"] > 10) & (frame["hours-per-week"] >= 40)).astype(int)
        frame["age"] = frame["age"].astype(float)
    train.loc[[3, 40, 41], "age"] = np.nan
    test.loc[[5], "age"] = np.nan
    return train, test


def _datasets(spark, census_parts, comparison=False):
    train, test = census_parts
    if comparison:
        train, test = test, train
    arguments = dict(label=LABEL, prediction="pred", cat_col=["sex"], cont_col=NUMERIC, bias_params=PARAMS,
                     register_creation=False, name="census")
    pandas_dataset = BiasDatasetBuilder.datasets(training_features=train, validation_features=test, **arguments)
    spark_dataset = BiasSparkDatasetBuilder.datasets(
        training_features=spark.createDataFrame(train), validation_features=spark.createDataFrame(test), **arguments
    )
    return pandas_dataset, spark_dataset


@pytest.fixture
def make_snapshot(db):
    project = projects.open("census on two back-ends")
    names = iter(range(1000))

    def make(dataset, **fields):
        return project.snapshots.create(name=f"census {next(names)}", dataset=dataset, model=None, **fields)

    return make


def _metrics(db, scan_class, snapshot, **kwargs):
    before = {scan.id for scan in db.query(Scan).all()}
    result = scan_class.scan(snapshot=snapshot, **kwargs)
    (stored,) = [scan for scan in db.query(Scan).all() if scan.id not in before]
    return {(m.name, getattr(m, "feature", None)): m.value for m in stored.metrics}, result


def _issue_names(result):
    issues = result[1]
    return sorted(issues["name"]) if "name" in issues else []


def _same(left, right):
    assert left.keys() == right.keys()
    for key in left:
        a, b = left[key], right[key]
        if a is None or b is None or (isinstance(a, float) and math.isnan(a)):
            assert (a is None or math.isnan(a)) and (b is None or math.isnan(b)), key
        else:
            assert b == pytest.approx(a, rel=1e-9, abs=1e-12), key


@pytest.mark.parametrize(
    "scan_class, kwargs",
    [
        (AccuracyMetricScan, {}),
        (BiasMetricScan, {"metric_filter": ["demographic_parity", "equal_odds_tpr", "equal_odds_tnr",
                                            "equal_opportunity"]}),
        (MissingDataScan, {"threshold": 0.001}),
        (OutlierScan, {"threshold": 2.0}),
        (SparsityScan, {"threshold": 0.1}),
    ],
    ids=lambda value: getattr(value, "__name__", ""),
)
def test_scan_on_a_spark_snapshot_matches_the_pandas_snapshot(db, make_snapshot, spark, census_parts, scan_class, kwargs):
    pandas_dataset, spark_dataset = _datasets(spark, census_parts)
    expected, expected_result = _metrics(db, scan_class, make_snapshot(pandas_dataset, bias_params=PARAMS), **kwargs)
    found, found_result = _metrics(db, scan_class, make_snapshot(spark_dataset, bias_params=PARAMS), **kwargs)
    _same(expected, found)
    assert _issue_names(found_result) == _issue_names(expected_result)


def test_drift_scan_on_spark_snapshots_matches_pandas(db, make_snapshot, spark, census_parts):
    pandas_base, spark_base = _datasets(spark, census_parts)
    pandas_new, spark_new = _datasets(spark, census_parts, comparison=True)
    expected, expected_result = _metrics(db, DriftMetricScan, make_snapshot(pandas_base, comparison_dataset=pandas_new))
    found, found_result = _metrics(db, DriftMetricScan, make_snapshot(spark_base, comparison_dataset=spark_new))
    assert expected.keys() == found.keys()
    for key, value in expected.items():
        if key[0] == "kolmogorov_smirnov":
            # SciPy computes the exact p-value on small samples, Spark the asymptotic one.
            assert found[key] == pytest.approx(value, abs=0.05), key
        else:
            assert found[key] == pytest.approx(value, rel=1e-9, abs=1e-12), key
