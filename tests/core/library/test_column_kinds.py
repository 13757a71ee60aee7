"""Scans on the columns ordinary data holds: dates among the features (with and without a time zone),
and the odd columns that build (huge floats, integers beyond 64 bits, nullable truth values with NA,
lone surrogates, labels of mixed kinds). Each scan measures them or skips them with its reason; none
fails on one, and every scan record ends completed."""

from __future__ import annotations

import logging

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core import projects
from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder
from ovix_vantrel.core.db.models import Scan as ScanRecord
from ovix_vantrel.core.db.models import ScanStatus
from ovix_vantrel.core.snapshots.snapshot_scans.outlier_scans import calculate_outliers_per_feature
from ovix_vantrel.core.utils import load_sample

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::UserWarning", "ignore::RuntimeWarning")

DATE, LABEL, PREDICTED = "compas_screening_date", "two_year_recid", "predicted"

DATE_OPERATIONS = [
    ("scan_drift_metrics", {}),
    ("scan_drift_metrics_rca", {"features": [DATE, "age"], "drift_measures": ["jensen_shannon"]}),
    ("scan_outliers", {}),
    ("scan_distribution_change", {}),
    ("scan_target_leakage", {}),
    ("scan_target_leakage_comparison", {}),
    ("scan_data_issues", {}),
    ("scan_accuracy_metrics", {}),
    ("scan_accuracy_metrics_rca", {}),
    ("scan_concept_drift_metrics", {}),
    ("scan_concept_drift_metrics_rca", {"features": [DATE, "age"], "concept_drift_measures": ["kl_divergence"]}),
    ("scan_target_drift_metrics_rca", {"drift_measures": ["jensen_shannon"]}),
    ("scan_missing_data", {}),
    ("scan_mixed_datatypes", {}),
    ("scan_duplicate_rows", {}),
    ("scan_fingerprints", {}),
]


@pytest.fixture(scope="module")
def screening_frame():
    """Screening records: the screening date, three numbers, the label and a model's prediction."""
    frame = load_sample("compas").head(400).reset_index(drop=True)
    frame = frame[[DATE, "age", "priors_count", "decile_score", LABEL]].copy()
    frame[DATE] = pd.to_datetime(frame[DATE])
    frame[PREDICTED] = (frame["decile_score"] > 5).astype(int)
    return frame


def _dated_datasets(frame: pd.DataFrame, zone):
    frame = frame.sort_values(DATE, kind="stable").reset_index(drop=True)
    if zone is not None:
        frame[DATE] = frame[DATE].dt.tz_localize(zone)
    # The later screenings are the comparison: their dates have drifted.
    return tuple(
        SimpleDatasetBuilder.datasets(
            training_features=part.iloc[:140], validation_features=part.iloc[140:170], testing_features=part.iloc[170:],
            label=LABEL, prediction=PREDICTED, cat_col=[], name=name, register_creation=False,
        )
        for name, part in (("early", frame.iloc[:200]), ("late", frame.iloc[200:].reset_index(drop=True)))
    )


@pytest.fixture(scope="module", params=[None, "Europe/Amsterdam"], ids=["naive dates", "zoned dates"])
def dated_snapshots(request, screening_frame, tmp_path_factory):
    from ovix_vantrel.core.db.models import session as session_module

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(session_module, "_dsn", f"sqlite:///{tmp_path_factory.mktemp('dates') / 'library.db'}")
        patch.setattr(session_module, "_engine", None)
        patch.setattr(session_module, "_Session", None)
        patch.setattr(session_module, "__migrated", False)
        base, comparison = _dated_datasets(screening_frame, request.param)
        project = projects.open("dated screenings")
        snapshots = (
            project.snapshots.create(name="early", dataset=base, comparison_dataset=comparison, model=None),
            project.snapshots.create(name="late", dataset=comparison, comparison_dataset=base, model=None),
        )
        yield session_module.get_session(), snapshots
        if session_module._Session is not None:
            session_module._Session.remove()
        if session_module._engine is not None:
            session_module._engine.dispose()


@pytest.mark.parametrize("operation, arguments", DATE_OPERATIONS, ids=[name for name, _ in DATE_OPERATIONS])
def test_every_scan_takes_a_date_feature(dated_snapshots, operation, arguments):
    session, (snapshot, other) = dated_snapshots
    assert snapshot.dataset.features_training[DATE].dtype.kind == "M"
    extra = {"other": other} if operation == "scan_fingerprints" else {}
    before = session.query(ScanRecord).filter_by(snapshot_id=snapshot.id).count()

    segments, issues, aggregates = getattr(snapshot, operation)(**arguments, **extra)

    assert all(isinstance(table, pd.DataFrame) for table in (segments, issues, aggregates))
    records = session.query(ScanRecord).filter_by(snapshot_id=snapshot.id).order_by(ScanRecord.start_time).all()
    assert len(records) == before + 1 and records[-1].status is ScanStatus.COMPLETED


def test_dates_are_measured_as_their_nanoseconds(dated_snapshots):
    """The later screening dates lie wholly after the earlier ones: the drift and distribution-change
    scans see it on the date column, and one date far from the others is an outlier."""
    _, (snapshot, _) = dated_snapshots
    _, issues, _ = snapshot.scan_drift_metrics(features=[DATE])
    assert set(issues["feature"]) == {DATE}
    _, issues, _ = snapshot.scan_distribution_change(features=[DATE])
    assert DATE in set(issues["feature"])


def test_a_date_far_from_the_others_is_an_outlier_and_nat_is_missing(db, screening_frame):
    frame = screening_frame.copy()
    frame.loc[5, DATE] = pd.Timestamp("1900-01-01")
    frame.loc[6, DATE] = pd.NaT
    dataset = SimpleDatasetBuilder.datasets(
        training_features=frame.iloc[:300], validation_features=frame.iloc[300:350], testing_features=frame.iloc[350:],
        label=LABEL, cat_col=[],
        name="screenings", register_creation=False,
    )
    snapshot = projects.open("dated outliers").snapshots.create(name="outliers", dataset=dataset, model=None)
    _, issues, _ = snapshot.scan_outliers(features=[DATE])
    assert list(issues["feature"]) == [DATE]
    assert calculate_outliers_per_feature(dataset, 3.0, [DATE]) == {DATE: 1}


def test_trees_say_why_they_do_not_split_on_dates(dated_snapshots, caplog):
    _, (snapshot, _) = dated_snapshots
    with caplog.at_level(logging.INFO, logger="ovix_vantrel.core.algorithms.abstract_decision_tree"):
        segments, _, _ = snapshot.scan_accuracy_metrics_rca()
    assert f"No split on '{DATE}': it holds dates" in caplog.text
    assert not any(DATE in str(rule) for rule in segments["name"])


def _odd_column(kind: str, rows: int, rng: np.random.Generator):
    """The odd column of a kind, and whether it is declared categorical."""
    cycle = np.arange(rows) % 3
    if kind == "constant 1e308":
        return np.full(rows, 1e308), False
    if kind == "extremes 1.7e308":
        return np.where(cycle == 0, 1.7e308, -1.7e308) + rng.normal(0, 1, rows), False
    if kind == "integers beyond int64":
        return pd.Series([2**64 + int(k) * 2**40 for k in range(rows)], dtype=object), False
    if kind in ("NA boolean continuous", "NA boolean categorical"):
        return pd.array([[True, False, None][k] for k in cycle], dtype="boolean"), kind.endswith("categorical")
    other = {"text and 1.5": 1.5, "text and None": None, "text and True": True}[kind]
    return pd.Series([["a", "b", other][k] for k in cycle], dtype=object), True


ODD_KINDS = ["constant 1e308", "extremes 1.7e308", "integers beyond int64", "NA boolean continuous",
             "NA boolean categorical", "text and 1.5", "text and None", "text and True",
             "lone surrogate in a category", "lone surrogate in a column name", "integer column name"]

ODD_OPERATIONS = [
    ("scan_drift_metrics", {}),
    ("scan_drift_metrics_rca", {"drift_measures": ["jensen_shannon"]}),
    ("scan_distribution_change", {}),
    ("scan_outliers", {}),
    ("scan_data_issues", {}),
    ("scan_duplicate_rows", {}),
    ("scan_concept_drift_metrics", {}),
]


def _odd_datasets(kind: str):
    rng = np.random.default_rng(7)
    datasets = []
    for name in ("base", "comparison"):
        frame = pd.DataFrame({"age": rng.normal(40, 10, 150), "colour": rng.choice(["red", "green"], 150)})
        categorical = ["colour"]
        if kind == "lone surrogate in a category":
            frame["colour"] = np.where(np.arange(150) % 2 == 0, "red", "bl\ud800ue")
        elif kind == "lone surrogate in a column name":
            frame = frame.rename(columns={"colour": "col\udc80our"})
            categorical = ["col\udc80our"]
        elif kind == "integer column name":
            # A frame made from an array and then given a few names keeps integer labels beside them.
            frame[0] = rng.normal(5, 2, 150)
        else:
            frame["odd"], odd_categorical = _odd_column(kind, 150, rng)
            categorical += ["odd"] if odd_categorical else []
        frame["y"] = rng.integers(0, 2, 150)
        datasets.append(SimpleDatasetBuilder.datasets(
            training_features=frame.iloc[:100], validation_features=frame.iloc[100:125],
            testing_features=frame.iloc[125:], label="y", cat_col=categorical, name=name, register_creation=False,
        ))
    return datasets


@pytest.mark.parametrize("kind", ODD_KINDS)
def test_odd_columns_are_measured_by_every_scan(db, kind):
    base, comparison = _odd_datasets(kind)
    snapshot = projects.open("odd columns").snapshots.create(name=kind, dataset=base, comparison_dataset=comparison,
                                                           model=None)
    for operation, arguments in ODD_OPERATIONS:
        tables = getattr(snapshot, operation)(**arguments)
        assert all(isinstance(table, pd.DataFrame) for table in tables), operation
    records = db.query(ScanRecord).filter_by(snapshot_id=snapshot.id).all()
    assert [record.status for record in records] == [ScanStatus.COMPLETED] * len(ODD_OPERATIONS)


def test_a_constant_huge_column_is_one_bin_and_extremes_get_finite_bins(db):
    constant, _ = _odd_datasets("constant 1e308")
    extremes, _ = _odd_datasets("extremes 1.7e308")
    assert constant.histogram("odd", 15)[1] == [150]
    labels, counts = extremes.histogram("odd", 15)
    assert sum(counts) == 150 and "nan" not in " ".join(labels)


@pytest.mark.parametrize("name", [0, 7, "0"])
def test_a_column_named_by_a_number_is_named_in_its_stored_issues(db, name):
    rng = np.random.default_rng(3)
    datasets = []
    for shift in (0.0, 3.0):
        frame = pd.DataFrame({name: rng.normal(5 + shift, 1, 200), "age": rng.normal(40, 10, 200),
                              "y": rng.integers(0, 2, 200)})
        datasets.append(SimpleDatasetBuilder.datasets(training_features=frame, label="y", name=f"shift {shift}",
                                                      register_creation=False))
    snapshot = projects.open("numbered columns").snapshots.create(
        name="numbered", dataset=datasets[0], comparison_dataset=datasets[1], model=None)
    _, issues, _ = snapshot.scan_drift_metrics()
    assert len(issues) and list(issues["feature"]) == [name] * len(issues)
    [scan] = snapshot.get_all_scans()
    assert [issue.feature for issue in scan.issues] == [str(name)] * len(issues)


@pytest.mark.parametrize("operation", ["scan_drift_metrics", "scan_distribution_change", "scan_drift_metrics_rca"])
def test_numbers_that_came_as_text_in_the_comparison_are_refused_naming_the_column_unrecorded(db, operation):
    rng = np.random.default_rng(5)
    frames = [pd.DataFrame({"age": rng.integers(18, 80, 150), "hours": rng.normal(40, 8, 150),
                            "y": rng.integers(0, 2, 150)}) for _ in range(2)]
    # A later export wrote the ages with their unit.
    frames[1]["age"] = frames[1]["age"].astype(str) + " yrs"
    base = SimpleDatasetBuilder.datasets(training_features=frames[0], label="y", cont_col=["age", "hours"],
                                         name="base", register_creation=False)
    comparison = SimpleDatasetBuilder.datasets(training_features=frames[1], label="y", cat_col=["age"],
                                               cont_col=["hours"], name="later", register_creation=False)
    snapshot = projects.open("exports").snapshots.create(name="ages as text", dataset=base,
                                                         comparison_dataset=comparison, model=None)
    with pytest.raises(ValueError, match=f"^{operation}: 'age' holds numbers in the dataset and text categories in "
                                         "the comparison dataset"):
        getattr(snapshot, operation)()
    assert snapshot.get_all_scans() == []
