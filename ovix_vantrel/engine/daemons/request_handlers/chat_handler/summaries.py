"""Markdown sections of the DSA+ report, one per stage of the pipeline."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from jinja2 import Environment

from ovix_vantrel.agent.prompts.code_block import code_block

from ovix_vantrel.agent.agent_utils import ROOT_CAUSES_PER_FIX
from ovix_vantrel.agent.metadata_summaries import SAMPLE_FEATURES, text_form

if TYPE_CHECKING:  # pragma: no cover
    from ovix_vantrel.engine.daemons.request_handlers.chat_handler.types import Fixes, ReconciledFixes

# Autoescaping stays off: the values are code and Markdown, and must go in unchanged.
env = Environment(trim_blocks=True, lstrip_blocks=True)
# Code in a fenced block its own backticks cannot close: the report goes to the chat's model as well as the user.
env.filters["code_block"] = code_block


def _template_text(*lines: str) -> str:
    return "\n".join(lines) + "\n"


TESTS_TEMPLATE = _template_text(
    "",
    "## Debug Pipeline Test Summary",
    "",
    "{{num_tests_run}} tests have been run on this pipeline,",
    "we identified **{{num_failed_tests}}** that have failed.",
    "",
    "{% for state, tests in failed_tests_dict.items() %}",
    '### Line {{state.line_no}}: `{{ state.node.as_string() if state.node else "Unknown" }}`',
    "",
    "{% for test in tests %}",
    '- **{{ test.test.name or "Unknown" }}**: {{ test.test.description or "Unknown" }}',
    "{% endfor %}",
    "{% endfor %}",
)

RCA_TEMPLATE = _template_text(
    "",
    "## Debug Pipeline Failed Tests RCA Summary",
    "",
    "{% for section in summary %}",
    "### Failed tests at line {{ section.line_no }}: `{{ section.node_str }}`",
    "",
    "{% for issue in section.issues %}",
    "{{ issue }}",
    "{% endfor %}",
    "{% if section.left_out %}",
    "{{ section.left_out }} more root-cause datasets are left out of the fixes.",
    "{% endif %}",
    "{% endfor %}",
)

FIXES_TEMPLATE = _template_text(
    "",
    "## LLM Fixes for Failed Tests",
    "",
    "{% for state, state_fixes in code_fixes_indexed_by_origin.items() %}",
    "### Fix for failed test(s) originating at line {{ state.line_no }} for variable {{ state.names }}",
    "",
    "{% for sub_state, fix in state_fixes %}",
    "#### Fix for test '{{ fix.originating_test.name }}' at line {{ sub_state.line_no }}",
    "",
    "**Original code:**",
    "",
    '{{ (sub_state.node.as_string() if sub_state.node else "Unknown") | code_block }}',
    "",
    "**Fixed code:**",
    "",
    "{{ fix.code_fix | code_block }}",
    "",
    "**Explanation:**",
    "",
    "{{ fix.code_fix_description }}",
    "",
    "{% endfor %}",
    "{% endfor %}",
)

RECONCILED_FIXES_TEMPLATE = _template_text(
    "",
    "## Reconciled LLM Fixes for Failed Tests",
    "",
    "{% for state, reconciled_code_fix in reconciled_fixes_by_state.items() %}",
    "### Reconciled fix for failed test(s) with root cause at line {{ state.line_no }} for variable "
    "{{ state.names }}",
    "",
    "**Original code:**",
    "",
    '{{ (state.node.as_string() if state.node else "Unknown") | code_block }}',
    "",
    "**Reconciled code:**",
    "",
    "{{ reconciled_code_fix.code_fix | code_block }}",
    "",
    "**Code Explanation:**",
    "",
    "{{reconciled_code_fix.code_fix_description}}",
    "",
    "**Reconciliation Explanation:**",
    "",
    "{{ reconciled_code_fix.reconciliation_description }}",
    "",
    "{% endfor %}",
)


def _statement_text(state: Any) -> str:
    return state.node.as_string() if state.node else "Unknown"


def summarize_pipeline_tests(test_run_dict: dict) -> str:
    failed_by_state = {}
    for state, results in test_run_dict.items():
        failed = [result for result in results if result.number_of_issues() > 0]
        if failed:
            failed_by_state[state] = failed
    # sorted() is stable: states on one line keep their run order.
    failed_tests_dict = dict(sorted(failed_by_state.items(), key=lambda item: item[0].line_no))
    num_failed_tests = sum(len(results) for results in failed_tests_dict.values())
    num_tests_run = sum(len(results) for results in test_run_dict.values())
    return env.from_string(TESTS_TEMPLATE).render(num_tests_run=num_tests_run,
                                                  num_failed_tests=num_failed_tests,
                                                  failed_tests_dict=failed_tests_dict)


def _rca_issue_sentence(dataset_state: Any, features: Any, test_result: Any) -> str:
    return (f"Dataset with variable names `{_set_text(dataset_state.names)}` at line "
            f"{dataset_state.line_no} has identified variables `{_set_text(features)}` with issues "
            f"causing `{test_result.test_name}`")


def _set_text(names: Any) -> str:
    # Written as the user's own interpreter prints a set, whatever collection it arrives as; a root cause
    # over every column of a wide frame names as many as a flagged feature's evidence would, and counts the
    # rest: the report goes back to the chat's model as well, once for each root cause.
    names = set(names) if names else set()
    if not names:
        return "set()"
    if len(names) <= SAMPLE_FEATURES:
        return repr(names)
    shown = sorted(names, key=text_form)[:SAMPLE_FEATURES]
    return "{" + ", ".join(repr(name) for name in shown) + f"}} and {len(names) - SAMPLE_FEATURES} more"


def summarize_rca_analysis(scan_results: Any, rca_issue_dict_by_state: dict) -> str:
    summary = []
    for state, (_, rca_results) in rca_issue_dict_by_state.items():
        issues = []
        for context, test_result, features in rca_results.get_terminal_node_context():
            object_id = context.dataset.object_id
            if object_id is None:
                continue
            dataset_state = scan_results.get_state_by_object_id(object_id)
            if dataset_state is None or not dataset_state.node:
                continue
            issues.append(_rca_issue_sentence(dataset_state, features, test_result))
        # The fixes are made for as many root causes of a test as a fix query covers.
        summary.append({"line_no": state.line_no, "node_str": _statement_text(state),
                        "issues": issues[:ROOT_CAUSES_PER_FIX], "left_out": max(len(issues) - ROOT_CAUSES_PER_FIX, 0)})
    return env.from_string(RCA_TEMPLATE).render(summary=summary)


def summarize_code_fixes(scan_results: Any, code_fixes_with_state: Fixes) -> str:
    code_fixes_indexed_by_origin: dict = {}
    for object_id, fixes in code_fixes_with_state.items():
        dataset_state = scan_results.get_state_by_object_id(object_id)
        if dataset_state is None:
            continue
        for fix in fixes:
            code_fixes_indexed_by_origin.setdefault(fix.originating_state, []).append((dataset_state, fix))
    return env.from_string(FIXES_TEMPLATE).render(code_fixes_indexed_by_origin=code_fixes_indexed_by_origin)


def summarize_reconciled_code_fixes(scan_results: Any, reconciled_fixes: ReconciledFixes) -> str:
    reconciled_fixes_by_state = {}
    for object_id, reconciled_fix in reconciled_fixes.items():
        dataset_state = scan_results.get_state_by_object_id(object_id)
        if dataset_state is not None:
            reconciled_fixes_by_state[dataset_state] = reconciled_fix
    return env.from_string(RECONCILED_FIXES_TEMPLATE).render(
        reconciled_fixes_by_state=reconciled_fixes_by_state)
