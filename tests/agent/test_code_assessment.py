"""The code-assessment agent: one run per batch, each prompt carrying the report so far."""

from __future__ import annotations

import asyncio
import json

import pandas as pd
import pytest

from ovix_vantrel.agent.implementations.code_assessment_agents import code_looping_agents
from ovix_vantrel.agent.implementations.code_assessment_agents.code_looping_agents import (
    AbstractBaseCodeLoopingAgent,
)
from ovix_vantrel.agent.implementations.code_assessment_agents.code_report_output import CodeReportOutput
from ovix_vantrel.agent.prompts import get_prompt
from ovix_vantrel.engine.entities.scanner import DataframeState
from ovix_vantrel.engine.implementations.scanner.scan_results import CodeScannerResult
from tests.agent.scripted_models import ScriptedModel, report_fields

BLANKS = " " * 12


def scan_with_states_on(*lines: int) -> CodeScannerResult:
    scan = CodeScannerResult()
    for line in lines:
        scan.add_result(DataframeState(line_no=line, value=pd.DataFrame({"x": [float(line)]}), names={f"df{line}"}))
    return scan


def run(agent, code, scan, run_async, **options):
    if run_async:
        return asyncio.run(agent.query_async(code, scan, **options))
    return agent.query(code, scan, **options)


@pytest.mark.parametrize("run_async", [False, True])
def test_a_one_line_script_sends_one_prompt_with_the_exact_layout(run_async):
    scripted = ScriptedModel(report_fields(summary="fine"))
    result = run(AbstractBaseCodeLoopingAgent(scripted.model), "x = 1", scan_with_states_on(), run_async)
    assert result.output == CodeReportOutput(**report_fields(summary="fine"))
    assert scripted.prompts == ["\n".join([
        "", BLANKS + "Current Report: None", "", BLANKS + "Batch Line Numbers: 1 to 1", "",
        BLANKS + "Code Snippet:", "```python", "x = 1", "```", "", BLANKS + "Scan Results Metadata:",
        "No datasets or models were recorded.", BLANKS])]


@pytest.mark.parametrize("run_async", [False, True])
def test_each_batch_gets_its_range_its_states_and_the_previous_report(monkeypatch, run_async):
    code = "\n".join(f"line{number}" for number in range(1, 131))
    lines = code.split("\n")
    batches = ["\n".join(lines[0:52]), "\n".join(lines[52:109]), "\n".join(lines[109:])]
    # A trailing first-line number without a batch changes nothing.
    monkeypatch.setattr(code_looping_agents, "batch_code", lambda code, batch_size: (batches, [1, 53, 110, 131]))
    scan = scan_with_states_on(0, 52, 53, 130, 131)
    scripted = ScriptedModel(report_fields(summary="first"), report_fields(summary="second"),
                             report_fields(summary="third"))
    result = run(AbstractBaseCodeLoopingAgent(scripted.model), code, scan, run_async)

    assert result.output.summary == "third"
    prompts = scripted.prompts
    assert [prompt.split("\n")[3].strip() for prompt in prompts] == [
        "Batch Line Numbers: 1 to 52", "Batch Line Numbers: 53 to 109", "Batch Line Numbers: 110 to 130"]
    listed = [[name for name in ("df0", "df52", "df53", "df130", "df131") if f"`{name}`" in prompt]
              for prompt in prompts]
    assert listed == [["df52"], ["df53"], ["df130"]]
    # The report so far travels as the report's JSON.
    report_lines = [prompt.split("\n")[1] for prompt in prompts]
    assert report_lines[0] == BLANKS + "Current Report: None"
    assert json.loads(report_lines[1].split("Current Report: ", 1)[1]) == report_fields(summary="first")
    assert json.loads(report_lines[2].split("Current Report: ", 1)[1]) == report_fields(summary="second")


def test_an_empty_script_is_one_request_over_line_one():
    scripted = ScriptedModel(report_fields())
    AbstractBaseCodeLoopingAgent(scripted.model).query("", scan_with_states_on())
    (prompt,) = scripted.prompts
    assert "Batch Line Numbers: 1 to 1\n\n" + BLANKS + "Code Snippet:\n```python\n\n```\n\n" in prompt


def test_no_batch_means_no_request(monkeypatch):
    monkeypatch.setattr(code_looping_agents, "batch_code", lambda code, batch_size: ([], [1]))
    scripted = ScriptedModel(report_fields())
    assert AbstractBaseCodeLoopingAgent(scripted.model).query("x = 1", scan_with_states_on()) is None
    assert scripted.requests == []


@pytest.mark.parametrize("run_async", [False, True])
def test_a_failed_batch_fails_the_call_and_stops_the_batches(run_async):
    code = "a = 1\nb = 2\nc = 3"
    scripted = ScriptedModel(report_fields(), RuntimeError("service down"), report_fields())
    with pytest.raises(RuntimeError, match="service down"):
        run(AbstractBaseCodeLoopingAgent(scripted.model), code, scan_with_states_on(), run_async, batch_size=1)
    assert len(scripted.requests) == 2


def test_a_second_call_starts_again_from_no_report():
    scripted = ScriptedModel(report_fields(summary="kept?"))
    agent = AbstractBaseCodeLoopingAgent(scripted.model)
    agent.query("x = 1", scan_with_states_on())
    agent.query("x = 1", scan_with_states_on())
    assert [prompt.split("\n")[1] for prompt in scripted.prompts] == [BLANKS + "Current Report: None"] * 2


def system_prompts(scripted: ScriptedModel) -> list[str]:
    messages, _ = scripted.requests[0]
    return [part.content for part in messages[0].parts if part.part_kind == "system-prompt"]


@pytest.mark.parametrize("custom, expected", [
    (None, get_prompt("assessment_system_prompt")),
    ("", ""),
    ("Be brief.", "Be brief."),
])
def test_the_system_prompt_is_the_stored_one_unless_one_is_given(custom, expected):
    scripted = ScriptedModel(report_fields())
    AbstractBaseCodeLoopingAgent(scripted.model, custom_system_prompt=custom).query("x = 1", scan_with_states_on())
    assert system_prompts(scripted) == [expected]


def test_an_answer_missing_a_section_is_sent_back_within_the_retries():
    incomplete = {key: value for key, value in report_fields().items() if key != "efficiency"}
    scripted = ScriptedModel(incomplete, {**report_fields(), "summary": 3}, report_fields(summary="ok"))
    result = AbstractBaseCodeLoopingAgent(scripted.model, max_query_retries=2).query("x = 1", scan_with_states_on())
    assert result.output.summary == "ok" and len(scripted.requests) == 3


def test_the_report_record_keeps_its_section_order_and_titles():
    fields = CodeReportOutput.model_fields
    assert [(name, field.description) for name, field in fields.items()] == [
        ("summary", "Summary"), ("immediate_fixes", "Immediate Fixes"), ("lineage_review", "Analysis of Lineage"),
        ("code_quality_and_maintain", "Code Quality and Maintainability"),
        ("model_and_analysis", "Assessment of Models"),
        ("efficiency", "Analysis of Performance and Optimization Opportunities")]
    schema = CodeReportOutput.model_json_schema()
    assert schema["required"] == list(fields)
    assert schema["description"].splitlines()[0] == (
        "A Pydantic model class representing the output for code assessment reports.")
    assert schema["description"].splitlines()[10] == "        aspects."
