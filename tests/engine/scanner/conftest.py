from __future__ import annotations

import sys
from pathlib import Path

import pytest

from ovix_vantrel.engine.implementations.scanner import DebuggerCodeScanner

sys.path.insert(0, str(Path(__file__).parent))


@pytest.fixture(scope="session")
def shared_scanner() -> DebuggerCodeScanner:
    return DebuggerCodeScanner()


@pytest.fixture(params=["native", "python"])
def scanner(request, shared_scanner) -> DebuggerCodeScanner:
    """The shared scanner, dispatching trace events natively or through the reference Python tracer."""
    tracer = shared_scanner.tracer_scanner
    previous = tracer.native_dispatch
    tracer.native_dispatch = request.param == "native"
    yield shared_scanner
    tracer.native_dispatch = previous


@pytest.fixture(scope="session")
def user_scripts(tmp_path_factory) -> Path:
    """The folder of the project scripts the scanner must treat as user code.

    Everything under /tmp is library code to the scanner, so when the checkout itself lies there
    the scripts are copied to a folder outside it.
    """
    scripts = Path(__file__).parent / "scripts"
    if not str(scripts).startswith("/tmp"):
        return scripts
    import shutil
    import tempfile

    outside = Path(tempfile.mkdtemp(prefix="ovix-user-code-", dir="/var/tmp")) / "scripts"
    shutil.copytree(scripts, outside)
    return outside
