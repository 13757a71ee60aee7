"""The reconciliation agent and the single-region code-fix agent against scripted models."""

from __future__ import annotations

import asyncio
import logging
from types import SimpleNamespace

import pytest
from agent_doubles import Script, scripted_agent_class

from ovix_vantrel.agent import base_agent
from ovix_vantrel.agent.code_fix_base_agent import InvalidPythonCodeError, SingleCodeFix
from ovix_vantrel.agent.code_reconciliation_base_agent import (
    FIXES_PER_MERGE,
    AbstractCodeFixReconciliationAgent,
    CodeReconciliationContext,
    ReconciledSingleCodeFix,
)
from ovix_vantrel.agent.prompts import PydanticPrompt
from ovix_vantrel.agent.prompts.utils import PromptLoader
from ovix_vantrel.engine.utils.code_utils import CodeFixRegion

SCRIPT = "import pandas as pd\nraw = pd.read_csv('a.csv')\nclean = raw.dropna()\n"
REGION = CodeFixRegion(code="raw.dropna()", start_line=3, start_column=8, end_line=3, end_column=20)
PROPOSED = [SingleCodeFix(object_id=7, code_fix="raw.dropna(subset=['a'])", code_fix_description="keep rows"),
            SingleCodeFix(object_id=7, code_fix="raw.fillna(0)", code_fix_description="fill gaps")]


def merged(code: str, object_id: int = 7) -> dict:
    return {"object_id": object_id, "code_fix": code, "code_fix_description": "merged",
            "reconciliation_description": "took both"}


def reconciliation_context(imports: str = "", metadata=None) -> CodeReconciliationContext:
    return CodeReconciliationContext(original_code=SCRIPT, code_fix_region=REGION, single_code_fixes=PROPOSED,
                                     dataset_metadata=metadata if metadata is not None else {"object_id": "7"},
                                     code_scan_results=SimpleNamespace(imports=imports))


def reconciler(script: Script, built_with=None, **kwargs) -> AbstractCodeFixReconciliationAgent:
    return scripted_agent_class(AbstractCodeFixReconciliationAgent, script, built_with)(api_key="sk-test", **kwargs)


@pytest.mark.parametrize("bad_code, retry_text", [
    ("raw.fillna(0)\n  .dropna()", "Syntax error on line 2: unexpected indent."),
    ("raw.fillna(\n0", "Syntax error on line 1: '(' was never closed."),
    # Parses alone; spliced into `clean = ...` it does not.
    ("import numpy", "The code fix(es) led to errors in the code: <code string>:3:9: invalid syntax\n"
                     "clean = import numpy\n        ^\n. Please fix the Python syntax and try again."),
    ("", "The code fix is empty. Please give the complete replacement code for the code snippet and try again."),
])
def test_a_rejected_merge_goes_back_with_the_reason(bad_code, retry_text):
    script = Script(merged(bad_code), merged("raw.dropna(subset=['a']).fillna(0)"))
    result = asyncio.run(reconciler(script).run(code_context=reconciliation_context()))
    assert script.retry_texts == [retry_text]
    assert result.output.code_fix == "raw.dropna(subset=['a']).fillna(0)"


def test_a_merge_with_only_warnings_is_accepted_and_its_id_kept_as_written():
    script = Script(merged("undefined_name.fillna(0)", object_id=99))
    result = reconciler(script).run_sync(code_context=reconciliation_context())
    assert result.output == ReconciledSingleCodeFix(**merged("undefined_name.fillna(0)", object_id=99))


def test_the_merge_gives_up_after_its_retries():
    script = Script(*[merged("raw.(")] * 3)
    with pytest.raises(InvalidPythonCodeError, match="Agent failed to produce valid Python code after multiple "):
        reconciler(script).run_sync(code_context=reconciliation_context())
    assert len(script.requests) == 3


def test_run_sync_refuses_a_running_loop_and_asks_nothing():
    script = Script()

    async def inside_a_loop():
        reconciler(script).run_sync(code_context=reconciliation_context())

    with pytest.raises(RuntimeError, match="^Cannot use run_sync from within an async context$"):
        asyncio.run(inside_a_loop())
    assert script.requests == []


@pytest.mark.parametrize("imports, user_prompt_line", [
    ("", "This script imports no packages."),
    (None, "This script imports no packages."),
    # The script's own text goes in as the file writes it.
    ("import pandas as pd\nfrom a import <b>", "These are the packages imported in my script: import pandas as pd\n"
                                               "from a import <b>"),
])
def test_the_user_prompt_carries_the_imports(imports, user_prompt_line):
    script = Script(merged("raw.fillna(0)"))
    asyncio.run(reconciler(script).run(code_context=reconciliation_context(imports=imports)))
    assert user_prompt_line in script.first_request.parts[-1].content


def test_instructions_are_the_proposed_fixes_then_the_dataset():
    script = Script(merged("raw.fillna(0)"))
    asyncio.run(reconciler(script).run(code_context=reconciliation_context()))
    assert script.first_request.instructions == (
        "The following are the proposed individual code fixes: \n"
        "<Code Fixes>\n"
        "  <Code Fix>\n    <code>\n```python\nraw.dropna(subset=['a'])\n```\n    </code>\n"
        "    <description>keep rows</description>\n  </Code Fix>\n"
        "  <Code Fix>\n    <code>\n```python\nraw.fillna(0)\n```\n    </code>\n"
        "    <description>fill gaps</description>\n  </Code Fix>\n"
        "</Code Fixes>\n\n"
        "The following is the test metadata: \n<dataset_metadata><metadata>\n  <dataset_id>7</dataset_id>\n"
        "  <metadata>The dataset with ID **Unknown** (object ID 7) was used.</metadata>\n</metadata>"
        "</dataset_metadata>")


def test_a_merge_of_many_fixes_shows_as_many_as_it_has_room_for_and_counts_the_rest():
    proposed = [SingleCodeFix(object_id=7, code_fix=f"raw.fillna({n})", code_fix_description=f"fill with {n}")
                for n in range(FIXES_PER_MERGE + 5)]
    context = reconciliation_context()
    context.single_code_fixes = proposed
    script = Script(merged("raw.fillna(0)"))
    asyncio.run(reconciler(script).run(code_context=context))
    shown = script.first_request.instructions
    assert shown.count("<Code Fix>") == FIXES_PER_MERGE and f"raw.fillna({FIXES_PER_MERGE - 1})" in shown
    assert f"raw.fillna({FIXES_PER_MERGE})" not in shown
    assert "</Code Fixes>\n5 more fixes of this code were proposed and are not shown.\n\n" in shown


@pytest.mark.parametrize("kwargs, expected, messages", [
    ({}, {"model_name": "scripted-default", "settings": {"temperature": 0.0}, "retries": 2}, []),
    ({"temperature": -0.5, "max_query_retries": 0, "model_name": ""},
     {"model_name": "scripted-default", "settings": {"temperature": 0.0}, "retries": 1},
     ["Cannot have negative model `temperature` values. Setting to 0.0.",
      "Cannot have less than 1 query retries. Setting to 1."]),
    ({"temperature": 0.3, "model_name": "claude-x"},
     {"model_name": "claude-x", "settings": {"temperature": 0.3}, "retries": 2}, []),
])
def test_construction_clamps_and_logs(caplog, kwargs, expected, messages):
    built_with = []
    broken = merged("raw.(")
    script = Script(*[broken] * (expected["retries"] + 1))
    with caplog.at_level(logging.DEBUG, logger="Code Reconciliation Agent"):
        agent = reconciler(script, built_with, **kwargs)
    assert [record.getMessage() for record in caplog.records] == messages
    assert built_with == [{"api_key": "sk-test", "model_name": expected["model_name"],
                           "settings": expected["settings"]}]
    with pytest.raises(InvalidPythonCodeError):
        agent.run_sync(code_context=reconciliation_context())
    assert len(script.requests) == expected["retries"] + 1


@pytest.mark.parametrize("system_prompt, expected", [
    (None, PromptLoader("reconciliation_prompts.yml").render("reconciliation_agent", "system")),
    ("", ""),
    ("Merge.", "Merge."),
])
def test_the_system_prompt_is_rendered_only_when_none_is_given(system_prompt, expected):
    script = Script(merged("raw.fillna(0)"))
    asyncio.run(reconciler(script, system_prompt=system_prompt).run(code_context=reconciliation_context()))
    system_parts = [part.content for part in script.first_request.parts if part.part_kind == "system-prompt"]
    assert system_parts == [expected]


# --------------------------------------------------------------------------- single-region agent

LINE_SCRIPT = "a = 1; b = 2\nprint(a + b)\n"


def region_context(**overrides) -> base_agent.FullCodeContext:
    fields = dict(original_code=LINE_SCRIPT, start_line=1, start_column=0, end_line=1, end_column=5,
                  test_result_metadata={"test_name": "z_score"}, dataset_metadata={"object_id": "3"})
    fields.update(overrides)
    return base_agent.FullCodeContext(**fields)


def single_fix(code: str) -> dict:
    return {"fixed_code": code, "fix_description": "changed"}


def single_region_agent(script: Script, **kwargs) -> base_agent.AbstractCodeFixAgent:
    return scripted_agent_class(base_agent.AbstractCodeFixAgent, script)(api_key="sk-test", **kwargs)


@pytest.mark.parametrize("bad_code, retry_start", [
    ("  a = 3", "Syntax error on line 1: unexpected indent. Please fix the Python syntax and try again."),
    # The region is the first of two statements on one line: a fix ending in a line break
    # leaves the second one starting with the semicolon.
    ("a = 3\n", "The code fix led to errors in the code: <code string>:2:1: invalid syntax\n"),
    ("", "The code fix is empty. Please give the complete replacement code for the code snippet and try again."),
    # The region given back, spaced anew: no change.
    ("a  =  1", "The model proposed no change to line 1: the code fix is the original code"),
])
def test_single_region_rejections(bad_code, retry_start):
    script = Script(single_fix(bad_code), single_fix("a = 3"))
    result = single_region_agent(script).query(PydanticPrompt(), code_context=region_context())
    [retry_text] = script.retry_texts
    assert retry_text.startswith(retry_start)
    assert result.output == base_agent.CodeFixOutput(**single_fix("a = 3"))


def test_single_region_gives_up_with_its_own_error_and_accepts_warnings():
    script = Script(*[single_fix("a = (")] * 3)
    with pytest.raises(base_agent.InvalidPythonCodeError) as caught:
        single_region_agent(script).query(PydanticPrompt(), code_context=region_context())
    assert not isinstance(caught.value, InvalidPythonCodeError) and len(script.requests) == 3

    unchanged = Script(*[single_fix("a = 1")] * 3)
    with pytest.raises(base_agent.InvalidPythonCodeError, match=r"^The model proposed no change to line 1 \(3 attempts\)$"):
        single_region_agent(unchanged).query(PydanticPrompt(), code_context=region_context())

    accepted = Script(single_fix("import os\na = missing"))
    assert single_region_agent(accepted).query(PydanticPrompt(), code_context=region_context()).output.fixed_code \
        == "import os\na = missing"


def test_single_region_instructions_are_the_plain_summaries():
    script = Script(single_fix("a = 3"))
    single_region_agent(script).query(PydanticPrompt(), code_context=region_context(
        test_result_metadata={"test_name": "z_score", "dataset_object_id": "3"}))
    assert script.first_request.instructions.startswith(
        "The test **z_score** was executed.\nIt is designed to: \nThe test was run on the dataset with ID **3**.")
    assert "<" not in script.first_request.instructions
    assert script.first_request.instructions.endswith(
        "This summary provides an overview of the dataset's structure and value distributions.")


def test_the_stock_test_model_answer_fits_the_schema_and_passes_the_checks():
    from pydantic_ai.models.test import TestModel

    class StockModelAgent(AbstractCodeFixReconciliationAgent):
        def get_model(self, api_key, model_name, settings):
            return TestModel(custom_output_args=merged("raw.fillna(0)", object_id=7))

        def get_default_model_name(self):
            return "test"

    result = StockModelAgent(api_key="sk-test").run_sync(code_context=reconciliation_context())
    assert result.output == ReconciledSingleCodeFix(**merged("raw.fillna(0)", object_id=7))
