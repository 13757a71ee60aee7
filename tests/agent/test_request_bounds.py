"""Every agent's request fits a context of 8k tokens for shapes of script and data no one tuned it on:
long, odd or many column names, many frames and models, long sources and lines, many imports, long
test stories and many proposed fixes. Each row builds the request through the agent's own code."""

from __future__ import annotations

import asyncio
import json

import numpy as np
import pandas as pd
import pytest
from agent_doubles import Script, scripted_agent_class

from ovix_vantrel.agent.code_fix_base_agent import AbstractCodeFixAgent, FullCodeContext, SingleCodeFix
from ovix_vantrel.agent.code_reconciliation_base_agent import (
    AbstractCodeFixReconciliationAgent,
    CodeReconciliationContext,
)
from ovix_vantrel.agent.documentation_base_agent import DocumentationDeps
from ovix_vantrel.agent.implementations.code_assessment_agents.code_looping_agents import (
    AbstractBaseCodeLoopingAgent,
)
from ovix_vantrel.agent.prompt_budget import CONTEXT_TOKENS, estimated_tokens, shared_within, within_tokens
from ovix_vantrel.agent.prompts import PydanticPrompt
from ovix_vantrel.engine.entities.scanner import DataframeState
from ovix_vantrel.engine.implementations.scanner.scan_results import CodeScannerResult
from ovix_vantrel.engine.utils.code_utils import CodeFixRegion
from tests.agent.scripted_models import ScriptedDocumentationAgent, ScriptedModel, output_response, report_fields

ODD = 'température "{}"\nligne \'deux\' 温度{} 😀'


def column_names(shape: str, count: int) -> list[str]:
    if shape == "long":
        return [f"measurement_{number:04d}_" + "reading" * 27 for number in range(count)]
    if shape == "odd":
        return [ODD.format(number, number) for number in range(count)]
    return [f"sensor_{number:04d}" for number in range(count)]


def frame(shape: str, count: int, rows: int = 6) -> pd.DataFrame:
    rng = np.random.default_rng(count)
    data = pd.DataFrame(rng.uniform(0, 1, (rows, count)), columns=column_names(shape, count))
    data[data.columns[0]] = [f"text {shape} {value}" for value in range(rows)]
    return data


def request_text(messages, info) -> str:
    """Everything a request carries: instructions, every part of every message and the tools' schemas."""
    texts = []
    for message in messages:
        texts.append(getattr(message, "instructions", None) or "")
        texts += [part.content if isinstance(getattr(part, "content", None), str)
                  else json.dumps(getattr(part, "content", None) or getattr(part, "args", None), default=str)
                  for part in message.parts]
    tools = [*info.function_tools, *info.output_tools]
    texts.append(json.dumps([(tool.name, tool.description, tool.parameters_json_schema) for tool in tools]))
    return "\n".join(texts)


def assert_fits(texts: list[str]) -> None:
    sizes = [max(estimated_tokens(text), len(text) // 4) for text in texts]
    assert texts and max(sizes) <= CONTEXT_TOKENS, sizes


# --------------------------------------------------------------------------- the code fix

def story(shape: str, features: int, message: int) -> dict:
    names = column_names(shape, features)
    return {"test_name": "z_score " + "t" * message, "description": "Flags outliers. " * message,
            "terminal_features_set": set(names),
            "results_summary": {"thresholds": [-3.0, 3.0], "features": names,
                                "values_by_feature": {name: [f"value {index} " * 40 for index in range(30)]
                                                      for name in names}}}


def dataset_metadata(shape: str, count: int, object_id: int) -> dict:
    state = DataframeState(line_no=3, value=frame(shape, count), names={f"frame_{object_id}"})
    return {**state.metadata_json(), "object_id": object_id}


FIX_SHAPES = {
    # name: (column shape, columns, flagged features, length of a test's message, snippet, root causes)
    "one long single line": ("plain", 12, 2, 10, "lookup = {" + ", ".join(f"'k{i}': {i}" for i in range(6000)) + "}",
                             1),
    "a statement of 2,000 lines": ("plain", 12, 2, 10, "values = [\n" + "    1,\n" * 2000 + "]", 1),
    "long names, all flagged": ("long", 60, 60, 200, "frame = frame.copy()", 6),
    "odd names, all flagged": ("odd", 60, 60, 200, "frame = frame.copy()", 6),
    "2,000 columns": ("plain", 2000, 300, 2000, "frame = frame.copy()", 6),
}


def fix_context(shape, columns, flagged, message, snippet, causes) -> FullCodeContext:
    regions = {object_id: CodeFixRegion(code=snippet, start_line=object_id, start_column=0, end_line=object_id,
                                        end_column=len(snippet)) for object_id in range(1, causes + 1)}
    return FullCodeContext(original_code="x = 1\n" * (causes + 1), code_fix_regions=regions,
                           test_result_metadata={object_id: story(shape, flagged, message) for object_id in regions},
                           dataset_metadata={object_id: dataset_metadata(shape, columns, object_id)
                                             for object_id in regions},
                           code_scan_results=None)


@pytest.mark.parametrize("row", list(FIX_SHAPES), ids=list(FIX_SHAPES))
def test_a_fix_request_fits_for_every_shape(row):
    texts: list[str] = []
    script = Script(lambda messages, info: texts.append(request_text(messages, info)) or {"code_fixes": []})
    agent = scripted_agent_class(AbstractCodeFixAgent, script)(api_key="sk-test")
    imports = "\n".join(f"import package_{number} as alias_{number}" for number in range(400))
    with pytest.raises(Exception):  # the scripted answer proposes nothing; only the request matters here
        agent.query(PydanticPrompt(imports=imports), code_context=fix_context(*FIX_SHAPES[row]))
    assert_fits(texts)
    assert "left out here to fit the prompt" in texts[0]


def test_what_a_cut_fix_request_keeps_is_named_first_and_counted():
    recorder: list[str] = []
    script = Script(lambda messages, info: recorder.append(request_text(messages, info)) or {"code_fixes": []})
    agent = scripted_agent_class(AbstractCodeFixAgent, script)(api_key="sk-test")
    with pytest.raises(Exception):
        agent.query(PydanticPrompt(), code_context=fix_context("plain", 2000, 300, 2000, "frame = frame.copy()", 1))
    text = recorder[0]
    # The flagged features come first, the rest are counted, and a cut says how much it left out.
    assert "The issues that have their root cause in the datasets for this test are associated with the " \
           "following features: sensor_0000" in text
    assert "- Values of 298 more features were outside the range of the thresholds too." in text
    assert "more features." in text and "The test did not report any associated measures." in text
    # A long value and a long purpose are cut where they stand, saying how much was left out.
    assert "value 0 value 0 value 0 value 0 value 0 … (281 more characters)" in text
    # The frame by its kinds of column, and the flagged ones named.
    assert "1999 float64 columns" in text and "Flagged by the test:" in text


# --------------------------------------------------------------------------- reconciliation

@pytest.mark.parametrize("fixes, length", [(12, 3000), (40, 200), (3, 60000)])
def test_a_merge_request_fits_for_many_and_long_proposed_fixes(fixes, length):
    texts: list[str] = []
    scripted = Script(lambda messages, info: texts.append(request_text(messages, info))
                      or {"object_id": 1, "code_fix": "x = 2", "code_fix_description": "d",
                          "reconciliation_description": "r"})
    agent = scripted_agent_class(AbstractCodeFixReconciliationAgent, scripted)(api_key="sk-test")
    proposed = [SingleCodeFix(object_id=1, code_fix="x = [" + "1, " * length + "]",
                              code_fix_description="Keeps every reading. " * (length // 20)) for _ in range(fixes)]

    class Scan:
        imports = "\n".join(f"import package_{number}" for number in range(400))

    context = CodeReconciliationContext(original_code="x = 1\n", code_fix_region=CodeFixRegion(
        code="x = 1", start_line=1, start_column=0, end_line=1, end_column=5), single_code_fixes=proposed,
        dataset_metadata=dataset_metadata("odd", 30, 1), code_scan_results=Scan())
    asyncio.run(agent.run(context))
    assert_fits(texts)


# --------------------------------------------------------------------------- documentation and assessment

def scan_of(frames: int, shape: str, columns: int) -> CodeScannerResult:
    """`frames` frames, each made from the one before with one more column, and no two alike."""
    scan = CodeScannerResult()
    data = frame(shape, columns)
    previous = None
    for line in range(1, frames + 1):
        data = data.assign(**{f"step_{line}": float(line)})
        state = DataframeState(line_no=line, value=data.copy(), names={f"frame_{line}"})
        if previous is not None:
            state.parent.add(previous)
            previous.children.add(state)
        scan.add_result(state)
        previous = state
    return scan


SCRIPT_SHAPES = {
    # name: (source, frames, column shape, columns)
    "2,000 lines": ("\n".join(f"value_{i} = {i} * 2  # plain arithmetic" for i in range(2000)), 3, "plain", 8),
    "one very long line": ("lookup = {" + ", ".join(f"'k{i}': {i}" for i in range(8000)) + "}", 3, "plain", 8),
    "35 frames of long names": ("\n".join(f"frame_{i} = frame_{i - 1}.copy()" for i in range(40)), 35, "long", 30),
    "odd names, 2,000 columns": ("x = 1\n" * 60, 4, "odd", 2000),
    "a notebook of many cells": ("\n\n# In[ ]:\n\n".join(f"cell_{i} = {i}\nprint(cell_{i})" for i in range(600)),
                                 2, "plain", 8),
}


@pytest.mark.parametrize("row", list(SCRIPT_SHAPES), ids=list(SCRIPT_SHAPES))
def test_a_documentation_request_fits_for_every_shape(row):
    code, frames, shape, columns = SCRIPT_SHAPES[row]
    texts: list[str] = []
    text = "The script builds its frames step by step. It reads no files. It writes no files. It fits no model."

    def answer(messages, info):
        texts.append(request_text(messages, info))
        return output_response(info, {"documentation": text})

    agent = ScriptedDocumentationAgent(ScriptedModel(answer))
    deps = DocumentationDeps(code=code, scan_results=scan_of(frames, shape, columns))
    asyncio.run(agent.business_query_tool(deps=deps))
    assert_fits(texts)


@pytest.mark.parametrize("row", list(SCRIPT_SHAPES), ids=list(SCRIPT_SHAPES))
def test_every_assessment_request_fits_and_every_line_is_reviewed(row):
    code, frames, shape, columns = SCRIPT_SHAPES[row]
    texts: list[str] = []

    def answer(messages, info):
        texts.append(request_text(messages, info))
        # A report that grows with every batch, as a model's may.
        return output_response(info, report_fields(summary="A finding of this batch. " * 400 * len(texts)))

    asyncio.run(AbstractBaseCodeLoopingAgent(ScriptedModel(answer).model).query_async(
        code, scan_of(frames, shape, columns)))
    assert_fits(texts)
    ranges = [text.split("Batch Line Numbers: ")[1].split("\n")[0] for text in texts]
    # The batches follow each other from line 1 to the last, none skipped.
    firsts = [int(found.split(" to ")[0]) for found in ranges]
    lasts = [int(found.split(" to ")[1]) for found in ranges]
    assert firsts[0] == 1 and lasts[-1] == len(code.split("\n"))
    assert all(first == last + 1 for first, last in zip(firsts[1:], lasts))


# --------------------------------------------------------------------------- the cut itself

@pytest.mark.parametrize("text, tokens", [
    ("short text", 100),
    ("\n".join(f"line {i}" for i in range(5000)), 300),
    ("x" * 100000, 200),
    (ODD * 3000, 400),
])
def test_a_cut_text_fits_and_says_what_it_left_out(text, tokens):
    cut = within_tokens(text, tokens)
    assert estimated_tokens(cut) <= tokens
    if estimated_tokens(text) <= tokens:
        assert cut == text
    else:
        kept = cut.rsplit("\n[… ", 1)[0]
        assert text.startswith(kept)
        assert f"({len(text) - len(kept)} characters) left out here to fit the prompt]" in cut


def test_texts_that_share_an_allowance_give_the_short_ones_room_whole():
    short, long = "a short one", "word " * 20000
    kept = shared_within([short, long, long], 2000)
    assert kept[0] == short
    assert sum(estimated_tokens(text) for text in kept) <= 2000
