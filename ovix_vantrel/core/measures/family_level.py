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

The measures of one feature are one member of the family, not one each: they weigh the same change of the
same rows, so a step-down over them all would be needlessly strict. Their laws drawn on the same random
splits of the feature's cells are joined by their smallest p-value: on each split every measure is ranked
among its own splits, the split keeps its smallest rank, and the feature's p-value is the share of splits
whose smallest reaches the data's (their dependence kept, as the splits are the same). A test taken on the
rows (Kolmogorov-Smirnov) joins by its statistic on the same ordered cells, the data's value and the splits'
being the same statistic; its row still reads its own p-value. Measures whose splits differ are held apart
within their feature, each at its share of the feature's level.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from ovix_vantrel.core.measures.split_noise import (NOISE_LEVEL, NULL_DRAWS, JudgedValue, SplitNull, draw_together,
                                                    upper_quantile)

# The share of random splits on which a scan may report any issue.
FAMILY_LEVEL = NOISE_LEVEL
# Splits drawn per value for a family of `m` values: enough that a value beyond every split reaches the
# strictest step's share, FAMILY_LEVEL / m. A clear change needs all of them, so each split more per step
# costs a large scan's clear changes as much again as their noise levels.
_SPLITS_PER_STEP = 1
_MOST_DRAWS = 200_000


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
    # The feature the value measures: the values of one feature are one member of the family (see `_Unit`);
    # None for a value that is a member alone.
    unit: Any = None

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
    """Each member's verdict by the step-down over the family's p-values, in the members' order: the values
    of one feature are judged together (see `_Unit`), and a candidate passes where its feature does."""
    units = _units(members)
    size = len(units)
    draws = family_draws(size, level)
    from ovix_vantrel.core.measures.columns import available_cores, on_threads

    # The candidates' splits are drawn side by side: a clear change of each feature needs them all.
    candidates = sum(unit.candidate for unit in units)
    p_values = on_threads(lambda unit: unit.p_value(draws) if unit.candidate else 1.0, units,
                          min(available_cores(), max(candidates, 1)))
    order = sorted(range(size), key=lambda position: p_values[position])
    verdicts = [FamilyVerdict(False, math.nan)] * len(members)
    rejecting = True
    for step, position in enumerate(order):
        unit = units[position]
        if not unit.candidate:
            break
        share = level / (size - step)
        rejecting = rejecting and p_values[position] <= share
        for index, member_level in unit.levels_at(share, draws).items():
            verdicts[index] = FamilyVerdict(rejecting, member_level)
    return verdicts


def _units(members: Sequence[Member]) -> List["_Unit"]:
    """The family's members: a feature's values together, any value without a feature alone, in the order
    their first value comes."""
    units: List[_Unit] = []
    by_key: Dict[Any, _Unit] = {}
    for index, member in enumerate(members):
        if member.unit is None:
            units.append(_Unit([(index, member)]))
            continue
        unit = by_key.get(member.unit)
        if unit is None:
            unit = by_key[member.unit] = _Unit([])
            units.append(unit)
        unit.members.append((index, member))
    return units


class _Unit:
    """One member of the family: the values of one feature. Its values whose laws are drawn on the same
    splits are one part, joined by their smallest p-value over those splits (see `_Joined`); any other value
    (a test with no law of the feature's cells) is a part alone. With more than one part, each is held at its
    share of the level the feature is held at, so the feature's p-value is the least part's times the parts."""

    def __init__(self, members: List[Tuple[int, Member]]) -> None:
        self.members = members
        self.parts: List[Any] = []

    @property
    def candidate(self) -> bool:
        return any(member.candidate for _, member in self.members)

    def part(self) -> None:
        """Splits the values into parts; done once, for a candidate only (the others' p-values are 1)."""
        if self.parts:
            return
        if len(self.members) == 1:
            self.parts = [_Alone(*self.members[0])]
            return
        joined: List[_Joined] = []
        alone: List[Tuple[int, Member]] = []
        for index, member in self.members:
            null = None if member.is_p_value else _null_of(member.value)
            if null is None:
                alone.append((index, member))
                continue
            part = next((part for part in joined if part.first.same_splits(null)), None)
            if part is None:
                joined.append(_Joined(null))
                part = joined[-1]
            part.add(index, member, null, float(member.value))
        for index, member in list(alone):
            # A test of the rows' order joins a distance on ordered cells by its statistic on those cells.
            if not member.is_p_value or getattr(member.value, "split_p_value", None) is not None:
                continue
            for part in joined:
                ks = part.first.cells_ks_law()
                if ks is not None:
                    part.add(index, member, ks[0], ks[1], as_p_value=True)
                    alone.remove((index, member))
                    break
        self.parts = [part if len(part.entries) > 1 else _Alone(*part.entries[0][:2]) for part in joined]
        self.parts += [_Alone(index, member) for index, member in alone]

    def p_value(self, draws: int) -> float:
        self.part()
        return min(1.0, len(self.parts) * min(part.p_value(draws) for part in self.parts))

    def levels_at(self, share: float, draws: int) -> Dict[int, float]:
        """What each candidate value had to pass at the step its feature was judged at."""
        self.part()
        levels: Dict[int, float] = {}
        for part in self.parts:
            levels.update(part.levels_at(share / len(self.parts), draws))
        return levels


class _Alone:
    """A value that is a part alone: its own p-value and level."""

    def __init__(self, index: int, member: Member) -> None:
        self.index, self.member = index, member

    def p_value(self, draws: int) -> float:
        return self.member.p_value(draws) if self.member.candidate else 1.0

    def levels_at(self, share: float, draws: int) -> Dict[int, float]:
        return {self.index: self.member.level_at(share, draws)} if self.member.candidate else {}


class _Joined:
    """Values of one feature over the same random splits, joined by their smallest rank: each split's
    smallest p-value among its own splits, and the data's smallest ranked among the splits'."""

    def __init__(self, first: SplitNull) -> None:
        self.first = first
        # (index, member, law, the data's value on the law's statistic, whether the member is a p-value)
        self.entries: List[Tuple[int, Member, SplitNull, float, bool]] = []
        self._cut: Dict[Tuple[int, float], float] = {}
        self._drawn: Dict[int, np.ndarray] = {}

    def add(self, index: int, member: Member, law: SplitNull, observed: float, as_p_value: bool = False) -> None:
        self.entries.append((index, member, law, observed, as_p_value))

    def _smallest(self, draws: int) -> np.ndarray:
        """Each split's smallest p-value over the values, the data's first. A value beyond every split still
        shares its smallest p-value with the splits beyond every other split of another value: up to one
        split per value, so the splits drawn are as many again per value for it to reach its step's share."""
        draws *= len(self.entries)
        smallest = self._drawn.get(draws)
        if smallest is None:
            draw_together([law for _, _, law, _, _ in self.entries], draws)
            smallest = np.ones(draws + 1)
            for _, _, law, observed, _ in self.entries:
                smallest = np.minimum(smallest, _rank_p_values(observed, law.values(draws)))
            self._drawn[draws] = smallest
        return smallest

    def p_value(self, draws: int) -> float:
        smallest = self._smallest(draws)
        return float(np.count_nonzero(smallest <= smallest[0]) / len(smallest))

    def cut(self, share: float, draws: int) -> float:
        """The largest smallest-p-value a split's may be for the feature to pass at ``share``: the p-value
        each value had to reach alone to carry its feature (0 where none can)."""
        key = (draws, share)
        if key not in self._cut:
            ranked = np.sort(self._smallest(draws))
            # A value m passes where the share of splits at or below it is within `share`.
            passing = np.searchsorted(ranked, ranked, side="right") / len(ranked) <= share
            self._cut[key] = float(ranked[passing].max()) if passing.any() else 0.0
        return self._cut[key]

    def levels_at(self, share: float, draws: int) -> Dict[int, float]:
        cut = self.cut(share, draws)
        levels = {}
        for index, member, law, _, as_p_value in self.entries:
            if not member.candidate:
                continue
            if as_p_value:
                levels[index] = cut / member._scale
            else:
                levels[index] = upper_quantile(law.values(draws * len(self.entries)), cut) if cut > 0 else math.nan
        return levels


def _rank_p_values(observed: float, drawn: np.ndarray) -> np.ndarray:
    """The p-value of the data's value (first) and of each split's among the splits and the data's: the share
    of them reaching it. A value a split does not give (NaN) reaches nothing and is reached by all."""
    values = np.concatenate(([observed], np.asarray(drawn, dtype=np.float64)))
    values = np.where(np.isnan(values), -np.inf, values)
    ranked = np.sort(values)
    return (len(values) - np.searchsorted(ranked, values, side="left")) / len(values)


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
