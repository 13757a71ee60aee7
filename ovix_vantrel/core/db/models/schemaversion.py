"""
Define the database schema version
"""

from sqlalchemy import Integer
from sqlalchemy.orm import Mapped, mapped_column

from ovix_vantrel.core.db.models.base import Base


class SchemaVersionRecord:
    """Column of a "schema_version" table; each database mixes it into its own base."""

    __tablename__ = "schema_version"

    version: Mapped[int] = mapped_column(Integer, primary_key=True)

    def __repr__(self) -> str:
        return f"<OVIX:Schema version {self.version}>"


class SchemaVersion(SchemaVersionRecord, Base):
    pass
