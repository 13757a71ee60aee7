"""Issues (failed tests), their per-name aggregates, segments and their builders."""

from __future__ import annotations

import dataclasses
import math
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional, Self, Sequence, Set, Tuple, Union

import numpy as np

from ovix_vantrel.core._row_bits import RowBits

DEFAULT_ISSUE_LIMIT = 10000

Threshold = Tuple[Optional[float], Optional[float]]


@dataclass(frozen=True)
class Issue:
    name: str
    feature: Optional[str]
    segment: Optional[str]
    measure: Optional[Callable[..., Any]] = None
    measure_value: float = math.nan
    metric: Optional[Callable[..., Any]] = None
    metric_value: float = math.nan
    threshold: Optional[Threshold] = None
    value: Any = None
    record: Any = None
    error_overview: Optional[str] = None
    impact_analysis: Optional[str] = None
    recommended_actions: Optional[str] = None
    potential_causes: Optional[Dict[str, float]] = None
    # The value random splits of the same rows reach at the scan's noise level, which a change must
    # pass beside the bound; NaN where the value is judged by its bound alone.
    noise_level: float = math.nan
    # What the value had to pass as one of the many its scan weighed (all its features and measures), so
    # that the scan's verdict holds the level: a distance that random splits pass that rarely, or the
    # p-value bound of its step; NaN where the value is judged alone.
    family_level: float = math.nan

    def __post_init__(self) -> None:
        if self.name is None or self.name == "":
            raise ValueError("The issue must have an non-empty name.")
        # A single bound is no (lower, upper) pair either: it cannot say which side it bounds.
        if self.threshold is None or len(self.threshold) < 2:
            raise ValueError("The issue must have a threshold.")
        lower, upper = self.threshold[0], self.threshold[1]
        if lower is not None and upper is not None and lower > upper:
            raise ValueError("The lower threshold cannot be greater than the upper threshold.")


@dataclass
class IssueAggregate:
    name: str
    metric: Union[Callable[..., Any], str, None] = None
    measure: Optional[Callable[..., Any]] = None
    features: Set[str] = field(default_factory=set)
    segments: Set[str] = field(default_factory=set)
    total_issues_tested: int = 0
    issues_found: int = 0
    threshold: Threshold = (0.0, 1.0)

    # Callers keep one aggregate per issue name, so the name alone identifies it.
    def __hash__(self) -> int:
        return hash(self.name)

    def add_issue_found(self, aIssue: Issue) -> None:  # noqa: N803 - interface name
        if aIssue.name != self.name:
            return
        self.metric = aIssue.metric
        self.measure = aIssue.measure
        self.total_issues_tested += 1
        self.issues_found += 1
        if aIssue.feature is not None:
            self.features.add(aIssue.feature)
        if aIssue.segment is not None:
            self.segments.add(aIssue.segment)

    def add_issue_tested(self) -> None:
        self.total_issues_tested += 1


class _FindingBuilder:
    """What the builders of issues and of data issues share: the name, feature and segment of
    a finding, each set by its own fluent setter, and a fresh start on construction."""

    def __init__(self) -> None:
        self.reset()

    def reset(self) -> Self:
        self.issue_name: Optional[str] = None
        self.feature_name: Optional[str] = None
        self.segment: Optional[str] = None
        return self

    def add_issue_name(self, issue_name: str) -> Self:
        self.issue_name = issue_name
        return self

    def add_feature_name(self, issue_name: str) -> Self:
        self.feature_name = issue_name
        return self

    def add_segment(self, asegment_name: str) -> Self:
        self.segment = asegment_name
        return self


class IssueBuilder(_FindingBuilder):
    """Fluent builder of `Issue`; `build()` validates through `Issue` and keeps the fields."""

    def reset(self) -> "IssueBuilder":
        super().reset()
        self.measure: Optional[Callable[..., Any]] = None
        self.measure_value: float = math.nan
        self.metric: Optional[Callable[..., Any]] = None
        self.metric_value: float = math.nan
        self.threshold: Optional[Threshold] = (0.0, 1.0)
        self.value: Any = None
        self.record: Any = None
        self.error_overview: Optional[str] = None
        self.impact_analysis: Optional[str] = None
        self.recommended_actions: Optional[str] = None
        self.potential_causes: Optional[Dict[str, float]] = None
        self.noise_level: float = math.nan
        self.family_level: float = math.nan
        return self

    def add_measure(self, measure: Callable[..., Any], value: float) -> "IssueBuilder":
        self.measure = measure
        self.measure_value = value
        return self

    def add_metric(self, metric: Callable[..., Any], value: float) -> "IssueBuilder":
        self.metric = metric
        self.metric_value = value
        return self

    def add_threshold(self, athreshold: Threshold) -> "IssueBuilder":
        self.threshold = athreshold
        return self

    def add_upper_threshold(self, athreshold_upper: float) -> "IssueBuilder":
        self.threshold = (self.threshold[0], athreshold_upper)
        return self

    def add_lower_threshold(self, athreshold_lower: float) -> "IssueBuilder":
        self.threshold = (athreshold_lower, self.threshold[1])
        return self

    def add_noise_level(self, noise_level: float) -> "IssueBuilder":
        self.noise_level = noise_level
        return self

    def add_family_level(self, family_level: float) -> "IssueBuilder":
        self.family_level = family_level
        return self

    def add_value(self, avalue: Any) -> "IssueBuilder":
        self.value = avalue
        return self

    def add_record(self, arecord: Any) -> "IssueBuilder":
        self.record = arecord
        return self

    def add_error_overview(self, aerror_overview: Optional[str]) -> "IssueBuilder":
        self.error_overview = aerror_overview
        return self

    def add_impact_analysis(self, aimpact_analysis: Optional[str]) -> "IssueBuilder":
        self.impact_analysis = aimpact_analysis
        return self

    def add_recommended_actions(self, arecommended_actions: Optional[str]) -> "IssueBuilder":
        self.recommended_actions = arecommended_actions
        return self

    def add_potential_causes(self, apotential_causes: Optional[Dict[str, float]]) -> "IssueBuilder":
        self.potential_causes = apotential_causes
        return self

    def build(self) -> Issue:
        return Issue(
            name=self.issue_name,
            feature=self.feature_name,
            segment=self.segment,
            measure=self.measure,
            measure_value=self.measure_value,
            metric=self.metric,
            metric_value=self.metric_value,
            threshold=self.threshold,
            value=self.value,
            record=self.record,
            error_overview=self.error_overview,
            impact_analysis=self.impact_analysis,
            recommended_actions=self.recommended_actions,
            potential_causes=self.potential_causes,
            noise_level=self.noise_level,
            family_level=self.family_level,
        )

    @classmethod
    def from_issue(cls, aissue: Issue) -> "IssueBuilder":
        return (
            cls()
            .add_issue_name(aissue.name)
            .add_feature_name(aissue.feature)
            .add_metric(aissue.metric, aissue.metric_value)
            .add_measure(aissue.measure, aissue.measure_value)
            .add_threshold(aissue.threshold)
            .add_segment(aissue.segment)
            .add_noise_level(aissue.noise_level)
            .add_family_level(aissue.family_level)
        )


Mask = Union[Sequence[bool], RowBits, str, None]


def _count_true(mask: Sequence[bool]) -> int:
    if isinstance(mask, str):
        raise TypeError("mask: expected a sequence of booleans, got a condition string")
    if isinstance(mask, RowBits):
        return mask.count
    mask = np.asarray(mask)
    # A segment's row mask is as long as the data: counted without summing it as numbers.
    return int(np.count_nonzero(mask)) if mask.dtype == np.bool_ else int(mask.sum())


def _masks_equal(left: Mask, right: Mask) -> bool:
    if left is None or right is None or isinstance(left, str) or isinstance(right, str):
        return type(left) is type(right) and left == right
    return len(left) == len(right) and bool(np.all(np.asarray(left) == np.asarray(right)))


class _PackedRowMask:
    """The ``mask`` field of a segment: a boolean row array is kept as bits (`RowBits`, also taken as
    given) and handed out as a new boolean array of the same values on every read; any other mask (a
    condition, a list, None) is kept as given. A scan keeps a segment per node of every tree it grows,
    each as long as the data: as bits they hold an eighth of that."""

    def __set_name__(self, owner: type, name: str) -> None:
        self._slot = f"_{name}_held"

    def __get__(self, instance: Any, owner: Optional[type] = None) -> Any:
        if instance is None:
            # Read on the class it has no value, so the field keeps no default.
            raise AttributeError(self._slot)
        held = self.held(instance)
        return held.mask() if isinstance(held, RowBits) else held

    def __set__(self, instance: Any, value: Any) -> None:
        packable = isinstance(value, np.ndarray) and value.dtype == np.bool_ and value.ndim == 1
        instance.__dict__[self._slot] = RowBits.of_mask(value) if packable else value

    def held(self, instance: Any) -> Any:
        """The mask as kept, its bits not unpacked."""
        return instance.__dict__[self._slot]


@dataclass(frozen=True, eq=False)
class Segment:
    name: str
    business_rule: str
    mask: Mask = _PackedRowMask()  # type: ignore[assignment]
    tags: Set[str]
    is_global: bool = False
    number_of_samples: int = 0
    total_number_of_samples: int = 0
    raw_business_rule: str = ""
    parent_segment_business_rule: Optional[str] = None

    def _fields_but_mask(self) -> tuple:
        return tuple(getattr(self, f.name) for f in dataclasses.fields(self) if f.name != "mask")

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Segment):
            return NotImplemented
        return self._fields_but_mask() == other._fields_but_mask() and _masks_equal(self.mask, other.mask)

    def __hash__(self) -> int:
        # Like the tag set, a segment is not meant to be a key; this fails for any set of tags.
        return hash(tuple(getattr(self, f.name) for f in dataclasses.fields(self)))

    # Each read of `mask` unpacks its bits anew: the properties below read the bits as kept.
    def _held_mask(self) -> Mask:
        return _SEGMENT_MASK.held(self)

    @property
    def volume(self) -> int:
        mask = self._held_mask()
        if isinstance(mask, str) or self.is_global or mask is None:
            return self.number_of_samples
        return _count_true(mask)

    @property
    def volume_percent_total(self) -> float:
        # The whole dataset is all of itself, whether or not a mask or a total was recorded.
        if self.is_global:
            return 1.0
        mask = self._held_mask()
        if isinstance(mask, str) or mask is None:
            return float(self.number_of_samples) / float(self.total_number_of_samples)
        rows = mask.length if isinstance(mask, RowBits) else len(mask)
        if rows > 0:
            return _count_true(mask) / rows
        return 0.0


_SEGMENT_MASK: _PackedRowMask = Segment.__dict__["mask"]


class SegmentBuilder:
    """Fluent builder of `Segment`; `build()` neither validates nor resets."""

    def __init__(self) -> None:
        self.reset()

    def reset(self) -> "SegmentBuilder":
        self.name: Optional[str] = None
        self.business_rule: Optional[str] = None
        self.raw_business_rule: Optional[str] = None
        # No mask means "not recorded": the volume then comes from the sample count.
        self.mask: Mask = None
        self.tags: Set[str] = set()
        self.is_global = False
        self.number_of_samples = 0
        self.total_number_of_samples = 0
        self.parent_business_rule: Optional[str] = None
        return self

    def add_name(self, segment_name: str) -> "SegmentBuilder":
        self.name = segment_name
        return self

    def add_business_rule(self, business_rule: str) -> "SegmentBuilder":
        self.business_rule = business_rule
        return self

    def add_raw_business_rule(self, business_rule: str) -> "SegmentBuilder":
        self.raw_business_rule = business_rule
        return self

    def add_mask(self, mask: Optional[Union[Sequence[bool], RowBits]]) -> "SegmentBuilder":
        if isinstance(mask, np.ndarray) and mask.dtype == np.bool_ and mask.ndim == 1:
            # Packed here, as the segment keeps it, so its rows are counted once.
            mask = RowBits.of_mask(mask)
        if mask is not None:
            self.number_of_samples = _count_true(mask)
        self.mask = mask
        return self

    def add_parent_business_rule(self, business_rule: str) -> "SegmentBuilder":
        self.parent_business_rule = business_rule
        return self

    def add_tag(self, tag: Set[str]) -> "SegmentBuilder":
        self.tags = tag
        return self

    def add_global_tag(self, global_tag: bool) -> "SegmentBuilder":
        self.is_global = global_tag
        return self

    def add_number_of_samples(self, number_of_samples: int) -> "SegmentBuilder":
        self.number_of_samples = number_of_samples
        return self

    def add_total_number_of_samples(self, total_number_of_samples: int) -> "SegmentBuilder":
        self.total_number_of_samples = total_number_of_samples
        return self

    def build(self) -> Segment:
        return Segment(
            name=self.name,
            business_rule=self.business_rule,
            mask=self.mask,
            tags=self.tags,
            is_global=self.is_global,
            number_of_samples=self.number_of_samples,
            total_number_of_samples=self.total_number_of_samples,
            raw_business_rule=self.raw_business_rule,
            parent_segment_business_rule=self.parent_business_rule,
        )


def find_segment_parent(asegment: Segment, segment_list: List[Segment]) -> Optional[Segment]:
    """The first segment of the list whose raw business rule is `asegment`'s parent rule."""
    parent_rule = asegment.parent_segment_business_rule
    if parent_rule is None:
        return None
    for candidate in segment_list:
        if candidate.raw_business_rule == parent_rule:
            return candidate
    return None
