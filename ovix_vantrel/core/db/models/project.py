"""
Define Project record
"""

from datetime import datetime
from typing import TYPE_CHECKING, Any, Optional

from sqlalchemy import JSON, TIMESTAMP, Boolean, ForeignKey, Integer, String
from sqlalchemy.orm import Mapped, Session, backref, mapped_column, relationship

from ovix_vantrel.core.db.models._columns import new_shortuuid, utcnow
from ovix_vantrel.core.db.models.base import Base
from ovix_vantrel.core.db.models.user import User

if TYPE_CHECKING:
    import ovix_vantrel.core.projects
    from ovix_vantrel.core.db.models.contributor import Contributor


class Project(Base):
    """An Ovix Project Record"""

    __tablename__ = "project"

    id: Mapped[str] = mapped_column(String, primary_key=True, index=True, default=new_shortuuid)
    name: Mapped[Optional[str]] = mapped_column(String)
    deleted: Mapped[Optional[bool]] = mapped_column(Boolean, default=False)
    owner_id: Mapped[Optional[int]] = mapped_column(Integer, ForeignKey("users.id"))
    created: Mapped[Optional[datetime]] = mapped_column(TIMESTAMP, default=utcnow)
    modified: Mapped[Optional[datetime]] = mapped_column(TIMESTAMP, onupdate=utcnow)
    selection_criteria: Mapped[Optional[str]] = mapped_column(String)
    # Written by the KPI and final-pipeline handlers; older databases get both
    # columns from a packaged migration.
    kpis: Mapped[Optional[Any]] = mapped_column(JSON)
    final_pipeline_id: Mapped[Optional[str]] = mapped_column(String)

    owner = relationship("User", foreign_keys=[owner_id], backref=backref("projects"))
    snapshots = relationship("Snapshot", order_by="Snapshot.created", back_populates="project")

    if TYPE_CHECKING:
        contributors: list[Contributor]

    @classmethod
    def to_db(cls, session: Session, project: "ovix_vantrel.core.projects.Project") -> "Project":
        """Create a db record from a user project"""
        name = project.name
        owner = User.get_current_user(session)
        selection_criteria = project._selection_criteria
        return cls(name=name, owner=owner, selection_criteria=selection_criteria)

    def __json__(self) -> tuple[str, ...]:
        return (
            "id",
            "name",
            "owner_id",
            "created",
            "modified",
            "owner",
            "selection_criteria",
            "deleted",
        )
