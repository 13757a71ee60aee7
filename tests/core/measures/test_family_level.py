"""A feature's measures are one member of its scan's family: their laws over the same random splits joined by
their smallest p-value, so that a measure that repeats another costs nothing, the joined p-value holds its
level on data that did not change, and a test of the rows' order joins by its statistic on the same cells."""

import numpy as np
import pytest
from scipy import stats

from ovix_vantrel._native import measures as kernels
from ovix_vantrel.core.measures import drift_measures
from ovix_vantrel.core.measures.family_level import Member, _units, judge_family
from ovix_vantrel.core.measures.split_noise import NULL_DRAWS, SplitNull, cells_ks_statistic, judged

PSI = drift_measures.psi.measure_of_shares
JENSEN_SHANNON = drift_measures.jensen_shannon.measure_of_shares
EDGES = np.linspace(-3.5, 3.5, 15)
NO_GROUPS = np.zeros(0, dtype=np.int64)


def _cells(rng, rows, shift=0.0):
    first = np.histogram(np.clip(rng.normal(0, 1, rows), -3.4, 3.4), EDGES)[0]
    second = np.histogram(np.clip(rng.normal(shift, 1, rows), -3.4, 3.4), EDGES)[0]
    return first, second


def _feature(first, second, ks_p_value, unit="x", candidate=True):
    """A numeric feature's three values, as the drift scan weighs them."""
    members = []
    for measure in (PSI, JENSEN_SHANNON):
        law = SplitNull(first, second, measure, ordered=True)
        value = measure(list(first / first.sum()), list(second / second.sum())).value
        members.append(Member(judged(value, law), candidate))
    members.append(Member(ks_p_value, candidate, is_p_value=True))
    for member in members:
        member.unit = unit
    return members


def test_a_measure_that_repeats_another_costs_nothing():
    first, second = _cells(np.random.default_rng(1), 300, shift=0.25)
    law = SplitNull(first, second, PSI, ordered=True)
    value = judged(PSI(list(first / first.sum()), list(second / second.sum())).value, law)
    twice = _units([Member(value, True, unit="x"), Member(value, True, unit="x")])
    # The same splits twice: the smallest of two equal ranks is the rank, not twice as likely to be small.
    assert twice[0].p_value(NULL_DRAWS) == law.p_value(float(value), 2 * NULL_DRAWS)
    assert len(twice) == 1 and len(twice[0].parts) == 1


def test_the_joined_p_value_holds_its_level_on_unchanged_data():
    rng = np.random.default_rng(7)
    p_values = []
    for _ in range(300):
        first, second = _cells(rng, 200)
        [unit] = _units(_feature(first, second, 1.0))
        p_values.append(unit.p_value(NULL_DRAWS // 4))
        assert len(unit.parts) == 1  # the test of order joined the distances on the same splits
    rejected = np.mean(np.asarray(p_values) <= 0.05)
    # 300 draws at 5%: within about three standard errors.
    assert 0.015 <= rejected <= 0.09


def test_the_statistic_of_order_on_cells_is_the_gap_of_cumulative_shares():
    rng = np.random.default_rng(3)
    first, second = _cells(rng, 500, shift=0.3)
    pooled = first + second
    gap = np.abs(np.cumsum(first) / first.sum() - np.cumsum(second) / second.sum()).max()
    assert cells_ks_statistic(first, pooled) == pytest.approx(gap, rel=1e-12)
    # Values repeated at the cells' middles: SciPy's statistic on them is the cells' gap.
    middles = (EDGES[:-1] + EDGES[1:]) / 2
    assert stats.ks_2samp(np.repeat(middles, first), np.repeat(middles, second)).statistic == pytest.approx(gap)
    # Each split's value is the data's statistic on the split's cells, to the bit: a split equal to the data's
    # reaches it.
    [ks, psi] = kernels.null_divergences_together(pooled, NO_GROUPS, int(first.sum()), np.array([4, 0]), 50, 9
                                                  ).reshape(2, 50)
    splits = kernels.split_counts(pooled, int(first.sum()), 50, 9).reshape(50, len(pooled))
    assert ks.tolist() == [cells_ks_statistic(split, pooled) for split in splits]
    assert psi.tolist() == kernels.null_divergences(pooled, NO_GROUPS, int(first.sum()), 0, 50, 9).tolist()


def test_a_feature_passes_as_one_member_of_a_family_of_features():
    # Eight features, one shifted: as one member each, the shifted one passes at Holm's first step over eight;
    # its own rows keep their candidacy, and no unchanged feature's row passes.
    rng = np.random.default_rng(11)
    members = []
    for feature in range(8):
        first, second = _cells(rng, 400, shift=0.45 if feature == 0 else 0.0)
        # The row's own p-value (of the rows) decides only its candidacy; the feature's verdict reads its cells.
        members += _feature(first, second, 0.001 if feature == 0 else 0.5, unit=f"x{feature}", candidate=feature == 0)
    verdicts = judge_family(members)
    assert [verdict.passes for verdict in verdicts[:3]] == [True, True, True]
    assert not any(verdict.passes for verdict in verdicts[3:])
    # A distance's family level is what it had to reach alone to carry its feature: past its own noise level.
    for member, verdict in zip(members[:2], verdicts[:2]):
        assert verdict.level > member.value.noise


@pytest.mark.parametrize("ordered", [False, True])
def test_a_test_of_order_joins_only_cells_in_order(ordered):
    first, second = _cells(np.random.default_rng(2), 200)
    members = _feature(first, second, 0.5)
    for member in members[:2]:
        member.value = judged(float(member.value), SplitNull(first, second, PSI, ordered=ordered))
    [unit] = _units(members)
    unit.part()
    # Categories have no order: the test stays a part of its own, its feature held at half the level per part.
    assert len(unit.parts) == (1 if ordered else 2)
