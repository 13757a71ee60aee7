"""Leakage measures chosen by column kinds, and the threshold test of the leakage scans."""

import logging
import math

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.db.models import Scan
from ovix_vantrel.core.measures.measures import cramersv, pearsons, pointbiserial, rankbiserial
from ovix_vantrel.core.snapshots.snapshot_scans import DemographicLeakageScan, TargetLeakageScan
from ovix_vantrel.core.snapshots.snapshot_scans.leakage_scans import (
    calculate_feature_protected_correlation_measures,
    calculate_feature_target_correlation_measures,
)

from .scan_data import column, dataset

MEASURES = (pearsons, cramersv, rankbiserial, pointbiserial)


class Snap:
    def __init__(self, data):
        self.dataset = data


def _frame(target):
    rng = np.random.default_rng(5)
    n = 60
    return pd.DataFrame(
        {
            "num": rng.normal(0, 1, n),
            "yes_no": rng.choice(["yes", "no"], n),
            "three": rng.choice(["a", "b", "c"], n),
            "target": target(rng, n),
        }
    )


@pytest.mark.parametrize(
    ("target", "binary", "expected"),
    [
        (lambda rng, n: rng.normal(0, 1, n), False, {"num": "pearsons", "yes_no": "pointbiserial", "three": "rankbiserial"}),
        (lambda rng, n: rng.choice(["p", "q"], n), True, {"num": "pointbiserial", "yes_no": "cramersv", "three": "cramersv"}),
        (lambda rng, n: rng.choice(["p", "q", "r"], n), False, {"num": "rankbiserial", "yes_no": "cramersv", "three": "cramersv"}),
    ],
)
def test_target_measure_follows_the_kinds_of_both_columns(target, binary, expected):
    data = dataset(_frame(target), categorical=["yes_no", "three"], continuous=["num"])
    measured = calculate_feature_target_correlation_measures(snapshot=Snap(data), measures=MEASURES, is_target_binary=binary)
    assert {name: measure for name, (measure, _) in measured.items()} == expected
    # A text binary side is coded 0/1 before point-biserial, so it has a value.
    assert all(math.isfinite(value) for _, value in measured.values())


def test_a_binary_feature_with_missing_values_stays_binary():
    from scipy import stats

    frame = _frame(lambda rng, n: rng.normal(0, 1, n)).astype({"yes_no": object})
    frame.loc[[2, 9], "yes_no"] = None
    data = dataset(frame, categorical=["yes_no", "three"], continuous=["num"])
    measured = calculate_feature_target_correlation_measures(snapshot=Snap(data), measures=MEASURES, is_target_binary=False)
    present = frame["yes_no"].notna()
    expected = stats.pointbiserialr((frame.loc[present, "yes_no"] == "yes").astype(float), frame.loc[present, "target"])[0]
    assert measured["yes_no"] == ("pointbiserial", pytest.approx(expected))


def test_protected_measures_never_use_the_continuous_pair():
    frame = _frame(lambda rng, n: rng.normal(0, 1, n)).assign(group=lambda f: np.where(f["num"] > 0, "g1", "g2"))
    data = dataset(frame, categorical=["yes_no", "three"], continuous=["num"], protected=BiasParams("group", "g1", "g2", 1, 0))
    measured = calculate_feature_protected_correlation_measures(snapshot=Snap(data), measures=MEASURES)
    # A protected attribute of two groups is binary, though it is kept out of the features: a
    # continuous feature meets it with the binary/continuous measure.
    assert {name: measure for name, (measure, _) in measured.items()} == {
        "num": "pointbiserial", "yes_no": "cramersv", "three": "cramersv"
    }
    assert abs(measured["num"][1]) > 0.7
    with pytest.raises(TypeError, match="^The snapshot dataset has no demographic data.$"):
        calculate_feature_protected_correlation_measures(
            snapshot=Snap(dataset(_frame(lambda r, n: r.normal(0, 1, n)), categorical=["yes_no", "three"])),
            measures=MEASURES)
    with pytest.raises(ValueError):
        calculate_feature_protected_correlation_measures(snapshot=Snap(data), measures=MEASURES[:3])


KNOWN_MEASURES = "pearsons, spearmans, cramersv, pointbiserial, rankbiserial, epsilonSquare."


@pytest.mark.parametrize(
    ("names", "message"),
    [
        ({"continuous_continuous_measure": "nope"}, 'Unable to find continuous/continuous correlation measure "nope"; '
         f"continuous_continuous_measure is one of: {KNOWN_MEASURES}"),
        ({"categorical_categorical_measure": "x", "binary_continuous_measure": "y"},
         'Unable to find categorical/categorical correlation measure "x"; '
         f"categorical_categorical_measure is one of: {KNOWN_MEASURES}"),
        ({"categorical_continuous_measure": "pearson"},
         'Unable to find categorical/continuous correlation measure "pearson" (did you mean "pearsons"?); '
         f"categorical_continuous_measure is one of: {KNOWN_MEASURES}"),
        ({"binary_continuous_measure": ""}, 'Unable to find binary/continuous correlation measure ""; '
         f"binary_continuous_measure is one of: {KNOWN_MEASURES}"),
    ],
)
def test_unknown_measure_names_are_refused(names, message):
    with pytest.raises(ValueError) as refused:
        TargetLeakageScan.validate_correlation_measures(**names)
    assert str(refused.value) == message


def test_threshold_test_counts_each_measure_apart():
    calculated = {
        "a": ("pearsons", -0.95),
        "b": ("pointbiserial", 0.9),
        "c": ("pearsons", math.nan),
        "d": ("rankbiserial", 0.91),
        "e": ("pointbiserial", None),
    }
    measures = {"pearsons": pearsons, "pointbiserial": pointbiserial, "rankbiserial": rankbiserial}
    result = TargetLeakageScan.test_correlation_measures(calculated, measures, leakage_threshold=0.9)
    assert [(i.feature, i.measure_value, i.threshold, i.measure) for i in result.issues] == [
        ("a", -0.95, (0.0, 0.9), pearsons), ("d", 0.91, (0.0, 0.9), rankbiserial)
    ]
    assert [(a.measure, a.total_issues_tested, a.issues_found, a.features) for a in result.aggregate_issues] == [
        (pearsons, 2, 1, {"a"}), (pointbiserial, 2, 0, set()), (rankbiserial, 1, 1, {"d"})
    ]
    assert {a.name for a in result.aggregate_issues} == {"target_leakage_issue"}
    assert result.aggregate_issues[0].threshold == (0, 0.9) and result.metrics == {}
    limited = TargetLeakageScan.test_correlation_measures(calculated, measures, 0.9, issue_storage_limit=0)
    assert limited.issues == [] and sum(a.issues_found for a in limited.aggregate_issues) == 2


def test_target_leakage_scan_finds_a_copy_of_the_target(make_snapshot, caplog):
    frame = _frame(lambda rng, n: rng.normal(0, 1, n)).assign(copy=lambda f: f["target"] * 2 + 1)
    snapshot = make_snapshot(dataset(frame, categorical=["yes_no", "three"], continuous=["num", "copy"]))
    with caplog.at_level(logging.INFO, logger="scan_target_leakage"):
        segments, issues, aggregates = TargetLeakageScan.scan(snapshot=snapshot, leakage_threshold=0.9)
    assert column(issues, "feature") == ["copy"] and column(issues, "name") == ["target_leakage_issue"]
    assert aggregates["total_issues_tested"].sum() == 4 and segments.loc[0, "number_of_samples"] == 60
    assert caplog.messages[0] == "Starting scan execution." and caplog.messages[-1] == "Completed scan execution."


@pytest.mark.parametrize(
    ("scan_class", "arguments", "error", "message"),
    [
        (TargetLeakageScan, {"leakage_threshold": -0.5}, ValueError, "The leakage threshold cannot be negative: -0.5."),
        (DemographicLeakageScan, {}, TypeError, "No demographic data present in snapshot dataset."),
        (TargetLeakageScan, {"categorical_categorical_measure": "nope"}, ValueError,
         f'Unable to find categorical/categorical correlation measure "nope"; categorical_categorical_measure is one '
         f"of: {KNOWN_MEASURES}"),
    ],
)
def test_leakage_scan_refusals(db, make_snapshot, scan_class, arguments, error, message):
    snapshot = make_snapshot(dataset(_frame(lambda rng, n: rng.normal(0, 1, n)), categorical=["yes_no", "three"], continuous=["num"]))
    with pytest.raises(error) as refused:
        scan_class.scan(snapshot=snapshot, **arguments)
    assert str(refused.value) == message
    # A refused threshold, dataset or measure name leaves no scan record.
    assert db.query(Scan).count() == 0
