"""Storage of test logs: finished results go in, stored log rows come out."""

from __future__ import annotations

from abc import ABC, abstractmethod
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from ovix_vantrel.engine.db.models import ModelTestLogs
    from ovix_vantrel.engine.entities.results import EntityTestResult


class StorageTestLogs(ABC):
    @abstractmethod
    def store(self, test_results: EntityTestResult | list[EntityTestResult]):
        """Store one result, or one log per result of a list."""

    @abstractmethod
    def get(self, *args: Any, **kwargs: Any) -> list[ModelTestLogs]:
        """The stored rows the implementation's filters select."""
