"""DSA+ on a real script: the real scanner, test runner and root-cause analysis, scripted fix models."""

from __future__ import annotations

import ast
import asyncio
import os
import sys
from pathlib import Path

import pytest

from ovix_vantrel.agent.code_fix_base_agent import AbstractCodeFixAgent
from ovix_vantrel.agent.code_reconciliation_base_agent import AbstractCodeFixReconciliationAgent
from ovix_vantrel.agent.implementations.code_reconciliation_agents import PydanticCodeReconciliationAgentProvider
from ovix_vantrel.agent.implementations.pydantic_agent import PydanticCodeFixAgentProvider
from ovix_vantrel.engine.daemons.request_handlers.chat_handler import run_dsa_plus
from tests.agent.scripted_models import code_fix_answer, reconciliation_answer, scripted_service_agent

SCRIPTS = Path(__file__).resolve().parents[1] / "scripts"
OUTLIER_SCRIPT = SCRIPTS / "upstream_outlier.py"


@pytest.fixture
def fix_agents(monkeypatch):
    monkeypatch.setattr(PydanticCodeFixAgentProvider, "_instance",
                        scripted_service_agent(AbstractCodeFixAgent, code_fix_answer))
    monkeypatch.setattr(PydanticCodeReconciliationAgentProvider, "_instance",
                        scripted_service_agent(AbstractCodeFixReconciliationAgent, reconciliation_answer))
    monkeypatch.setenv("OVIX_LLM_ENABLED", "1")


def run(filename: str) -> list[str]:
    pieces: list[str] = []
    asyncio.run(run_dsa_plus({"filename": filename, "scan_results": None, "doc_type": None}, pieces.append))
    return pieces


def test_a_data_issue_is_found_explained_fixed_and_shown(fix_agents):
    folder, search_path = os.getcwd(), list(sys.path)
    pieces = run(str(OUTLIER_SCRIPT))
    assert (os.getcwd(), sys.path) == (folder, search_path)
    print("\n\n".join(pieces))
    assert pieces[:5] == ["# DSA+ Analysis Report", "## Scanning code...", "Scan complete!", "## Running tests...",
                          "Tests complete!"]
    assert 0
