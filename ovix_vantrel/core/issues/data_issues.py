"""Findings about the data itself: missing or unrecognised values and features."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional, Union


@dataclass(frozen=True)
class DataIssue:
    name: str
    feature: str
    value: Union[str, float]
    segment: str


class DataIssueBuilder:
    """Fluent builder of `DataIssue`; `build()` neither validates nor resets."""

    def __init__(self) -> None:
        self.reset()

    def reset(self) -> "DataIssueBuilder":
        self.issue_name: Optional[str] = None
        self.feature_name: Optional[str] = None
        self.segment: Optional[str] = None
        self.value: Union[str, float, None] = None
        return self

    def add_issue_name(self, issue_name: str) -> "DataIssueBuilder":
        self.issue_name = issue_name
        return self

    def add_feature_name(self, issue_name: str) -> "DataIssueBuilder":
        self.feature_name = issue_name
        return self

    def add_segment(self, asegment_name: str) -> "DataIssueBuilder":
        self.segment = asegment_name
        return self

    def add_value(self, value: Union[str, float]) -> "DataIssueBuilder":
        self.value = value
        return self

    def build(self) -> DataIssue:
        return DataIssue(name=self.issue_name, feature=self.feature_name, value=self.value, segment=self.segment)
