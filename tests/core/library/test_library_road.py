"""The library road on the census data set: open a project, snapshot a fitted model with its data and
a comparison dataset, run every test operation, and read it all back from the library database."""

import pytest

from ovix_vantrel.core import projects
from ovix_vantrel.core.db.models import ChartSubmission, DataFeatureProfile
from ovix_vantrel.core.db.models import Project as ProjectRecord
from ovix_vantrel.core.db.models import Scan as ScanRecord
from ovix_vantrel.core.db.models import ScanStatus
from ovix_vantrel.core.db.models import Snapshot as SnapshotRecord
from ovix_vantrel.core.snapshots import SnapshotStage, SnapshotStatus

from .conftest import BIAS, CONTINUOUS


OPERATIONS = [
    ("scan_accuracy_metrics", {}, "ACCURACY METRICS"),
    ("scan_bias_metrics", {}, "BIAS METRICS"),
    ("scan_drift_metrics", {}, "DRIFT METRICS"),
    ("scan_target_drift_metrics", {}, "DRIFT METRICS"),
    ("scan_concept_drift_metrics", {}, "CONCEPT DRIFT METRICS"),
    ("scan_target_leakage", {}, "LEAKAGE SOURCES"),
    ("scan_demographic_leakage", {}, "LEAKAGE SOURCES"),
    ("scan_sparsity", {}, "SPARSITY"),
    ("scan_outliers", {}, "OUTLIER"),
    ("scan_missing_data", {}, "MISSING DATA"),
    ("unknown_missing_categories_scan", {}, "MISSING DATA"),
    ("scan_distribution_change", {}, "DISTRIBUTION_CHANGE"),
    ("scan_categorical_data_metrics", {}, "DATA ISSUES"),
    ("scan_mixed_datatypes", {}, "MIXED_DATATYPES"),
    ("scan_duplicate_rows", {}, "DUPLICATE_ROWS"),
]


@pytest.mark.filterwarnings("ignore:p-value (capped|floored)")
def test_census_walks_the_library_road_into_the_database(db, census):
    base, comparison, model = census
    project = projects.open("census income")
    model.fit(base.features_training, base.target_training)
    snapshot = project.snapshots.create(
        name="census v1", dataset=base, comparison_dataset=comparison, model=model, bias_params=BIAS,
        generate_data_profiles=True, enable_significance_calculation=True,
    )
    results = {name: getattr(snapshot, name)(**arguments) for name, arguments, _ in OPERATIONS}

    # Project and snapshot, as stored.
    assert db.get(ProjectRecord, project.id).name == "census income"
    record = db.get(SnapshotRecord, snapshot.id)
    assert (record.name, record.project_id) == ("census v1", project.id)
    assert (record.stage, record.status) == (SnapshotStage.PRE_PRODUCTION, SnapshotStatus.INITIAL)
    assert (record.data.hash, record.comparison_data.hash) == (base.overall_checksum, comparison.overall_checksum)
    assert record.significant_feature_names == snapshot.significant_features
    assert set(snapshot.significant_features) == set(base.feature_names)

    # Every operation left one completed scan whose rows are the tables it returned.
    rebuilt = projects.open("census income", create_if_missing=False).snapshots.get_by_name("census v1")
    scans = sorted(rebuilt.get_all_scans(), key=lambda scan: int(scan.name.split()[1]))
    assert [scan.name for scan in scans] == [f"Scan {n}" for n in range(1, len(OPERATIONS) + 1)]
    for scan, (name, _, scan_type) in zip(scans, OPERATIONS):
        segments, issues, aggregates = results[name]
        assert (scan.type, scan.status) == (scan_type, ScanStatus.COMPLETED), name
        assert scan.end_time >= scan.start_time
        assert (len(scan.segments), len(scan.issues), len(scan.aggregates)) == (
            len(segments), len(issues), len(aggregates)
        ), name
        # The model's scans compute on the validation rows, every other scan on all of them.
        rows = base.number_of_validation_samples if name in ("scan_accuracy_metrics", "scan_bias_metrics") \
            else base.number_of_samples
        assert scan.segments[0].name == "all" and scan.segments[0].volume == rows, name
        assert sorted(a.issue_name for a in scan.aggregates) == sorted(aggregates["name"])
    outliers = next(scan for scan, (name, _, _) in zip(scans, OPERATIONS) if name == "scan_outliers")
    assert {issue.feature for issue in outliers.issues} <= set(CONTINUOUS) and outliers.issues

    # Data profiles and histograms of both datasets, once per checksum.
    for dataset in (base, comparison):
        profiles = db.query(DataFeatureProfile).filter_by(hash=dataset.overall_checksum).all()
        assert {row.feature for row in profiles} >= set(dataset.feature_names) | {dataset.target_name}
        summary = db.query(ChartSubmission).filter_by(hash=dataset.overall_checksum).one().summary
        assert list(summary) == list(dataset.all_feature_names) + [dataset.target_name]

    # A failing operation is recorded as failed, with its end time.
    with pytest.raises(ValueError, match="Unable to find expectation"):
        snapshot.scan_expectations(json_suite=[{"expect_nothing_at_all": {"column": "age"}}])
    failed = db.query(ScanRecord).filter_by(snapshot_id=snapshot.id, name=f"Scan {len(OPERATIONS) + 1}").one()
    assert failed.status is ScanStatus.FAILED and failed.end_time is not None
