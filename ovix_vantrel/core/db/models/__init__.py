"""The database records of the library."""

from ovix_vantrel.core.db.long_lived import long_lived_objects

# SQLAlchemy and the records are made once, with the first call that reads the database, when a user's
# frames may already fill the heap.
with long_lived_objects():
    from ovix_vantrel.core.db.models.base import Base
    from ovix_vantrel.core.db.models.charting import ChartSubmission, DataFeatureProfile
    from ovix_vantrel.core.db.models.config import Config
    from ovix_vantrel.core.db.models.contributor import Contributor
    from ovix_vantrel.core.db.models.data import Data, DataConfig
    from ovix_vantrel.core.db.models.model import Model
    from ovix_vantrel.core.db.models.migration import Migration
    from ovix_vantrel.core.db.models.project import Project
    from ovix_vantrel.core.db.models.scan import (
        Issue,
        IssueAggregate,
        Metric,
        Scan,
        ScanConfig,
        ScanStatus,
        ScanType,
        Segment,
    )
    from ovix_vantrel.core.db.models.schemaversion import SchemaVersion
    from ovix_vantrel.core.db.models.snapshot import Snapshot
    from ovix_vantrel.core.db.models.user import User
    from ovix_vantrel.core.db.models.session import get_engine, get_session, get_session_factory

__all__ = [
    "Base",
    "ChartSubmission",
    "DataFeatureProfile",
    "Config",
    "Contributor",
    "Data",
    "DataConfig",
    "Issue",
    "IssueAggregate",
    "Metric",
    "Migration",
    "Model",
    "Project",
    "Scan",
    "ScanStatus",
    "ScanConfig",
    "ScanType",
    "SchemaVersion",
    "Segment",
    "Snapshot",
    "User",
    "get_engine",
    "get_session",
    "get_session_factory",
]
