"""The built-in test table, which the test configuration looks its alias up in."""

from __future__ import annotations

from typing import Any

import pytest


@pytest.fixture
def test_mapping() -> dict[str, Any]:
    from ovix_vantrel.engine.implementations.ovix_tests.ovix_test_mappings import OVIX_TEST_MAPPING

    return OVIX_TEST_MAPPING
