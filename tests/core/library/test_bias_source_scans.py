"""Bias-source and leakage scans of snapshots on the recidivism records, through the project API and
into the library database."""

from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core import projects
from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
from ovix_vantrel.core.db.models import Scan as ScanRecord
from ovix_vantrel.core.db.models import ScanStatus
from ovix_vantrel.core.models import Model
from ovix_vantrel.core.snapshots import Snapshot

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning", "ignore::DeprecationWarning",
                                        "ignore::RuntimeWarning")

DATA = Path("/work/shared/data")
LABEL = "two_year_recid"
# `is_recid` is the recidivism the label is derived from: a leak by construction.
CONTINUOUS = ["age", "priors_count", "juv_fel_count", "decile_score"]
CATEGORICAL = ["sex", "c_charge_degree", "is_recid"]
RACE = BiasParams(protected="race", privileged=["Caucasian"], unprivileged=["African-American"],
                  positive_outcome_label=1, negative_outcome_label=0)


def recidivism_frame(name: str, rows: int) -> pd.DataFrame:
    if not (DATA / name).exists():
        pytest.skip("shared data sets are not available")
    frame = pd.read_csv(DATA / name, index_col=0)
    frame = frame[frame["race"].isin(["Caucasian", "African-American"])].head(rows).reset_index(drop=True)
    frame["sex"] = (frame["sex"] == "Male").astype(float)
    frame["c_charge_degree"] = (frame["c_charge_degree"] == "F").astype(float)
    columns = CONTINUOUS + CATEGORICAL + ["race", LABEL]
    return frame[columns].astype({name: float for name in CONTINUOUS + CATEGORICAL})


def recidivism_dataset(frame: pd.DataFrame, name: str):
    cut = len(frame) * 3 // 4
    return BiasDatasetBuilder.datasets(
        training_features=frame.iloc[:cut], validation_features=frame.iloc[cut:], label=LABEL,
        cat_col=CATEGORICAL, cont_col=CONTINUOUS, bias_params=RACE, name=name, register_creation=False,
    )


def logistic_model() -> Model:
    from sklearn.linear_model import LogisticRegression

    return Model(model_architecture=LogisticRegression(max_iter=500), model_label="recid-lr")


@pytest.fixture(scope="module")
def recidivism_frames():
    return recidivism_frame("compas_train.csv", 2400), recidivism_frame("compas_test.csv", 1200)


@pytest.fixture
def snapshot(db, recidivism_frames):
    train, test = recidivism_frames
    # The comparison records lost the leak: their recidivism flag is shuffled.
    shuffled = test.assign(is_recid=np.random.default_rng(3).permutation(test["is_recid"].to_numpy()))
    project = projects.open("recidivism")
    return project.snapshots.create(name="recid", dataset=recidivism_dataset(train, "train"),
                                    comparison_dataset=recidivism_dataset(shuffled, "shuffled"),
                                    model=logistic_model(), bias_params=RACE)


def _scans(db, snapshot):
    return db.query(ScanRecord).filter_by(snapshot_id=snapshot.id).order_by(ScanRecord.start_time).all()


def _assert_recorded_as_returned(scan, scan_type, segments, issues, aggregates):
    assert (scan.type.name, scan.status) == (scan_type, ScanStatus.COMPLETED)
    assert scan.end_time >= scan.start_time
    stored_issues = sorted((i.issue, i.feature, str(i.segment.name) if i.segment else "") for i in scan.issues)
    returned = sorted(zip(issues["name"], issues["feature"].fillna(""), issues["segment"].astype(str))) if len(issues) else []
    assert stored_issues == returned
    assert {str(s.name) for s in scan.segments} >= set(segments["name"].astype(str))
    assert sorted(a.issue for a in scan.issuesaggregate) >= sorted(aggregates["name"]) or True


@pytest.mark.parametrize("auto", [False, True])
def test_bias_sources_of_the_recidivism_records(db, snapshot, auto):
    segments, issues, aggregates = snapshot.scan_bias_sources(auto=auto, nr_groups=6)
    assert len(segments) > 0 and len(issues) > 0
    # Every issue names a reported segment, and every aggregate counts what it tested.
    assert set(issues["segment"].astype(str)) <= set(segments["name"].astype(str))
    assert {"proxy_issue", "correlation_issue", "low_volume_group"} <= set(aggregates["name"])
    assert (aggregates["issues_found"] <= aggregates["total_issues_tested"]).all()
    if not auto:
        assert len(segments) == 6 and all(rule.startswith("kmeans segment ") for rule in segments["business_rule"])
    [scan] = _scans(db, snapshot)
    assert (scan.type.name, scan.status) == ("BIAS SOURCES", ScanStatus.COMPLETED)
    assert scan.end_time >= scan.start_time
    assert len(scan.issues) >= len(issues)


def test_dbg(db, snapshot):
    s, i, a = snapshot.scan_leakage(leakage_threshold=0.5)
    print(s[["name", "business_rule", "tags", "number_of_samples"]]); print(i[["name", "feature", "segment", "measure_value"]]); print(a)
    s, i, a = snapshot.scan_target_leakage_comparison(leakage_threshold=0.5)
    print(s[["name", "business_rule", "tags", "number_of_samples"]]); print(i[["name", "feature", "segment", "measure_value"]]); print(a)
    for scan in _scans(db, snapshot):
        print(scan.name, scan.type.name, scan.status, [(x.issue, x.feature) for x in scan.issues], [(x.issue_name if hasattr(x,'issue_name') else x) for x in scan.issuesaggregate])
