"""Abstract code fix agent module."""

from __future__ import annotations

import ast
from abc import ABCMeta, abstractmethod
from collections import Counter
from dataclasses import dataclass, replace
from typing import TYPE_CHECKING, Any, Callable, Optional, Sequence

from pydantic import BaseModel

from ovix_vantrel.agent.fix_checks import (
    FIXES_BROKE_THE_SCRIPT,
    REFUSED_MESSAGE,
    RefusedFix,
    giving_up_as,
    no_change_refusal,
    require_clean_script,
    require_names_kept,
    require_non_empty,
    require_parsable,
    same_code,
    without_fence,
)
from ovix_vantrel.agent.failures import complete_run
from ovix_vantrel.agent.metadata_summaries import (
    NAMED_ITEMS,
    SAMPLE_FEATURES,
    StatesSummary,
    failed_test_story,
    flagged_features,
    share_of,
    side_story,
)
from ovix_vantrel.agent.prompt_budget import (
    CODE_SNIPPETS_TOKENS,
    DATASET_SUMMARIES_TOKENS,
    LEFT_OUT_MARK,
    TEST_STORIES_TOKENS,
    estimated_tokens,
    head_within,
    shares_within,
    shared_within,
)
from ovix_vantrel.agent.prompts.code_block import code_block
from ovix_vantrel.agent.prompts.prompt import Prompt
from ovix_vantrel.agent.prompts.prompt_store import get_prompt
from ovix_vantrel.agent.runtime import (
    Agent,
    AgentRunResult,
    Model,
    ModelSettings,
    RunContext,
    build_agent,
    capture_run_messages,
    format_as_xml,
    latest_attempt_only,
)
from ovix_vantrel.engine.utils.code_utils import CodeFixRegion, apply_multiline_code_fix

if TYPE_CHECKING:  # only annotated: the scanner's interfaces load the whole state model
    from ovix_vantrel.engine.interfaces.scanner.scan_results import AbstractCodeScannerResult

MAX_AGENT_RETRIES = 2


@dataclass
class FullCodeContext:
    original_code: str
    code_fix_regions: dict[int, CodeFixRegion]
    test_result_metadata: dict[int, dict[str, Any]]
    dataset_metadata: dict[int, dict[str, Any]]
    code_scan_results: AbstractCodeScannerResult


class SingleCodeFix(BaseModel):
    object_id: int
    code_fix: str
    code_fix_description: str


class CodeFixOutput(BaseModel):
    """A data class representing the output of a code fix operation.

    This class inherits from Pydantic's BaseModel to provide data validation and
    serialization.
    """

    code_fixes: list[SingleCodeFix]


class InvalidPythonCodeError(ValueError):
    """Exception raised when the Agent is unable to generate valid Python code."""


# The room the note on a statement shown in part takes in the snippets' allowance.
PART_NOTE_TOKENS = 90


def _part_of(region: CodeFixRegion, head: str) -> CodeFixRegion:
    """The region of the first `head` characters of `region`'s code, which begin at its start."""
    lines = head.split("\n")
    end_line = region.start_line + len(lines) - 1
    end_column = (region.start_column if len(lines) == 1 else 0) + len(lines[-1])
    return CodeFixRegion(code=head, start_line=region.start_line, start_column=region.start_column,
                         end_line=end_line, end_column=end_column,
                         statement_lines=(region.start_line, region.end_line))


def shown_regions(regions: dict[int, CodeFixRegion], tokens: int = CODE_SNIPPETS_TOKENS) -> dict[int, CodeFixRegion]:
    """The regions as a prompt of `tokens` for their code shows them: whole where they fit their share, else
    the part shown (its first lines, or the head of a first line too long for the share), so that a fix
    replaces only code the model saw. A region of which nothing can be shown is left out."""
    costs = [estimated_tokens(region.code) for region in regions.values()]
    shown: dict[int, CodeFixRegion] = {}
    for (object_id, region), cost, share in zip(regions.items(), costs, shares_within(costs, tokens)):
        if cost <= share:
            shown[object_id] = region
            continue
        head = head_within(region.code, share - PART_NOTE_TOKENS)
        if head == region.code:
            shown[object_id] = region
        elif head.strip():
            shown[object_id] = _part_of(region, head)
    return shown


def part_note(region: CodeFixRegion) -> str:
    """What the model is told of a statement shown in part: which lines it sees and that its fix replaces
    those alone."""
    first, last = region.statement_lines
    seen = f"line {region.start_line}" if region.end_line == region.start_line else \
        f"lines {region.start_line} to {region.end_line}"
    return (f"This code is only the beginning of a longer statement (lines {first} to {last}): {seen} as shown. "
            "The rest of the statement is not shown and stays as it is, right after this code. The code fix "
            "replaces the code shown and nothing else, so it must not end the statement.")


def _snippet(dataset_id: int, code: str, note: Optional[str]) -> str:
    """One snippet of the prompt: its dataset id, its code as the file holds it (see `code_block`) and the note on
    a statement shown in part."""
    text = f"<code_snippet>\n  <dataset_id>{dataset_id}</dataset_id>\n  <code>\n{code_block(code)}\n  </code>"
    if note is not None:
        text += f"\n  <note>{note}</note>"
    return text + "\n</code_snippet>"


def _require_within_part(fix: SingleCodeFix, region: CodeFixRegion) -> None:
    """A fix of a statement shown in part replaces the part and nothing else: one that is a whole statement
    was written for lines the model never saw, which would be left after it or lost."""
    try:
        ast.parse(fix.code_fix)
    except SyntaxError:
        return
    first, last = region.statement_lines
    left = last - region.end_line
    rest = f"{left} more line{'s' if left != 1 else ''}" if left else "the rest of the line"
    shown = f"line {first}" if region.end_line == first else f"lines {first} to {region.end_line}"
    raise RefusedFix(f"The code fix for dataset id {fix.object_id} is a whole statement, but only the beginning of "
                     f"the statement on lines {first} to {last} was shown ({shown}); {rest} of it follow the code "
                     "shown and stay as they are. Give a replacement for the code shown only, which the rest of the "
                     "statement still follows.",
                     failure=f"The model's code fix was refused: it replaces the whole statement on lines {first} "
                             f"to {last}, of which it was shown {shown} only")


def _require_one_fix_per_region(code_fixes: list[SingleCodeFix], regions: dict[int, CodeFixRegion]) -> None:
    """Every snippet gets exactly one fix, under its own dataset id; otherwise the model is told
    what is wrong rather than the fix being dropped or the query ending."""
    counts = Counter(fix.object_id for fix in code_fixes)
    unknown = [object_id for object_id in counts if object_id not in regions]
    if unknown:
        raise RefusedFix(f"The code fix(es) for dataset id(s) {_ids(unknown)} match no code snippet. "
                         f"Use the dataset_id of the code snippet each fix replaces: {_ids(regions)}.")
    repeated = [object_id for object_id, count in counts.items() if count > 1]
    if repeated:
        raise RefusedFix(f"More than one code fix was given for dataset id(s) {_ids(repeated)}. "
                         "Give exactly one code fix per code snippet.")
    missing = [object_id for object_id in regions if object_id not in counts]
    if missing:
        raise RefusedFix(f"No code fix was given for dataset id(s) {_ids(missing)}. "
                         "Give exactly one code fix per code snippet.")


def _changing_fixes(code_fixes: list[SingleCodeFix], regions: dict[int, CodeFixRegion]) -> list[SingleCodeFix]:
    """The fixes that change their snippet; none at all is no fix, and the model is told so. A snippet given
    back as it was beside one that changes is dropped: it would be published as a fix that does nothing."""
    changing = [fix for fix in code_fixes if not same_code(fix.code_fix, regions[fix.object_id].code)]
    if code_fixes and not changing:
        raise no_change_refusal([regions[fix.object_id].start_line for fix in code_fixes])
    return changing


def _one_fix_per_place(code_fixes: list[SingleCodeFix], regions: dict[int, CodeFixRegion]) -> dict[int, str]:
    """The fix to write at each place of the script, by the dataset id of one snippet there. Snippets of one
    statement (the parts a split makes) share its place: their fixes are merged into the one that changes it,
    so that the change is what the script is checked with, whichever snippet carries it; two that change it
    differently cannot both be written, and the model is told so."""
    by_place: dict[tuple[int, int, int, int], list[SingleCodeFix]] = {}
    for fix in code_fixes:
        by_place.setdefault(regions[fix.object_id].sort_key, []).append(fix)
    merged: dict[int, str] = {}
    for fixes in by_place.values():
        region = regions[fixes[0].object_id]
        changing = [fix for fix in fixes if not same_code(fix.code_fix, region.code)]
        if any(not same_code(fix.code_fix, changing[0].code_fix) for fix in changing[1:]):
            ids = _ids(fix.object_id for fix in changing)
            where = f"line {region.start_line}" if region.start_line == region.end_line else \
                f"lines {region.start_line} to {region.end_line}"
            raise RefusedFix(f"The code snippets of dataset ids {ids} are the same code ({where}), and their code "
                             "fixes change it differently, which cannot both be written: give the same code fix for "
                             "each of them, or give the code back unchanged for all but one.",
                             failure=f"{REFUSED_MESSAGE}: it changes the code on {where} in two different ways")
        chosen = changing[0] if changing else fixes[0]
        merged[chosen.object_id] = chosen.code_fix
    return merged


def _ids(object_ids: Any) -> str:
    return ", ".join(str(object_id) for object_id in object_ids)


def build_code_fix_runtime_agent(owner: Any, *, api_key: str, model_name: Optional[str],
                                 system_prompt: Optional[str], max_query_retries: int, temperature: float,
                                 output_type: type, deps_type: type, instructions: Sequence[Callable[..., str]] = (),
                                 output_validator: Optional[Callable[..., Any]] = None) -> Agent:
    """The runtime agent of a code-fix agent: the owner's model for its service, the given or
    stored system prompt (an empty model name or prompt counts as none), the instructions in the
    order the model reads them, and the check of its output."""
    model = owner.get_model(api_key=api_key, model_name=model_name or owner.get_default_model_name(),
                            settings=ModelSettings(temperature=temperature))
    # A reply sent back goes with the latest attempt only: the prompt does not grow with every retry.
    agent = build_agent(latest_attempt_only(model), system_prompt=system_prompt or get_prompt("system_prompt"),
                        output_type=output_type,
                        output_retries=max_query_retries, deps_type=deps_type)
    for instruction in instructions:
        agent.instructions(instruction)
    if output_validator is not None:
        agent.output_validator(output_validator)
    return agent


class AbstractCodeFixAgent(metaclass=ABCMeta):
    """Abstract Base class for code fix agents."""

    def __init__(self, api_key: str, model_name: Optional[str] = None, system_prompt: Optional[str] = None,
                 max_query_retries: int = MAX_AGENT_RETRIES, temperature: float = 0.0) -> None:
        self.agent = build_code_fix_runtime_agent(self, api_key=api_key, model_name=model_name,
                                                  system_prompt=system_prompt, max_query_retries=max_query_retries,
                                                  temperature=temperature, output_type=CodeFixOutput,
                                                  deps_type=FullCodeContext,
                                                  # The test summary first, then the datasets, then the code.
                                                  instructions=(self.summarize_test_metadata,
                                                                self.summarize_dataset_metadata,
                                                                self.dataset_code_snippets),
                                                  output_validator=self.validate_output)

    def dataset_code_snippets(self, ctx: RunContext[FullCodeContext]) -> str:
        regions = ctx.deps.code_fix_regions
        codes = shared_within([region.code for region in regions.values()], CODE_SNIPPETS_TOKENS)
        snippets = "".join(_snippet(dataset_id, code, part_note(region) if region.statement_lines else None)
                           for (dataset_id, region), code in zip(regions.items(), codes))
        return ("The following are the code snippets identified as being the root cause of issues:\n"
                f"<code_snippets>{snippets}</code_snippets>")

    def summarize_test_metadata(self, ctx: RunContext[FullCodeContext]) -> str:
        # Every root cause of the query shares one budget of features described and named.
        stories = ctx.deps.test_result_metadata
        described, named = share_of(SAMPLE_FEATURES, len(stories), least=1), share_of(NAMED_ITEMS, len(stories), 8)
        told = shared_within([side_story(test_result, dataset_id)
                              if test_result.get("tested_dataset_object_id") in stories else
                              failed_test_story(test_result, dataset_id, described=described, named=named)
                              for dataset_id, test_result in stories.items()], TEST_STORIES_TOKENS)
        blocks = "".join(format_as_xml({"dataset_id": dataset_id, "metadata": story}, root_tag="test_metadata")
                         for dataset_id, story in zip(stories, told))
        return f"The following is the test metadata <dataset_test_metadata>{blocks}</dataset_test_metadata>"

    def summarize_dataset_metadata(self, ctx: RunContext[FullCodeContext]) -> str:
        summaries = StatesSummary(flagged=flagged_features(ctx.deps.test_result_metadata.values()),
                                  shares=len(ctx.deps.dataset_metadata))
        summaries.remember(ctx.deps.dataset_metadata.values())
        metadatas = list(ctx.deps.dataset_metadata.values())
        told = shared_within([summaries.of(metadata) for metadata in metadatas], DATASET_SUMMARIES_TOKENS)
        blocks = "".join(format_as_xml({"dataset_id": metadata.get("object_id"), "metadata": summary},
                                       root_tag="metadata")
                         for metadata, summary in zip(metadatas, told))
        return f"The following is the test metadata <dataset_metadata>{blocks}</dataset_metadata>"

    @staticmethod
    async def validate_output(ctx: RunContext[FullCodeContext], output: CodeFixOutput) -> CodeFixOutput:
        regions = ctx.deps.code_fix_regions
        for fix in output.code_fixes:
            fix.code_fix = without_fence(fix.code_fix)
            require_non_empty(fix.code_fix, f" for dataset id {fix.object_id}")
            if LEFT_OUT_MARK in fix.code_fix:
                raise RefusedFix(f"The code fix for dataset id {fix.object_id} holds the mark of text left out of "
                                 "the prompt: give the replacement code itself.")
            region = regions.get(fix.object_id)
            if region is not None and region.statement_lines:
                _require_within_part(fix, region)
            else:
                require_parsable(fix.code_fix)
        _require_one_fix_per_region(output.code_fixes, regions)
        changing = _changing_fixes(output.code_fixes, regions)
        code_fixes = _one_fix_per_place(output.code_fixes, regions)
        fixed_code = apply_multiline_code_fix(full_original_code=ctx.deps.original_code, code_fixes=code_fixes,
                                              code_fix_regions={object_id: regions[object_id]
                                                                for object_id in code_fixes})
        parts = [region for region in regions.values() if region.statement_lines]
        tail = ".Please fix the Python syntax and try again."
        if parts:
            tail = (". Only the beginning of a statement was shown; the rest of it follows the code fix as it is, so "
                    "the fix must not end the statement." + tail)
        require_clean_script(fixed_code, FIXES_BROKE_THE_SCRIPT, tail)
        require_names_kept(ctx.deps.original_code, fixed_code)
        output.code_fixes = changing
        return output

    @abstractmethod
    def get_model(self, api_key: str, model_name: str, settings: ModelSettings) -> Model:
        """The runtime model of this agent's LLM service."""

    @abstractmethod
    def get_default_model_name(self) -> str:
        """The model used when the constructor names none."""

    def query(self, prompt: Prompt | str, code_context: FullCodeContext) -> AgentRunResult[CodeFixOutput]:
        with capture_run_messages() as messages, giving_up_as(InvalidPythonCodeError, messages):
            return complete_run(self.agent.run_sync(prompt, deps=_as_shown(code_context)))

    async def query_async(self, prompt: Prompt | str, code_context: FullCodeContext) -> AgentRunResult[CodeFixOutput]:
        with capture_run_messages() as messages, giving_up_as(InvalidPythonCodeError, messages):
            return complete_run(await self.agent.run(prompt, deps=_as_shown(code_context)))


def _as_shown(code_context: FullCodeContext) -> FullCodeContext:
    """The context with each region as the prompt shows it; regions already cut to their share stay."""
    shown = shown_regions(code_context.code_fix_regions)
    if shown == code_context.code_fix_regions:
        return code_context
    return replace(code_context, code_fix_regions=shown)
