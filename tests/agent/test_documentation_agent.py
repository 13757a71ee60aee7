"""The documentation agent: two sub-agents, their prompts and instructions, and failed sections."""

from __future__ import annotations

import asyncio

import pandas as pd
import pytest

from ovix_vantrel.agent.documentation_base_agent import (
    DocumentationBuilderOutput,
    DocumentationDeps,
    DocumentationOutput,
    extract_text,
)
from ovix_vantrel.agent.prompts import get_prompt
from ovix_vantrel.engine.entities.scanner import DataframeState
from ovix_vantrel.engine.implementations.scanner.scan_results import CodeScannerResult
from tests.agent.scripted_models import ScriptedDocumentationAgent, ScriptedModel

TECHNICAL_PROMPT = "\n".join([
    "", " " * 8 + "Focus on reviewing:", " " * 12 + "- Data transformations", " " * 4 + "- Job schedules", "",
    " " * 8 + "Generate documentation for the above focus areas.", "",
    " " * 8 + "Remember to keep all comments on the areas stated above.", " " * 8])


# A sentence for each focus area of the technical (two) and the business documentation (three).
TECHNICAL_TEXT = "## Data transformations\nThe script reads the amounts into a frame.\n## Job schedules\nIt runs once, by hand."
BUSINESS_TEXT = ("The pipeline totals the amounts of the loans. It reads one file and writes no other. "
                 "Rows without an amount are left out.")


def frame_state(line, names):
    return DataframeState(line_no=line, value=pd.DataFrame({"amount": [1.5, 2.5]}), names=names)


@pytest.fixture
def lineage_scan():
    """raw -> middle -> final, plus a lone frame: middle has both a parent and a child."""
    scan = CodeScannerResult()
    raw, middle, final, lone = (frame_state(line, {name}) for line, name in
                                ((1, "raw"), (2, "middle"), (3, "final"), (4, "lone")))
    raw.children.add(middle)
    middle.parent.add(raw)
    middle.children.add(final)
    final.parent.add(middle)
    for state in (raw, middle, final, lone):
        scan.add_result(state)
    return scan


def instructions_sent(scripted: ScriptedModel) -> str:
    messages, _ = scripted.requests[0]
    return messages[0].instructions


def test_a_section_query_sends_its_focus_list_the_code_and_the_key_states(lineage_scan):
    scripted = ScriptedModel({"documentation": TECHNICAL_TEXT})
    agent = ScriptedDocumentationAgent(scripted)
    result = asyncio.run(agent.technical_query_tool(deps=DocumentationDeps(code="x = 1", scan_results=lineage_scan)))
    assert result == DocumentationBuilderOutput(documentation=TECHNICAL_TEXT)
    assert scripted.prompts == [TECHNICAL_PROMPT]
    instructions = instructions_sent(scripted)
    assert instructions.startswith(get_prompt("documentation_system_prompt").strip())
    assert "The user's code:\n```python\nx = 1\n```" in instructions
    assert "`raw`" in instructions and "`final`" in instructions and "`lone`" in instructions
    assert "`middle`" not in instructions
    assert "\nMetadata from code scan:\nDataset `raw` (object ID " in instructions


def test_metadata_of_a_scan_without_key_states_says_so():
    agent = ScriptedDocumentationAgent(ScriptedModel({"documentation": ""}))

    class Context:
        deps = DocumentationDeps(code="", scan_results=CodeScannerResult())

    assert agent.add_metadata(Context) == "Metadata from code scan:\nNo datasets or models were recorded."
    assert agent.add_code(Context) == "The user's code:\n```python\n\n```"


def test_the_business_query_runs_its_own_sub_agent_with_its_focus_areas(lineage_scan):
    scripted = ScriptedModel({"documentation": BUSINESS_TEXT})
    agent = ScriptedDocumentationAgent(scripted)
    asyncio.run(agent.business_query_tool(deps=DocumentationDeps(code="", scan_results=lineage_scan)))
    (prompt,) = scripted.prompts
    assert prompt.split("\n")[2] == (" " * 12 + "- High level summary of the pipeline.This should be few sentences "
                                     "summarizing what the code is aiming to do.Try to include the a few words on "
                                     "the inputs used and the outputs produced in business terms.")
    assert prompt.split("\n")[3:5] == [" " * 4 + "- Plain-English explanations of code functionality",
                                       " " * 4 + "- Business logic and rules"]


@pytest.mark.parametrize("options, model_name, temperature, prompt", [
    ({}, "default-model", 0.0, None),
    ({"model_name": "", "system_prompt": ""}, "default-model", 0.0, None),
    ({"model_name": "chosen", "system_prompt": "Own prompt.", "temperature": 0.7}, "chosen", 0.7, "Own prompt."),
])
def test_constructor_defaults(options, model_name, temperature, prompt):
    agent = ScriptedDocumentationAgent(ScriptedModel({"documentation": TECHNICAL_TEXT}), **options)
    (request,) = agent.model_requests
    assert (request["model_name"], request["settings"]) == (model_name, {"temperature": temperature})
    asyncio.run(agent.technical_query_tool(deps=DocumentationDeps(code="", scan_results=CodeScannerResult())))
    expected = prompt if prompt is not None else get_prompt("documentation_system_prompt")
    assert instructions_sent(agent.scripted).startswith(expected.strip())


def test_output_retries_bound_the_answers_that_fail_validation():
    scripted = ScriptedModel({"wrong": 1}, {"wrong": 2}, {"documentation": TECHNICAL_TEXT})
    deps = DocumentationDeps(code="", scan_results=CodeScannerResult())
    assert asyncio.run(ScriptedDocumentationAgent(scripted, max_query_retries=2)
                       .technical_query_tool(deps=deps)).documentation == TECHNICAL_TEXT
    scripted = ScriptedModel({"wrong": 1}, {"wrong": 2}, {"documentation": TECHNICAL_TEXT})
    # Given up after its retries, named by the field the replies got wrong.
    with pytest.raises(Exception, match="after multiple attempts: documentation: Field required$"):
        asyncio.run(ScriptedDocumentationAgent(scripted, max_query_retries=1).technical_query_tool(deps=deps))


def answer_by_section(technical, business):
    def answer(messages, info):
        from tests.agent.scripted_models import output_response, user_prompt

        outcome = technical if "Data transformations" in user_prompt(messages) else business
        if isinstance(outcome, Exception):
            raise outcome
        return output_response(info, {"documentation": outcome})
    return answer


@pytest.mark.parametrize("technical, business, expected", [
    (TECHNICAL_TEXT, BUSINESS_TEXT, DocumentationOutput(technical=TECHNICAL_TEXT, business=BUSINESS_TEXT)),
    (ValueError(""), BUSINESS_TEXT,
     DocumentationOutput(technical="Error generating section: ValueError: ", business=BUSINESS_TEXT)),
    (RuntimeError("down"), KeyError("k"),
     DocumentationOutput(technical="Error generating section: RuntimeError: down",
                         business="Error generating section: KeyError: 'k'")),
])
def test_both_sections_run_and_a_failed_one_carries_its_error(technical, business, expected):
    agent = ScriptedDocumentationAgent(ScriptedModel(answer_by_section(technical, business)))
    deps = DocumentationDeps(code="", scan_results=CodeScannerResult())
    assert agent.generate_documentation_sync(deps) == expected
    assert asyncio.run(agent.generate_documentation(deps)) == expected


def test_the_blocking_form_refuses_to_run_inside_an_event_loop():
    scripted = ScriptedModel({"documentation": ""})
    agent = ScriptedDocumentationAgent(scripted)

    async def call_from_loop():
        agent.generate_documentation_sync(DocumentationDeps(code="", scan_results=CodeScannerResult()))

    with pytest.raises(RuntimeError, match="cannot be called from an async context"):
        asyncio.run(call_from_loop())
    assert scripted.requests == []


def test_extract_text():
    assert extract_text(DocumentationBuilderOutput(documentation="d")) == "d"
    assert extract_text(TimeoutError("slow")) == "Error generating section: TimeoutError: slow"


@pytest.mark.parametrize("answers, kind, outcome", [
    # The names of the focus areas alone, or a sentence for one of two sections: asked again, then refused.
    (["Data transformations"] * 3, "technical", "The documentation the model wrote is incomplete: 0 sentences for 2 "
                                               "sections (3 attempts)"),
    (["- Reads the amounts into a frame"] * 3, "technical",
     "The documentation the model wrote is incomplete: 1 sentence for 2 sections (3 attempts)"),
    ([TECHNICAL_TEXT] * 3, "business", "The documentation the model wrote is incomplete: 2 sentences for 3 sections "
                                       "(3 attempts)"),
    (["Data transformations", TECHNICAL_TEXT], "technical", TECHNICAL_TEXT),
    # Bullets without full stops are sentences too.
    (["- Reads the amounts into a frame\n- Drops the rows without an amount"], "technical", None),
])
def test_documentation_shorter_than_a_sentence_per_section_is_refused(answers, kind, outcome):
    from ovix_vantrel.agent.failures import failure_line

    scripted = ScriptedModel(*[{"documentation": answer} for answer in answers])
    query = getattr(ScriptedDocumentationAgent(scripted), f"{kind}_query_tool")
    deps = DocumentationDeps(code="", scan_results=CodeScannerResult())
    if outcome is None or not outcome.startswith("The documentation the model wrote"):
        assert asyncio.run(query(deps=deps)).documentation == (outcome or answers[-1])
        assert len(scripted.requests) == len(answers)
        return
    with pytest.raises(Exception) as caught:
        asyncio.run(query(deps=deps))
    assert failure_line(caught.value) == outcome
