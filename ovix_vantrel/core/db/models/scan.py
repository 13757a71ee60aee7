"""Information and results about a scan"""

import enum
from datetime import datetime, timezone
from typing import Any, Optional, Union

from sqlalchemy import JSON, TIMESTAMP, DateTime, Enum, Float, ForeignKey, Integer, String
from sqlalchemy.orm import Mapped, backref, mapped_column, relationship

from ovix_vantrel.core.db.models._columns import new_shortuuid, utcnow
from ovix_vantrel.core.db.models.base import Base


def _as_naive_utc(moment: datetime) -> datetime:
    # Times are set zone-aware in UTC but come back from the database naive.
    if moment.tzinfo is None:
        return moment
    return moment.astimezone(timezone.utc).replace(tzinfo=None)


class ScanStatus(str, enum.Enum):
    """An indicator of scan state"""

    # A member equals its text, so `scan.status == "completed"` reads as users write it; the column
    # still stores the member's name.

    STARTED = "started"
    COMPLETED = "completed"
    FAILED = "failed"

    def __str__(self) -> str:
        # Printed as its text, as a text enumeration prints.
        return self.value


class ScanType(Base):
    __tablename__ = "scantype"

    id: Mapped[int] = mapped_column(Integer, primary_key=True)
    name: Mapped[Optional[str]] = mapped_column(String)


class Scan(Base):
    __tablename__ = "scan"

    id: Mapped[str] = mapped_column(String, primary_key=True, default=new_shortuuid)
    scantype_id: Mapped[Optional[int]] = mapped_column(Integer, ForeignKey("scantype.id"))
    name: Mapped[Optional[str]] = mapped_column(String)
    created: Mapped[Optional[datetime]] = mapped_column(TIMESTAMP, default=utcnow)
    modified: Mapped[Optional[datetime]] = mapped_column(TIMESTAMP, onupdate=utcnow)
    snapshot_id: Mapped[Optional[str]] = mapped_column(String, ForeignKey("snapshot.id"))
    start_time: Mapped[Optional[datetime]] = mapped_column(DateTime)
    end_time: Mapped[Optional[datetime]] = mapped_column(DateTime)
    status: Mapped[Optional[ScanStatus]] = mapped_column(Enum(ScanStatus))
    log: Mapped[Optional[str]] = mapped_column(String)
    meta: Mapped[Optional[Any]] = mapped_column(JSON)

    snapshot = relationship("Snapshot", back_populates="scans")
    type = relationship("ScanType")
    config = relationship("ScanConfig", uselist=False)

    @property
    def duration(self) -> Union[float, int]:
        if self.start_time is None or self.end_time is None:
            return 0
        return (_as_naive_utc(self.end_time) - _as_naive_utc(self.start_time)).total_seconds()


class ScanConfig(Base):
    __tablename__ = "scanconfig"

    id: Mapped[str] = mapped_column(String, primary_key=True, default=new_shortuuid)
    scan_id: Mapped[Optional[str]] = mapped_column(String, ForeignKey("scan.id"))
    config: Mapped[Optional[Any]] = mapped_column(JSON)


class Segment(Base):
    """Segments associated with issues"""

    __tablename__ = "segment"

    id: Mapped[str] = mapped_column(String, primary_key=True, default=new_shortuuid)
    scan_id: Mapped[Optional[str]] = mapped_column(String, ForeignKey("scan.id"))
    name: Mapped[Optional[str]] = mapped_column(String)
    business_rule: Mapped[Optional[str]] = mapped_column(String)
    volume: Mapped[Optional[float]] = mapped_column(Float)
    volume_percent_total: Mapped[Optional[float]] = mapped_column(Float)
    parent_id: Mapped[Optional[str]] = mapped_column(String, ForeignKey("segment.id"), nullable=True)
    metric_tag: Mapped[Optional[str]] = mapped_column(String)

    parent = relationship("Segment", remote_side=[id], backref=backref("children"))
    scan = relationship("Scan", backref=backref("segments"))

    def __repr__(self) -> str:
        return (
            f"<Segment {self.id}: {self.scan_id} {self.business_rule} "
            f"{self.volume_percent_total}>"
        )


class Issue(Base):
    """Issues found during a scan"""

    __tablename__ = "issue"

    id: Mapped[str] = mapped_column(String, primary_key=True, default=new_shortuuid)
    scan_id: Mapped[Optional[str]] = mapped_column(String, ForeignKey("scan.id"))
    segment_id: Mapped[Optional[str]] = mapped_column(String, ForeignKey("segment.id"))
    issue: Mapped[Optional[str]] = mapped_column(String)
    feature: Mapped[Optional[str]] = mapped_column(String)
    metric: Mapped[Optional[str]] = mapped_column(String)
    metric_value: Mapped[Optional[float]] = mapped_column(Float)
    measure: Mapped[Optional[str]] = mapped_column(String)
    measure_value: Mapped[Optional[float]] = mapped_column(Float)
    lower_threshold: Mapped[Optional[float]] = mapped_column(Float)
    upper_threshold: Mapped[Optional[float]] = mapped_column(Float)
    value: Mapped[Optional[str]] = mapped_column(String)
    record: Mapped[Optional[str]] = mapped_column(String)
    # What random splits of the same rows reach, which the value had to pass; None where it was
    # judged by its bound alone (and in records written before it was kept).
    noise_level: Mapped[Optional[float]] = mapped_column(Float)
    # What the value had to pass as one of the many values its scan weighed; None where it was judged alone.
    family_level: Mapped[Optional[float]] = mapped_column(Float)

    scan = relationship("Scan", backref=backref("issues"))
    segment = relationship("Segment")


class IssueAggregate(Base):
    """Aggregate of same type of issues found during a scan"""

    __tablename__ = "issueaggregate"

    id: Mapped[str] = mapped_column(String, primary_key=True, default=new_shortuuid)
    scan_id: Mapped[Optional[str]] = mapped_column(String, ForeignKey("scan.id"))
    issue_name: Mapped[Optional[str]] = mapped_column(String)
    feature_count: Mapped[Optional[float]] = mapped_column(Float)
    segment_count: Mapped[Optional[float]] = mapped_column(Float)
    issues_tested_count: Mapped[Optional[float]] = mapped_column(Float)
    issues_found_count: Mapped[Optional[float]] = mapped_column(Float)
    metric: Mapped[Optional[str]] = mapped_column(String)
    measure: Mapped[Optional[str]] = mapped_column(String)
    lower_threshold: Mapped[Optional[float]] = mapped_column(Float)
    upper_threshold: Mapped[Optional[float]] = mapped_column(Float)
    params: Mapped[Optional[Any]] = mapped_column(JSON)

    scan = relationship("Scan", backref=backref("issuesaggregate"))


class Metric(Base):
    """Metric Results"""

    __tablename__ = "metric"

    id: Mapped[str] = mapped_column(String, primary_key=True, default=new_shortuuid)
    scan_id: Mapped[Optional[str]] = mapped_column(String, ForeignKey("scan.id"))
    name: Mapped[Optional[str]] = mapped_column(String)
    value: Mapped[Optional[float]] = mapped_column(Float)
    privileged: Mapped[Optional[float]] = mapped_column(Float)
    unprivileged: Mapped[Optional[float]] = mapped_column(Float)

    scan = relationship("Scan", backref=backref("metrics"))


SCAN_TYPE_MAP = {
    "ACCURACY METRICS RCA": "Accuracy",
    "ACCURACY METRICS": "Accuracy",
    "BIAS METRICS RCA": "Bias",
    "BIAS METRICS": "Bias",
    "BIAS SOURCES": "Bias",
    "CONCEPT DRIFT METRICS RCA": "Drift",
    "CONCEPT DRIFT METRICS": "Drift",
    "DATA ISSUES": "Data",
    "DRIFT METRICS RCA": "Drift",
    "DRIFT METRICS": "Drift",
    "LEAKAGE SOURCES": "Leakage",
}
