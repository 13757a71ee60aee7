"""From root-cause findings to fixed source: code-fix queries over all failed tests, the
reconciliation of several fixes per dataset, and the application of the result."""

from __future__ import annotations

import ast
import asyncio
import logging
from collections.abc import Mapping
from typing import Any, Optional

from pydantic import ConfigDict

from ovix_vantrel.agent.code_fix_base_agent import (
    AbstractCodeFixAgent,
    FullCodeContext,
    SingleCodeFix,
    shown_regions,
)
from ovix_vantrel.agent.code_reconciliation_base_agent import (
    AbstractCodeFixReconciliationAgent,
    CodeReconciliationContext,
    ReconciledSingleCodeFix,
)
from ovix_vantrel.agent.fix_checks import same_code
from ovix_vantrel.agent.keys import hide_keys
from ovix_vantrel.agent.metadata_summaries import flagged_values, measured_values
from ovix_vantrel.agent.prompts.pydantic_prompt import PydanticPrompt
from ovix_vantrel.engine.entities.scanner import AbstractDataState, State
from ovix_vantrel.engine.entities.test_config import EntityTest
from ovix_vantrel.engine.utils.code_utils import CodeFixRegion, apply_multiline_code_fix

logger = logging.getLogger(__name__)

SINGLE_FIX_RECONCILIATION = "None needed for single fix"


class SingleCodeFixWithOrigin(SingleCodeFix):
    model_config = ConfigDict(arbitrary_types_allowed=True)

    originating_state: State
    originating_test: EntityTest
    # The code the fix replaces, as its query showed it: a statement's first lines where the prompt had
    # room for no more.
    region: Optional[CodeFixRegion] = None


# --------------------------------------------------------------------------- regions and metadata

def _text_column(node: Any, line_number: int, byte_column: int) -> int:
    """The parser counts columns in UTF-8 bytes; a fix is written into text, where a character
    such as "é" before the column counts once."""
    source = getattr(node.root(), "file_bytes", None)
    if isinstance(source, str):
        source = source.encode("utf-8")
    lines = source.splitlines() if source else []
    if not 1 <= line_number <= len(lines):
        return byte_column
    return len(lines[line_number - 1][:byte_column].decode("utf-8", errors="replace"))


def _source_text(node: Any) -> Optional[str]:
    source = getattr(node.root(), "file_bytes", None)
    if isinstance(source, bytes):
        return source.decode("utf-8", errors="replace")
    return source if isinstance(source, str) else None


def _statement_at(tree: ast.AST, line_number: int) -> Optional[ast.stmt]:
    """The innermost statement whose lines hold `line_number`: a simple statement inside a loop or
    a function, not the whole block."""
    found: Optional[ast.stmt] = None
    body = getattr(tree, "body", [])
    while body:
        statement = next((child for child in body if isinstance(child, ast.stmt)
                          and child.lineno <= line_number <= (child.end_lineno or child.lineno)), None)
        if statement is None:
            break
        found = statement
        inner = [child for field in ("body", "orelse", "finalbody", "handlers")
                 for child in getattr(statement, field, []) or []]
        cases = [child for case in getattr(statement, "cases", []) for child in case.body]
        body = [child for child in inner + cases
                if getattr(child, "lineno", 0) <= line_number <= (getattr(child, "end_lineno", 0) or 0)]
        body = [child for child in body if not isinstance(child, ast.excepthandler)] + [
            grand for child in body if isinstance(child, ast.excepthandler) for grand in child.body]
    return found


def _character_column(lines: list[str], line_number: int, byte_column: int) -> int:
    line = lines[line_number - 1].encode("utf-8")
    return len(line[:byte_column].decode("utf-8", errors="replace"))


def statement_region(source: str, line_number: int) -> Optional[CodeFixRegion]:
    """The statement of `source` on `line_number` as the file writes it: its own text, lines counted
    from 1, columns in characters from 0, the end column just past its last character."""
    try:
        tree = ast.parse(source)
    except (SyntaxError, ValueError):
        return None
    statement = _statement_at(tree, line_number)
    if statement is None or statement.end_lineno is None or statement.end_col_offset is None:
        return None
    lines = source.splitlines(keepends=True)
    start_column = _character_column(lines, statement.lineno, statement.col_offset)
    end_column = _character_column(lines, statement.end_lineno, statement.end_col_offset)
    if statement.lineno == statement.end_lineno:
        code = lines[statement.lineno - 1][start_column:end_column]
    else:
        code = "".join([lines[statement.lineno - 1][start_column:], *lines[statement.lineno:statement.end_lineno - 1],
                        lines[statement.end_lineno - 1][:end_column]])
    return CodeFixRegion(code=code, start_line=statement.lineno, start_column=start_column,
                         end_line=statement.end_lineno, end_column=end_column)


def _get_codefix_region_for_state(dataset_state: State) -> CodeFixRegion:
    """The statement the lineage names for the state: on the state's line, which is where its value
    was made or last changed, written as the file writes it."""
    node = dataset_state.node
    if node is None:
        raise ValueError(f"Unable to get CodeFixRegion for {dataset_state.names}")
    source = _source_text(node)
    line_number = dataset_state.line_no or node.lineno
    region = statement_region(source, line_number) if source and line_number else None
    if region is not None:
        return region
    # The statement's own first line: the state's line is where the value was seen, which for a
    # statement over several lines is not where the statement, and its start column, begin.
    start_line = node.lineno or dataset_state.line_no or 0
    end_line = node.end_lineno or 0
    return CodeFixRegion(code=node.as_string(), start_line=start_line,
                         start_column=_text_column(node, start_line, node.col_offset or 0), end_line=end_line,
                         end_column=_text_column(node, end_line, node.end_col_offset or 0))


def _extract_code_fix_regions_and_metadata(dataset_state: AbstractDataState, terminal_features_set: set[str],
                                           rca_test_results: Any,
                                           own_result: Any = None) -> tuple[CodeFixRegion, dict, dict]:
    if dataset_state.node is None:
        raise ValueError(f"Unable to find node for {dataset_state.names}.")
    region = _get_codefix_region_for_state(dataset_state)
    return (region, test_result_evidence(rca_test_results, terminal_features_set, own_result),
            dataset_state.metadata_json())


def _issues_of(test_result: Any) -> Any:
    outcome = getattr(test_result, "result", None)
    return outcome[1] if isinstance(outcome, (tuple, list)) and len(outcome) > 1 else None


def test_result_evidence(test_result: Any, terminal_features_set: Optional[set] = None, own_result: Any = None) -> dict:
    """The summary of the failed test as it reported itself (`own_result`, where given), with the evidence of
    every feature it flagged: the values, or each measure or metric with its value and interval. Where the
    root cause's own run of the test (`test_result`) measured the root-cause data again, its measures are
    added as such, never in place of the test's."""
    reported = own_result if own_result is not None and getattr(own_result, "test", None) is not None else test_result
    summary = reported.get_test_results_summary(terminal_features_set=terminal_features_set)
    results = summary.get("results_summary")
    if isinstance(results, dict):
        # The summary keeps the first issue only; the fix needs every flagged feature's evidence.
        issues = _issues_of(reported)
        for key, evidence in (("values_by_feature", flagged_values(issues)),
                              ("measured_by_feature", measured_values(issues))):
            if evidence:
                results[key] = evidence
        remeasured = measured_values(_issues_of(test_result)) if reported is not test_result else {}
        own = results.get("measured_by_feature") or {}
        # Only where the root cause's data measured otherwise: the same values again would say nothing new.
        differing = {feature: found for feature, found in remeasured.items() if own.get(feature) != found}
        if differing:
            results["remeasured_by_feature"] = differing
    return summary


def tested_result(rca_results: Any) -> Any:
    """The result of the failed test on the data it was run on: the analysis's run at the context that
    starts its walk (the one below which there is none)."""
    for key, result in getattr(rca_results, "results", {}).items():
        context = key[1] if isinstance(key, tuple) and len(key) > 1 else None
        if context is not None and getattr(context, "child_context", True) is None:
            return result
    return None


# How many root-cause datasets one fix query is about: a long lineage whose every step is a root cause
# would otherwise make a prompt that grows with the script.
ROOT_CAUSES_PER_FIX = 6


# The members of a root cause's test context that name data, with the part each plays in the test: a
# fault may have been made on either side of a comparison, or in the labels.
_SIDES = (("dataset", None), ("comparison_dataset", "comparison dataset"), ("dataset_labels", "labels"),
          ("comparison_dataset_labels", "comparison labels"))


def _sides_of(context: Any) -> list[tuple[int, Optional[str]]]:
    """(object id, part it plays) of each dataset the test context names, the tested data first."""
    found = []
    for member, role in _SIDES:
        dataset = getattr(context, member, None)
        object_id = getattr(dataset, "object_id", None)
        if object_id is not None and all(object_id != known for known, _ in found):
            found.append((object_id, role))
    return found


def collect_root_cause_datasets(rca_results: Any, scan_results: Any, own_result: Any = None) -> tuple[dict, dict, dict]:
    """Region, test-result summary and metadata of every dataset a root cause names, on either side of its
    test's comparison (the tested data, the comparison dataset, the labels), up to `ROOT_CAUSES_PER_FIX`
    of them in the analysis's order, keyed by the dataset's object id. Each region is the part of its
    statement the prompt shows (see `shown_regions`). Datasets the fix cannot reach (no id, not in the
    scan, not data, no statement) are left out; a dataset named twice as the tested data keeps its later
    summary. Every summary states the failed test's own result (`own_result`, else the analysis's run on
    the tested data)."""
    if own_result is None:
        own_result = tested_result(rca_results)
    code_fix_regions: dict[int, CodeFixRegion] = {}
    test_result_metadata: dict[int, dict] = {}
    dataset_metadata: dict[int, dict] = {}
    left_out: set[int] = set()
    for rca_test_context, rca_test_results, terminal_features_set in rca_results.get_terminal_node_context():
        tested_id = rca_test_context.dataset.object_id
        for datastate_id, role in _sides_of(rca_test_context):
            if role is not None and datastate_id in code_fix_regions:
                continue  # already offered, with the summary of its own part
            if datastate_id not in code_fix_regions and len(code_fix_regions) >= ROOT_CAUSES_PER_FIX:
                left_out.add(datastate_id)
                continue
            dataset_state = scan_results.get_state_by_object_id(datastate_id)
            if not isinstance(dataset_state, AbstractDataState) or dataset_state.node is None:
                continue
            region, test_summary, metadata = _extract_code_fix_regions_and_metadata(
                dataset_state=dataset_state, terminal_features_set=terminal_features_set,
                rca_test_results=rca_test_results, own_result=own_result)
            if role is not None:
                if region in code_fix_regions.values():
                    continue  # made by a statement already offered (both parts of one split)
                test_summary = {**test_summary, "tested_as": role, "tested_dataset_object_id": tested_id}
            code_fix_regions[datastate_id] = region
            test_result_metadata[datastate_id] = test_summary
            dataset_metadata[datastate_id] = metadata
    if left_out:
        logger.info("The fix query covers the first %d root-cause datasets and leaves out %d more.",
                    ROOT_CAUSES_PER_FIX, len(left_out))
    shown = shown_regions(code_fix_regions)
    return shown, {key: test_result_metadata[key] for key in shown}, {key: dataset_metadata[key] for key in shown}


# --------------------------------------------------------------------------- code-fix queries

def _cancel_all(tasks: list[asyncio.Task]) -> None:
    for task in tasks:
        task.cancel()


def _start_code_fix_queries(agent: AbstractCodeFixAgent, source_code: str, scan_results: Any,
                            rca_results_list: list, own_results: Optional[list] = None) -> list[tuple[int, asyncio.Task, dict]]:
    """One started query per analysis that yields a region, with the analysis's position and its regions."""
    prompt = PydanticPrompt(imports=scan_results.imports)
    started: list[tuple[int, asyncio.Task, dict]] = []
    try:
        for position, rca_results in enumerate(rca_results_list):
            code_fix_regions, test_result_metadata, dataset_metadata = collect_root_cause_datasets(
                rca_results, scan_results, own_results[position] if own_results else None)
            if not code_fix_regions:
                continue
            code_context = FullCodeContext(original_code=source_code, code_fix_regions=code_fix_regions,
                                           code_scan_results=scan_results,
                                           test_result_metadata=test_result_metadata,
                                           dataset_metadata=dataset_metadata)
            started.append((position, asyncio.ensure_future(
                agent.query_async(prompt=prompt, code_context=code_context)), code_fix_regions))
    except BaseException:
        # Nobody will await the queries already started: stop them rather than let them
        # spend tokens on an answer no one reads.
        _cancel_all([task for _, task, _ in started])
        raise
    return started


def _prepare_code_fix_agent_queries(agent: AbstractCodeFixAgent, source_code: str, scan_results: Any,
                                    rca_results_list: list) -> list[asyncio.Task]:
    return [task for _, task, _ in _start_code_fix_queries(agent=agent, source_code=source_code,
                                                        scan_results=scan_results,
                                                        rca_results_list=rca_results_list)]


def _without_duplicate_fixes(fixes: list[SingleCodeFixWithOrigin]) -> list[SingleCodeFixWithOrigin]:
    # One fix per text, at the place of its first occurrence, carrying the last one's origin.
    by_text: dict[str, SingleCodeFixWithOrigin] = {}
    for fix in fixes:
        by_text[fix.code_fix] = fix
    return list(by_text.values())


class CodeFixes(dict):
    """The fixes by dataset object id; ``failed`` pairs each test whose query failed with its error, and
    ``queried`` counts the queries sent."""

    def __init__(self) -> None:
        super().__init__()
        self.failed: list[tuple[Any, BaseException]] = []
        self.queried = 0


async def code_fixes_of(scan_results: Any, source_code: str, issues: Mapping[Any, tuple[State, Any]],
                        agent: Optional[AbstractCodeFixAgent] = None) -> CodeFixes:
    """Code fixes for every failed test in ``issues`` (test result -> (state, RCA results)),
    grouped by dataset object id; one concurrent query per failed test. A query that fails adds no
    fix and is logged and kept in ``failed``; the others stand."""
    if agent is None:
        from ovix_vantrel.agent.implementations.pydantic_agent import PydanticCodeFixAgentProvider

        agent = PydanticCodeFixAgentProvider.get_instance()
        if agent is None:
            raise ValueError("Unable to get agent instance and none has been provided.")
    originating_tests = list(issues.keys())
    originating_states = [state for state, _ in issues.values()]
    started = _start_code_fix_queries(agent=agent, source_code=source_code, scan_results=scan_results,
                                      rca_results_list=[rca_results for _, rca_results in issues.values()],
                                      own_results=originating_tests)
    found = CodeFixes()
    if not started:
        return found
    responses = await asyncio.gather(*(task for _, task, _ in started), return_exceptions=True)
    found.queried = len(responses)

    fixes_for_states: dict[int, list[SingleCodeFixWithOrigin]] = {}
    for (position, _, regions), response in zip(started, responses):
        if isinstance(response, BaseException):
            found.failed.append((originating_tests[position], response))
            logger.error("Agent query failed: %s", hide_keys(str(response)))
            continue
        for fix in response.output.code_fixes:
            fixes_for_states.setdefault(fix.object_id, []).append(SingleCodeFixWithOrigin(
                **fix.model_dump(), originating_test=originating_tests[position].test,
                originating_state=originating_states[position], region=regions.get(fix.object_id)))
    found.update({object_id: _without_duplicate_fixes(fixes) for object_id, fixes in fixes_for_states.items()})
    return found


async def run_agent_code_fix(scan_results: Any, source_code: str, issues: Mapping[Any, tuple[State, Any]],
                             agent: Optional[AbstractCodeFixAgent] = None) -> CodeFixes:
    """The code fixes of ``code_fixes_of``; when every query failed, the first failure is raised."""
    found = await code_fixes_of(scan_results=scan_results, source_code=source_code, issues=issues, agent=agent)
    if found.queried and len(found.failed) == found.queried:
        raise found.failed[0][1]
    return found


# --------------------------------------------------------------------------- reconciliation

class ReconciledFixes(dict):
    """The one fix per dataset, by dataset object id; ``not_reconciled`` names the datasets
    whose several fixes could not be merged, with the reason, and ``regions`` the code each fix replaces
    where its query was shown only part of the statement."""

    def __init__(self) -> None:
        super().__init__()
        self.not_reconciled: dict[int, str] = {}
        self.regions: dict[int, CodeFixRegion] = {}


def _shown_region(fixes: list[SingleCodeFix]) -> Optional[CodeFixRegion]:
    regions = {getattr(fix, "region", None) for fix in fixes}
    regions.discard(None)
    parts = [region for region in regions if region.statement_lines]
    # Of fixes of differently sized parts, only the code all their queries showed is theirs to change.
    return min(parts, key=lambda region: (region.end_line, region.end_column)) if parts else None


def _merge_context(scan_results: Any, source_code: str, dataset_state: State,
                   fixes: list[SingleCodeFix]) -> CodeReconciliationContext:
    return CodeReconciliationContext(original_code=source_code,
                                     code_fix_region=_shown_region(fixes) or _get_codefix_region_for_state(dataset_state),
                                     single_code_fixes=fixes, dataset_metadata=dataset_state.metadata_json(),
                                     code_scan_results=scan_results)


def _no_fixes_error(object_id: int, dataset_state: Optional[State]) -> ValueError:
    if dataset_state is None:
        return ValueError(f"Unknown dataset with id {object_id}.")
    return ValueError(f"No code fixes found for {dataset_state.names}")


async def run_agent_code_fix_reconciliations(
        scan_results: Any, source_code: str, code_fixes_by_state: Mapping[int, list[SingleCodeFix]],
        agent: Optional[AbstractCodeFixReconciliationAgent] = None) -> ReconciledFixes:
    """One fix per dataset: a single fix as it is, several merged by the reconciliation agent."""
    if agent is None:
        from ovix_vantrel.agent.implementations.code_reconciliation_agents import (
            PydanticCodeReconciliationAgentProvider,
        )

        agent = PydanticCodeReconciliationAgentProvider.get_instance()
        if agent is None:
            raise ValueError("Unable to create reconciliation agent and none and been provided.")
    reconciled = ReconciledFixes()
    merges: list[tuple[int, asyncio.Task]] = []
    try:
        for object_id, fixes in code_fixes_by_state.items():
            part = _shown_region(list(fixes))
            if part is not None:
                reconciled.regions[object_id] = part
            if len(fixes) == 1:
                fix = fixes[0]
                reconciled[object_id] = ReconciledSingleCodeFix(
                    object_id=object_id, code_fix=fix.code_fix, code_fix_description=fix.code_fix_description,
                    reconciliation_description=SINGLE_FIX_RECONCILIATION)
                continue
            dataset_state = scan_results.get_state_by_object_id(object_id)
            if not fixes:
                raise _no_fixes_error(object_id, dataset_state)
            if dataset_state is None or dataset_state.node is None:
                reconciled.not_reconciled[object_id] = "no scanned statement to fix"
                logger.warning("Fixes of dataset %s not reconciled: no scanned statement to fix", object_id)
                continue
            context = _merge_context(scan_results, source_code, dataset_state, list(fixes))
            merges.append((object_id, asyncio.ensure_future(agent.run(code_context=context))))
    except BaseException:
        _cancel_all([task for _, task in merges])
        raise
    if not merges:
        return reconciled

    outcomes = await asyncio.gather(*(task for _, task in merges), return_exceptions=True)
    for (object_id, _), outcome in zip(merges, outcomes):
        if isinstance(outcome, BaseException):
            reason = hide_keys(str(outcome) or type(outcome).__name__)
            reconciled.not_reconciled[object_id] = reason
            logger.error("Fixes of dataset %s not reconciled: %s", object_id, reason)
            continue
        # The merge belongs to the dataset it was started for, whatever id the model wrote.
        reconciled[object_id] = outcome.output.model_copy(update={"object_id": object_id})
    return reconciled


# --------------------------------------------------------------------------- application

class FixedSource(str):
    """The script with the fixes written in; ``skipped`` names the fixes that could not be
    placed (their dataset has no statement in the scan), with the reason."""

    skipped: dict[int, str]

    def __new__(cls, text: str, skipped: dict[int, str]) -> FixedSource:
        fixed = super().__new__(cls, text)
        fixed.skipped = skipped
        return fixed


def apply_reconciled_fixes(src_code: str, scan_results: Any,
                           reconciled_code_fixes: Mapping[int, ReconciledSingleCodeFix]) -> FixedSource:
    """The script with every fix written over the code it replaces: its statement, or the part of it
    the fix's query showed (``regions`` of reconciled fixes)."""
    code_fix_regions: dict[int, CodeFixRegion] = {}
    code_fixes: dict[int, str] = {}
    skipped: dict[int, str] = {}
    parts = getattr(reconciled_code_fixes, "regions", {})
    for object_id, fix in reconciled_code_fixes.items():
        dataset_state = scan_results.get_state_by_object_id(object_id)
        if dataset_state is None or dataset_state.node is None:
            skipped[object_id] = "no scanned statement to fix"
            logger.warning("Fix of dataset %s not applied: no scanned statement to fix", object_id)
            continue
        region = parts.get(object_id) or _get_codefix_region_for_state(dataset_state)
        # Datasets of one statement (the parts of a split) share its place, which holds one fix: the first
        # written there; another fix of it is not published as written into the script.
        holder = next((known for known, placed in code_fix_regions.items() if placed.sort_key == region.sort_key),
                      None)
        if holder is not None:
            if not same_code(fix.code_fix, code_fixes[holder]):
                skipped[object_id] = f"its statement holds the fix of the dataset with id {holder}"
                logger.warning("Fix of dataset %s not applied: its statement holds the fix of dataset %s",
                               object_id, holder)
            continue
        code_fix_regions[object_id] = region
        code_fixes[object_id] = fix.code_fix
    fixed = apply_multiline_code_fix(full_original_code=src_code, code_fixes=code_fixes,
                                     code_fix_regions=code_fix_regions)
    return FixedSource(fixed, skipped)
