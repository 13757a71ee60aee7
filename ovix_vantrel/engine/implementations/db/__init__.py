"""Test-log storage in the engine database."""

from ovix_vantrel.engine.implementations.db.storage_test_logs import SQLiteStorageTestLogs

__all__ = ["SQLiteStorageTestLogs"]
