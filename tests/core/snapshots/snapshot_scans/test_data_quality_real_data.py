"""Every data-quality and leakage scan on the census and recidivism data sets, through a stored
snapshot; a planted copy of the target and a planted proxy of the protected attribute are found."""

import pytest

from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.datasets.builders import BiasDatasetBuilder
from ovix_vantrel.core.db.models import Scan, ScanStatus
from ovix_vantrel.core.snapshots import snapshot_scans as scans
from ovix_vantrel.core.utils import load_sample

from .scan_data import column

CENSUS_CATEGORICAL = ["workclass", "education", "marital-status", "occupation", "relationship", "race", "native-country", "leaked", "sex_code"]
CENSUS_CONTINUOUS = ["age", "fnlwgt", "education-num", "capital-gain", "capital-loss", "hours-per-week"]
RECIDIVISM_CATEGORICAL = ["sex", "age_cat", "c_charge_degree", "c_charge_desc", "score_text", "leaked", "race_code"]
RECIDIVISM_CONTINUOUS = ["age", "priors_count", "juv_fel_count", "decile_score", "days_b_screening_arrest"]


def _census(name):
    frame = load_sample(name)
    frame["leaked"] = (frame["income-per-year"] == ">50K").astype(int)
    frame["sex_code"] = frame["sex"].map({"Male": "m", "Female": "f"})
    return frame


def _recidivism(name):
    frame = load_sample(name)
    frame["leaked"] = frame["two_year_recid"].map({0: "no", 1: "yes"})
    frame["race_code"] = frame["race"].astype("category").cat.codes
    return frame[["id", "compas_screening_date", "dob", "race", "two_year_recid"] + RECIDIVISM_CATEGORICAL + RECIDIVISM_CONTINUOUS]


CASES = {
    "census": dict(
        read=_census, files=("adult", "adult_test"), label="income-per-year",
        bias_params=BiasParams("sex", "Male", "Female", ">50K", "<=50K"), cat_col=CENSUS_CATEGORICAL,
        cont_col=CENSUS_CONTINUOUS, proxy="sex_code",
    ),
    "recidivism": dict(
        read=_recidivism, files=("compas", "compas_test"), label="two_year_recid",
        bias_params=BiasParams("race", "Caucasian", "African-American", 0, 1), cat_col=RECIDIVISM_CATEGORICAL,
        cont_col=RECIDIVISM_CONTINUOUS, id_col=["id"], date_col=["compas_screening_date", "dob"], proxy="race_code",
    ),
}


@pytest.fixture(params=sorted(CASES))
def case(request):
    settings = dict(CASES[request.param])
    read, files, proxy = settings.pop("read"), settings.pop("files"), settings.pop("proxy")
    base, comparison = (
        BiasDatasetBuilder.datasets(training_features=read(file), name=f"{request.param} {file}", register_creation=False, **settings)
        for file in files
    )
    return base, comparison, proxy


SCANS = [
    (scans.MissingDataScan, dict(threshold=0.9, features=None)),
    (scans.SparsityScan, dict(threshold=0.9)),
    (scans.OutlierScan, dict(threshold=3.0, features=None)),
    (scans.DatasetDuplicateRowScan, dict(features=None, issue_storage_limit=10000)),
    (scans.MissingUnknownFeatureCategoryScan, dict(features=None)),
    (scans.CategoricalDataMetricsScan, dict(thresholds=None, ignore_lower_threshold=True, ignore_upper_threshold=False, features=None)),
    (scans.DistributionChangeMetricScan, dict(thresholds=None, ignore_lower_threshold=False, ignore_upper_threshold=True, features=None)),
    (scans.MixedDatatypesMetricScan, dict(thresholds=None, ignore_lower_threshold=True, ignore_upper_threshold=False, features=None)),
    (scans.TargetLeakageScan, dict(leakage_threshold=0.9)),
    (scans.DemographicLeakageScan, dict(leakage_threshold=0.9)),
]


@pytest.mark.filterwarnings("ignore:p-value (capped|floored)")
def test_every_scan_runs_through_a_stored_snapshot(db, make_snapshot, case):
    base, comparison, proxy = case
    snapshot = make_snapshot(base, comparison_dataset=comparison)
    results = {scan_class: scan_class.scan(snapshot=snapshot, **arguments) for scan_class, arguments in SCANS}

    stored = db.query(Scan).all()
    assert len(stored) == len(SCANS) and {record.status for record in stored} == {ScanStatus.COMPLETED}
    for segments, _, aggregates in results.values():
        assert (segments.loc[0, "name"], segments.loc[0, "number_of_samples"]) == ("all", base.number_of_samples)
        assert len(aggregates) >= 1

    target_issues = results[scans.TargetLeakageScan][1]
    assert "leaked" in column(target_issues, "feature")
    demographic_issues = results[scans.DemographicLeakageScan][1]
    assert proxy in column(demographic_issues, "feature")
    # The two parts of one data set share their categories: no label of one is new to the other.
    categories = results[scans.CategoricalDataMetricsScan][2]
    assert categories.loc[0, "total_issues_tested"] == len([c for c in base.categorical_features])
    outliers = dict(zip(column(results[scans.OutlierScan][1], "feature"), column(results[scans.OutlierScan][1], "measure_value")))
    assert set(outliers) <= set(base.continuous_features) and all(count > 0 for count in outliers.values())
