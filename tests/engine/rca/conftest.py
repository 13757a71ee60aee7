"""A scan result store that serves hand-made states by object id."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))  # the test modules import rca_helpers


@pytest.fixture
def store():
    from ovix_vantrel.engine.implementations.scanner.scan_results import CodeScannerResult

    def fill(*states):
        result = CodeScannerResult()
        for state in states:
            result.add_result(state)
        return result

    return fill
