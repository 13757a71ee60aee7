"""RCA runners: run one RCA configuration from one test context over a scan result."""

from __future__ import annotations

from abc import ABC, abstractmethod
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from ovix_vantrel.engine.entities.rca_config import OvixTestContext, RCAConfig
    from ovix_vantrel.engine.entities.results import RCAResults
    from ovix_vantrel.engine.interfaces.db import StorageTestLogs
    from ovix_vantrel.engine.interfaces.scanner import AbstractCodeScannerResult


class AbstractRCARunner(ABC):
    # Runners keep no instance state: ``run`` is called on the class itself.
    @classmethod
    @abstractmethod
    def run(
        cls,
        rca_config: RCAConfig,
        test_context: OvixTestContext,
        code_scanner_result: AbstractCodeScannerResult,
        logs_storage: StorageTestLogs | None = None,
    ) -> RCAResults:
        """Run the whole RCA and return its results."""
