"""DSA+ on real scripts: the real scanner, test runner and root-cause analysis, scripted fix models."""

from __future__ import annotations

import ast
import asyncio
import os
import sys
from pathlib import Path

import pytest

from ovix_vantrel.agent.agent_utils import ReconciledFixes
from ovix_vantrel.agent.code_fix_base_agent import AbstractCodeFixAgent
from ovix_vantrel.agent.code_reconciliation_base_agent import AbstractCodeFixReconciliationAgent
from ovix_vantrel.agent.implementations.code_reconciliation_agents import PydanticCodeReconciliationAgentProvider
from ovix_vantrel.agent.implementations.pydantic_agent import PydanticCodeFixAgentProvider
from ovix_vantrel.engine.daemons.request_handlers.chat_handler import dsa_plus, run_dsa_plus
from ovix_vantrel.engine.daemons.request_handlers.chat_handler.dsa_plus import left_unchanged_text
from ovix_vantrel.engine.implementations.scanner.scan_results import CodeScannerResult
from tests.agent.scripted_models import (
    code_snippets,
    code_fix_answer,
    output_response,
    reconciliation_answer,
    scripted_service_agent,
)

SCRIPTS = Path(__file__).resolve().parents[1] / "scripts"
OUTLIER_SCRIPT = SCRIPTS / "upstream_outlier.py"
PLAIN_SCRIPT = SCRIPTS / "plain_arithmetic.py"
STAGES = ["# DSA+ Analysis Report", "## Scanning code...", "Scan complete!", "## Running tests...",
          "Tests complete!", "## Performing root cause analysis...", "RCA complete!", "## Generating code fixes...",
          "Code fixes generated!", "## Reconciling fixes...", "Reconciliation complete!"]


@pytest.fixture
def fix_agents(monkeypatch):
    monkeypatch.setattr(PydanticCodeFixAgentProvider, "_instance",
                        scripted_service_agent(AbstractCodeFixAgent, code_fix_answer))
    monkeypatch.setattr(PydanticCodeReconciliationAgentProvider, "_instance",
                        scripted_service_agent(AbstractCodeFixReconciliationAgent, reconciliation_answer))
    monkeypatch.setenv("OVIX_LLM_ENABLED", "1")


@pytest.fixture
def unchanged_process():
    """The run leaves the working folder and the module search path as it found them."""
    before = os.getcwd(), list(sys.path)
    yield
    assert (os.getcwd(), sys.path) == before


def run(filename: str, pieces: list[str] | None = None) -> list[str]:
    pieces = [] if pieces is None else pieces
    asyncio.run(run_dsa_plus({"filename": filename, "scan_results": None, "doc_type": None}, pieces.append))
    return pieces


def test_a_data_issue_is_found_explained_fixed_and_shown(fix_agents, unchanged_process):
    source = OUTLIER_SCRIPT.read_text()
    pieces = run(str(OUTLIER_SCRIPT))
    assert OUTLIER_SCRIPT.read_text() == source
    assert len(pieces) == 18
    assert [pieces[index] for index in (0, 1, 2, 3, 4, 6, 7, 9, 10, 12, 13, 15, 16)] == STAGES[:11] + [
        "## Applying reconciled code fixes...", "Fixes applied!"]
    tests, rca, fixes, reconciled, comparison = (pieces[index] for index in (5, 8, 11, 14, 17))
    assert tests.startswith("\n## Debug Pipeline Test Summary\n\n")
    assert "### Line 12: `selected = scaled[['age', 'hours', 'label']]`" in tests
    assert "Dataset with variable names `{'shifted'}` at line 10 has identified variables `{'age'}`" in rca
    assert "```python\nshifted = cleaned.copy()\n```" in fixes and "line 12 for variable {'selected'}" in fixes
    assert "**Reconciliation Explanation:**\n\nNone needed for single fix" in reconciled

    original, fixed = comparison.split("\n```\n\n### Fixed Code\n\n```python\n")
    assert original == "## Code Comparison\n### Original Code\n\n```python\n" + source
    fixed_code = fixed.removesuffix("\n```\n")
    ast.parse(fixed_code)
    assert fixed_code == source.replace('cleaned.replace({"age": {cleaned["age"].iloc[0]: 900.0}})',
                                        "cleaned.copy()")


def _unchanged_answer(messages, info):
    """Every snippet given back as it was."""
    return output_response(info, {"code_fixes": [
        {"object_id": dataset_id, "code_fix": code, "code_fix_description": "Looks fine."}
        for dataset_id, code in code_snippets(messages[-1].instructions)]})


def test_a_failed_fix_is_named_and_the_run_goes_on(fix_agents, monkeypatch, unchanged_process):
    monkeypatch.setattr(PydanticCodeFixAgentProvider, "_instance",
                        scripted_service_agent(AbstractCodeFixAgent, _unchanged_answer))
    pieces = run(str(OUTLIER_SCRIPT))
    generating = pieces.index("## Generating code fixes...")
    # The test of the frame the model is fitted on, whose outliers were planted on line 10.
    assert pieces[generating + 1] == ("- No fix for the test 'z_score' of the dataset with variable names "
                                      "`{'selected'}` at line 12: The model proposed no change to line 10 (3 attempts)")
    # Nothing was fixed, and the step says so; nothing is reconciled or shown, but the run reached its end.
    assert pieces[generating + 2] == "No fix could be made: The model proposed no change to line 10 (3 attempts)"
    assert pieces[generating + 3:] == STAGES[9:]


def test_a_script_without_candidates_reports_every_stage_and_nothing_else(fix_agents, unchanged_process):
    assert run(str(PLAIN_SCRIPT)) == STAGES


def test_without_a_code_fix_agent_the_run_stops_at_the_fixes(monkeypatch, unchanged_process):
    monkeypatch.setenv("OVIX_LLM_ENABLED", "0")
    pieces: list[str] = []
    with pytest.raises(ValueError, match="Unable to get agent instance and none has been provided."):
        run(str(PLAIN_SCRIPT), pieces)
    assert pieces == STAGES[:8]


def test_a_file_that_cannot_be_read_stops_before_the_title(fix_agents, unchanged_process):
    pieces: list[str] = []
    with pytest.raises(OSError, match="Cannot read the file"):
        run(str(SCRIPTS / "missing.py"), pieces)
    assert pieces == []


def test_a_bare_file_name_runs_in_the_current_folder(fix_agents, monkeypatch):
    monkeypatch.chdir(SCRIPTS)
    search_path = list(sys.path)
    assert run(PLAIN_SCRIPT.name) == STAGES
    assert (os.getcwd(), sys.path) == (str(SCRIPTS), search_path)


def test_the_tool_returns_the_pieces_joined(fix_agents, unchanged_process):
    class Context:
        deps = {"filename": str(PLAIN_SCRIPT), "scan_results": None, "doc_type": None}

    assert asyncio.run(dsa_plus(Context)) == "\n\n".join(STAGES)


def test_datasets_left_unchanged_are_named_with_the_reason():
    scan = CodeScannerResult()
    reconciled = ReconciledFixes()
    assert left_unchanged_text(scan, reconciled.not_reconciled, "could not be reconciled") is None
    reconciled.not_reconciled[42] = "service down"
    assert left_unchanged_text(scan, reconciled.not_reconciled, "could not be reconciled") == (
        "- The fixes of the dataset with id 42 could not be reconciled (service down): its code is left unchanged.")


def test_the_menu_option_streams_each_piece_as_a_report_then_the_menu(with_key, fix_agents, chat):
    stored_scan = CodeScannerResult()
    scans = {str(PLAIN_SCRIPT): stored_scan}
    replies = chat({"filename": str(PLAIN_SCRIPT), "message": "go", "option": "dsa_plus"}, scans)
    assert [(reply["message"], reply["export"], reply["exportName"]) for reply in replies[:-1]] == [
        (piece + "\n\n", True, "analyse-code.md") for piece in STAGES]
    assert replies[-1]["message"] == "What would you like to do?"
    assert len({reply["id"] for reply in replies}) == 1
    assert scans == {str(PLAIN_SCRIPT): stored_scan} and not stored_scan.values


def test_a_failure_in_the_menu_path_follows_the_pieces_already_sent(with_key, agents_unavailable, chat):
    replies = chat({"filename": str(PLAIN_SCRIPT), "message": "go", "option": "dsa_plus"})
    assert [reply.get("message") for reply in replies[:-1]] == [piece + "\n\n" for piece in STAGES[:8]]
    assert replies[-1]["error"] == "Unable to get agent instance and none has been provided."
