from datetime import datetime
from typing import Any, Optional

from sqlalchemy import JSON, TIMESTAMP, ForeignKey, String
from sqlalchemy.orm import Mapped, mapped_column, relationship

from ovix_vantrel.core.db.models._columns import EnumByName, new_shortuuid, utcnow
from ovix_vantrel.core.db.models.base import Base

_STAGE_MODULE = "ovix_vantrel.core.snapshot_stage"


class Snapshot(Base):
    __tablename__ = "snapshot"

    id: Mapped[str] = mapped_column(String, primary_key=True, default=new_shortuuid)
    pipeline_id: Mapped[Optional[str]] = mapped_column(String)
    run_id: Mapped[Optional[str]] = mapped_column(String)
    created: Mapped[Optional[datetime]] = mapped_column(TIMESTAMP, default=utcnow)
    name: Mapped[Optional[str]] = mapped_column(String)
    project_id: Mapped[Optional[str]] = mapped_column(String, ForeignKey("project.id"))
    model_id: Mapped[Optional[str]] = mapped_column(String, ForeignKey("model.id"))
    data_id: Mapped[Optional[str]] = mapped_column(String, ForeignKey("data.id"))
    comparison_data_id: Mapped[Optional[str]] = mapped_column(String, ForeignKey("data.id"))
    stage: Mapped[Optional[Any]] = mapped_column(EnumByName(_STAGE_MODULE, "SnapshotStage", 14))
    status: Mapped[Optional[Any]] = mapped_column(EnumByName(_STAGE_MODULE, "SnapshotStatus", 7))
    significant_features: Mapped[Optional[str]] = mapped_column(String)
    meta: Mapped[Optional[Any]] = mapped_column(JSON)

    project = relationship("Project", foreign_keys=[project_id], back_populates="snapshots")
    scans = relationship("Scan", order_by="Scan.created", back_populates="snapshot")
    model = relationship("Model", foreign_keys=[model_id])
    data = relationship("Data", foreign_keys=[data_id])
    comparison_data = relationship("Data", foreign_keys=[comparison_data_id])

    @property
    def significant_feature_names(self) -> list[str]:
        """The stored significant features as a list; empty text is no feature at all."""
        if not self.significant_features:
            return []
        return self.significant_features.split(",")

    def __json__(self) -> tuple[str, ...]:
        """Fields which are serialised to JSON"""
        return (
            "id",
            "pipeline_id",
            "run_id",
            "created",
            "name",
            "project_id",
            "model_id",
            "data_id",
            "comparison_data_id",
            "stage",
            "status",
            "significant_features",
            "meta",
        )
