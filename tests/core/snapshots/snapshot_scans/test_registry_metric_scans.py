"""The categorical-data and distribution-change scans and their shared interval test."""

import logging
import math
import warnings

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.db.models import Scan
from ovix_vantrel.core.snapshots.snapshot_scans import (
    CategoricalDataMetricsScan,
    DistributionChangeMetricScan,
    MixedDatatypesMetricScan,
)
from ovix_vantrel.core.snapshots.snapshot_scans import _registry_metric_scan as template

from .scan_data import column, dataset


def _categorical_pair(make_snapshot):
    base = pd.DataFrame({f"c{i}": ["a", "b"] * 5 for i in range(5)} | {"n": range(10), "target": [0.0] * 10})
    comparison = base.copy()
    comparison["c1"] = ["a", "b", "x", "y", "z"] * 2
    comparison["c3"] = ["p", "q", "r", "a", "b"] * 2
    comparison["c4"] = ["a", "b", "new", "a", "b"] * 2
    categorical = [f"c{i}" for i in range(5)]
    return make_snapshot(
        dataset(base, categorical=categorical, continuous=["n"]),
        comparison_dataset=dataset(comparison, categorical=categorical, continuous=["n"]),
    )


def test_categorical_scan_reports_two_or_more_unseen_categories(make_snapshot, caplog):
    snapshot = _categorical_pair(make_snapshot)
    with caplog.at_level(logging.INFO, logger="scan_categorical_data_metrics"):
        segments, issues, aggregates = CategoricalDataMetricsScan.scan(
            snapshot=snapshot, thresholds=None, ignore_lower_threshold=True, ignore_upper_threshold=False, features=None
        )
    assert sorted(zip(column(issues, "feature"), column(issues, "metric_value"))) == [("c1", 3), ("c3", 3)]
    assert set(issues["name"]) == {"missing_categories_above_threshold"}
    assert issues["threshold"].tolist() == [(0.0, 1.0)] * 2
    (aggregate,) = aggregates.to_dict("records")
    assert (aggregate["name"], aggregate["total_issues_tested"], aggregate["issues_found"]) == (
        "missing_categories_above_threshold", 5, 2
    )
    assert aggregate["features"] == {"c1", "c3"}
    assert segments.loc[0, "tags"] == {"missing_categories"} and segments.loc[0, "number_of_samples"] == 10
    assert caplog.messages[0] == "Starting scan execution." and caplog.messages[-1] == "Completed scan execution."


def _shifted_pair(make_snapshot, shift):
    rng = np.random.default_rng(3)
    values = rng.normal(0, 1, 400)
    base = pd.DataFrame({"x": values, "same": values, "target": rng.normal(0, 1, 400)})
    comparison = base.assign(x=values + shift)
    return make_snapshot(
        dataset(base, continuous=["x", "same"]), comparison_dataset=dataset(comparison, continuous=["x", "same"])
    )


def test_distribution_change_reports_small_p_values_below_the_lower_bound(make_snapshot, caplog):
    snapshot = _shifted_pair(make_snapshot, shift=1.0)
    # The defaults of both the scan and a snapshot's operation: a changed distribution is p < 0.05.
    with warnings.catch_warnings(record=True) as caught, caplog.at_level(logging.DEBUG):
        warnings.simplefilter("always")
        _, issues, aggregates = DistributionChangeMetricScan.scan(snapshot=snapshot, features=None)
    # SciPy's capped p-values are a line in the library's log, not a warning on the user's console.
    assert [str(warning.message) for warning in caught] == []
    assert any("Anderson-Darling p-value capped" in message for message in caplog.messages)
    assert sorted(zip(column(issues, "feature"), column(issues, "name"))) == [
        ("x", "anderson_darling_below_threshold"), ("x", "kolmogorov_smirnov_below_threshold")
    ]
    assert issues["threshold"].tolist() == [(0.05, 1.0)] * 2
    assert aggregates["name"].tolist() == ["anderson_darling_below_threshold", "kolmogorov_smirnov_below_threshold"]
    assert aggregates["total_issues_tested"].tolist() == [2, 2] and aggregates["issues_found"].tolist() == [1, 1]


@pytest.mark.parametrize(
    ("arguments", "issue_count", "aggregate_names", "tags"),
    [
        ({"metric_filter": ["kolmogorov_smirnov"]}, 1, ["kolmogorov_smirnov_below_threshold"], {"kolmogorov_smirnov"}),
        ({"metric_filter": []}, 0, [], set()),
        ({"issue_storage_limit": 0}, 0, ["anderson_darling_below_threshold", "kolmogorov_smirnov_below_threshold"], None),
        ({"thresholds": {"kolmogorov_smirnov": [0.0, 0.0]}}, 1,
         ["anderson_darling_below_threshold", "kolmogorov_smirnov_below_threshold"], None),
        ({"ignore_lower_threshold": True, "ignore_upper_threshold": False}, 0,
         ["anderson_darling_above_threshold", "kolmogorov_smirnov_above_threshold"], None),
    ],
)
def test_distribution_change_filters_limits_and_intervals(make_snapshot, arguments, issue_count, aggregate_names, tags):
    snapshot = _shifted_pair(make_snapshot, shift=1.0)
    segments, issues, aggregates = DistributionChangeMetricScan.scan(snapshot=snapshot, features=["x", "same"], **arguments)
    assert len(issues) == issue_count and column(aggregates, "name") == aggregate_names
    assert tags is None or segments.loc[0, "tags"] == tags


@pytest.mark.parametrize(
    ("scan_class", "message"),
    [
        (CategoricalDataMetricsScan, "Unable to scan for categorical data issues on this snapshot as it missing datasets to run on."),
        (DistributionChangeMetricScan, "Unable to scan for distribution change issues on this snapshot as it missing datasets to run on."),
    ],
)
def test_a_comparison_dataset_is_required(make_snapshot, scan_class, message):
    snapshot = make_snapshot(dataset(pd.DataFrame({"x": [1.0, 2.0], "target": [0.0, 1.0]}), continuous=["x"]))
    with pytest.raises(ValueError) as refused:
        scan_class.scan(snapshot=snapshot, features=None)
    assert str(refused.value) == message


def test_both_bounds_ignored_is_refused_before_the_scan_is_recorded(db, make_snapshot):
    snapshot = _shifted_pair(make_snapshot, shift=0.0)
    with pytest.raises(ValueError, match="Both the upper and lower threshold cannot be ignored."):
        DistributionChangeMetricScan.scan(
            snapshot=snapshot, features=None, ignore_lower_threshold=True, ignore_upper_threshold=True
        )
    assert db.query(Scan).count() == 0


def some_metric():
    return 0


@pytest.mark.parametrize(
    ("value", "bounds", "found", "tested"),
    [
        (0.05, (0.05, 1.0), [], {"m_below_threshold": 1, "m_above_threshold": 1}),
        (math.nan, (0.05, 1.0), [], {"m_below_threshold": 1, "m_above_threshold": 1}),
        (None, (0.05, 1.0), [], {"m_below_threshold": 1, "m_above_threshold": 1}),
        (0.01, (0.05, 1.0), ["m_below_threshold"], {"m_below_threshold": 1, "m_above_threshold": 1}),
        (True, (0.0, 0.5), ["m_above_threshold"], {"m_below_threshold": 1, "m_above_threshold": 1}),
    ],
)
def test_update_issues_counts_both_sides(value, bounds, found, tested):
    aggregates = {name: template.IssueAggregate(name=name, threshold=(0.05, 1.0)) for name in tested}
    issues = []
    template.update_issues(("m", value), some_metric, bounds, aggregates, "f", issues)
    assert [issue.name for issue in issues] == found
    assert {name: a.total_issues_tested for name, a in aggregates.items()} == tested
    assert all(issue.threshold == (0.05, 1.0) and issue.metric is some_metric for issue in issues)


def test_reported_parameters_follow_the_registry():
    assert DistributionChangeMetricScan.get_scan_parameters() == {
        "thresholds": {"anderson_darling": (0.05, 1.0), "kolmogorov_smirnov": (0.05, 1.0)},
        "ignore_lower_threshold": False,
        "ignore_upper_threshold": True,
        "metric_filter": ["anderson_darling", "kolmogorov_smirnov"],
        "positive_outcome_label": 1,
        "negative_outcome_lavel": 0,
    }
    assert CategoricalDataMetricsScan.get_scan_parameters()["thresholds"] == {"missing_categories": (0, 1)}


@pytest.mark.parametrize(
    ("dates", "issue_names"),
    [
        (["2021-03-04", "04/03/2021", "2021-05-06"], ["count_date_string_formats_above_threshold"]),
        # A missing entry is no second format.
        (["2021-03-04", None, "2021-05-06"], []),
        (["2021-03-04", "2021-04-05", "2021-05-06"], []),
    ],
)
def test_mixed_datatypes_scan_reports_mixed_date_formats(make_snapshot, dates, issue_names):
    frame = pd.DataFrame({"when": dates, "n": [1.0, 2.0, 3.0], "target": [0.0, 1.0, 0.0]})
    snapshot = make_snapshot(dataset(frame, categorical=["when"], continuous=["n"]))
    segments, issues, aggregates = MixedDatatypesMetricScan.scan(
        snapshot=snapshot, thresholds=None, ignore_lower_threshold=True, ignore_upper_threshold=False,
        features=["when"], metric_filter=["count_date_string_formats", "check_valid_uuid"],
    )
    assert column(issues, "name") == issue_names
    assert column(issues, "metric_value") == [2] * len(issue_names)
    assert column(issues, "threshold") == [(0.0, 1.0)] * len(issue_names)
    assert segments.loc[0, "tags"] == {"count_date_string_formats", "check_valid_uuid"}
    assert column(aggregates, "name") == ["count_date_string_formats_above_threshold", "check_valid_uuid_above_threshold"]
