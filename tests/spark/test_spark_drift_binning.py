"""The drift scans of Spark snapshots bin by the caller's bin count and bucket type as the pandas scans do,
in either ANSI mode, and refuse a bucket type that means nothing before the scan is recorded."""

import numpy as np
import pytest

pytest.importorskip("pyspark")

from ovix_vantrel.core.db.models import ScanStatus  # noqa: E402
from tests.spark.test_spark_snapshot_scans import _issue_rows, snapshots_on_both, table  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::UserWarning")

# Every value tested and reported: the issues carry every feature's psi and Jensen-Shannon distance.
ALWAYS_FLAGGED = {"psi": (0.0, 1e-12), "jensen_shannon": (0.0, 1e-12)}
BINNINGS = [{"number_of_bins": 5}, {"number_of_bins": 50}, {"number_of_bins": 20, "bucket_type": "quantiles"},
            {"bucket_type": "quantiles"}]


@pytest.fixture(params=[False, True], ids=["finite", "infinities"])
def snapshots(session, db, request):
    # A change clear of the noise of every value the scan judges together, under every binning rule.
    base, comparison = table(5, 0.0, rows=400), table(6, 0.6, rows=400)
    if request.param:
        # A ratio over zero: its infinities lie beyond the chosen bins' edges, as beyond the default ones.
        base.loc[[3, 70], "score"] = [np.inf, -np.inf]
        comparison.loc[[9], "score"] = [np.inf]
    return snapshots_on_both(session, base, comparison)


def test_spark_scans_bin_by_the_chosen_rule_as_pandas_does(snapshots):
    on_pandas, on_spark = snapshots
    measured = {}
    for keywords in [{}, *BINNINGS]:
        _, pandas_issues, _ = on_pandas.scan_drift_metrics(
            thresholds=ALWAYS_FLAGGED, drift_measures=["psi", "jensen_shannon"], **keywords)
        _, spark_issues, _ = on_spark.scan_drift_metrics(
            thresholds=ALWAYS_FLAGGED, drift_measures=["psi", "jensen_shannon"], **keywords)
        found = _issue_rows(spark_issues)
        assert found == _issue_rows(pandas_issues), keywords
        measured[str(keywords)] = [row for row in found if row[1] in ("weight (kg)", "score")]
    # Each rule gives its own values on the numeric columns.
    assert len({tuple(rows) for rows in measured.values()}) == len(measured)
    assert {scan.status for scan in on_spark.get_all_scans()} == {ScanStatus.COMPLETED}


@pytest.mark.parametrize("keywords, message", [
    ({"bucket_type": "xyz"}, r"bucket_type: 'xyz' is not a bucket type"),
    ({"number_of_bins": 0, "bucket_type": "quantiles"}, r"number_of_bins: expected a whole number from 1 to 1000"),
])
def test_spark_scans_refuse_a_binning_that_means_nothing_before_recording(snapshots, keywords, message):
    on_spark = snapshots[1]
    for scan in (on_spark.scan_drift_metrics, on_spark.scan_target_drift_metrics):
        with pytest.raises(ValueError, match=message):
            scan(**keywords)
    assert on_spark.get_all_scans() == []
