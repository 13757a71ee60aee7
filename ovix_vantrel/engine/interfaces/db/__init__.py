"""Where the engine meets its test-log storage."""

from ovix_vantrel.engine.interfaces.db.storage_test_logs import StorageTestLogs

__all__ = ["StorageTestLogs"]
