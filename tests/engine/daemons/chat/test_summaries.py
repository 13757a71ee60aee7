"""The four Markdown sections of the DSA+ report, character for character."""

from __future__ import annotations

from dataclasses import dataclass, field
from types import SimpleNamespace

import pytest

from ovix_vantrel.agent.agent_utils import ROOT_CAUSES_PER_FIX
from ovix_vantrel.agent.metadata_summaries import SAMPLE_FEATURES
from ovix_vantrel.engine.daemons.request_handlers.chat_handler import (
    summarize_code_fixes,
    summarize_pipeline_tests,
    summarize_rca_analysis,
    summarize_reconciled_code_fixes,
)


@dataclass(frozen=True)
class Node:
    text: str

    def as_string(self) -> str:
        return self.text


@dataclass(eq=False)
class State:
    line_no: int
    names: set = field(default_factory=set)
    node: Node | None = None
    object_id: int = 0


@dataclass(eq=False)
class Result:
    issues: int
    test: object = None
    test_name: str = "z_score"

    def number_of_issues(self) -> int:
        return self.issues


def entity_test(name, description):
    return SimpleNamespace(name=name, description=description)


class Scan:
    def __init__(self, *states):
        self.states = states

    def get_state_by_object_id(self, object_id):
        return next((state for state in self.states if state.object_id == object_id), None)


HEADER = "\n## Debug Pipeline Test Summary\n\n{run} tests have been run on this pipeline,\nwe identified **{failed}** that have failed.\n\n"


def test_an_empty_run_is_the_title_block_with_zero_counts():
    assert summarize_pipeline_tests({}) == HEADER.format(run=0, failed=0)


def test_failed_states_are_listed_by_line_with_unknown_for_what_is_missing():
    late = State(12, node=Node("late = frame.dropna()"))
    early = State(5)
    passing = State(1, node=Node("ok = 1"))
    same_line = State(5, node=Node("twin = early"))
    text = summarize_pipeline_tests({
        late: [Result(0, entity_test("a", "d")), Result(2, entity_test("outliers", "Finds outliers"))],
        passing: [Result(0, entity_test("b", "d"))],
        early: [Result(1, None), Result(3, entity_test("nulls", ""))],
        same_line: [Result(1, entity_test("dupes", "Finds duplicates"))],
    })
    assert text == HEADER.format(run=6, failed=4) + (
        "### Line 5: `Unknown`\n\n"
        "- **Unknown**: Unknown\n"
        "- **nulls**: Unknown\n"
        "### Line 5: `twin = early`\n\n"
        "- **dupes**: Finds duplicates\n"
        "### Line 12: `late = frame.dropna()`\n\n"
        "- **outliers**: Finds outliers\n")


def rca(*triples):
    return SimpleNamespace(get_terminal_node_context=lambda: list(triples))


def context(object_id):
    return SimpleNamespace(dataset=SimpleNamespace(object_id=object_id))


def test_the_rca_summary_names_each_terminal_dataset_it_can_place():
    source = State(3, {"raw"}, Node("raw = load()"), object_id=7)
    nodeless = State(4, {"tmp"}, None, object_id=8)
    tested = State(9, {"final"}, Node("final = raw * 2"), object_id=9)
    untraced = State(11, {"other"}, None, object_id=10)
    text = summarize_rca_analysis(Scan(source, nodeless, tested), {
        tested: (Result(1), rca((context(7), Result(1, test_name="z_score"), {"age"}),
                                (context(None), Result(1), {"x"}),
                                (context(8), Result(1), {"x"}),
                                (context(99), Result(1), {"x"}),
                                (context(7), Result(1, test_name="nulls"), set()))),
        untraced: (Result(1), rca()),
    })
    assert text == (
        "\n## Debug Pipeline Failed Tests RCA Summary\n\n"
        "### Failed tests at line 9: `final = raw * 2`\n\n"
        "Dataset with variable names `{'raw'}` at line 3 has identified variables `{'age'}` with issues causing "
        "`z_score`\n"
        "Dataset with variable names `{'raw'}` at line 3 has identified variables `set()` with issues causing "
        "`nulls`\n"
        "### Failed tests at line 11: `Unknown`\n\n")


def test_the_rca_summary_of_a_long_wide_lineage_names_a_few_of_each_and_counts_the_rest():
    steps = [State(n, {f"step{n}"}, Node(f"step{n} = step{n - 1}.copy()"), object_id=n) for n in range(1, 9)]
    tested = State(9, {"final"}, Node("final = step8 * 2"), object_id=9)
    columns = {f"sensor_{n:03d}" for n in range(600)}
    text = summarize_rca_analysis(Scan(*steps, tested), {tested: (Result(1), rca(
        *[(context(step.object_id), Result(1, test_name="concept_drift"), columns) for step in steps]))})
    shown = ", ".join(repr(name) for name in sorted(columns)[:SAMPLE_FEATURES])
    sentences = [line for line in text.split("\n") if line.startswith("Dataset with variable names")]
    assert sentences == [f"Dataset with variable names `{{'step{n}'}}` at line {n} has identified variables "
                         f"`{{{shown}}} and {600 - SAMPLE_FEATURES} more` with issues causing `concept_drift`"
                         for n in range(1, ROOT_CAUSES_PER_FIX + 1)]
    assert text.endswith(f"\n{8 - ROOT_CAUSES_PER_FIX} more root-cause datasets are left out of the fixes.\n")


def fix(origin, code, description="Drop the bad rows.", test_name="z_score"):
    return SimpleNamespace(originating_state=origin, originating_test=SimpleNamespace(name=test_name),
                           code_fix=code, code_fix_description=description)


def test_fixes_are_grouped_by_the_state_whose_test_failed():
    origin = State(12, {"selected"}, Node("selected = scaled"))
    first = State(3, {"raw"}, Node("raw = load()"), object_id=1)
    second = State(5, {"mid"}, None, object_id=2)
    text = summarize_code_fixes(Scan(first, second), {
        1: [fix(origin, "raw = load().dropna()")],
        2: [fix(origin, "mid = raw", "Keep it.", "nulls")],
        3: [fix(origin, "never shown")],
    })
    assert text == (
        "\n## LLM Fixes for Failed Tests\n\n"
        "### Fix for failed test(s) originating at line 12 for variable {'selected'}\n\n"
        "#### Fix for test 'z_score' at line 3\n\n"
        "**Original code:**\n\n```python\nraw = load()\n```\n\n"
        "**Fixed code:**\n\n```python\nraw = load().dropna()\n```\n\n"
        "**Explanation:**\n\nDrop the bad rows.\n\n"
        "#### Fix for test 'nulls' at line 5\n\n"
        "**Original code:**\n\n```python\nUnknown\n```\n\n"
        "**Fixed code:**\n\n```python\nmid = raw\n```\n\n"
        "**Explanation:**\n\nKeep it.\n\n")
    assert summarize_code_fixes(Scan(), {3: [fix(origin, "x")]}) == "\n## LLM Fixes for Failed Tests\n\n"


def test_reconciled_fixes_show_both_explanations():
    raw = State(3, {"raw"}, Node("raw = load()"), object_id=1)
    reconciled = SimpleNamespace(code_fix="raw = load().dropna()", code_fix_description="Drop the bad rows.",
                                 reconciliation_description="None needed for single fix")
    text = summarize_reconciled_code_fixes(Scan(raw), {1: reconciled, 2: reconciled})
    assert text == (
        "\n## Reconciled LLM Fixes for Failed Tests\n\n"
        "### Reconciled fix for failed test(s) with root cause at line 3 for variable {'raw'}\n\n"
        "**Original code:**\n\n```python\nraw = load()\n```\n\n"
        "**Reconciled code:**\n\n```python\nraw = load().dropna()\n```\n\n"
        "**Code Explanation:**\n\nDrop the bad rows.\n\n"
        "**Reconciliation Explanation:**\n\nNone needed for single fix\n\n")


@pytest.mark.parametrize("value", ["<b>&</b>", "{{ not_a_placeholder }}"])
def test_values_go_in_unescaped_and_unrendered(value):
    raw = State(3, {"raw"}, Node(value), object_id=1)
    reconciled = SimpleNamespace(code_fix=value, code_fix_description="", reconciliation_description="")
    assert summarize_reconciled_code_fixes(Scan(raw), {1: reconciled}).count(value) == 2
