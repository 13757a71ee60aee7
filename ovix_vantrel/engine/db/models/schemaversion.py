"""
Define the database schema version
"""

from ovix_vantrel.core.db.models.schemaversion import SchemaVersionRecord
from ovix_vantrel.engine.db.models.base import Base


class SchemaVersion(SchemaVersionRecord, Base):
    pass
