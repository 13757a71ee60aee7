"""The core of the drift scans (feature, target and concept drift): threshold intervals, issue
aggregates, the counting protocol and the shared run.

Every drift scan tests (feature, measure, value) triples against an interval per measure and
counts them in one aggregate per measure and side, keyed "<prefix>_(<measure>)_<side>_threshold"
and named "<prefix>_<side>_threshold".
"""

from __future__ import annotations

import inspect
import math
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, FrozenSet, Iterable, List, Mapping, Optional, Sequence, Tuple

import numpy as np

from ovix_vantrel.core._histogram_bins import check_binning
from ovix_vantrel.core.issues.issues import Issue, IssueAggregate, IssueBuilder
from ovix_vantrel.core.measures.family_level import FAMILY_LEVEL, FamilyVerdict, Member, family_passes, in_family, judge_family, with_verdict
from ovix_vantrel.core.measures.split_noise import noise_of
from ovix_vantrel.core.snapshots.snapshot_scans._scan_support import (
    FEATURES_ONLY,
    NotApplicable,
    chosen_measures,
    count_verdict,
    global_segment,
    interval_for,
    side_out_of,
    threshold_parameters,
)
from ovix_vantrel.core.snapshots.snapshot_scans.abstract_scan import ThresholdScan
from ovix_vantrel.core.snapshots.snapshot_scans.scan_results import ScanResult

Threshold = Tuple[float, float]
IgnoreFlags = Tuple[Optional[bool], Optional[bool]]

DEFAULT_INTERVAL: Threshold = (0.5, 1.0)


@dataclass(frozen=True)
class DriftThresholds:
    """The default intervals and tested sides of one family of drift measures.

    A flag given as None takes the measure's own default side: a measure in
    `low_value_drift` (a p-value) shows drift as a small value, so its lower bound is
    tested; any other measure shows drift as a large value, so its upper bound is tested.
    """

    prefix: str
    default_interval: Threshold = DEFAULT_INTERVAL
    intervals: Mapping[str, Threshold] = field(default_factory=dict)
    low_value_drift: FrozenSet[str] = frozenset()

    def interval(self, name: str, threshold_lookup: Optional[Mapping[str, Threshold]]) -> Threshold:
        return interval_for(name, threshold_lookup, self.intervals.get(name, self.default_interval))

    def ignored_sides(self, name: str, ignore_thresholds: IgnoreFlags) -> Tuple[bool, bool]:
        ignore_lower, ignore_upper = ignore_thresholds
        low_value = name in self.low_value_drift
        return (
            (not low_value) if ignore_lower is None else bool(ignore_lower),
            low_value if ignore_upper is None else bool(ignore_upper),
        )

    def keys(self, name: str, prefix: Optional[str] = None) -> Tuple[str, str]:
        prefix = self.prefix if prefix is None else prefix
        return f"{prefix}_({name})_below_threshold", f"{prefix}_({name})_above_threshold"

    def calculate_threshold_from_value(
        self,
        ameasure_value: Any,
        ameasure_name: str,
        threshold_lookup: Optional[Mapping[str, Threshold]] = None,
        ignore_thresholds: IgnoreFlags = (False, False),
    ) -> Tuple[Any, Any, Threshold]:
        if ameasure_value is None:
            ameasure_value = math.nan
        interval = self.interval(ameasure_name, threshold_lookup)
        lower, upper = interval
        min_threshold, max_threshold = lower, upper
        ignore_lower, ignore_upper = self.ignored_sides(ameasure_name, ignore_thresholds)
        # The bound wins only when strictly beyond the value, so a value that compares false
        # with everything becomes the widened bound itself.
        if ignore_lower:
            min_threshold = lower if lower < ameasure_value else ameasure_value
        if ignore_upper:
            max_threshold = upper if upper > ameasure_value else ameasure_value
        return min_threshold, max_threshold, interval

    def create_issue_aggregate_dict(
        self,
        drift_measures: Iterable[Callable[..., Any]],
        threshold_lookup: Optional[Mapping[str, Threshold]] = None,
        ignore_thresholds: IgnoreFlags = (False, False),
        prefix: Optional[str] = None,
    ) -> Dict[str, IssueAggregate]:
        prefix = self.prefix if prefix is None else prefix
        ignore_lower_flag, ignore_upper_flag = ignore_thresholds
        aggregates: Dict[str, IssueAggregate] = {}
        for measure in drift_measures:
            name = measure.__name__
            below, above = self.keys(name, prefix)
            interval = self.interval(name, threshold_lookup)
            ignore_lower, ignore_upper = self.ignored_sides(name, (ignore_lower_flag, ignore_upper_flag))
            if not ignore_lower:
                aggregates[below] = IssueAggregate(
                    name=f"{prefix}_below_threshold", measure=measure, threshold=interval
                )
            if not ignore_upper:
                aggregates[above] = IssueAggregate(
                    name=f"{prefix}_above_threshold", measure=measure, threshold=interval
                )
        return aggregates

    def test_values(
        self,
        drift_measures: List[Callable[..., Any]],
        values: Iterable[Tuple[Any, str, Any]],
        threshold_lookup: Optional[Mapping[str, Threshold]],
        ignore_thresholds: IgnoreFlags,
        number_of_samples: int,
    ) -> ScanResult:
        """Test each (feature, measure name, value) and count it: the scans' threshold test."""
        lookup = {measure.__name__: measure for measure in drift_measures}
        segment = global_segment(set(lookup), number_of_samples)
        aggregates = self.create_issue_aggregate_dict(
            drift_measures=drift_measures, threshold_lookup=threshold_lookup, ignore_thresholds=ignore_thresholds
        )
        issues: List[Issue] = []
        builder = IssueBuilder()
        rows, tested = [], []
        for feature, name, value in values:
            if isinstance(value, NotApplicable):
                continue
            below, above = self.keys(name)
            min_threshold, max_threshold, interval = self.calculate_threshold_from_value(
                ameasure_value=value,
                ameasure_name=name,
                threshold_lookup=threshold_lookup,
                ignore_thresholds=ignore_thresholds,
            )
            rows.append((feature, name, value, interval))
            side = side_out_of(value, min_threshold, max_threshold, below, above)
            tested.append(Tested(value, side, below, above, name in self.low_value_drift, interval[0], max_threshold))
        for (feature, name, value, interval), judged in zip(rows, judged_sides(tested)):
            below, above = self.keys(name)
            aggregate = count_verdict(aggregates, (below, above), judged.side)
            if aggregate is None:
                continue
            issue = (
                builder.reset()
                .add_issue_name(aggregate.name)
                .add_feature_name(feature)
                .add_measure(lookup[name], float(value))
                .add_segment("all")
                .add_threshold(interval)
                .add_noise_level(judged.noise)
                .add_family_level(judged.family_level)
                .build()
            )
            aggregate.add_issue_found(issue)
            issues.append(issue)
        return ScanResult(segments=[segment], issues=issues, aggregate_issues=list(aggregates.values()), metrics={})


def beyond_noise(side: Any, above: Any, value: Any) -> Tuple[Any, float]:
    """The side a value falls out of its interval on once its noise level is heard (a value above its bound
    but not above its noise level falls out of none), and that level (NaN where it has none, or where it
    was not needed: computing it costs random splits, so it is read only for a value past its bound)."""
    if side is None:
        return None, math.nan
    noise = noise_of(value)
    if not family_passes(value):
        # Past its own level, but not past its family's: one of the many values random splits reach.
        return None, noise
    if side == above and not value > noise and not math.isnan(noise):
        # Past the bound, but no further than random splits of the same rows go: no change.
        return None, noise
    return side, noise


@dataclass(frozen=True)
class Tested:
    """One value of a scan to judge: the side of its interval it falls out of (None: inside), the keys
    of its two sides, and whether it is a p-value, whose drift is a value below its bound."""

    value: Any
    side: Any
    below: Any
    above: Any
    is_p_value: bool = False
    # The bound a p-value's drift falls below: the level its caller stated.
    bound: float = math.nan
    # The bound a distance is an issue above (None where the value has none to pass).
    upper: Optional[float] = None


@dataclass(frozen=True)
class Judged:
    """A value's verdict: the side it is reported on (None: no issue), its own noise level and the level
    it was judged against as one of its scan's family (NaN where it was judged alone or not needed)."""

    side: Any
    noise: float
    family_level: float


def judged_sides(tested: Sequence[Tested]) -> List[Judged]:
    """The verdict on every value of one scan: past its bound, past its own noise level and past the
    family's step-down over all the scan's values that carry a level (p-values, and distances or counts
    with a law of random splits), so that random splits of a table give an issue on at most
    `FAMILY_LEVEL` of them however many values the scan weighs."""
    sides, noises, members, positions = [], [], [], []
    for position, entry in enumerate(tested):
        side, noise = beyond_noise(entry.side, entry.above, entry.value)
        sides.append(side)
        noises.append(noise)
        if not in_family(entry.value, entry.is_p_value):
            continue
        tested_side = entry.below if entry.is_p_value else entry.above
        bound = entry.bound if entry.is_p_value and _stated(entry.bound) else FAMILY_LEVEL
        members.append(Member(entry.value, side is not None and side == tested_side, entry.is_p_value, bound,
                              _finite_or_none(entry.upper)))
        positions.append(position)
    family = [math.nan] * len(tested)
    for position, member, verdict in zip(positions, members, judge_family(members)):
        if member.candidate:
            family[position] = verdict.level
            if not verdict.passes:
                sides[position] = None
    return [Judged(side, noise, level) for side, noise, level in zip(sides, noises, family)]


def _finite_or_none(bound: Any) -> Optional[float]:
    # An ignored upper side is an infinite bound, which no split passes: the member reaches nothing.
    if bound is None or isinstance(bound, bool) or not isinstance(bound, (int, float, np.floating, np.integer)):
        return None
    return None if math.isnan(bound) else float(bound)


def _stated(bound: Any) -> bool:
    return isinstance(bound, (int, float)) and not isinstance(bound, bool) and math.isfinite(bound) and bound > 0


def with_family_verdicts(tested: Sequence[Tested]) -> List[Any]:
    """The values of `tested`, each value its family judged carrying that verdict (see `with_verdict`), for
    a scan that reaches its verdicts value by value."""
    values = []
    for entry, judged in zip(tested, judged_sides(tested)):
        value = entry.value
        if not math.isnan(judged.family_level):
            value = with_verdict(value, FamilyVerdict(judged.side is not None, judged.family_level))
        values.append(value)
    return values


class DriftFamilyScan(ThresholdScan):
    """The shared run of the drift scans: choose the measures, measure, test the values against
    the family's thresholds. Each member names its thresholds, measures and the parameter that
    selects them, and states what it measures."""

    KIND: str
    THRESHOLDS: DriftThresholds
    MEASURES: List[Callable[..., Any]]
    MEASURES_PARAMETER: str
    # The features are compared between the datasets; the target, which is none, has a drift scan of its own.
    FEATURES_READ = FEATURES_ONLY

    @classmethod
    def run_under_test(cls, snapshot: Any, under_test: Any, issue_storage_limit: int, **arguments: Any) -> ScanResult:
        """The run of the measures named in `under_test` (all, for none), tested as it says."""
        names = getattr(under_test, cls.MEASURES_PARAMETER)
        return cls.run(snapshot, names, under_test.thresholds, under_test.ignored_sides, issue_storage_limit, **arguments)

    @classmethod
    def chosen_measures(cls, snapshot: Any, names: Optional[List[str]]) -> List[Callable[..., Any]]:
        if snapshot.dataset is None or snapshot.comparison_dataset is None:
            raise ValueError(f"A {cls.KIND} scan requires a snapshot with a dataset and a matching comparison dataset.")
        return chosen_measures(cls.MEASURES, names, cls.KIND, cls.MEASURES_PARAMETER)

    @classmethod
    def measure(cls, snapshot: Any, measures: List[Callable[..., Any]], **arguments: Any) -> Any:
        """The measured values, as the member's `test_metrics` takes them."""
        raise NotImplementedError

    @staticmethod
    def value_of(measured: Any) -> Any:
        """The value of one measured entry of `measure`'s result."""
        return measured

    @classmethod
    def test_metrics(
        cls,
        drift_measures: List[Callable[..., Any]],
        calculated_measures: Mapping[str, Mapping[str, Any]],
        threshold_lookup: Optional[Mapping[str, Threshold]] = None,
        ignore_thresholds: IgnoreFlags = (False, False),
        number_of_samples: int = 0,
    ) -> ScanResult:
        """Test the measured values of every feature (feature -> measure name -> measured)."""
        values = (
            (feature, name, cls.value_of(measured))
            for feature, measures in calculated_measures.items()
            for name, measured in measures.items()
        )
        return cls.THRESHOLDS.test_values(drift_measures, values, threshold_lookup, ignore_thresholds, number_of_samples)

    @classmethod
    def calculate(
        cls, snapshot: Any, names: Optional[List[str]], **arguments: Any
    ) -> Tuple[List[Callable[..., Any]], Any]:
        measures = cls.chosen_measures(snapshot, names)
        return measures, cls.measure(snapshot, measures, **arguments)

    @classmethod
    def tested_names(cls) -> List[str]:
        return [measure.__name__ for measure in cls.MEASURES]

    @classmethod
    def check_data(cls, snapshot: Any, arguments: Dict[str, Any]) -> None:
        check_binning(arguments)
        cls.chosen_measures(snapshot, arguments[cls.MEASURES_PARAMETER])

    # Keywords a measure run takes besides its two samples, where it passes them on: the binning of the
    # histogram measures, and each chosen measure's own parameters.
    PASSED_KEYWORDS: Tuple[str, ...] = ()

    @classmethod
    def taken_keywords(cls, snapshot: Any, arguments: Dict[str, Any]) -> Optional[FrozenSet[str]]:
        if not cls.PASSED_KEYWORDS:
            return frozenset()
        taken = set(cls.PASSED_KEYWORDS)
        for measure in cls.chosen_measures(snapshot, arguments[cls.MEASURES_PARAMETER]):
            parameters = list(inspect.signature(measure).parameters.values())
            if any(parameter.kind in (parameter.VAR_POSITIONAL, parameter.VAR_KEYWORD) for parameter in parameters):
                return None
            taken.update(parameter.name for parameter in parameters[2:])
        return frozenset(taken)

    @classmethod
    def get_scan_parameters(cls) -> Dict[str, Any]:
        return threshold_parameters(
            cls.MEASURES, lambda name: cls.THRESHOLDS.interval(name, None), cls.default_ignored_sides(), cls.MEASURES_PARAMETER
        )
