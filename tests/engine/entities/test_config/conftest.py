"""The built-in test table, which the test configuration looks its alias up in."""

from __future__ import annotations

import sys
import types
from typing import Any

import pytest

MAPPING_MODULE = "ovix_vantrel.engine.implementations.ovix_tests.ovix_test_mappings"


@pytest.fixture
def test_mapping(monkeypatch) -> dict[str, Any]:
    """The built-in test table; a stand-in with the same keys while the real one is absent."""
    try:
        from ovix_vantrel.engine.implementations.ovix_tests.ovix_test_mappings import OVIX_TEST_MAPPING

        return OVIX_TEST_MAPPING
    except ModuleNotFoundError:
        pass
    package = types.ModuleType("ovix_vantrel.engine.implementations.ovix_tests")
    package.__path__ = []
    module = types.ModuleType(MAPPING_MODULE)
    module.OVIX_TEST_MAPPING = {"z_score": object(), "pandas_logic_test": object()}
    monkeypatch.setitem(sys.modules, package.__name__, package)
    monkeypatch.setitem(sys.modules, MAPPING_MODULE, module)
    return module.OVIX_TEST_MAPPING
