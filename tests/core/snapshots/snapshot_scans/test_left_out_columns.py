"""A comparison dataset that lacks or renames a column: the scans that compare the two datasets name the
column they left out, and why, in a warning at the caller's line and in the scan's record, while their
tables count only what was compared, as a run on the shared columns alone counts it; on pandas and on
Spark."""

import warnings

import pytest

from ovix_vantrel.core import projects
from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder
from ovix_vantrel.core.db.models import Scan
from tests.voters import CATEGORICAL, CONTINUOUS, IDENTIFIER, LABEL, split, voters

NOT_IN_COMPARISON = "not in the comparison dataset"
NOT_IN_DATASET = "not in the dataset"

# The comparison's change, and the columns (with why) each scan leaves out, grouped by scan.
CHANGES = {
    "unchanged": ({}, {}),
    "income dropped": ({"drop": "income"}, {
        "scan_drift_metrics": [("income", NOT_IN_COMPARISON)],
        "scan_distribution_change": [("income", NOT_IN_COMPARISON)],
    }),
    "income renamed": ({"rename": ("income", "income_k")}, {
        "scan_drift_metrics": [("income", NOT_IN_COMPARISON), ("income_k", NOT_IN_DATASET)],
        "scan_distribution_change": [("income", NOT_IN_COMPARISON), ("income_k", NOT_IN_DATASET)],
    }),
    "district dropped": ({"drop": "district"}, {
        "scan_drift_metrics": [("district", NOT_IN_COMPARISON)],
        "scan_categorical_data_metrics": [("district", NOT_IN_COMPARISON)],
        "unknown_missing_categories_scan": [("district", NOT_IN_COMPARISON)],
    }),
}
SCANS = ["scan_drift_metrics", "scan_distribution_change", "scan_categorical_data_metrics",
         "unknown_missing_categories_scan"]


def _roles(columns):
    return dict(label=LABEL, cat_col=[name for name in CATEGORICAL if name in columns],
                cont_col=[name for name in [*CONTINUOUS, "income_k"] if name in columns], id_col=[IDENTIFIER],
                register_creation=False)


def _snapshot(backend, change, spark=None):
    base, comparison = split(voters(240), 0.5)
    if "drop" in change:
        comparison = comparison.drop(columns=[change["drop"]])
    if "rename" in change:
        comparison = comparison.rename(columns=dict([change["rename"]]))
    if backend == "spark":
        from ovix_vantrel.spark.datasets import SimpleSparkDatasetBuilder

        build = SimpleSparkDatasetBuilder.datasets
        frames = [spark.createDataFrame(base), spark.createDataFrame(comparison)]
    else:
        build, frames = SimpleDatasetBuilder.datasets, [base, comparison]
    datasets = [build(training_features=frame, name=name, **_roles(list(frame.columns)))
                for frame, name in zip(frames, ("base", "comparison"))]
    return projects.open("voters").snapshots.create(name=backend, dataset=datasets[0],
                                                     comparison_dataset=datasets[1], model=None)


def _compared(snapshot, operation):
    """The features a run on the shared columns alone names, in the order the default takes them."""
    base, comparison = snapshot.dataset, snapshot.comparison_dataset
    if operation == "scan_distribution_change":
        names = base.continuous_features
    elif operation == "scan_drift_metrics":
        names = sorted(base.feature_names)
    elif operation == "scan_categorical_data_metrics":
        names = base.categorical_features
    else:
        names = [*base.categorical_features, base.target_name]
    return [name for name in names if name in [*comparison.feature_names, comparison.target_name]]


def _checked(db, snapshot, operation, expected):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tables = getattr(snapshot, operation)()
    said = [warning for warning in caught if "did not compare" in str(warning.message)]
    record = db.query(Scan).order_by(Scan.start_time.desc()).first()
    assert record.status == "completed"
    if expected:
        assert len(said) == 1 and said[0].filename == __file__, [str(w.message) for w in caught]
        assert all(f"{name!r} ({reason})" in str(said[0].message) for name, reason in expected)
        assert record.meta["left_out"] == [{"feature": name, "reason": reason} for name, reason in expected]
    else:
        assert not said and "left_out" not in (record.meta or {})
    shared = getattr(snapshot, operation)(features=_compared(snapshot, operation))
    for table, same in zip(tables, shared):
        assert table.drop(columns=["id"], errors="ignore").astype(str).equals(
            same.drop(columns=["id"], errors="ignore").astype(str))


@pytest.mark.parametrize("operation", SCANS)
@pytest.mark.parametrize("change", list(CHANGES))
def test_a_left_out_column_is_named_on_pandas(db, change, operation):
    arguments, left_out = CHANGES[change]
    _checked(db, _snapshot("pandas", arguments), operation, left_out.get(operation, []))


@pytest.mark.parametrize("operation", ["scan_drift_metrics", "scan_distribution_change"])
@pytest.mark.parametrize("change", ["income renamed", "district dropped"])
@pytest.mark.parametrize("ansi", ["false", "true"])
def test_a_left_out_column_is_named_on_spark(db, spark, ansi, change, operation):
    spark.conf.set("spark.sql.ansi.enabled", ansi)
    arguments, left_out = CHANGES[change]
    _checked(db, _snapshot("spark", arguments, spark), operation, left_out.get(operation, []))


@pytest.mark.parametrize("operation", ["scan_concept_drift_metrics", "scan_drift_metrics_rca",
                                       "scan_target_drift_metrics_rca", "scan_concept_drift_metrics_rca"])
@pytest.mark.parametrize(("change", "lacking"), [("income dropped", "'income'"), ("income renamed", "'income'"),
                                                 ("district dropped", "'district'")])
def test_a_scan_reading_every_column_in_both_refuses_a_comparison_that_lacks_one_unrecorded(db, change, lacking,
                                                                                            operation):
    # Concept drift is measured feature by feature, and a segment's conditions select rows of both datasets.
    snapshot = _snapshot("pandas", CHANGES[change][0])
    with pytest.raises(ValueError, match=f"^{operation} reads every feature of the dataset in the comparison "
                                         f"dataset too, which lacks {lacking}"):
        getattr(snapshot, operation)()
    assert db.query(Scan).filter_by(snapshot_id=snapshot.id).count() == 0
