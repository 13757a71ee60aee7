"""The code scanner: runs a user's script under the trace hooks and records its states."""

from ovix_vantrel.engine.entities.scanner._quiet_models import without_pydantic_plugins

with without_pydantic_plugins():
    from ovix_vantrel.engine.implementations.scanner.ast_parser import AstParser
    from ovix_vantrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner
    from ovix_vantrel.engine.implementations.scanner.scan_results import CodeScannerResult

__all__ = ["AstParser", "CodeScannerResult", "DebuggerCodeScanner"]
