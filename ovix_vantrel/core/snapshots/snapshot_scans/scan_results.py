"""The result every snapshot scan's execute returns."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Dict, List

from ovix_vantrel.core.issues.issues import Issue, IssueAggregate, Segment


@dataclass(frozen=True)
class ScanResult:
    segments: List[Segment]
    issues: List[Issue]
    aggregate_issues: List[IssueAggregate]
    metrics: Dict[str, float]
    # Each column a comparison of two datasets could not compare, with why ("feature", "reason"): the
    # three tables count only what was compared, and a dropped or renamed column must not pass as no change.
    left_out: List[Dict[str, str]] = field(default_factory=list)
