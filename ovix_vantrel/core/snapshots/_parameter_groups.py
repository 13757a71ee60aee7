"""The parameters that several of a snapshot's test operations take alike, each group declared once with its
defaults (those of a threshold scan's test, where the scan declares them). Each operation writes the fields
out in its own parameter list, naming a field read on its group as the default, and a body that works with
the group builds it from them."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple

from ovix_vantrel.core.measures.drift_measures import CONCEPT_DRIFT_MEASURES, DRIFT_MEASURES
from ovix_vantrel.core.snapshots.snapshot_scans._scan_support import chosen_measures
from ovix_vantrel.core.snapshots.snapshot_scans._tested_values import (
    ConceptDriftUnderTest,
    DriftUnderTest,
    GapsUnderTest,
    MetricsUnderTest,
)

Thresholds = Optional[Mapping[str, Tuple[float, float]]]


# What the operations that run a threshold scan take is what the scan takes, its defaults included;
# they annotate the intervals by their public alias.


@dataclass(frozen=True)
class MetricTest(MetricsUnderTest):
    thresholds: Thresholds = None


@dataclass(frozen=True)
class GapTest(GapsUnderTest):
    thresholds: Thresholds = None


@dataclass(frozen=True)
class DriftTest(DriftUnderTest):
    thresholds: Thresholds = None

    def chosen_measures(self) -> List[Callable[..., Any]]:
        return chosen_measures(DRIFT_MEASURES, self.drift_measures or None, "drift")


@dataclass(frozen=True)
class ConceptDriftTest(ConceptDriftUnderTest):
    thresholds: Thresholds = None

    def chosen_measures(self) -> List[Callable[..., Any]]:
        return chosen_measures(CONCEPT_DRIFT_MEASURES, self.concept_drift_measures or None, "concept drift",
                               "concept_drift_measures")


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

