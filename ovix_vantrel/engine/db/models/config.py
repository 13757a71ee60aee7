"""Named configuration items of the engine database."""

from ovix_vantrel.core.db.models.config import ConfigItems
from ovix_vantrel.engine.db.models.base import Base


class Config(ConfigItems, Base):
    """Persistent user configuration lives in this database"""
