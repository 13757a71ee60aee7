"""Missing data, sparsity, outliers, duplicate rows and missing/unknown categories on small datasets."""

import json
import logging
import math

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.calculation_handlers import GENERIC_CALCULATION_HANDLERS, proxy_calculation_for_type
from ovix_vantrel.core.config import ovix_config
from ovix_vantrel.core.datasets.backend import DataBackend
from ovix_vantrel.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from ovix_vantrel.core.db.models import Scan
from ovix_vantrel.core.snapshots.snapshot_scans import (
    DatasetDuplicateRowScan,
    MissingDataScan,
    MissingUnknownFeatureCategoryScan,
    OutlierScan,
    SparsityScan,
)
from ovix_vantrel.core.snapshots.snapshot_scans.outlier_scans import calculate_outliers_per_feature

from .scan_data import column, dataset


@pytest.mark.parametrize(
    ("threshold", "count", "log_line"),
    [
        (1.9, 1, "Found 1 features with outliers using zscore with threshold 1.9."),
        (3.0, 0, "Found 0 features with outliers using zscore with threshold 3.0."),
    ],
)
def test_outliers_by_population_zscore(make_snapshot, caplog, threshold, count, log_line):
    frame = pd.DataFrame({"a": [1.0, 2, 3, 4, 100], "flat": [5.0] * 5, "gaps": [np.nan] * 5, "target": [0.5] * 5})
    snapshot = make_snapshot(dataset(frame, continuous=["a", "flat", "gaps"]))
    with caplog.at_level(logging.INFO, logger="outlier_scan"):
        segments, issues, aggregates = OutlierScan.scan(snapshot=snapshot, threshold=threshold, features=None)
    # 100 lies 1.9993 spreads from the mean 22 when the spread divides by the count (5).
    assert column(issues, "feature") == ["a"][:count]
    assert column(issues, "measure_value") == [1][:count]
    assert (aggregates.loc[0, "total_issues_tested"], aggregates.loc[0, "issues_found"]) == (4, count)
    assert aggregates.loc[0, "threshold"] == (0, threshold)
    assert caplog.messages[-1] == log_line
    assert (segments.loc[0, "is_global"], segments.loc[0, "number_of_samples"]) == (True, 5)


def test_outliers_skip_categorical_and_unknown_names():
    frame = pd.DataFrame({"a": [1.0, 2, 3, 4, 100], "c": ["x"] * 5, "target": ["p", "q"] * 2 + ["p"]})
    data = dataset(frame, categorical=["c"], continuous=["a"])
    assert calculate_outliers_per_feature(data, 1.9, features=["c", "nothing", "target", "a", "a"]) == {"a": 1}
    assert calculate_outliers_per_feature(data, 1.9, features=[]) == {}


def test_missing_data_counts_missing_cells_not_zeros(make_snapshot, caplog):
    frame = pd.DataFrame(
        {
            "flag": [0, 1, 0, 0, 0, 0, 0, 0, 0, 1],
            "sparse": [np.nan] * 5 + [0.0] * 5,
            "text": [None] * 9 + ["x"],
            "target": [0.0] * 10,
        }
    )
    snapshot = make_snapshot(dataset(frame, categorical=["flag", "text"], continuous=["sparse"]))
    with caplog.at_level(logging.INFO, logger="scan_missing_data"):
        _, issues, aggregates = MissingDataScan.scan(snapshot=snapshot, threshold=0.5, features=None)
    # A 0/1 column is no missing data, and a share equal to the threshold is no issue.
    assert issues["feature"].tolist() == ["text"] and issues["measure_value"].tolist() == [0.9]
    assert (aggregates.loc[0, "total_issues_tested"], aggregates.loc[0, "issues_found"]) == (4, 1)
    assert caplog.messages[-1] == 'Found 1 issues of type "missing data above threshold" where threshold = 0.5.'
    assert MissingDataScan.calculate_missing_data_statistics(snapshot=snapshot, features=["target", "sparse"]) == {
        "sparse": 0.5, "target": 0.0
    }


def _sparse_frame():
    # Four feature columns and the target over ten rows: 20 zeros and 5 missing cells among 50.
    zeros_and_gaps = [0.0] * 4 + [np.nan] + [1.0] * 5
    return pd.DataFrame(
        {
            "a": zeros_and_gaps, "b": zeros_and_gaps, "c": zeros_and_gaps, "d": zeros_and_gaps,
            "target": [0.0] * 4 + [np.nan] + [2.0] * 5,
        }
    )


@pytest.mark.parametrize(("threshold", "found"), [(0.4, 1), (0.5, 0)])
def test_sparsity_density_of_zero_and_missing_cells(make_snapshot, threshold, found):
    snapshot = make_snapshot(dataset(_sparse_frame(), continuous=["a", "b", "c", "d"]))
    assert SparsityScan.calculate_sparsity_density(snapshot=snapshot) == 0.5
    _, issues, aggregates = SparsityScan.scan(snapshot=snapshot, threshold=threshold)
    assert len(issues) == found and (found == 0 or issues.loc[0, "measure_value"] == 0.5)
    assert (aggregates.loc[0, "total_issues_tested"], aggregates.loc[0, "issues_found"]) == (1, found)


@pytest.mark.parametrize(
    ("scan_class", "arguments"),
    [
        (MissingDataScan, {"threshold": -0.1, "features": None}),
        (SparsityScan, {"threshold": -1}),
        (OutlierScan, {"threshold": -3.0, "features": None}),
    ],
)
def test_negative_thresholds_are_refused_before_the_scan_is_recorded(db, make_snapshot, scan_class, arguments):
    snapshot = make_snapshot(dataset(_sparse_frame(), continuous=["a", "b", "c", "d"]))
    with pytest.raises(ValueError, match="cannot be negative"):
        scan_class.scan(snapshot=snapshot, **arguments)
    assert db.query(Scan).count() == 0
    with pytest.raises(ValueError, match="cannot be negative"):
        scan_class.execute(snapshot=snapshot, **arguments)


@pytest.mark.parametrize(
    ("scan_class", "advertised"),
    [
        (MissingDataScan, {"threshold": 0.6, "features": None}),
        (OutlierScan, {"threshold": 3.0, "features": None}),
        (SparsityScan, {"threshold": 0.9}),
        (DatasetDuplicateRowScan, {"features": None}),
        (MissingUnknownFeatureCategoryScan, {"features": None}),
    ],
)
def test_a_check_advertises_the_parameters_and_defaults_it_runs_with(scan_class, advertised):
    parameters = scan_class.get_scan_parameters()
    assert list(parameters.items()) == list(advertised.items())
    parameters["threshold"] = -1.0  # the caller's own copy
    assert scan_class.get_scan_parameters() == advertised


class _OtherBackendDataset(SimplePandasDataset):
    @property
    def data_backend(self):
        return DataBackend.SPARK


@pytest.fixture
def other_backend():
    frame = _sparse_frame()
    base = dataset(frame, continuous=["a", "b", "c", "d"])
    base.__class__ = _OtherBackendDataset
    yield base
    for handlers in GENERIC_CALCULATION_HANDLERS.values():
        handlers.pop(_OtherBackendDataset, None)


@pytest.mark.parametrize(
    ("calculation", "run", "refusal", "wrong_result", "message"),
    [
        ("missing_data", lambda s: MissingDataScan.calculate_missing_data_statistics(snapshot=s),
         "No missing calculation handler for DataBackend.SPARK.", 0.5,
         "Missing data calculation must return a dictionary. Handler handler returned a <class 'float'>."),
        ("sparsity", lambda s: SparsityScan.calculate_sparsity_density(snapshot=s),
         "No sparsity calculation handler for DataBackend.SPARK.", 1,
         "Sparsity density calculation must be a float. Handler handler returned a <class 'int'>."),
        ("get_outliers_by_zscore", lambda s: calculate_outliers_per_feature(s.dataset, 3.0),
         "No feature outlier handler for DataBackend.SPARK.", [],
         "Outlier calculation must return a dictionary. Handler handler returned a <class 'list'>."),
    ],
)
def test_other_backends_need_a_handler_of_the_right_result_type(
    make_snapshot, other_backend, calculation, run, refusal, wrong_result, message
):
    snapshot = make_snapshot(other_backend)
    with pytest.raises(TypeError) as refused:
        run(snapshot)
    assert str(refused.value) == refusal

    @proxy_calculation_for_type(calculation, _OtherBackendDataset)
    def handler(*args, **kwargs):
        return wrong_result

    with pytest.raises(ValueError) as wrong:
        run(snapshot)
    assert str(wrong.value) == message


def _duplicates_frame():
    return pd.DataFrame(
        {
            "row_id": range(9),
            "a": [2.0, 1.0, 2.0, 1.0, 2.0, 3.0, np.nan, np.nan, 1.0],
            "c": ["x", "y", "x", "y", "x", "z", None, None, "w"],
            "target": [1, 0, 1, 0, 1, 0, 1, 1, 0],
        }
    )


def test_duplicate_groups_of_three_and_two_in_key_order(make_snapshot, caplog):
    data = dataset(_duplicates_frame(), categorical=["c"], continuous=["a"], ids=["row_id"])
    snapshot = make_snapshot(data)
    with caplog.at_level(logging.INFO, logger="scan_duplicate_rows"):
        segments, issues, aggregates = DatasetDuplicateRowScan.scan(snapshot=snapshot, features=None, issue_storage_limit=1)
    # The id column is left out by default; rows missing in the same cells group together.
    assert issues["value"].tolist() == [2, 3, 2]
    assert issues["record"].tolist()[:2] == [
        "a=1.0, c=y, target=0, row_id=2, duplicate_count=2",
        "a=2.0, c=x, target=1, row_id=3, duplicate_count=3",
    ]
    assert issues["threshold"].tolist() == [(0, 1)] * 3 and set(issues["segment"]) == {"all"}
    assert (aggregates.loc[0, "issues_found"], aggregates.loc[0, "total_issues_tested"]) == (3, 9)
    assert aggregates.loc[0, "segments"] == {"all"} and aggregates.loc[0, "features"] == set()
    assert caplog.messages[-1] == "Found 3 case(s) of duplicate rows."


def test_duplicate_rows_on_given_columns_count_the_other_columns(make_snapshot):
    frame = _duplicates_frame().assign(a=[2.0, 1.0, 2.5, 1.0, 2.0, 3.0, np.nan, 4.0, 1.0])
    snapshot = make_snapshot(dataset(frame, categorical=["c"], continuous=["a"], ids=["row_id"]))
    _, issues, _ = DatasetDuplicateRowScan.scan(snapshot=snapshot, features=["c"])
    assert issues["value"].tolist() == [3, 2, 2]
    assert issues["record"][0] == "c=x, row_id=3, a=3, target=3, duplicate_count=3"
    _, none_found, aggregates = DatasetDuplicateRowScan.scan(snapshot=snapshot, features=["row_id"])
    assert none_found.empty and (aggregates.loc[0, "issues_found"], aggregates.loc[0, "total_issues_tested"]) == (0, 9)


@pytest.mark.parametrize(
    ("call", "configured", "counts"),
    [
        (lambda snapshot: DatasetDuplicateRowScan.execute(snapshot, ["c"]), None, [3, 2, 2]),
        (lambda snapshot: DatasetDuplicateRowScan.execute(snapshot=snapshot, features=["c"]), None, [3, 2, 2]),
        (lambda snapshot: DatasetDuplicateRowScan.execute(snapshot), ["c"], [3, 2, 2]),
        # A features value given by position, None included, is not taken from the configuration.
        (lambda snapshot: DatasetDuplicateRowScan.execute(snapshot, None), ["c"], [2, 3, 2]),
    ],
    ids=["by position", "by name", "left out, from the configuration", "none by position"],
)
def test_duplicate_rows_take_the_snapshot_and_features_by_position_or_name(make_snapshot, tmp_path, call, configured, counts):
    snapshot = make_snapshot(dataset(_duplicates_frame(), categorical=["c"], continuous=["a"], ids=["row_id"]))
    config_file = tmp_path / "config.json"
    config_file.write_text(json.dumps({} if configured is None else {"scan_duplicate_rows": {"features": configured}}))
    with ovix_config(config_file):
        result = call(snapshot)
    assert [issue.value for issue in result.issues] == counts


def _categories_snapshot(make_snapshot, base_values, comparison_values):
    def one(values):
        return dataset(pd.DataFrame({"f": values, "n": range(len(values)), "target": [0.0] * len(values)}),
                       categorical=["f"], continuous=["n"])

    return make_snapshot(one(base_values), comparison_dataset=one(comparison_values))


@pytest.mark.parametrize(
    ("base", "comparison", "missing", "unknown", "tested"),
    [
        (["a", "b"], ["b", "c"], ["a"], ["c"], (2, 2)),
        (["a", None, "b"], ["b", None, "a"], [], [], (3, 3)),
        ([1.0, np.nan], [np.nan, 2.0], [1.0], [2.0], (2, 2)),
        (["a", "a"], ["a", np.nan], [], [math.nan], (1, 2)),
    ],
)
def test_missing_and_unknown_categories(make_snapshot, caplog, base, comparison, missing, unknown, tested):
    snapshot = _categories_snapshot(make_snapshot, base, comparison)
    with caplog.at_level(logging.INFO, logger="missing_or_unknown_feature_category"):
        segments, issues, aggregates = MissingUnknownFeatureCategoryScan.scan(snapshot=snapshot, features=None)
    found = {
        name: [value for kind, value in zip(column(issues, "name"), column(issues, "value")) if kind == name]
        for name in ("Missing Category", "Unknown Category")
    }
    # A missing value held by both datasets is the same category, never reported.
    assert found["Missing Category"] == missing
    assert [("nan" if pd.isna(v) else v) for v in found["Unknown Category"]] == [("nan" if pd.isna(v) else v) for v in unknown]
    assert aggregates["name"].tolist() == ["Missing Category", "Unknown Category"]
    assert tuple(aggregates["total_issues_tested"]) == tested
    assert tuple(aggregates["issues_found"]) == (len(missing), len(unknown))
    assert segments.loc[0, "tags"] == {"missing value", "unknown value"} and segments.loc[0, "is_global"]
    assert caplog.messages[-2:] == [
        f"Found {len(missing)} issues where features had missing categories.",
        f"Found {len(unknown)} issues where features had unknown categories.",
    ]


def test_missing_and_unknown_categories_need_a_comparison_dataset(db, make_snapshot):
    snapshot = make_snapshot(dataset(pd.DataFrame({"f": ["a", "b"], "n": [1, 2], "target": [0.0, 1.0]}),
                                     categorical=["f"], continuous=["n"]))
    with pytest.raises(ValueError, match="needs both a dataset and a comparison dataset"):
        MissingUnknownFeatureCategoryScan.scan(snapshot=snapshot)
    assert db.query(Scan).count() == 0


def test_missing_and_unknown_categories_of_an_id_column_keep_the_issue_limit(make_snapshot):
    # Customer ids of two months: none of them is shared, every one is a finding.
    snapshot = _categories_snapshot(make_snapshot, [f"C{n:05d}" for n in range(300)],
                                    [f"C{n:05d}" for n in range(300, 550)])
    _, issues, aggregates = MissingUnknownFeatureCategoryScan.scan(snapshot=snapshot, issue_storage_limit=100)
    assert len(issues) == 100
    assert tuple(aggregates["issues_found"]) == (300, 250) and tuple(aggregates["total_issues_tested"]) == (300, 250)
