"""Expectation scans of a Spark snapshot run on Great Expectations' Spark engine, never on a copy
of the frame on the driver, and report what the same scan reports on pandas."""

import pytest

pytest.importorskip("pyspark")
pytest.importorskip("great_expectations")

from ovix_vantrel.core import projects  # noqa: E402
from ovix_vantrel.core.expectations import get_validator  # noqa: E402
from ovix_vantrel.spark.datasets import SimpleSparkDataset  # noqa: E402

from .test_spark_drift_scan import pandas_dataset, spark_dataset, table  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::UserWarning")

SUITE = [
    {"expect_column_values_to_be_between": {"column": "weight (kg)", "min_value": 50, "max_value": 90}},
    {"expect_column_values_to_be_in_set": {"column": "city", "value_set": ["Lyon", "Nice"]}},
    {"expect_column_values_to_not_be_null": "city"},
]


def _counts(aggregates):
    return sorted(zip(aggregates["name"], aggregates["total_issues_tested"], aggregates["issues_found"]))


def test_spark_snapshot_expectations_run_on_spark_and_match_pandas(session, db, monkeypatch):
    frame = table(8, 0.0)
    dataset = spark_dataset(session, frame, "spark")
    validator = get_validator(dataset)
    assert type(validator.execution_engine).__name__ == "SparkDFExecutionEngine"

    def no_collect(self):
        raise AssertionError("the whole frame was brought to the driver")

    monkeypatch.setattr(SimpleSparkDataset, "to_dataframe", no_collect)
    project = projects.open("expectations on both back-ends")
    on_spark = project.snapshots.create(name="spark", dataset=dataset, comparison_dataset=None, model=None)
    on_pandas = project.snapshots.create(name="pandas", dataset=pandas_dataset(frame, "pandas"),
                                         comparison_dataset=None, model=None)
    _, _, spark_aggregates = on_spark.scan_expectations(json_suite=SUITE)
    _, _, pandas_aggregates = on_pandas.scan_expectations(json_suite=SUITE)
    assert _counts(spark_aggregates) == _counts(pandas_aggregates)
    assert any(found for _, _, found in _counts(spark_aggregates))
