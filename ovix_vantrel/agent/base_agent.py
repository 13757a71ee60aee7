"""The single-region code-fix agent: one replacement for one source region of a script."""

from __future__ import annotations

from abc import ABCMeta, abstractmethod
from dataclasses import dataclass
from typing import Any, Optional

from pydantic import BaseModel

from ovix_vantrel.agent.failures import complete_run
from ovix_vantrel.agent.code_fix_base_agent import build_code_fix_runtime_agent
from ovix_vantrel.agent.fix_checks import (
    giving_up_as,
    no_change_refusal,
    require_clean_script,
    require_non_empty,
    require_parsable,
    same_code,
    without_fence,
)
from ovix_vantrel.agent.metadata_summaries import dataset_summary, failed_test_story, flagged_features
from ovix_vantrel.agent.prompts.prompt import Prompt
from ovix_vantrel.agent.runtime import AgentRunResult, Model, ModelSettings, RunContext, capture_run_messages
from ovix_vantrel.engine.utils.code_utils import apply_code_fix


@dataclass
class FullCodeContext:
    original_code: str
    start_line: int
    start_column: int
    end_line: int
    end_column: int
    test_result_metadata: dict[str, Any]
    dataset_metadata: dict[str, Any]


class CodeFixOutput(BaseModel):
    """A data class representing the output of a code fix operation.

    This class inherits from Pydantic's BaseModel to provide data validation and
    serialization.

    Attributes:
        fixed_code: The corrected version of the code after applying fixes
        fix_description: A description explaining what fixes were applied to the code
    """

    fixed_code: str
    fix_description: str


class InvalidPythonCodeError(ValueError):
    """Exception raised when the Agent is unable to generate valid Python code."""


class AbstractCodeFixAgent(metaclass=ABCMeta):
    """Abstract Base class for code fix agents."""

    def __init__(self, api_key: str, model_name: Optional[str] = None, system_prompt: Optional[str] = None,
                 max_query_retries: int = 2, temperature: float = 0.0) -> None:
        self.agent = build_code_fix_runtime_agent(self, api_key=api_key, model_name=model_name,
                                                  system_prompt=system_prompt, max_query_retries=max_query_retries,
                                                  temperature=temperature, output_type=CodeFixOutput,
                                                  deps_type=FullCodeContext,
                                                  instructions=(self.summarize_test_metadata,
                                                                self.summarize_dataset_metadata),
                                                  output_validator=self.validate_output)

    def summarize_test_metadata(self, ctx: RunContext[FullCodeContext]) -> str:
        test_result = ctx.deps.test_result_metadata
        return failed_test_story(test_result, test_result.get("dataset_object_id"), with_terminal_features=False)

    def summarize_dataset_metadata(self, ctx: RunContext[FullCodeContext]) -> str:
        return dataset_summary(ctx.deps.dataset_metadata, flagged_features([ctx.deps.test_result_metadata]))

    @staticmethod
    async def validate_output(ctx: RunContext[FullCodeContext], output: CodeFixOutput) -> CodeFixOutput:
        output.fixed_code = without_fence(output.fixed_code)
        require_non_empty(output.fixed_code, "")
        require_parsable(output.fixed_code)
        deps = ctx.deps
        full_fixed_code = apply_code_fix(deps.original_code, output.fixed_code, deps.start_line, deps.start_column,
                                         deps.end_line, deps.end_column)
        if same_code(full_fixed_code, deps.original_code):
            raise no_change_refusal([deps.start_line])
        require_clean_script(full_fixed_code, "The code fix led to errors in the code: ",
                             ".Please fix the Python syntax and try again.")
        return output

    @abstractmethod
    def get_model(self, api_key: str, model_name: str, settings: ModelSettings) -> Model:
        """The runtime model of this agent's LLM service."""

    @abstractmethod
    def get_default_model_name(self) -> str:
        """The model used when the constructor names none."""

    @abstractmethod
    def get_provider_name(self) -> str:
        """The name of the LLM service: google, openai or anthropic."""

    def query(self, prompt: Prompt | str, code_context: FullCodeContext) -> AgentRunResult[CodeFixOutput]:
        with capture_run_messages() as messages, giving_up_as(InvalidPythonCodeError, messages):
            return complete_run(self.agent.run_sync(prompt, deps=code_context))
