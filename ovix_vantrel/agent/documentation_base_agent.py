"""Documentation of a user's script, written by a technical and a business sub-agent."""

from __future__ import annotations

import asyncio
import re
import textwrap
from abc import ABC, abstractmethod
from dataclasses import dataclass
from typing import Callable, Optional

from pydantic import BaseModel

from ovix_vantrel.agent.failures import complete_run
from ovix_vantrel.agent.fix_checks import RefusedFix, replies_named
from ovix_vantrel.agent.metadata_summaries import states_summary
from ovix_vantrel.agent.prompt_budget import DATASET_SUMMARIES_TOKENS, SCRIPT_TOKENS, within_tokens
from ovix_vantrel.agent.prompts import get_prompt
from ovix_vantrel.agent.prompts.code_block import code_block
from ovix_vantrel.agent.runtime import Agent, Model, ModelSettings, RunContext, build_agent
from ovix_vantrel.agent.scan_metadata import key_states
from ovix_vantrel.engine.interfaces.scanner.scan_results import AbstractCodeScannerResult

MAX_AGENT_RETRIES = 2

TECHNICAL_FOCUS = ["Data transformations", "Job schedules"]
BUSINESS_FOCUS = [
    "High level summary of the pipeline.This should be few sentences summarizing what the code is aiming "
    "to do.Try to include the a few words on the inputs used and the outputs produced in business terms.",
    "Plain-English explanations of code functionality",
    "Business logic and rules",
]


@dataclass
class DocumentationDeps:
    code: str
    scan_results: AbstractCodeScannerResult


class DocumentationBuilderOutput(BaseModel):
    """Output model for individual documentation section builders.

    Used by sub-agents to return focused documentation for a specific
    aspect (technical or business) of the code.

    Attributes:
        documentation: The generated documentation text for a specific section.
    """

    documentation: str


class DocumentationOutput(BaseModel):
    technical: str
    business: str


# A sentence has a few words: a heading or the name of a focus area alone is none.
SENTENCE_WORDS = 4
_SENTENCE_ENDS = re.compile(r"[.!?]+(?=\s|$)|\n+")
INCOMPLETE = "The documentation the model wrote is incomplete"


def sentence_count(text: str) -> int:
    """The sentences of a text: its pieces between sentence ends and line breaks that hold a few words,
    Markdown's marks aside."""
    pieces = (piece.strip(" \t#*->`|_") for piece in _SENTENCE_ENDS.split(text))
    return sum(1 for piece in pieces if len(re.findall(r"\w+", piece)) >= SENTENCE_WORDS)


def complete_for(sections: int) -> Callable[[DocumentationBuilderOutput], DocumentationBuilderOutput]:
    """The check that a report holds at least a sentence for each of its `sections`."""

    def complete(output: DocumentationBuilderOutput) -> DocumentationBuilderOutput:
        found = sentence_count(output.documentation)
        if found < sections:
            shortfall = f"{found} sentence{'s' if found != 1 else ''} for {sections} sections"
            raise RefusedFix(f"The documentation is incomplete: it holds {shortfall}. Write the complete "
                             "documentation, at least one full sentence for each focus area.",
                             failure=f"{INCOMPLETE}: {shortfall}")
        return output

    return complete


def extract_text(res: DocumentationBuilderOutput | BaseException) -> str:
    if isinstance(res, BaseException):
        return f"Error generating section: {type(res).__name__}: {res}"
    return res.documentation


def _section_prompt(focus_list: list[str]) -> str:
    bullets = textwrap.indent("\n".join(f"- {area}" for area in focus_list), "    ")
    return ("\n        Focus on reviewing:\n        " + bullets
            + "\n\n        Generate documentation for the above focus areas.\n\n"
              "        Remember to keep all comments on the areas stated above.\n        ")


class AbstractDocumentationAgent(ABC):
    def __init__(self, api_key: str, model_name: Optional[str] = None, system_prompt: Optional[str] = None,
                 max_query_retries: int = MAX_AGENT_RETRIES, temperature: float = 0.0) -> None:
        model_name = model_name or self.get_default_model_name()
        settings = ModelSettings(temperature=temperature)
        model = self.get_model(api_key=api_key, model_name=model_name, settings=settings)
        system_prompt = system_prompt or get_prompt("documentation_system_prompt")
        self.business_agent = self._sub_agent(model, system_prompt, max_query_retries, BUSINESS_FOCUS)
        self.technical_agent = self._sub_agent(model, system_prompt, max_query_retries, TECHNICAL_FOCUS)

    def _sub_agent(self, model: Model, system_prompt: str, max_query_retries: int,
                   focus_list: list[str]) -> Agent[DocumentationDeps, DocumentationBuilderOutput]:
        agent = build_agent(model, instructions=system_prompt, output_type=DocumentationBuilderOutput,
                            output_retries=max_query_retries, deps_type=DocumentationDeps)
        agent.instructions(self.add_code)
        agent.instructions(self.add_metadata)
        agent.output_validator(complete_for(len(focus_list)))
        return agent

    async def technical_query_tool(self, deps: DocumentationDeps) -> DocumentationBuilderOutput:
        return await self._section_query_tool(agent=self.technical_agent, deps=deps, focus_list=TECHNICAL_FOCUS)

    async def business_query_tool(self, deps: DocumentationDeps) -> DocumentationBuilderOutput:
        return await self._section_query_tool(agent=self.business_agent, deps=deps, focus_list=BUSINESS_FOCUS)

    def add_code(self, ctx: RunContext[DocumentationDeps]) -> str:
        return "The user's code:\n" + code_block(within_tokens(ctx.deps.code, SCRIPT_TOKENS))

    def add_metadata(self, ctx: RunContext[DocumentationDeps]) -> str:
        summary = states_summary(state.metadata_json() for state in key_states(ctx.deps.scan_results.values))
        return "Metadata from code scan:\n" + within_tokens(summary, DATASET_SUMMARIES_TOKENS)

    @abstractmethod
    def get_model(self, api_key: str, model_name: str, settings: ModelSettings) -> Model:
        """The model object of one LLM service."""

    @abstractmethod
    def get_default_model_name(self) -> str:
        """The model used when the constructor is given none."""

    def generate_documentation_sync(self, deps: DocumentationDeps) -> DocumentationOutput:
        try:
            asyncio.get_running_loop()
        except RuntimeError:
            return asyncio.run(self.generate_documentation(deps))
        raise RuntimeError("generate_documentation_sync cannot be called from an async context. "
                           "Use 'await generate_documentation()' instead.")

    async def generate_documentation(self, deps: DocumentationDeps) -> DocumentationOutput:
        technical = asyncio.ensure_future(self.technical_query_tool(deps=deps))
        business = asyncio.ensure_future(self.business_query_tool(deps=deps))
        technical_result, business_result = await asyncio.gather(technical, business, return_exceptions=True)
        return DocumentationOutput(technical=extract_text(technical_result), business=extract_text(business_result))

    async def _section_query_tool(self, agent: Agent[DocumentationDeps, DocumentationBuilderOutput],
                                  focus_list: list[str], deps: DocumentationDeps) -> DocumentationBuilderOutput:
        with replies_named():
            result = complete_run(await agent.run(user_prompt=_section_prompt(focus_list), deps=deps))
        return result.output
