"""The code-assessment agent: reviews a script batch by batch, refining one report."""

from __future__ import annotations

from typing import Callable, Iterator, Optional

from ovix_vantrel.agent.failures import complete_run
from ovix_vantrel.agent.implementations.code_assessment_agents.code_report_output import CodeReportOutput
from ovix_vantrel.agent.fix_checks import replies_named
from ovix_vantrel.agent.implementations.code_assessment_agents.utils import batch_code
from ovix_vantrel.agent.implementations.services import AnthropicService, GoogleService, OpenAIService
from ovix_vantrel.agent.metadata_summaries import states_summary
from ovix_vantrel.agent.prompt_budget import (
    DATASET_SUMMARIES_TOKENS,
    REPORT_TOKENS,
    SCRIPT_TOKENS,
    estimated_tokens,
    shared_within,
    within_tokens,
)
from ovix_vantrel.agent.prompts import get_prompt
from ovix_vantrel.agent.prompts.code_block import code_block
from ovix_vantrel.agent.runtime import Agent, AgentRunResult, Model
from ovix_vantrel.engine.interfaces.scanner.scan_results import AbstractCodeScannerResult

_INDENT = " " * 12


def _batch_prompt(report: Optional[AgentRunResult], first_line: int, last_line: int, batch: str,
                  metadata: str) -> str:
    # The report so far goes in as its JSON: what the model must refine, without the run's own
    # bookkeeping.
    report_text = "None" if report is None else _report_json(report.output)
    return (f"\n{_INDENT}Current Report: {report_text}"
            f"\n\n{_INDENT}Batch Line Numbers: {first_line} to {last_line}"
            f"\n\n{_INDENT}Code Snippet:\n{code_block(within_tokens(batch, SCRIPT_TOKENS))}"
            f"\n\n{_INDENT}Scan Results Metadata:\n{within_tokens(metadata, DATASET_SUMMARIES_TOKENS)}"
            f"\n{_INDENT}")


def _report_json(report: CodeReportOutput) -> str:
    """The report so far, its sections sharing one allowance: it grows with every batch the model
    refines it over."""
    sections = report.model_dump()
    if not all(isinstance(text, str) for text in sections.values()):
        return report.model_dump_json()
    kept = shared_within(list(sections.values()), REPORT_TOKENS)
    return report.model_copy(update=dict(zip(sections, kept))).model_dump_json()


def _batch_metadata(scan_results: AbstractCodeScannerResult, after_line: int, last_line: int) -> str:
    return states_summary(state.metadata_json() for state in scan_results.values
                          if after_line < state.line_no <= last_line)


def _within_allowance(batches: list[str], line_numbers: list[int]) -> Iterator[tuple[str, int]]:
    """The batches with their first lines, a batch of long lines split into as many as keep each
    within the script's allowance, so that every line is still reviewed."""
    for batch, first_line in zip(batches, line_numbers):
        piece: list[str] = []
        spent = 0
        for line in batch.split("\n"):
            cost = estimated_tokens(line) + 1
            if piece and spent + cost > SCRIPT_TOKENS:
                yield "\n".join(piece), first_line
                first_line, piece, spent = first_line + len(piece), [], 0
            piece.append(line)
            spent += cost
        yield "\n".join(piece), first_line


class AbstractBaseCodeLoopingAgent:
    _system_prompt: str = get_prompt("assessment_system_prompt")

    def __init__(self, model: Model, custom_system_prompt: Optional[str] = None,
                 max_query_retries: int = 1) -> None:
        system_prompt = self._system_prompt if custom_system_prompt is None else custom_system_prompt
        self.agent = Agent(model, system_prompt=system_prompt, output_type=CodeReportOutput,
                           retries=max_query_retries)
        self.max_query_retries = max_query_retries

    def _prompts(self, code: str, scan_results: AbstractCodeScannerResult, batch_size: int,
                 report: Callable[[], Optional[AgentRunResult]]) -> Iterator[str]:
        """One prompt per batch; each is built only after the previous batch was answered."""
        batches, line_numbers = batch_code(code=code, batch_size=batch_size)
        previous_last_line = 0
        for batch, first_line in _within_allowance(batches, line_numbers):
            last_line = first_line + len(batch.split("\n")) - 1
            metadata = _batch_metadata(scan_results, previous_last_line, last_line)
            yield _batch_prompt(report(), first_line, last_line, batch, metadata)
            previous_last_line = last_line

    def query(self, code: str, scan_results: AbstractCodeScannerResult,
              batch_size: int = 50) -> Optional[AgentRunResult[CodeReportOutput]]:
        report: Optional[AgentRunResult] = None
        for prompt in self._prompts(code, scan_results, batch_size, lambda: report):
            with replies_named():
                report = complete_run(self.agent.run_sync(prompt))
        return report

    async def query_async(self, code: str, scan_results: AbstractCodeScannerResult,
                          batch_size: int = 50) -> Optional[AgentRunResult[CodeReportOutput]]:
        report: Optional[AgentRunResult] = None
        for prompt in self._prompts(code, scan_results, batch_size, lambda: report):
            with replies_named():
                report = complete_run(await self.agent.run(prompt))
        return report


class GoogleCodeLoopingAgent(AbstractBaseCodeLoopingAgent):
    def __init__(self, api_key: str, model_name: str = "gemini-2.5-pro", custom_system_prompt: Optional[str] = None,
                 max_query_retries: int = 1) -> None:
        model = GoogleService().get_model(api_key=api_key, model_name=model_name, settings=None)
        super().__init__(model, custom_system_prompt=custom_system_prompt, max_query_retries=max_query_retries)


class OpenAICodeLoopingAgent(AbstractBaseCodeLoopingAgent):
    def __init__(self, api_key: str, model_name: Optional[str] = None, custom_system_prompt: Optional[str] = None,
                 max_query_retries: int = 1) -> None:
        service = OpenAIService()
        model = service.get_model(api_key=api_key, model_name=model_name or service.get_default_model_name(),
                                  settings=None)
        super().__init__(model, custom_system_prompt=custom_system_prompt, max_query_retries=max_query_retries)


class AnthropicCodeLoopingAgent(AbstractBaseCodeLoopingAgent):
    def __init__(self, api_key: str, model_name: str = "claude-sonnet-4-5",
                 custom_system_prompt: Optional[str] = None, max_query_retries: int = 1) -> None:
        model = AnthropicService().get_model(api_key=api_key, model_name=model_name, settings=None)
        super().__init__(model, custom_system_prompt=custom_system_prompt, max_query_retries=max_query_retries)
