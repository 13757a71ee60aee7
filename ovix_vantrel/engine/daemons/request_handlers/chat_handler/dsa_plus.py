"""DSA+: scan the open script, test it, explain the failures, fix, reconcile and show the fixed code."""

from __future__ import annotations

from pathlib import Path
from typing import Any, Callable, Mapping

from ovix_vantrel.agent.agent_utils import (
    apply_reconciled_fixes,
    code_fixes_of,
    run_agent_code_fix_reconciliations,
)
from ovix_vantrel.agent.failures import failure_line
from ovix_vantrel.agent.prompts.code_block import code_block
from ovix_vantrel.agent.runtime import RunContext
from ovix_vantrel.engine.daemons.request_handlers.chat_handler.summaries import (
    summarize_code_fixes,
    summarize_pipeline_tests,
    summarize_rca_analysis,
    summarize_reconciled_code_fixes,
)
from ovix_vantrel.engine.daemons.request_handlers.chat_handler.types import AgentDeps
from ovix_vantrel.engine.daemons.runner_utils import run_rca_on_test_results, run_tests
from ovix_vantrel.engine.daemons.utils import get_file_source, working_directory

Log = Callable[[str], None]


def code_comparison(source_code: str, fixed_code: str) -> str:
    return (f"## Code Comparison\n### Original Code\n\n{code_block(source_code)}\n\n"
            f"### Fixed Code\n\n{code_block(fixed_code)}\n")


def _dataset_text(scan_results: Any, object_id: int) -> str:
    state = scan_results.get_state_by_object_id(object_id)
    if state is None:
        return f"dataset with id {object_id}"
    return f"dataset with variable names `{set(state.names) or 'set()'}` at line {state.line_no}"


def left_unchanged_text(scan_results: Any, reasons: Mapping[int, str], what: str) -> str | None:
    """One line per dataset whose fixes `what` (with the reason); None when there is none."""
    if not reasons:
        return None
    return "\n".join(f"- The fixes of the {_dataset_text(scan_results, object_id)} {what} ({reason}): "
                     "its code is left unchanged." for object_id, reason in reasons.items())


def failed_fixes_text(issues: Mapping[Any, tuple[Any, Any]], failed: list[tuple[Any, BaseException]]) -> str:
    """One line per failed test whose fix could not be made, with why."""
    lines = []
    for test_result, error in failed:
        state = issues[test_result][0]
        lines.append(f"- No fix for the test '{test_result.test_name}' of the dataset with variable names "
                     f"`{set(state.names) or 'set()'}` at line {state.line_no}: {failure_line(error)}")
    return "\n".join(lines)


NO_FIX = "No fix could be made: "


def code_fixes_line(fixes: Any, issues: Mapping) -> str:
    """The line that ends the fixing step, saying what came of it."""
    if fixes or not issues:
        made = fixes.queried - len(fixes.failed)
        return "Code fixes generated!" if not fixes.failed else \
            f"Code fixes generated for {made} of {fixes.queried} failed tests."
    if fixes.failed:
        return NO_FIX + failure_line(fixes.failed[0][1])
    if fixes.queried:
        return NO_FIX + "the model proposed no change"
    return NO_FIX + "no failed test has a dataset statement to fix"


def _new_scanner() -> Any:
    from ovix_vantrel.engine.implementations.scanner import DebuggerCodeScanner

    return DebuggerCodeScanner()


async def run_dsa_plus(deps: AgentDeps, log: Log) -> None:
    filename = deps["filename"]
    source_code = get_file_source(filename)
    file_path = Path(filename)
    log("# DSA+ Analysis Report")
    with working_directory(file_path.parent):
        scanner = _new_scanner()
        log("## Scanning code...")
        scan_results = scanner.scan_code(code_str=source_code, scan_globals={"__file__": filename})
        log("Scan complete!")

        log("## Running tests...")
        test_results_dict = run_tests(scan_results=scan_results)
        log("Tests complete!")
        if test_results_dict:
            log(summarize_pipeline_tests(test_results_dict))

        log("## Performing root cause analysis...")
        rca_issues = run_rca_on_test_results(scan_results=scan_results, test_results_dict=test_results_dict)
        log("RCA complete!")
        if rca_issues:
            log(summarize_rca_analysis(scan_results, rca_issues))

        log("## Generating code fixes...")
        issues = {test_result: (state, rca_results) for state, (test_result, rca_results) in rca_issues.items()}
        fixes = await code_fixes_of(scan_results=scan_results, source_code=source_code, issues=issues)
        # A failed fix is one test left unfixed, not the end of the run: the others still go on.
        if fixes.failed:
            log(failed_fixes_text(issues, fixes.failed))
        log(code_fixes_line(fixes, issues))
        if fixes:
            log(summarize_code_fixes(scan_results, fixes))

        log("## Reconciling fixes...")
        reconciled = await run_agent_code_fix_reconciliations(source_code=source_code, scan_results=scan_results,
                                                              code_fixes_by_state=fixes)
        # A dataset whose fixes could not be merged must not hide behind the completion line.
        not_reconciled = left_unchanged_text(scan_results, reconciled.not_reconciled, "could not be reconciled")
        if not_reconciled is not None:
            log(not_reconciled)
        log("Reconciliation complete!")
        if not reconciled:
            return
        log(summarize_reconciled_code_fixes(scan_results, reconciled))
        log("## Applying reconciled code fixes...")
        fixed_code = apply_reconciled_fixes(src_code=source_code, scan_results=scan_results,
                                            reconciled_code_fixes=reconciled)
        log("Fixes applied!")
        not_applied = left_unchanged_text(scan_results, fixed_code.skipped, "could not be applied")
        if not_applied is not None:
            log(not_applied)
        if fixed_code:
            log(code_comparison(source_code, fixed_code))


async def dsa_plus(ctx: RunContext[AgentDeps]) -> str:
    """Analyse Python code and generate AI powered fixes"""
    output: list[str] = []
    await run_dsa_plus(ctx.deps, output.append)
    return "\n\n".join(output)
