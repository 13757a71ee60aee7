"""Migration files handled in the engine database."""

from ovix_vantrel.core.db.models.migration import MigrationRecords
from ovix_vantrel.engine.db.models.base import Base


class Migration(MigrationRecords, Base):
    """Define which migrations have been applied to this database"""
