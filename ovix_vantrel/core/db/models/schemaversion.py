"""
Define the database schema version
"""

from sqlalchemy import Integer
from sqlalchemy.orm import Mapped, mapped_column

from ovix_vantrel.core.db.models.base import Base


class SchemaVersion(Base):
    __tablename__ = "schema_version"

    version: Mapped[int] = mapped_column(Integer, primary_key=True)

    def __repr__(self) -> str:
        return f"<OVIX:Schema version {self.version}>"
