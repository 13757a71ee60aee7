"""The result model of scans and pipelines: issues, aggregates, segments and data issues."""

from ovix_vantrel.core.issues.data_issues import DataIssue, DataIssueBuilder
from ovix_vantrel.core.issues.issues import (
    DEFAULT_ISSUE_LIMIT,
    Issue,
    IssueAggregate,
    IssueBuilder,
    Segment,
    SegmentBuilder,
    find_segment_parent,
)

__all__ = [
    "Issue",
    "IssueAggregate",
    "IssueBuilder",
    "Segment",
    "SegmentBuilder",
    "find_segment_parent",
    "DataIssue",
    "DataIssueBuilder",
    "DEFAULT_ISSUE_LIMIT",
]
