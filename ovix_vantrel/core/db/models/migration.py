from datetime import datetime
from typing import Optional

from sqlalchemy import TIMESTAMP, String
from sqlalchemy.orm import Mapped, mapped_column

from ovix_vantrel.core.db.models._columns import utcnow
from ovix_vantrel.core.db.models.base import Base


class MigrationRecords:
    """Columns of a "migration" table; each database mixes it into its own base."""

    __tablename__ = "migration"

    name: Mapped[str] = mapped_column(String, primary_key=True)
    date: Mapped[Optional[datetime]] = mapped_column(TIMESTAMP, default=utcnow)


class Migration(MigrationRecords, Base):
    """Define which migrations have been applied to this database"""
