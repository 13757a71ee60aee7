from typing import Any, Optional

from sqlalchemy import JSON, ForeignKey, String
from sqlalchemy.orm import Mapped, mapped_column, relationship

from ovix_vantrel.core.db.models._columns import new_shortuuid
from ovix_vantrel.core.db.models.base import Base


class DataConfig(Base):
    __tablename__ = "dataconfig"

    id: Mapped[str] = mapped_column(String, primary_key=True, default=new_shortuuid)
    data_id: Mapped[Optional[str]] = mapped_column(String, ForeignKey("data.id"))
    config_details: Mapped[Optional[Any]] = mapped_column(JSON)

    data: Mapped[Optional["Data"]] = relationship("Data", back_populates="config")


class Data(Base):
    __tablename__ = "data"

    id: Mapped[str] = mapped_column(String, primary_key=True, default=new_shortuuid)
    name: Mapped[Optional[str]] = mapped_column(String)
    hash: Mapped[Optional[str]] = mapped_column(String)

    # Joined on the checksum alone: the profile rows declare no foreign key (see DataFeatureProfile.hash).
    feature_profiles = relationship(
        "DataFeatureProfile",
        primaryjoin="Data.hash == foreign(DataFeatureProfile.hash)",
        backref="data",
    )
    config: Mapped[Optional[DataConfig]] = relationship(
        "DataConfig", back_populates="data", uselist=False
    )

    summary = None
