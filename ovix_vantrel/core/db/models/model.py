"""Model record representing a users model"""

from datetime import datetime
from typing import Optional

from sqlalchemy import TIMESTAMP, String
from sqlalchemy.orm import Mapped, mapped_column

from ovix_vantrel.core.db.models._columns import new_shortuuid, utcnow
from ovix_vantrel.core.db.models.base import Base


class Model(Base):
    __tablename__ = "model"

    id: Mapped[str] = mapped_column(String, primary_key=True, default=new_shortuuid)
    architecture: Mapped[Optional[str]] = mapped_column(String)
    label: Mapped[Optional[str]] = mapped_column(String)
    created: Mapped[Optional[datetime]] = mapped_column(TIMESTAMP, default=utcnow)
