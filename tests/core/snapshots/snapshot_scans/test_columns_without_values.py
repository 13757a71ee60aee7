"""A column that holds no value in one of the two datasets: every drift and distribution measure of it is
"not computable" (tested, never an issue), whichever side is empty and whatever the binning, and the scan
completes; on pandas and on Spark."""

import numpy as np
import pytest

from ovix_vantrel.core import projects
from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder
from ovix_vantrel.core.db.models import Scan
from tests.voters import CATEGORICAL, CONTINUOUS, IDENTIFIER, LABEL, split, voters

ROLES = dict(label=LABEL, cat_col=CATEGORICAL, cont_col=CONTINUOUS, id_col=[IDENTIFIER], register_creation=False)
# Both bounds tested on a point: any value that can be computed is an issue.
EVERY_VALUE = (0.5, 0.5)


def _snapshot(backend, side, spark=None):
    base, comparison = split(voters(300), 0.5)
    (base if side == "dataset" else comparison)["income"] = np.nan
    if backend == "spark":
        from ovix_vantrel.spark.datasets import SimpleSparkDatasetBuilder

        build = SimpleSparkDatasetBuilder.datasets
        base, comparison = spark.createDataFrame(base), spark.createDataFrame(comparison)
    else:
        build = SimpleDatasetBuilder.datasets
    datasets = [build(training_features=frame, name=name, **ROLES) for frame, name in ((base, "base"),
                                                                                      (comparison, "comparison"))]
    return projects.open("voters").snapshots.create(name=f"{backend} {side}", dataset=datasets[0],
                                                     comparison_dataset=datasets[1], model=None)


SCANS = [
    ("scan_drift_metrics", {}, ["psi", "jensen_shannon", "kolmogorov_smirnov"]),
    ("scan_drift_metrics", {"drift_measures": ["kolmogorov_smirnov"]}, ["kolmogorov_smirnov"]),
    ("scan_drift_metrics", {"number_of_bins": 10}, ["psi", "jensen_shannon", "kolmogorov_smirnov"]),
    ("scan_distribution_change", {}, ["anderson_darling", "kolmogorov_smirnov"]),
]


def _run(snapshot, operation, arguments, names):
    return getattr(snapshot, operation)(
        features=["income"], thresholds=dict.fromkeys(names, EVERY_VALUE), ignore_lower_threshold=False,
        ignore_upper_threshold=False, **arguments)


@pytest.mark.parametrize("side", ["dataset", "comparison"])
@pytest.mark.parametrize("operation, arguments, names", SCANS)
def test_a_column_without_values_is_not_computable_on_pandas(db, side, operation, arguments, names):
    _, issues, aggregates = _run(_snapshot("pandas", side), operation, arguments, names)
    assert issues.empty
    named = aggregates["measure"].where(aggregates["measure"].notna(), aggregates["metric"]).map(str)
    tested = aggregates.groupby(named)
    assert {name: int(count) for name, count in tested["total_issues_tested"].max().items()} == dict.fromkeys(names, 1)
    assert aggregates["issues_found"].sum() == 0
    assert [scan.status for scan in db.query(Scan).all()] == ["completed"]


@pytest.mark.parametrize("side", ["dataset", "comparison"])
@pytest.mark.parametrize("operation, arguments, names", SCANS)
@pytest.mark.parametrize("ansi", ["false", "true"])
def test_a_column_without_values_is_not_computable_on_spark(db, spark, ansi, side, operation, arguments, names):
    spark.conf.set("spark.sql.ansi.enabled", ansi)
    _, issues, aggregates = _run(_snapshot("spark", side, spark), operation, arguments, names)
    assert issues.empty and aggregates["issues_found"].sum() == 0
    assert [scan.status for scan in db.query(Scan).all()] == ["completed"]
