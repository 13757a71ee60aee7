"""Read-only views of stored scans, rebuilt from the library database."""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass
from datetime import datetime
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Type, TypeVar

# Read by type checkers; the records load with the first scan read back.
if TYPE_CHECKING:
    from ovix_vantrel.core.db.models.scan import Scan as ScanModel
    from ovix_vantrel.core.db.models.scan import ScanStatus

__all__ = ["Scan", "Segment", "Issue", "Aggregate", "populate_record"]

RecordT = TypeVar("RecordT")


def populate_record(record_type: Type[RecordT], record: Any, **extra_properties: Any) -> RecordT:
    """A new `record_type` whose fields are read from `record`; `extra_properties` win over it."""
    values: Dict[str, Any] = {}
    for item in dataclasses.fields(record_type):
        if item.name not in extra_properties:
            values[item.name] = getattr(record, item.name)
    values.update(extra_properties)
    return record_type(**values)


@dataclass(frozen=True)
class Segment:
    name: str
    business_rule: str
    volume: float
    volume_percent_total: float
    metric_tag: str


@dataclass(frozen=True)
class Issue:
    issue: str
    feature: str
    metric: str
    metric_value: float
    measure: str
    measure_value: float
    lower_threshold: float
    upper_threshold: float
    value: str
    record: str
    noise_level: Optional[float] = None
    family_level: Optional[float] = None


@dataclass(frozen=True)
class Aggregate:
    issue_name: str
    feature_count: float
    segment_count: float
    issues_tested_count: float
    issues_found_count: float
    metric: str
    measure: str
    lower_threshold: float
    upper_threshold: float


ScanT = TypeVar("ScanT", bound="Scan")


@dataclass(frozen=True)
class Scan:
    id: str
    name: str
    created: datetime
    modified: datetime
    start_time: datetime
    end_time: datetime
    status: ScanStatus
    log: str
    meta: Dict[str, Any]
    type: str
    segments: List[Segment]
    issues: List[Issue]
    aggregates: List[Aggregate]

    @classmethod
    def from_record(cls: Type[ScanT], scan_record: ScanModel) -> ScanT:
        return populate_record(
            cls,
            scan_record,
            type=scan_record.type.name,
            segments=[populate_record(Segment, entry) for entry in scan_record.segments],
            issues=[populate_record(Issue, entry) for entry in scan_record.issues],
            aggregates=[populate_record(Aggregate, entry) for entry in scan_record.issuesaggregate],
        )
