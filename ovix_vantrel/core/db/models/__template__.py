"""Blank Template for new models

Name a record after what one row stores: prefer ``Model`` over ``ModelRecord``.
"""

from datetime import datetime
from typing import Optional

from sqlalchemy import TIMESTAMP, Integer, String
from sqlalchemy.orm import Mapped, mapped_column

from ovix_vantrel.core.db.models._columns import utcnow
from ovix_vantrel.core.db.models.base import Base


class Template(Base):
    __tablename__ = "template"

    id: Mapped[int] = mapped_column(Integer, primary_key=True)
    name: Mapped[Optional[str]] = mapped_column(String)
    created: Mapped[Optional[datetime]] = mapped_column(TIMESTAMP, default=utcnow)
    modified: Mapped[Optional[datetime]] = mapped_column(TIMESTAMP, onupdate=utcnow)
