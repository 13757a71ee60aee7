"""The parameters that several of a snapshot's test operations take alike, each group declared once with its
defaults. An operation spreads a group: callers pass its fields one by one, and the operation receives
them as one object."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple

from ovix_vantrel.core._signatures import spread
from ovix_vantrel.core.measures.drift_measures import CONCEPT_DRIFT_MEASURES, DRIFT_MEASURES
from ovix_vantrel.core.snapshots.snapshot_scans._scan_support import chosen_measures

Thresholds = Optional[Mapping[str, Tuple[float, float]]]


@dataclass(frozen=True)
class MetricTest:
    """The registered metrics tested (all, or those named) and the intervals given for them. Only
    the lower bound counts by default: a metric such as an accuracy must not fall below it."""

    thresholds: Thresholds = None
    ignore_lower_threshold: bool = False
    ignore_upper_threshold: bool = True
    metric_filter: Optional[List[str]] = None


@dataclass(frozen=True)
class GapTest(MetricTest):
    """A metric test in which only the upper bound counts by default: a gap between groups, or a
    share of odd values, must not rise above it."""

    ignore_lower_threshold: bool = True
    ignore_upper_threshold: bool = False


@dataclass(frozen=True)
class DriftTest:
    """The drift measures applied (all, or those named) and the intervals given for them. The ignore
    flags default to None: each measure then tests its own side, the upper bound of a distance and
    the lower bound of a p-value, where small means drift."""

    thresholds: Thresholds = None
    drift_measures: Optional[List[str]] = None
    ignore_lower_threshold: Optional[bool] = None
    ignore_upper_threshold: Optional[bool] = None

    def chosen_measures(self) -> List[Callable[..., Any]]:
        return chosen_measures(DRIFT_MEASURES, self.drift_measures or None, "drift")


@dataclass(frozen=True)
class ConceptDriftTest:
    """The concept-drift measures applied (all, or those named) and the intervals given for them;
    only the upper bound counts by default."""

    thresholds: Thresholds = None
    concept_drift_measures: Optional[List[str]] = None
    ignore_lower_threshold: bool = True
    ignore_upper_threshold: bool = False

    def chosen_measures(self) -> List[Callable[..., Any]]:
        return chosen_measures(CONCEPT_DRIFT_MEASURES, self.concept_drift_measures or None, "concept drift")


@dataclass(frozen=True)
class SegmentSearch:
    """How a root-cause operation searches for segments: the smallest segment reported (a share of
    the rows when None), whether only the most granular segments are kept, and the label encoders
    that turn the coded categories back into the categories shown."""

    minimum_segment_size: Optional[int] = None
    find_most_granular: bool = False
    encoders: Optional[Mapping[str, Any]] = None

    def pipeline_arguments(self, test: Any, issue_storage_limit: int) -> Dict[str, Any]:
        """The arguments of the search with the intervals of ``test``, by the root-cause pipelines' names."""
        return dict(
            threshold_lookup=test.thresholds,
            ignore_lower_threshold=test.ignore_lower_threshold,
            ignore_upper_threshold=test.ignore_upper_threshold,
            min_segment_size=self.minimum_segment_size,
            find_most_granular=self.find_most_granular,
            encoders=self.encoders,
            issue_storage_limit=issue_storage_limit,
        )


spread_metric_test = spread(MetricTest, into="test")
spread_gap_test = spread(GapTest, into="test")
spread_drift_test = spread(DriftTest, into="test")
spread_concept_drift_test = spread(ConceptDriftTest, into="test")
spread_segment_search = spread(SegmentSearch, into="search")
