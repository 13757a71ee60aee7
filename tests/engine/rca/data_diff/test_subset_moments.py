"""The moment tests judge a child as rows drawn from its parent: random subsets of real tables are no
change at the tests' level, whatever the tails of their columns, while a change to a part of the rows
is found."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_diabetes, load_wine

from ovix_vantrel.engine.rca.data_diff.detailed_comparison_logic import DetailedComparisonLogic

LOGIC = DetailedComparisonLogic({})
STATISTICS = ("mean", "var", "skew", "kurt")
LEVEL = 0.1
# Screening records: counts with long tails (priors, days between dates), missing values, a 0/1 label.
COMPAS = Path(__file__).parent / "data" / "compas_sample.csv"


def real_table(name: str) -> pd.DataFrame:
    if name == "compas":
        return pd.read_csv(COMPAS).drop(columns=["race"])
    loader = {"diabetes": load_diabetes, "wine": load_wine}[name]
    return loader(as_frame=True).frame


def lognormal_table(rows: int = 12_000) -> pd.DataFrame:
    rng = np.random.default_rng(11)
    return pd.DataFrame({"amount": rng.lognormal(0.0, 1.0, rows), "count": rng.poisson(2.0, rows).astype(float)})


def flags(child: pd.DataFrame, parent: pd.DataFrame) -> pd.DataFrame:
    table = LOGIC.diff_moments_significance(child, parent, exclude_col=None, alpha=LEVEL)
    # Whatever the way the null was found, a flag is a difference beyond the noise level it states and
    # beyond the level it passed as one of the table's moments.
    for statistic in STATISTICS:
        flagged = table[f"{statistic}_significant"] == 1
        for level in ("noise_level", "family_level"):
            beyond = table[f"{statistic}_diff"].abs() > table[f"{statistic}_{level}"]
            assert beyond[flagged].all(), (statistic, level)
    return table[[f"{statistic}_significant" for statistic in STATISTICS]]


@pytest.mark.parametrize("name, share, replace, trials", [
    ("compas", 0.8, False, 25),
    ("diabetes", 0.8, False, 30),
    ("wine", 0.5, False, 30),
    # Oversampled: a child larger than its parent repeats its rows.
    ("wine", 1.5, True, 20),
    # Large enough that the subsets' moments are judged by their closed form.
    ("lognormal", 0.5, False, 40),
])
def test_random_subsets_are_flagged_at_about_the_level(name, share, replace, trials):
    parent = lognormal_table() if name == "lognormal" else real_table(name)
    shares = pd.concat([flags(parent.sample(frac=share, replace=replace, random_state=trial), parent)
                        for trial in range(trials)]).mean()
    assert (shares <= 1.5 * LEVEL).all(), shares.to_dict()


def flagged_statistics(child: pd.DataFrame, parent: pd.DataFrame, column: str) -> list:
    row = LOGIC.diff_moments_significance(child[[column]], parent[[column]], exclude_col=None, alpha=LEVEL).iloc[0]
    return [statistic for statistic in STATISTICS if row[f"{statistic}_significant"]]


def halve_one_group(split: pd.DataFrame) -> pd.DataFrame:
    # A tenth of the records, one group's, with their score halved: an 80% split's mean moves by far
    # less than the noise of an independent sample, and by far more than that of a subset.
    group = pd.read_csv(COMPAS)["race"].reindex(split.index) == "Hispanic"
    return split.assign(decile_score=split["decile_score"].where(~group, split["decile_score"] / 2))


def cap_the_tail(split: pd.DataFrame) -> pd.DataFrame:
    # The largest twentieth of the amounts capped: the tail changed, and with it every moment.
    return split.assign(amount=split["amount"].clip(upper=split["amount"].quantile(0.95)))


@pytest.mark.parametrize("parent, column, change, statistics", [
    (real_table("compas"), "decile_score", halve_one_group, ["mean", "skew", "kurt"]),
    (lognormal_table(), "amount", cap_the_tail, ["mean", "var", "skew", "kurt"]),
])
def test_a_change_to_part_of_the_rows_of_a_random_split_is_found(parent, column, change, statistics):
    split = parent.sample(frac=0.8, random_state=3)
    assert flagged_statistics(split, parent, column) == []
    assert flagged_statistics(change(split), parent, column) == statistics


@pytest.mark.parametrize("make_child, significant", [
    # The parent's own rows in another order: the same values, no change.
    (lambda parent: parent.sample(frac=1.0, random_state=1), [0, 0, 0, 0]),
    # Every value rescaled: mean and spread moved, the shape did not.
    (lambda parent: parent / 40.0, [1, 1, 0, 0]),
    # One value of many edited: there is no noise of sampling for a child of all the parent's rows.
    (lambda parent: parent.assign(age=parent["age"].where(parent.index != 0, parent["age"] + 1)), [1, 1, 1, 1]),
])
def test_a_child_of_all_its_parents_rows_changed_only_where_its_values_did(make_child, significant):
    parent = real_table("compas")[["age"]]
    row = LOGIC.diff_moments_significance(make_child(parent), parent, exclude_col=None).iloc[0]
    assert [row[f"{statistic}_significant"] for statistic in STATISTICS] == significant


@pytest.mark.parametrize("name, share, trials", [("wine", 0.8, 20), ("diabetes", 0.5, 20)])
def test_random_parts_of_a_wide_table_rarely_flag_any_moment(name, share, trials):
    # Every moment of 11 to 14 columns weighed: each at the level alone flagged some moment of most parts.
    parent = real_table(name)
    flagged = [bool(flags(parent.sample(frac=share, random_state=trial), parent).to_numpy().any())
               for trial in range(trials)]
    assert sum(flagged) <= 2 * LEVEL * trials, sum(flagged)


# ---- the native sums the tests read ---------------------------------------------------------------

def _influence(values: np.ndarray) -> np.ndarray:
    """Each value's first-order effect on the four statistics, written out in numpy."""
    c = values - values.mean()
    m2, m3, m4 = (c ** 2).mean(), (c ** 3).mean(), (c ** 4).mean()
    g1, b2 = m3 / m2 ** 1.5, m4 / m2 ** 2
    square = c * c - m2
    return np.column_stack([c, square, (c ** 3 - m3 - 3 * m2 * c) / m2 ** 1.5 - 1.5 * g1 * square / m2,
                            (c ** 4 - m4 - 4 * m3 * c) / m2 ** 2 - 2 * b2 * square / m2])


@pytest.mark.parametrize("values", [
    np.random.default_rng(0).lognormal(0, 1.5, 5_001),
    np.random.default_rng(1).integers(0, 4, 999).astype(float) * 1e6 + 3e9,
    np.array([1.0, 2.0, 4.0, 8.0]),
], ids=["long tail", "offset counts", "four values"])
def test_the_column_sums_give_scipys_moments_and_the_influence_spread(values):
    from scipy import stats

    from ovix_vantrel.engine.rca.data_diff.subset_null import ColumnSums

    sums = ColumnSums.of(values)
    expected = [values.mean(), values.var(ddof=1), stats.skew(values, bias=False),
                stats.kurtosis(values, fisher=True, bias=False)]
    np.testing.assert_allclose(sums.statistics(), expected, rtol=1e-9)
    influence = _influence(values)
    np.testing.assert_allclose(sums.influence_squares / len(values), influence.var(axis=0), rtol=1e-9)
    assert np.all(np.abs(sums.influence_sums / len(values) - influence.mean(axis=0)) <= 1e-9 * np.abs(influence).max(axis=0))


def test_drawn_power_sums_sum_each_draw_and_refuse_positions_outside_the_values():
    from ovix_vantrel._native import measures

    values = np.random.default_rng(2).normal(size=50)
    rows = np.random.default_rng(3).integers(0, 50, (7, 9))
    found = measures.drawn_power_sums(values, 0.5, rows.ravel(), 7).reshape(7, 4)
    centred = values[rows] - 0.5
    np.testing.assert_allclose(found, np.stack([(centred ** k).sum(axis=1) for k in range(1, 5)], axis=1), rtol=1e-12)
    with pytest.raises(ValueError, match="outside values"):
        measures.drawn_power_sums(values, 0.0, np.array([0, 50], dtype=np.int64), 1)
    with pytest.raises(ValueError, match="number of positions"):
        measures.drawn_power_sums(values, 0.0, np.array([0, 1, 2], dtype=np.int64), 2)
