"""One verdict over the many values of a scan: every feature by every measure, judged as one family.

Each value held at the noise level alone makes a scan that random splits fail far more often than
that level: nine features by three measures fail about one random split in four. So the values a scan
weighs are judged together, by a step-down over their p-values (Holm's): the smallest is held at the
level divided by the family's size, the next at the level divided by one less, and so on until one
fails. That holds the level for the scan's verdict whatever the dependence between the values (the
features of one table, the measures of one feature), and a single real change still passes as it does
alone once it is clear of the family's noise.

A distance's p-value is the share of random splits of its own pooled counts (the same splits its noise
level comes from, drawn further) that reach it, so both back-ends, which count the same bins, get the
same verdict; a test's p-value is its own. Only the values past their bound and their own noise level
need one: the others cannot be issues, and taking their p-values as 1 only makes the step-down stricter.

A distance is an issue only past its bound (the least change that counts) and its own noise level, so a
random split makes it one no more often than the splits of its pooled counts pass both: its reach. Where
the bound lies beyond what random splits of so many rows reach (a Jensen-Shannon bound of 0.1 at a few
hundred rows a side), the distance spends almost none of the family's level, and the values that can be
reached share it: each step's share is the one at which the members' chances, each the smaller of the
share and its reach, add up to the level (a weighted Bonferroni, stepped down as Holm's). Random splits
still give an issue on at most the level's share of them, and a scan of many features by several measures
keeps the power of a test per feature. The reaches are drawn only when a candidate fails the plain
step-down: a scan without candidates, or whose candidates all pass, draws nothing more, and a family too
large for its reaches to be drawn in a few seconds keeps the plain step-down.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, List, Optional, Sequence

import numpy as np

from ovix_vantrel.core.measures.split_noise import NOISE_LEVEL, NULL_DRAWS, JudgedValue, SplitNull

# The share of random splits on which a scan may report any issue.
FAMILY_LEVEL = NOISE_LEVEL
# Splits drawn per value for a family of `m` values: enough that a value beyond every split reaches the
# strictest step's share, FAMILY_LEVEL / m. A clear change needs all of them, so each split more per step
# costs a large scan's clear changes as much again as their noise levels.
_SPLITS_PER_STEP = 1
_MOST_DRAWS = 200_000
# The splits all the reaches of one family may draw. A reach small enough to matter takes draws in
# proportion to the family's size, so their sum grows with its square: a family of a few hundred values
# (a wide table's features by their measures) keeps the plain step-down, where its reaches would take
# minutes.
_MOST_REACH_SPLITS = 4_000_000


def family_draws(size: int, level: float = FAMILY_LEVEL) -> int:
    """The random splits drawn for each value of a family of ``size`` values."""
    return int(min(_MOST_DRAWS, max(NULL_DRAWS, math.ceil(_SPLITS_PER_STEP * size / level))))


@dataclass
class Member:
    """One value of a family: the value, whether it is past its bound and its own noise level (a
    candidate), and whether it is a p-value (a test's own) rather than a distance with a law of splits."""

    value: Any
    candidate: bool
    is_p_value: bool = False
    # A p-value's bound is the level its caller stated for it: its p-value enters the family as a share of
    # that level, so that the default bound (the family's level) leaves it as it is.
    bound: float = FAMILY_LEVEL
    # A distance's bound: the value it is an issue above (None where the caller does not say, and the
    # member is taken to reach the level in full).
    upper: Optional[float] = None

    def reach(self, draws: int) -> float:
        """The share of random splits on which this member could be an issue, an upper estimate (the
        data's own split counted as reaching): 1 for a p-value, whose own level is its reach, and for a
        distance of no stated bound."""
        null = _null_of(self.value)
        if self.is_p_value or null is None or self.upper is None or math.isnan(self.upper):
            return 1.0
        noise = float(getattr(self.value, "noise", math.nan))
        least = self.upper if math.isnan(noise) else max(self.upper, noise)
        values = null.values(draws)
        return float((1 + np.count_nonzero(values > least)) / (1 + len(values)))

    def p_value(self, draws: int) -> float:
        if self.is_p_value:
            # A test whose statistic has a law of random splits is ranked by it (see `SplitTestedPValue`).
            split = getattr(self.value, "split_p_value", None)
            return (float(self.value) if split is None else float(split(draws))) * self._scale
        null = _null_of(self.value)
        return 0.0 if null is None else null.p_value(float(self.value), draws)

    def level_at(self, share: float, draws: int) -> float:
        """What the value had to pass at the step it was judged at: the share itself for a p-value,
        else the distance random splits pass with that probability."""
        if self.is_p_value:
            return share / self._scale
        null = _null_of(self.value)
        return math.nan if null is None else null.level(share, draws)

    @property
    def _scale(self) -> float:
        return FAMILY_LEVEL / self.bound if self.bound > 0 else math.inf


def _null_of(value: Any) -> Optional[SplitNull]:
    return getattr(value, "null", None)


def in_family(value: Any, is_p_value: bool) -> bool:
    """Whether a value is judged as one of its scan's family: a p-value, or a distance or count with a
    law of random splits; any other value is judged by its bound alone."""
    if is_p_value:
        return isinstance(value, (float, int, np.floating, np.integer)) and not isinstance(value, bool) \
            and not math.isnan(float(value))
    return _null_of(value) is not None


@dataclass(frozen=True)
class FamilyVerdict:
    passes: bool
    # What the value had to pass as one of its family (NaN for a value that was no candidate).
    level: float


def judge_family(members: Sequence[Member], level: float = FAMILY_LEVEL) -> List[FamilyVerdict]:
    """Each member's verdict by the step-down over the family's p-values, in the members' order."""
    size = len(members)
    draws = family_draws(size, level)
    from ovix_vantrel.core.measures.columns import available_cores, on_threads

    # The candidates' splits are drawn side by side: a clear change of each feature needs them all.
    candidates = sum(member.candidate for member in members)
    p_values = on_threads(lambda member: member.p_value(draws) if member.candidate else 1.0, members,
                          min(available_cores(), max(candidates, 1)))
    reaches = [1.0] * size
    verdicts = [FamilyVerdict(False, math.nan)] * size
    open_ = list(range(size))
    reach_draws = reach_draws_for(size, level)
    # Skipped where they would take far longer than the scan: the plain step-down holds the level too.
    refine = size * reach_draws <= _MOST_REACH_SPLITS
    while True:
        share = step_share(level, [reaches[position] for position in open_])
        passing = [position for position in open_ if members[position].candidate and p_values[position] <= share]
        if not passing:
            waiting = any(members[position].candidate and p_values[position] <= level for position in open_)
            if not refine or not waiting:
                break
            # A candidate fails the plain step-down: the members that random splits cannot make issues
            # give back their share of the level.
            reaches = on_threads(lambda member: member.reach(reach_draws), members,
                                 min(available_cores(), max(size, 1)))
            refine = False
            continue
        for position in passing:
            verdicts[position] = FamilyVerdict(True, members[position].level_at(share, draws))
        passed = set(passing)
        open_ = [position for position in open_ if position not in passed]
    for position in open_:
        if members[position].candidate:
            verdicts[position] = FamilyVerdict(False, members[position].level_at(share, draws))
    return verdicts


def reach_draws_for(size: int, level: float = FAMILY_LEVEL) -> int:
    """Splits drawn for each member's reach: enough that a member random splits never make an issue keeps
    no more than a twentieth of the level's share for the whole family (its estimate counts the data's
    own split)."""
    return int(min(_MOST_DRAWS, max(NULL_DRAWS, math.ceil(20 * size / level))))


def step_share(level: float, reaches: Sequence[float]) -> float:
    """The share at which the members' chances of an issue, each the smaller of the share and its reach,
    add up to ``level`` (``level`` itself where all of them together reach no more)."""
    budget, left = level, len(reaches)
    for reach in sorted(reaches):
        if left == 0:
            break
        if reach * left >= budget:
            return budget / left
        budget -= reach
        left -= 1
    return level


def with_verdict(value: Any, verdict: FamilyVerdict) -> Any:
    """``value`` carrying its family verdict (a plain float becomes a `JudgedValue` without a noise level)."""
    if not hasattr(value, "__dict__"):
        value = JudgedValue(float(value))
    value.family_passes = verdict.passes
    value.family_level = verdict.level
    return value


def family_passes(value: Any) -> bool:
    """Whether a value passes its family's verdict; True for a value judged alone."""
    return bool(getattr(value, "family_passes", True))


def family_level_of(value: Any) -> float:
    """The level a value was judged against as one of its family; NaN for a value judged alone."""
    return float(getattr(value, "family_level", math.nan))
