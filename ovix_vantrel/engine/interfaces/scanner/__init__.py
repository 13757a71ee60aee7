"""Where the engine meets its code scanner."""

from ovix_vantrel.engine.interfaces.scanner.code_scanner import AbstractCodeScanner, AbstractCodeTracer
from ovix_vantrel.engine.interfaces.scanner.scan_results import AbstractCodeScannerResult, ScanExceptionDict

__all__ = ["AbstractCodeScanner", "AbstractCodeScannerResult", "AbstractCodeTracer", "ScanExceptionDict"]
