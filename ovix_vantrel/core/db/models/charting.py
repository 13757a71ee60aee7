import datetime
from typing import Any, Optional

from sqlalchemy import JSON, TIMESTAMP, Float, Index, Integer, String
from sqlalchemy.orm import Mapped, mapped_column

from ovix_vantrel.core.db.models.base import Base


class ChartSubmission(Base):
    """Record whether chart summary data has been submitted for a given dataset"""

    __tablename__ = "chartsubmission"
    # One summary per checksum: a second one would make every later look-up ambiguous.
    __table_args__ = (Index("ix_chartsubmission_hash", "hash", unique=True),)

    id: Mapped[int] = mapped_column(Integer, primary_key=True)
    hash: Mapped[Optional[str]] = mapped_column(String)
    created: Mapped[Optional[datetime.datetime]] = mapped_column(
        TIMESTAMP, default=datetime.datetime.now
    )
    summary: Mapped[Optional[Any]] = mapped_column(JSON)


class DataFeatureProfile(Base):
    """Record data profile for a feature in a dataset"""

    __tablename__ = "datafeatureprofile"

    id: Mapped[int] = mapped_column(Integer, primary_key=True)
    # The dataset's checksum. No foreign key: "data.hash" is not unique (one dataset can be
    # recorded many times), and a key must reference a unique column.
    hash: Mapped[Optional[str]] = mapped_column(String)
    created: Mapped[Optional[datetime.datetime]] = mapped_column(
        TIMESTAMP, default=datetime.datetime.now
    )
    feature: Mapped[Optional[str]] = mapped_column(String)
    condition: Mapped[Optional[str]] = mapped_column(String)
    type: Mapped[Optional[int]] = mapped_column(Integer)
    distinct_values: Mapped[Optional[int]] = mapped_column(Integer)
    maximum_value: Mapped[Optional[float]] = mapped_column(Float)
    minimum_value: Mapped[Optional[float]] = mapped_column(Float)
    num_missing_values: Mapped[Optional[int]] = mapped_column(Integer, default=0)
    percentage_missing_values: Mapped[Optional[float]] = mapped_column(Float, default=0.0)
