"""The quality, documentation and source operations, through the chat's options and its agent's tools."""

from __future__ import annotations

import json

import pytest
from pydantic_ai.messages import ModelResponse, ToolCallPart, ToolReturnPart

from ovix_vantrel.agent.implementations.code_assessment_agents.code_looping_agents import (
    AbstractBaseCodeLoopingAgent,
)
from ovix_vantrel.agent.implementations.pydantic_documentation_agents import PydanticDocumentationAgentProvider
from ovix_vantrel.agent.providers import CodeAssessmentProvider
from ovix_vantrel.engine.daemons.request_handlers import chat_handler
from ovix_vantrel.engine.implementations.scanner.scan_results import CodeScannerResult
from tests.agent.scripted_models import (
    ScriptedDocumentationAgent,
    ScriptedModel,
    output_response,
    report_fields,
    tool_call,
    user_prompt,
)

SECTIONS = ["Summary", "Immediate Fixes", "Analysis of Lineage", "Code Quality and Maintainability",
            "Assessment of Models", "Analysis of Performance and Optimization Opportunities"]


@pytest.fixture
def script(tmp_path):
    path = tmp_path / "pipeline.py"
    path.write_text("import pandas as pd\nframe = pd.DataFrame({'a': [1, 2]})\n")
    return str(path)


@pytest.fixture
def agents_on(with_key):
    with_key.setenv("OVIX_LLM_ENABLED", "1")
    return with_key


def use_assessment(monkeypatch, scripted):
    monkeypatch.setattr(CodeAssessmentProvider, "_instance", AbstractBaseCodeLoopingAgent(scripted.model))


def use_documentation(monkeypatch, scripted):
    monkeypatch.setattr(PydanticDocumentationAgentProvider, "_instance", ScriptedDocumentationAgent(scripted))


def report_of(replies):
    report, main_menu = replies
    assert main_menu["message"] == "What would you like to do?"
    return report["message"], report["exportName"]


@pytest.mark.parametrize("texts", [
    [f"text {number}" for number in range(6)],
    [""] * 6,
])
def test_the_quality_report_has_one_section_per_field_in_order(agents_on, chat, script, texts):
    scripted = ScriptedModel(report_fields(**dict(zip(report_fields(), texts))))
    use_assessment(agents_on, scripted)
    message, export_name = report_of(chat({"filename": script, "message": "m", "option": "assess_quality"},
                                          {script: CodeScannerResult()}))
    assert export_name == "code-quality.md"
    assert message == "# Code quality Report\n\n" + "".join(
        f"## {title}\n\n{text}\n\n" for title, text in zip(SECTIONS, texts))
    assert "frame = pd.DataFrame" in scripted.prompts[0]


class SilentAssessment:
    async def query_async(self, code, scan_results):
        return None


@pytest.mark.parametrize("scanned, agent, expected", [
    (False, SilentAssessment(), "Scan file first!"),
    (False, None, "Scan file first!"),
    (True, None, "Failed to init code assessment agent"),
    (True, SilentAssessment(), "Agent looked at file but produced no response"),
])
def test_quality_notices(agents_on, chat, script, scanned, agent, expected):
    agents_on.setattr(CodeAssessmentProvider, "get_instance", classmethod(lambda cls: agent))
    replies = chat({"filename": script, "message": "m", "option": "assess_quality"},
                   {script: CodeScannerResult()} if scanned else {})
    assert report_of(replies) == (expected, "code-quality.md")


def answer_documentation(messages, info):
    kind = "technical" if "Data transformations" in user_prompt(messages) else "business"
    return output_response(info, {"documentation": f"The {kind} documentation of the script. It holds a sentence "
                                                   "for each section. So the report is complete."})


@pytest.mark.parametrize("option, expected", [
    ("generate_documentation:technical", ("technical", "technical-documentation.md")),
    ("generate_documentation:business", ("business", "business-documentation.md")),
])
def test_each_documentation_option_runs_its_own_section(agents_on, chat, script, option, expected):
    scripted = ScriptedModel(answer_documentation)
    use_documentation(agents_on, scripted)
    report, export_name = report_of(chat({"filename": script, "message": "m", "option": option},
                                         {script: CodeScannerResult()}))
    assert (report.startswith(f"The {expected[0]} documentation of the script."), export_name) == (True, expected[1])
    assert len(scripted.requests) == 1


def test_documentation_needs_a_scan_once_an_agent_exists(agents_on, chat, script):
    use_documentation(agents_on, ScriptedModel(answer_documentation))
    replies = chat({"filename": script, "message": "m", "option": "generate_documentation:business"})
    assert report_of(replies)[0] == "You need to scan the file first!"


def tool_results(scripted: ScriptedModel) -> dict[str, str]:
    messages, _ = scripted.requests[-1]
    return {part.tool_name: part.content for message in messages for part in getattr(message, "parts", [])
            if isinstance(part, ToolReturnPart) and part.tool_name != "final_result"}


def call_then_answer(*tools):
    """A chat model that first calls the given tools together, then answers."""
    def answer(messages, info):
        if len(messages) == 1:
            return ModelResponse(parts=[ToolCallPart(name, {}) for name in tools])
        return tool_call(info.output_tools[0].name, {"message": "done"})
    return answer


def test_in_free_chat_the_documentation_tool_asks_for_a_kind(agents_on, chat, script):
    use_documentation(agents_on, ScriptedModel(answer_documentation))
    chat_model = ScriptedModel(call_then_answer("generate_code_documentation_tool", "get_source_code"))
    with chat_handler.base_agent.override(model=chat_model.model):
        (reply,) = chat({"filename": script, "message": "document it"}, {script: CodeScannerResult()})
    assert reply["message"] == "done"
    assert tool_results(chat_model) == {
        "generate_code_documentation_tool": "Please specify documentation type: technical or business",
        "get_source_code": "import pandas as pd\nframe = pd.DataFrame({'a': [1, 2]})\n"}


def test_the_source_tool_reads_a_notebooks_code_cells(with_key, chat, tmp_path):
    notebook = tmp_path / "analysis.ipynb"
    notebook.write_text(json.dumps({"cells": [
        {"cell_type": "code", "source": ["import pandas as pd\n", "x = 1"]},
        {"cell_type": "markdown", "source": ["# Title"]},
        {"cell_type": "code", "source": ["y = x + 1"]}]}))
    chat_model = ScriptedModel(call_then_answer("get_source_code"))
    with chat_handler.base_agent.override(model=chat_model.model):
        chat({"filename": str(notebook), "message": "show me"})
    assert tool_results(chat_model) == {"get_source_code": "import pandas as pd\nx = 1\ny = x + 1"}


def test_a_file_that_cannot_be_read_is_reported_not_assessed_as_empty(agents_on, chat, tmp_path):
    scripted = ScriptedModel(report_fields())
    use_assessment(agents_on, scripted)
    missing = str(tmp_path / "gone.py")
    (reply,) = chat({"filename": missing, "message": "m", "option": "assess_quality"},
                    {missing: CodeScannerResult()})
    assert reply["error"] == f"Cannot read the file {missing!r}: no such file"
    assert scripted.requests == []
