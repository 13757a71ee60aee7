"""The older documentation agent: section notes from one run each, then the final write-up."""

from __future__ import annotations

import pandas as pd
import pytest

from ovix_vantrel.agent.implementations import documentation_looping_agent as looping
from ovix_vantrel.agent.implementations.documentation_looping_agent import DocumentationLoopingAgent
from ovix_vantrel.engine.entities.scanner import DataframeState, UnstructuredState
from ovix_vantrel.engine.implementations.scanner.scan_results import CodeScannerResult
from tests.agent.scripted_models import ScriptedModel, output_response, user_prompt

M8 = " " * 8


def answer(messages, info):
    prompt = user_prompt(messages)
    if "The full code for context:" in prompt:
        return output_response(info, {"technical": "final technical", "business": "final business"})
    section = "technical notes" if "Technical Layer" in prompt else "business notes"
    return output_response(info, {"documentation": section})


@pytest.fixture
def scripted(monkeypatch):
    scripted = ScriptedModel(answer)
    scripted.models_built = []

    class Gemini:
        def get_model(self, api_key, model_name, settings):
            scripted.models_built.append((model_name, settings))
            return scripted.model

    monkeypatch.setattr(looping, "GoogleService", Gemini)
    scripted.shown = []
    monkeypatch.setattr(looping, "display", scripted.shown.append)
    return scripted


@pytest.fixture
def scan():
    scan = CodeScannerResult()
    scan.add_result(DataframeState(line_no=1, value=pd.DataFrame({"a": [1]}), names={"frame"}))
    scan.add_result(UnstructuredState(line_no=2, value="text", names={"note"}))
    return scan


def test_query_runs_two_sections_then_the_final_write_up(scripted, scan):
    final, results = DocumentationLoopingAgent(api_key="google-key").query("x = 1", scan)
    assert results == {"Technical": "technical notes", "Businesss": "business notes"}
    assert final.output.technical == "final technical"
    assert [model for model, _ in scripted.models_built] == ["gemini-2.5-pro"] * 2
    assert all(settings == {"temperature": 0} for _, settings in scripted.models_built)
    technical, business, final_prompt = scripted.prompts
    lines = technical.split("\n")
    assert lines[:5] == ["", M8 + "Documentation Section: Technical Layer", "", M8 + "Focus on reviewing:",
                         " " * 12 + "- Data transformations"]
    assert lines[9:16] == ["", M8 + "Code:", "```python", "x = 1", "```", "",
                           M8 + "Metadata from key nodes in code scan:"]
    assert lines[16].startswith(M8 + "[{'id': ") and "'variable_names': ['frame']" in lines[16]
    assert lines[-2:] == [M8 + "Remember to keep all comments on the topic stated above, multiple other sections "
                               "are being written so there is no need to comment on anything else.", M8]
    assert "Business Layer" in business
    assert final_prompt == "\n".join([
        "", M8 + "The full code for context:", "```python", "x = 1", "```", "",
        M8 + "All of the restuts for each heading in dictionary format:",
        M8 + "{'Technical': 'technical notes', 'Businesss': 'business notes'}", M8])
    assert scripted.shown == [f"Error: Unknown Type - {UnstructuredState}", "Running Technical Query",
                              "Running Business Query"]


def test_unknown_states_are_reported_and_left_out(scripted, scan):
    builder = looping._DocumentaionBuilderGoogleAgent("google-key")
    nodes = builder._get_terminal_nodes(scan)
    assert [node["variable_names"] for node in nodes] == [["frame"]]
    assert scripted.shown == [f"Error: Unknown Type - {UnstructuredState}"]


def test_feedback_query_puts_the_feedback_after_two_empty_lines(scripted):
    final, results = DocumentationLoopingAgent(api_key="google-key").feedback_query("x = 1", CodeScannerResult(),
                                                                                     "Too long.")
    assert len(scripted.prompts) == 3
    assert scripted.prompts[-1].split("\n")[8:] == [
        "", "", M8 + "The user has previosuly run this workflow and said they weren't happy with the output. They "
                     "provided the following feedback on the documentation generated last time:",
        M8 + "Too long.", "", M8 + "Please update the documentation based on this feedback.", M8]


@pytest.mark.parametrize("section, heading", [
    ("Governance", "Documentation Section: Governance Layer"),
    ("Business", None), ("technical", None), ("", None),
])
def test_choose_query_runs_only_the_three_named_sections(scripted, section, heading):
    result = looping._DocumentaionBuilderGoogleAgent("google-key")._choose_query("x = 1", [], section)
    if heading is None:
        assert result is None and scripted.shown == [f"Error: Section - {section} Not Found"]
    else:
        assert scripted.prompts[0].split("\n")[1] == M8 + heading
        assert scripted.shown == ["Running Governance Query"]


def test_system_prompts_default_to_the_class_text(scripted):
    DocumentationLoopingAgent(api_key="k", system_prompt="").query("", CodeScannerResult())
    messages, _ = scripted.requests[-1]
    (system,) = [part.content for part in messages[0].parts if part.part_kind == "system-prompt"]
    assert system == DocumentationLoopingAgent._system_prompt
    assert system.split("\n")[6].startswith("    - Technical Layer:")
