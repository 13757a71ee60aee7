"""Findings about the data itself: missing or unrecognised values and features."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Union

from ovix_vantrel.core.issues.issues import _FindingBuilder


@dataclass(frozen=True)
class DataIssue:
    name: str
    feature: str
    value: Union[str, float]
    segment: str


class DataIssueBuilder(_FindingBuilder):
    """Fluent builder of `DataIssue`; `build()` neither validates nor resets."""

    def reset(self) -> "DataIssueBuilder":
        super().reset()
        self.value: Union[str, float, None] = None
        return self

    def add_value(self, value: Union[str, float]) -> "DataIssueBuilder":
        self.value = value
        return self

    def build(self) -> DataIssue:
        return DataIssue(name=self.issue_name, feature=self.feature_name, value=self.value, segment=self.segment)
