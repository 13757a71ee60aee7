"""The agent that merges several code fixes proposed for one dataset into one."""

from __future__ import annotations

import ast
import asyncio
import logging
from abc import ABCMeta, abstractmethod
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Optional

from pydantic import BaseModel, Field

from ovix_vantrel.agent.failures import complete_run
from ovix_vantrel.agent.code_fix_base_agent import InvalidPythonCodeError, SingleCodeFix
from ovix_vantrel.agent.fix_checks import (
    FIXES_BROKE_THE_SCRIPT,
    RETRY_SUFFIX,
    giving_up_as,
    require_clean_script,
    require_non_empty,
    syntax_error_line,
)
from ovix_vantrel.agent.metadata_summaries import compact_dataset_summary
from ovix_vantrel.agent.prompt_budget import (
    DATASET_SUMMARIES_TOKENS,
    FIX_DESCRIPTIONS_TOKENS,
    PROPOSED_FIXES_TOKENS,
    shared_within,
    within_tokens,
)
from ovix_vantrel.agent.prompts.code_block import code_block
from ovix_vantrel.agent.prompts.pydantic_prompt import imports_description
from ovix_vantrel.agent.prompts.utils import PromptLoader
from ovix_vantrel.agent.runtime import (
    AgentRunResult,
    Model,
    ModelRetry,
    ModelSettings,
    RunContext,
    build_agent,
    capture_run_messages,
    format_as_xml,
)
from ovix_vantrel.engine.utils.code_utils import CodeFixRegion, apply_code_fix

if TYPE_CHECKING:  # only annotated: the scanner's interfaces load the whole state model
    from ovix_vantrel.engine.interfaces.scanner.scan_results import AbstractCodeScannerResult

MAX_AGENT_RETRIES = 2
MAX_CATEGORIES_IN_PREVIEW = 5
# How many proposed fixes of one statement a merge is shown: every failed test that traces to the statement
# proposes one, and the prompt must not grow with their number.
FIXES_PER_MERGE = 12

logger = logging.getLogger("Code Reconciliation Agent")

AGENT_KEY = "reconciliation_agent"
NO_IMPORTS = "This script imports no packages."


@dataclass
class CodeReconciliationContext:
    original_code: str
    code_fix_region: CodeFixRegion
    single_code_fixes: list[SingleCodeFix]
    dataset_metadata: dict[str, Any]
    code_scan_results: AbstractCodeScannerResult


class ReconciledSingleCodeFix(BaseModel):
    object_id: int = Field(description="Dataset's object id")
    code_fix: str = Field(description="Code fix")
    code_fix_description: str = Field(description="Description of what the code fix does.")
    reconciliation_description: str = Field(description="Description of how the different fixes were reconciled.")


def _require_parsable(code: str) -> None:
    try:
        ast.parse(code)
    except SyntaxError as error:
        raise ModelRetry(f"Syntax error on line {syntax_error_line(error)}: {error.msg}.") from error
    except (ValueError, TypeError) as error:
        raise ModelRetry(f"Invalid code structure: {error}. Please provide valid Python code.") from error
    except (MemoryError, RecursionError) as error:
        raise ModelRetry(f"Code is too complex to parse: {error}. Please simplify the code.") from error


class AbstractCodeFixReconciliationAgent(metaclass=ABCMeta):
    """Abstract Base class for code fix agents."""

    def __init__(self, api_key: str, prompt_template_filename: str = "reconciliation_prompts.yml",
                 model_name: Optional[str] = None, system_prompt: Optional[str] = None,
                 max_query_retries: int = MAX_AGENT_RETRIES, temperature: float = 0.0) -> None:
        if temperature < 0.0:
            logger.debug("Cannot have negative model `temperature` values. Setting to 0.0.")
            temperature = 0.0
        if max_query_retries < 1:
            logger.debug("Cannot have less than 1 query retries. Setting to 1.")
            max_query_retries = 1
        settings = ModelSettings(temperature=temperature)
        model = self.get_model(api_key=api_key, model_name=model_name or self.get_default_model_name(),
                               settings=settings)
        self.prompt_loader = PromptLoader(prompt_template_filename)
        if system_prompt is None:
            system_prompt = self.prompt_loader.render(agent_key=AGENT_KEY, template_type="system")
        self.agent = build_agent(model, system_prompt=system_prompt, output_type=ReconciledSingleCodeFix,
                                 output_retries=max_query_retries, deps_type=CodeReconciliationContext)
        self.agent.instructions(self.code_fixes_instructions)
        self.agent.instructions(self.summarize_dataset_metadata)
        self.agent.output_validator(self.validate_output)

    def code_fixes_instructions(self, ctx: RunContext[CodeReconciliationContext]) -> str:
        proposed = ctx.deps.single_code_fixes
        shown = proposed[:FIXES_PER_MERGE]
        codes = shared_within([fix.code_fix for fix in shown], PROPOSED_FIXES_TOKENS)
        descriptions = shared_within([fix.code_fix_description for fix in shown], FIX_DESCRIPTIONS_TOKENS)
        # Each fix as it was written, in a block its text cannot end: an escaped `>` copied into the merge
        # would not parse.
        fixes = "".join(f"  <Code Fix>\n    <code>\n{code_block(code)}\n    </code>\n"
                        f"    <description>{description}</description>\n  </Code Fix>\n"
                        for code, description in zip(codes, descriptions))
        text = f"The following are the proposed individual code fixes: \n<Code Fixes>\n{fixes}</Code Fixes>"
        if len(proposed) > FIXES_PER_MERGE:
            text += f"\n{len(proposed) - FIXES_PER_MERGE} more fixes of this code were proposed and are not shown."
        return text

    def summarize_dataset_metadata(self, ctx: RunContext[CodeReconciliationContext]) -> str:
        metadata = ctx.deps.dataset_metadata
        block = format_as_xml({"dataset_id": metadata.get("object_id", "Unknown"),
                               "metadata": within_tokens(compact_dataset_summary(metadata, MAX_CATEGORIES_IN_PREVIEW),
                                                         DATASET_SUMMARIES_TOKENS)},
                              root_tag="metadata")
        return f"The following is the test metadata: \n<dataset_metadata>{block}</dataset_metadata>"

    @staticmethod
    def validate_output(ctx: RunContext[CodeReconciliationContext],
                        output: ReconciledSingleCodeFix) -> ReconciledSingleCodeFix:
        require_non_empty(output.code_fix, "")
        region = ctx.deps.code_fix_region
        if not region.statement_lines:  # the head of a statement is checked in its place only
            _require_parsable(output.code_fix)
        full_fixed_code = apply_code_fix(full_original_code=ctx.deps.original_code, code_fix=output.code_fix,
                                         start_line=region.start_line, start_column=region.start_column,
                                         end_line=region.end_line, end_column=region.end_column)
        require_clean_script(full_fixed_code, FIXES_BROKE_THE_SCRIPT, RETRY_SUFFIX)
        return output

    @abstractmethod
    def get_model(self, api_key: str, model_name: str, settings: ModelSettings) -> Model:
        """The runtime model of this agent's LLM service."""

    @abstractmethod
    def get_default_model_name(self) -> str:
        """The model used when the constructor names none."""

    def run_sync(self, code_context: CodeReconciliationContext) -> AgentRunResult[ReconciledSingleCodeFix]:
        try:
            asyncio.get_running_loop()
        except RuntimeError:
            return asyncio.run(self.run(code_context=code_context))
        raise RuntimeError("Cannot use run_sync from within an async context")

    async def run(self, code_context: CodeReconciliationContext) -> AgentRunResult[ReconciledSingleCodeFix]:
        imports = code_context.code_scan_results.imports
        user_prompt = self.prompt_loader.render(agent_key=AGENT_KEY, template_type="user",
                                                imports_description=imports_description(imports) or NO_IMPORTS)
        with capture_run_messages() as messages, giving_up_as(InvalidPythonCodeError, messages):
            return complete_run(await self.agent.run(user_prompt=user_prompt, deps=code_context))
