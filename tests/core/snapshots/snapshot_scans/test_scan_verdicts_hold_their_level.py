"""A scan's verdict (it reports issues) weighs every feature by every measure: on random halves of real
tables it reports issues on about its level's share of splits at most, however many values it weighs,
while one real change of one feature is still reported, its row carrying its own noise level beside the
level it passed as one of the family."""

import pytest

from ovix_vantrel.core.db.models import Scan
from ovix_vantrel.core.measures.family_level import FAMILY_LEVEL
from ovix_vantrel.core.snapshots.snapshot_scans import (
    CategoricalDataMetricsScan,
    ConceptDriftMetricScan,
    DistributionChangeMetricScan,
    DriftMetricScan,
    TargetDriftMetricScan,
)

from .real_tables import TABLES, halves, read_table, snapshot_of

SCANS = {
    "drift": (DriftMetricScan, {}),
    "target drift": (TargetDriftMetricScan, {}),
    "concept drift": (ConceptDriftMetricScan, {}),
    "distribution change": (DistributionChangeMetricScan, {"features": None}),
    "categorical data": (CategoricalDataMetricsScan, {"features": None}),
}
SPLITS = range(16)
# Splits with any issue allowed of the 16: the level's share (0.8) with room for fixed seeds, where each
# value judged at the level alone gave a drift issue on half the splits of the small tables.
ALLOWED_SPLITS = 2


def _applies(scan, table):
    # A scan of categories needs a categorical feature to look at.
    return scan is not CategoricalDataMetricsScan or TABLES[table][1]


@pytest.mark.parametrize("table", list(TABLES))
def test_random_halves_of_a_real_table_rarely_give_a_scan_an_issue(db, make_snapshot, table):
    frame = read_table(table)
    flagged = {kind: 0 for kind, (scan, _) in SCANS.items() if _applies(scan, table)}
    for seed in SPLITS:
        snapshot = snapshot_of(make_snapshot, table, *halves(frame, seed))
        for kind in flagged:
            scan, arguments = SCANS[kind]
            _, issues, _ = scan.scan(snapshot=snapshot, **arguments)
            flagged[kind] += int(len(issues) > 0)
    assert {kind: count for kind, count in flagged.items() if count > ALLOWED_SPLITS} == {}
    assert FAMILY_LEVEL * len(SPLITS) <= ALLOWED_SPLITS


@pytest.mark.parametrize("shift", [0.6, 1.0])
def test_one_real_change_among_many_features_is_still_reported(db, make_snapshot, shift):
    base, comparison = halves(read_table("wine"), 3)
    comparison["flavanoids"] += shift * base["flavanoids"].std()
    _, issues, _ = DriftMetricScan.scan(snapshot=snapshot_of(make_snapshot, "wine", base, comparison))
    assert set(issues["feature"]) == {"flavanoids"}
    distances = issues[issues["noise_level"].notna()]
    assert len(distances) >= 1
    # Passed as one of 13 features by 3 measures: beyond its own noise level and beyond the family's.
    assert (distances["measure_value"] > distances["family_level"]).all()
    assert (distances["family_level"] > distances["noise_level"]).all()
    stored = [record.family_level for record in db.query(Scan).one().issues]
    assert sorted(stored) == pytest.approx(sorted(issues["family_level"]))


def test_a_change_only_its_test_finds_is_reported_when_the_distances_cannot_be_issues(db, make_snapshot):
    # At 221 rows a side no random split takes a distance past its bound, so the family's level goes to
    # the tests that can be reached: the plain step-down over all 29 values missed this shift.
    base, comparison = halves(read_table("diabetes"), 2)
    comparison["bmi"] += 0.35 * base["bmi"].std()
    _, issues, _ = DriftMetricScan.scan(snapshot=snapshot_of(make_snapshot, "diabetes", base, comparison))
    assert list(zip(issues["feature"], issues["measure"])) == [("bmi", "kolmogorov_smirnov")]
    members = 9 * 3 + 2
    assert issues["measure_value"].iloc[0] < issues["family_level"].iloc[0]
    assert issues["family_level"].iloc[0] > FAMILY_LEVEL / members
