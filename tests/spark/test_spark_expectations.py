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


@pytest.mark.parametrize("grouping", [None, "grade"], ids=["whole", "grouped"])
def test_spark_fingerprints_are_spark_aggregates_equal_to_pandas(session, db, monkeypatch, grouping):
    first, second = table(9, 0.0), table(10, 0.3, rows=120)
    project = projects.open("fingerprints on both back-ends")
    made = {}
    for backend, build in (("pandas", pandas_dataset), ("spark", lambda frame, name: spark_dataset(session, frame, name))):
        made[backend] = [project.snapshots.create(name=f"{backend} {i}", dataset=build(frame, f"{backend} {i}"),
                                                  comparison_dataset=None, model=None)
                         for i, frame in enumerate((first, second))]
    _, pandas_issues, pandas_aggregates = made["pandas"][1].scan_fingerprints(made["pandas"][0], grouping=grouping)
    monkeypatch.setattr(SimpleSparkDataset, "to_dataframe", lambda self: pytest.fail("the frame reached the driver"))
    _, spark_issues, spark_aggregates = made["spark"][1].scan_fingerprints(made["spark"][0], grouping=grouping)
    assert _counts(spark_aggregates) == _counts(pandas_aggregates)
    assert sorted(zip(spark_issues["feature"], spark_issues["metric"])) == sorted(
        zip(pandas_issues["feature"], pandas_issues["metric"]))
    assert len(spark_issues) > 0
