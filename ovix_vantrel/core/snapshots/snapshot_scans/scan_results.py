"""The result every snapshot scan's execute returns."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Dict, List

from ovix_vantrel.core.issues.issues import Issue, IssueAggregate, Segment


@dataclass(frozen=True)
class ScanResult:
    segments: List[Segment]
    issues: List[Issue]
    aggregate_issues: List[IssueAggregate]
    metrics: Dict[str, float]
