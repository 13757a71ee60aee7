"""The agent runtime as the agents use it, mapped onto the installed pydantic-ai release.

The agents are written against a small set of runtime operations: an agent built with an
output-retry count, instruction functions, an output validator, runs whose result reports
token usage, and the XML formatter. This release spells two of them differently: the retry
count of output validation is the ``"output"`` budget of ``retries``, and a run result's
usage is a property rather than a method. Everything else passes through under its own name.
"""

from __future__ import annotations

from typing import Any, Sequence

from pydantic_ai import (
    Agent,
    AgentRunResult,
    ModelRetry,
    ModelSettings,
    RunContext,
    UnexpectedModelBehavior,
    capture_run_messages,
    format_as_xml,
)
from pydantic_ai.capabilities import ProcessHistory
from pydantic_ai.messages import ModelMessage
from pydantic_ai.models import Model
from pydantic_ai.models.wrapper import WrapperModel

__all__ = [
    "Agent",
    "AgentRunResult",
    "Model",
    "ModelRetry",
    "ModelSettings",
    "ProcessHistory",
    "RunContext",
    "UnexpectedModelBehavior",
    "build_agent",
    "capture_run_messages",
    "format_as_xml",
    "latest_attempt_only",
    "run_usage",
]


def build_agent(model: Model, *, output_type: type, output_retries: int, system_prompt: str | Sequence[str] = (),
                instructions: str | None = None, deps_type: Any = object) -> Agent:
    """An agent whose output validators may send an answer back ``output_retries`` times."""
    return Agent(model, system_prompt=system_prompt, instructions=instructions, output_type=output_type,
                 retries={"output": output_retries}, deps_type=deps_type)


def run_usage(result: AgentRunResult[Any]) -> Any:
    """The token usage of a finished run (``input_tokens``, ``output_tokens``)."""
    return result.usage


def latest_attempt(messages: list[ModelMessage]) -> list[ModelMessage]:
    """The run's first request and, after a refused reply, that reply and why it was refused: what the model
    needs to mend its answer. Earlier refused replies stay in the run's history, never in the request."""
    if len(messages) <= 3:
        return messages
    return [messages[0], *messages[-2:]]


class _LatestAttemptModel(WrapperModel):
    async def request(self, messages, model_settings, model_request_parameters):
        return await self.wrapped.request(latest_attempt(messages), model_settings, model_request_parameters)


def latest_attempt_only(model: Model) -> Model:
    """`model`, sent each request with the latest attempt only (see `latest_attempt`): a prompt the size of
    the first, however often a reply is sent back."""
    return _LatestAttemptModel(model)
