"""Agent tests run against scripted models (see agent_doubles) with the LLM environment cleared."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))  # the test modules import agent_doubles


@pytest.fixture
def llm_environment(monkeypatch):
    """No LLM switch and no key from the machine; the test sets what it needs."""
    for variable in ("OVIX_LLM_ENABLED", "AGENT_API_KEY", "GOOGLE_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY"):
        monkeypatch.delenv(variable, raising=False)
    return monkeypatch
