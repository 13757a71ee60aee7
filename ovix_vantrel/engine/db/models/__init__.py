"""The records of the engine database; loading the package registers every table on ``Base``."""

from ovix_vantrel.engine.db.models.base import Base
from ovix_vantrel.engine.db.models.config import Config
from ovix_vantrel.engine.db.models.migration import Migration
from ovix_vantrel.engine.db.models.model_test import ModelTestLogs
from ovix_vantrel.engine.db.models.schemaversion import SchemaVersion
from ovix_vantrel.engine.db.models.telemetry_event import TelemetryEvent

__all__ = ["Base", "Config", "Migration", "ModelTestLogs", "SchemaVersion", "TelemetryEvent"]
