"""The public code scanner: prepares a script or notebook cell and runs it under the tracer."""

from __future__ import annotations

import os
import re
import site
import sysconfig
from pathlib import Path
from typing import TYPE_CHECKING, Any

import ovix_vantrel
from ovix_vantrel.engine.implementations.scanner.scan_results import CodeScannerResult
from ovix_vantrel.engine.implementations.scanner.tracer_scanner import TracerScannerImplementation
from ovix_vantrel.engine.interfaces.scanner.code_scanner import AbstractCodeScanner

if TYPE_CHECKING:
    from ovix_vantrel.engine.telemetry import BaseTelemetry

_MAGIC_LINE = re.compile(r"^(%.*)", re.MULTILINE)
_GENERATED_MODULE_NAMES = (
    "<frozen importlib._bootstrap>",
    "<frozen importlib._bootstrap_external>",
    "<frozen zipimport>",
    "<frozen abc>",
    "<attrs generated methods jsonschema._types.TypeChecker>",
)


def _library_paths() -> set[str]:
    paths = set(site.getsitepackages())
    paths.add(site.getusersitepackages())
    for name in sysconfig.get_path_names():
        paths.add(sysconfig.get_path(name))
    # An editable install of this package lives outside the interpreter's paths; its own frames
    # must never be taken for the user's code.
    paths.add(os.path.dirname(os.path.abspath(ovix_vantrel.__file__)) + os.sep)
    return paths


class DebuggerCodeScanner(AbstractCodeScanner):
    def __init__(self, telemetry: BaseTelemetry | None = None) -> None:
        self.MODULE_PATHS_TO_SKIP: set[str] = _library_paths()
        self.user_code_cache: dict[str, bool] = {}
        self.populate_user_code_cache()
        self.tracer_scanner = TracerScannerImplementation(
            skip_module_paths=self.MODULE_PATHS_TO_SKIP, user_code_cache=self.user_code_cache
        )
        self.telemetry = telemetry

    def populate_user_code_cache(self) -> None:
        for path in self.MODULE_PATHS_TO_SKIP:
            try:
                for source_file in Path(path).glob("**/*.py"):
                    self.user_code_cache[str(source_file.absolute())] = False
            except OSError:
                continue
        for name in _GENERATED_MODULE_NAMES:
            self.user_code_cache[name] = False

    def scan_code(
        self,
        code_str: str,
        scan_globals: dict[str, Any] | None = None,
        scan_locals: dict[str, Any] | None = None,
    ) -> CodeScannerResult:
        prepared = _MAGIC_LINE.sub(r"#\1", code_str) + " \npass"
        if scan_globals is None:
            scan_globals = {"__name__": "__main__"}
        elif "__name__" not in scan_globals:
            scan_globals["__name__"] = "__main__"
        result = self.tracer_scanner.scan(prepared, scan_globals=scan_globals, scan_locals=scan_locals)
        if self.telemetry:
            self.telemetry.event(event_type="scan", label="")
        return result
