"""The binning keywords of the drift scans: a bin count or a bucket type bins every numeric sample by
that rule (equal width over both samples, or at their percentiles), in the feature and target drift
scans and the drift segment search; a value that cannot mean anything is refused before the scan is
recorded."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.datasets.conditions import condition_mask
from ovix_vantrel.core.datasets.pandas import SimplePandasDataset

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::UserWarning")

ROLES = dict(feature_names=["balance", "region"], categorical_features=["region"], continuous_features=["balance"],
             target_name="amount", target_categorical=False)
# Every value tested: the measured psi is the issue's value.
ALWAYS_FLAGGED = {"psi": (0.0, 1e-12)}


def drift_frame(seed: int, shift: float, rows: int = 400) -> pd.DataFrame:
    """Skewed balances with missing values, so that equal-width and equal-frequency bins differ."""
    rng = np.random.default_rng(seed)
    balance = rng.lognormal(7 + shift, 1.0, rows)
    balance[::37] = np.nan
    return pd.DataFrame({
        "balance": balance,
        "region": rng.choice(["north", "south"], rows),
        "amount": rng.gamma(2.0 + shift, 100.0, rows),
    })


def dataset(frame: pd.DataFrame, name: str) -> SimplePandasDataset:
    half = len(frame) // 2
    x, y = frame[ROLES["feature_names"]], frame["amount"]
    return SimplePandasDataset(x_train=x.iloc[:half], y_train=y.iloc[:half], x_valid=x.iloc[half:],
                               y_valid=y.iloc[half:], name=name, **ROLES)


def hand_psi(base: np.ndarray, new: np.ndarray, bins: int, bucket_type: str) -> float:
    """psi with NumPy's histograms over the combined present values, an empty bin counting 0.0001; the
    edges are those of the finite values, and an infinite one counts in its side's total only."""
    base, new = base[~np.isnan(base)], new[~np.isnan(new)]
    combined = np.concatenate([base, new])
    combined = combined[np.isfinite(combined)]
    if bucket_type == "quantiles":
        edges = np.percentile(combined, np.linspace(0, 100, bins + 1))
    else:
        edges = np.histogram_bin_edges(combined, bins=bins)
    expected, actual = (np.histogram(side, edges)[0] / len(side) for side in (base, new))
    expected, actual = (np.where(shares == 0, 0.0001, shares) for shares in (expected, actual))
    return float(np.sum((expected - actual) * np.log(expected / actual)))


def sturges(total: int) -> int:
    return max(10, int(np.round(1 + 3.322 * np.log10(total))))


@pytest.fixture
def drift_snapshot(project):
    base, comparison = drift_frame(1, 0.0), drift_frame(2, 0.4)
    snapshot = project.snapshots.create(name="binning", dataset=dataset(base, "base"),
                                        comparison_dataset=dataset(comparison, "new"), model=None)
    return snapshot, base, comparison


def _psi_of(issues: pd.DataFrame, feature: str) -> float:
    values = issues.loc[(issues["measure"] == "psi") & (issues["feature"] == feature), "measure_value"]
    assert len(values) == 1, issues
    return float(values.iloc[0])


SCANS = {
    "feature drift": (lambda s, **kw: s.scan_drift_metrics(thresholds=ALWAYS_FLAGGED, drift_measures=["psi"],
                                                           features=["balance"], **kw), "balance"),
    "target drift": (lambda s, **kw: s.scan_target_drift_metrics(thresholds=ALWAYS_FLAGGED, drift_measures=["psi"],
                                                                 **kw), "amount"),
}

# keywords, (bin count, bucket type) of the hand computation; None: the bin-count rule of the sample size.
BINNINGS = [
    ({"number_of_bins": 5}, (5, "bins")),
    ({"number_of_bins": 50}, (50, "bins")),
    ({"number_of_bins": 20, "bucket_type": "quantiles"}, (20, "quantiles")),
    ({"bucket_type": "quantiles"}, (None, "quantiles")),
    ({"bucket_type": "bins"}, (None, "bins")),
]


@pytest.mark.parametrize("scan", SCANS, ids=list(SCANS))
@pytest.mark.parametrize("keywords, rule", BINNINGS, ids=[str(keywords) for keywords, _ in BINNINGS])
def test_the_binning_keywords_bin_as_their_rule_says(judged_by_bound_alone, db, drift_snapshot, scan, keywords, rule):
    snapshot, base, comparison = drift_snapshot
    run, column = SCANS[scan]
    bins, bucket_type = rule
    if bins is None:
        bins = sturges(int(base[column].notna().sum() + comparison[column].notna().sum()))
    _, default_issues, _ = run(snapshot)
    _, issues, _ = run(snapshot, **keywords)
    found = _psi_of(issues, column)
    assert found == pytest.approx(hand_psi(base[column].to_numpy(), comparison[column].to_numpy(), bins, bucket_type),
                                  rel=1e-9)
    # Without the keywords the scan bins on the edges it derives from the data, which is another answer.
    assert found != pytest.approx(_psi_of(default_issues, column), rel=1e-6)


@pytest.mark.parametrize("scan", SCANS, ids=list(SCANS))
@pytest.mark.parametrize("keywords, rule", BINNINGS, ids=[str(keywords) for keywords, _ in BINNINGS])
def test_infinite_values_lie_beyond_the_chosen_bins_as_beyond_the_default_ones(judged_by_bound_alone,
                                                                               db, project, scan, keywords, rule):
    """A ratio over zero holds infinities: the edges are those of the finite values, and each infinite
    value counts in its side's total only, as with the edges derived from the data."""
    base, comparison = drift_frame(1, 0.0), drift_frame(2, 0.4)
    run, column = SCANS[scan]
    base.loc[[3, 50, 91], column] = [np.inf, -np.inf, np.inf]
    comparison.loc[[8, 120], column] = [np.inf, np.inf]
    snapshot = project.snapshots.create(name="infinities", dataset=dataset(base, "base"),
                                        comparison_dataset=dataset(comparison, "new"), model=None)
    bins, bucket_type = rule
    if bins is None:
        bins = sturges(int(base[column].notna().sum() + comparison[column].notna().sum()))
    _, issues, _ = run(snapshot, **keywords)
    assert _psi_of(issues, column) == pytest.approx(
        hand_psi(base[column].to_numpy(), comparison[column].to_numpy(), bins, bucket_type), rel=1e-9)


@pytest.mark.parametrize("keywords", [{"number_of_bins": 10}, {"bucket_type": "quantiles"}, {}], ids=str)
def test_a_column_of_infinities_alone_is_not_computable_by_any_binning(db, project, keywords):
    base, comparison = drift_frame(1, 0.0), drift_frame(2, 0.4)
    base["balance"] = np.where(np.arange(len(base)) % 2, np.inf, -np.inf)
    comparison["balance"] = np.inf
    snapshot = project.snapshots.create(name="only infinities", dataset=dataset(base, "base"),
                                        comparison_dataset=dataset(comparison, "new"), model=None)
    _, issues, aggregates = snapshot.scan_drift_metrics(thresholds=ALWAYS_FLAGGED, drift_measures=["psi"],
                                                        features=["balance"], **keywords)
    assert issues.empty and list(aggregates["issues_found"]) == [0]


@pytest.mark.parametrize("keywords, rule", BINNINGS[:3], ids=[str(keywords) for keywords, _ in BINNINGS[:3]])
def test_the_drift_segment_search_scores_its_segments_by_the_chosen_bins(db, project, keywords, rule):
    """Every segment's psi is the hand computation on the rows its rule selects in both datasets."""
    # Shifted far enough that segments below the whole pass the noise of the segments the search weighs.
    base, comparison = drift_frame(1, 0.0), drift_frame(2, 1.0)
    snapshot = project.snapshots.create(name="binning", dataset=dataset(base, "base"),
                                        comparison_dataset=dataset(comparison, "new"), model=None)
    segments, issues, _ = snapshot.scan_drift_metrics_rca(
        thresholds=ALWAYS_FLAGGED, drift_measures=["psi"], features=["balance"], max_tree_depth=2,
        find_most_granular=True, **keywords)
    rules = dict(zip(segments["name"], segments["business_rule"]))
    whole = set(segments.loc[segments["is_global"], "name"])
    scored = issues[issues["measure"] == "psi"]
    assert len(scored) > 1 and set(scored["segment"]) & whole
    for segment, value in zip(scored["segment"], scored["measure_value"]):
        sides = [frame["balance"].to_numpy() if segment in whole else
                 frame["balance"].to_numpy()[condition_mask(frame, rules[segment])] for frame in (base, comparison)]
        assert float(value) == pytest.approx(hand_psi(*sides, *rule), rel=1e-9), rules[segment]


REFUSED = [
    ({"bucket_type": "xyz"}, r"bucket_type: 'xyz' is not a bucket type; the known ones are 'bins' .* and 'quantiles'"),
    ({"bucket_type": "Quantiles"}, r"bucket_type: 'Quantiles' \(did you mean 'quantiles'\?\) is not a bucket type"),
    ({"bucket_type": 3}, r"bucket_type: 3 is not a bucket type"),
    ({"number_of_bins": 0}, r"number_of_bins: expected a whole number from 1 to 1000, got 0"),
    ({"number_of_bins": 2.5}, r"number_of_bins: expected a whole number from 1 to 1000, got 2.5"),
    ({"number_of_bins": True}, r"number_of_bins: expected a whole number from 1 to 1000, got True"),
    ({"number_of_bins": "5", "bucket_type": "quantiles"}, r"number_of_bins: expected a whole number .* got '5'"),
]
OPERATIONS = {
    **{name: run for name, (run, _) in SCANS.items()},
    "drift segment search": lambda s, **kw: s.scan_drift_metrics_rca(features=["balance"], **kw),
}


@pytest.mark.parametrize("operation", OPERATIONS, ids=list(OPERATIONS))
@pytest.mark.parametrize("keywords, message", REFUSED, ids=[str(keywords) for keywords, _ in REFUSED])
def test_a_binning_that_means_nothing_is_refused_before_the_scan_is_recorded(db, drift_snapshot, operation,
                                                                            keywords, message):
    snapshot = drift_snapshot[0]
    with pytest.raises(ValueError, match=message):
        OPERATIONS[operation](snapshot, **keywords)
    assert snapshot.get_all_scans() == []


@pytest.mark.parametrize("number_of_bins", [0, 2.5, 1001])
def test_the_concept_drift_segment_search_refuses_a_bad_bin_count_before_recording(db, drift_snapshot, number_of_bins):
    snapshot = drift_snapshot[0]
    with pytest.raises(ValueError, match=r"^number_of_bins: expected a whole number from 1 to 1000"):
        snapshot.scan_concept_drift_metrics_rca(features=["balance"], number_of_bins=number_of_bins)
    assert snapshot.get_all_scans() == []
