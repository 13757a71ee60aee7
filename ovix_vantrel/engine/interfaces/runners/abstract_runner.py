"""Test runners: run one test configuration and return its result."""

from __future__ import annotations

from abc import ABC, abstractmethod
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from ovix_vantrel.engine.entities.results import EntityTestResult
    from ovix_vantrel.engine.entities.test_config.entity_test import EntityTest
    from ovix_vantrel.engine.interfaces.db import StorageTestLogs


class ContextAwareAbstractRunner(ABC):
    @abstractmethod
    def run(
        self,
        test_config: EntityTest,
        line_no: int | None = None,
        logs_storage: StorageTestLogs | None = None,
    ) -> EntityTestResult:
        """Run ``test_config`` on the states its parameters name."""


class AbstractRunner(ABC):
    @abstractmethod
    def run(self) -> EntityTestResult:
        """Run and return the result."""
