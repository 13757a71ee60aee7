"""The public code scanner: prepares a script or notebook cell and runs it under the tracer."""

from __future__ import annotations

import os
import re
import site
import sysconfig
from pathlib import Path
from typing import TYPE_CHECKING, Any

import ovix_vantrel
from ovix_vantrel.engine.implementations.scanner.process_state import run_as_alone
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
    return paths | _listed_forms(paths)


def _listed_forms(paths: set[str]) -> set[str]:
    """Each library directory as a listing of its files spells their paths, where no given form
    is a prefix of that.

    The filter tests file paths by prefix. A directory written with a doubled separator or a "."
    segment prefixes none of the paths of the files inside it; with its listed form added, every
    source file under it is library code without the directory being walked.
    """
    given = tuple(paths)
    forms = set()
    for path in paths:
        listed = str(Path(path).absolute())
        if not listed.endswith(os.sep):
            listed += os.sep
        if not listed.startswith(given):
            forms.add(listed)
    return forms


class DebuggerCodeScanner(AbstractCodeScanner):
    """The engine's code scanner: runs a script's source under the tracer and records every frame, array,
    model and LLM agent the user's code makes, with the lineage between them (see ``scan_code``).

    Parameters:
        telemetry: where each scan is reported as a "scan" event; None (the default) reports nothing.

    One scanner serves many scans; code of installed packages and of the standard library is never
    recorded, only the code the scan runs and the modules of its project.
    """

    def __init__(self, telemetry: BaseTelemetry | None = None) -> None:
        self.MODULE_PATHS_TO_SKIP: set[str] = _library_paths()
        self.user_code_cache: dict[str, bool] = {}
        self.populate_user_code_cache()
        self.tracer_scanner = TracerScannerImplementation(
            skip_module_paths=self.MODULE_PATHS_TO_SKIP, user_code_cache=self.user_code_cache
        )
        self.telemetry = telemetry

    def populate_user_code_cache(self) -> None:
        # Files under the library directories need no entries of their own: the filter's prefix
        # test over the same directories gives them the answer a listing would have given, and
        # construction stays cheap however many packages are installed.
        for name in _GENERATED_MODULE_NAMES:
            self.user_code_cache[name] = False

    def scan_code(
        self,
        code_str: str,
        scan_globals: dict[str, Any] | None = None,
        scan_locals: dict[str, Any] | None = None,
    ) -> CodeScannerResult:
        """Run `code_str` as a script under the tracer and return what it recorded: every frame, array,
        model and agent it made, with the lineage between the data.

        The code really runs, in this process, as ``__main__`` unless `scan_globals` names it otherwise;
        give ``scan_globals={"__file__": path}`` so that paths relative to the script resolve as they
        would when it runs alone. IPython magic lines (``%...``) are skipped. An exception the script
        raises ends the run and is kept in the result (its `scan_error`), with what was recorded up to it.
        """
        prepared = _MAGIC_LINE.sub(r"#\1", code_str) + " \npass"
        if scan_globals is None:
            scan_globals = {"__name__": "__main__"}
        elif "__name__" not in scan_globals:
            scan_globals["__name__"] = "__main__"
        with run_as_alone(scan_globals.get("__file__"), code_str):
            result = self.tracer_scanner.scan(prepared, scan_globals=scan_globals, scan_locals=scan_locals)
        if self.telemetry:
            self.telemetry.event(event_type="scan", label="")
        return result
