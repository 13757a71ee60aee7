"""The scanner that runs a script's source and the tracer it runs the source under."""

from __future__ import annotations

from abc import ABC, abstractmethod
from typing import Any

from ovix_vantrel.engine.interfaces.scanner.scan_results import AbstractCodeScannerResult


class AbstractCodeScanner(ABC):
    @abstractmethod
    def scan_code(
        self,
        code_str: str,
        scan_globals: dict[str, Any] | None = None,
        scan_locals: dict[str, Any] | None = None,
    ) -> AbstractCodeScannerResult:
        """Run ``code_str`` under the scanner and return what it captured."""


class AbstractCodeTracer(ABC):
    @abstractmethod
    def scan(
        self,
        cmd: str,
        scan_globals: dict[str, Any] | None = None,
        scan_locals: dict[str, Any] | None = None,
    ) -> AbstractCodeScannerResult:
        """Execute ``cmd`` under tracing in the given namespaces."""
