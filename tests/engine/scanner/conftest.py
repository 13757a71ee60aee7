from __future__ import annotations

import sys
from pathlib import Path

import pytest

from ovix_vantrel.engine.implementations.scanner import DebuggerCodeScanner

sys.path.insert(0, str(Path(__file__).parent))


@pytest.fixture(scope="session")
def shared_scanner() -> DebuggerCodeScanner:
    # Construction walks every installed source file; one scanner serves a worker's tests.
    return DebuggerCodeScanner()


@pytest.fixture(params=["native", "python"])
def scanner(request, shared_scanner) -> DebuggerCodeScanner:
    """The shared scanner, dispatching trace events natively or through the reference Python tracer."""
    tracer = shared_scanner.tracer_scanner
    previous = tracer.native_dispatch
    tracer.native_dispatch = request.param == "native"
    yield shared_scanner
    tracer.native_dispatch = previous
