"""
Contributor ???
"""

from typing import Optional

from sqlalchemy import Boolean, ForeignKey, Integer, String
from sqlalchemy.orm import Mapped, backref, mapped_column, relationship

from ovix_vantrel.core.db.models.base import Base


class Contributor(Base):
    __tablename__ = "contributor"

    id: Mapped[int] = mapped_column(Integer, primary_key=True, index=True)
    user_id: Mapped[Optional[int]] = mapped_column(Integer, ForeignKey("users.id"))
    project_id: Mapped[Optional[str]] = mapped_column(String, ForeignKey("project.id"))
    read_only: Mapped[Optional[bool]] = mapped_column(Boolean, default=False)

    user = relationship("User", foreign_keys=[user_id], backref=backref("users"))
    project = relationship("Project", foreign_keys=[project_id], backref=backref("contributors"))

    def __json__(self) -> tuple[str, ...]:
        return ("id", "user_id", "project_id", "read_only")
