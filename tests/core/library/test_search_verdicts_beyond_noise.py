"""Segment searches on data that did not change and on data that did: random halves of real tables give a
search a segment no more often than its level allows, however many segments it weighed, while a drift
planted in one segment of a real table is still found there; each reported segment carries the noise
level of random splits at its own sizes and the level it passed over every segment the search weighed."""

import re
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from ovix_vantrel.core import projects
from ovix_vantrel.core.measures.split_noise import NOISE_LEVEL

from tests.core.snapshots.snapshot_scans.real_tables import datasets, halves, read_table

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::UserWarning", "ignore::RuntimeWarning")

SEARCHES = ["scan_drift_metrics_rca", "scan_target_drift_metrics_rca", "scan_concept_drift_metrics_rca"]
SEEDS = range(10)


def _snapshot(table, base, comparison, name):
    base, comparison = datasets(table, base, comparison)
    return projects.open("searches").snapshots.create(name=name, dataset=base, comparison_dataset=comparison,
                                                      model=None)


@pytest.mark.parametrize("search", SEARCHES)
@pytest.mark.parametrize("table", ["wine", "diabetes"])
def test_random_halves_of_a_real_table_rarely_give_a_search_a_segment(db, table, search):
    reported = [seed for seed in SEEDS
                if len(getattr(_snapshot(table, *halves(read_table(table), seed), f"halves {seed}"), search)()[1])]
    # At most about the level's share of the halves (with room for the fixed seeds): each search weighs
    # hundreds of segments, and its bounds alone gave most halves segments.
    assert len(reported) <= 2 * NOISE_LEVEL * len(SEEDS), reported


def _older_have_more_priors(frame):
    frame.loc[frame["age_cat"] == "Greater than 45", "priors_count"] += 4


def _women_all_reoffend(frame):
    frame.loc[frame["sex"] == "Female", "two_year_recid"] = 1


@pytest.mark.parametrize("search, arguments, plant, rule", [
    ("scan_drift_metrics_rca", {"features": ["priors_count"]}, _older_have_more_priors, r"`age(_cat)?`"),
    ("scan_target_drift_metrics_rca", {}, _women_all_reoffend, r'`sex`\s*==\s*"Female"'),
    ("scan_concept_drift_metrics_rca", {"features": ["priors_count"]}, _women_all_reoffend,
     r'`sex`\s*==\s*"Female"'),
])
def test_a_drift_planted_in_a_segment_of_a_real_table_is_found_beyond_both_levels(db, search, arguments, plant,
                                                                                   rule):
    base, comparison = halves(read_table("compas"), 0)
    plant(comparison)
    segments, issues, _ = getattr(_snapshot("compas", base, comparison, "planted"), search)(**arguments)
    rules = dict(zip(segments["name"], segments["business_rule"]))
    assert any(re.search(rule, rules[name]) for name in issues["segment"])
    tested = issues["measure"] == "kolmogorov_smirnov"
    divergences, p_values = issues[~tested], issues[tested]
    assert len(divergences)
    # A divergence passes the noise of random splits of its segment's rows at their sizes, and that noise
    # at the search's level over the segments it weighed, which lies further.
    assert (divergences["measure_value"] > divergences["family_level"]).all()
    assert (divergences["family_level"] >= divergences["noise_level"]).all()
    assert (divergences["noise_level"] > 0).all()
    # A test's p-value carries its own level: its bound at a share of the level, a tree's whole rows sharing
    # half of it, the segments below the other half.
    assert (p_values["measure_value"] < p_values["family_level"]).all()
    below = issues.loc[tested, "segment"].map(rules) != "all"
    assert (p_values["family_level"] <= 0.05 / 2).all() and p_values["noise_level"].isna().all()
    assert (p_values.loc[below, "family_level"] < 0.05 / 100).all()


@pytest.mark.parametrize("cells, rows, first, measure, estimated", [
    (10, 300, 150, "psi", False),  # sparse cells, whose floored empty shares give psi a heavy tail
    (157, 4748, 2000, "psi", False),
    (20, 120, 60, "jensen_shannon", True),
    (5, 2000, 1000, "jensen_shannon", True),
])
def test_a_far_level_is_estimated_only_where_it_lies_beyond_the_level_drawn_in_full(cells, rows, first, measure,
                                                                                     estimated):
    from ovix_vantrel.core import measures
    from ovix_vantrel.core.algorithms.segment_types import SegmentCounts
    from ovix_vantrel.core.pipelines._segment_search import _FAR_BEYOND, beyond_splits

    rng = np.random.default_rng(cells)
    pooled = rng.multinomial(rows, rng.dirichlet(np.full(cells, 0.5))).astype(np.int64)
    split = np.random.default_rng(1).multivariate_hypergeometric(pooled, first)
    counted = SegmentCounts(split, pooled - split, getattr(measures, measure).measure_of_shares)
    share = NOISE_LEVEL / 1_000
    drawn = counted.split_values(100_000, 99)
    level = np.quantile(drawn[~np.isnan(drawn)], 1 - share, method="higher")
    value = 1e6
    _, far = beyond_splits(value, counted, share)
    if estimated:
        # A value is reported at the estimate only beyond this, without drawing the level in full.
        assert _FAR_BEYOND * far > level
        value = _FAR_BEYOND * far * 0.99
        _, far = beyond_splits(value, counted, share)
    assert far == pytest.approx(level, rel=0.1)
    # Its blocks drawn side by side give the very level drawn one block after another.
    with ThreadPoolExecutor(max_workers=2) as blocks:
        assert beyond_splits(value, counted, share, blocks)[1] == far


@pytest.mark.parametrize("cells, rows, first, measure", [
    (20, 120, 60, "jensen_shannon"),
    (20, 4_000, 2_000, "jensen_shannon"),
    (20, 4_000, 1_500, "earth_mover_distance"),
    (4, 900, 300, "earth_mover_distance"),
])
def test_a_light_tailed_far_level_carried_on_from_fewer_splits_lies_past_the_level_drawn_in_full(cells, rows, first,
                                                                                                  measure):
    """A value past the level carried on from the first splits is past the level all of them give, and a
    value short of it is judged by that level drawn in full."""
    from ovix_vantrel.core import measures
    from ovix_vantrel.core.algorithms.segment_types import SegmentCounts
    from ovix_vantrel.core.measures.split_noise import _NATIVE_DIVERGENCES
    from ovix_vantrel.core.pipelines._segment_search import _CHORD_DRAWS, _chord_level, beyond_splits

    rng = np.random.default_rng(cells + first)
    pooled = rng.multinomial(rows, rng.dirichlet(np.full(cells, 0.5))).astype(np.int64)
    split = np.random.default_rng(1).multivariate_hypergeometric(pooled, first)
    measure = getattr(measures, measure)
    counted = SegmentCounts(split, pooled - split, getattr(measure, "measure_of_shares", measure))
    assert counted.measure in _NATIVE_DIVERGENCES
    share = NOISE_LEVEL / 1_000
    drawn = counted.split_values(400_000, 99)
    level = np.quantile(drawn[~np.isnan(drawn)], 1 - share, method="higher")
    chord = _chord_level(counted.split_values(_CHORD_DRAWS, 7), share)
    assert level <= chord <= 1.3 * level
    # Short of the line, the value is judged by the level drawn in full.
    _, far = beyond_splits((level + chord) / 2, counted, share)
    assert far != chord and far == pytest.approx(level, rel=0.1)
