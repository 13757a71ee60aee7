"""A project kept in the temporary folder has its own modules traced; the rest of that folder
stays library code."""

from __future__ import annotations

import os
import shutil
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

from ovix_vantrel.engine.implementations.scanner import DebuggerCodeScanner
from ovix_vantrel.engine.implementations.scanner.frame_utils import FrameConstants
from ovix_vantrel.engine.implementations.scanner.profiler_scanner import ProfilerScannerImplementation

HELPER = textwrap.dedent(
    """
    def select(frame):
        picked = frame[frame["a"] > 1]
        return picked
    """
)
SCRIPT = textwrap.dedent(
    """
    import pandas as pd
    import project_helpers
    import elsewhere_helpers
    frame = pd.DataFrame({"a": [1, 2, 3]})
    chosen = project_helpers.select(frame)
    other = elsewhere_helpers.select(frame)
    """
)


@pytest.fixture
def temp_project(monkeypatch):
    """A project folder and an unrelated folder, both directly in the temporary folder."""
    if not os.path.isdir(FrameConstants.TMP_PREFIX):
        pytest.skip("no temporary folder where the rule looks for one")
    project = Path(tempfile.mkdtemp(dir=FrameConstants.TMP_PREFIX))
    elsewhere = Path(tempfile.mkdtemp(dir=FrameConstants.TMP_PREFIX))
    (project / "project_helpers.py").write_text(HELPER)
    (elsewhere / "elsewhere_helpers.py").write_text(HELPER)
    (project / "main.py").write_text(SCRIPT)
    monkeypatch.chdir(project)
    monkeypatch.syspath_prepend(str(elsewhere))
    monkeypatch.syspath_prepend(str(project))
    yield project
    for name in ("project_helpers", "elsewhere_helpers"):
        sys.modules.pop(name, None)
    shutil.rmtree(project, ignore_errors=True)
    shutil.rmtree(elsewhere, ignore_errors=True)


def scan(kind: str, project: Path):
    scanner = DebuggerCodeScanner()
    scan_globals = {"__name__": "__main__", "__file__": str(project / "main.py")}
    if kind == "trace":
        return scanner.scan_code(SCRIPT, scan_globals=scan_globals)
    profiler = ProfilerScannerImplementation(skip_module_paths=scanner.MODULE_PATHS_TO_SKIP)
    return profiler.scan(SCRIPT, scan_globals=scan_globals)


@pytest.mark.parametrize("kind", ["trace", "profile"])
def test_the_projects_own_helper_is_traced_and_another_temporary_module_is_not(temp_project, kind):
    result = scan(kind, temp_project)
    assert result.scan_errors is None
    names = sorted(name for state in result.values for name in state.names)
    # `picked` is made inside the project's helper; the same helper outside the project makes nothing.
    assert names.count("picked") == 1
    assert {"frame", "chosen", "other"} <= set(names)
    picked = next(state for state in result.values if "picked" in state.names)
    assert any(entry.startswith("select") for entry in picked.func_stack)
