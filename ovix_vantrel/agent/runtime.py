"""The agent runtime as the agents use it, mapped onto the installed pydantic-ai release.

The agents are written against an agent built with an output-retry count; this release spells
that count as the ``"output"`` budget of ``retries``. Everything else passes through under its
own name.
"""

from __future__ import annotations

from typing import Any, Sequence

from pydantic_ai import Agent, AgentRunResult, ModelSettings, RunContext
from pydantic_ai.models import Model

__all__ = ["Agent", "AgentRunResult", "Model", "ModelSettings", "RunContext", "build_agent"]


def build_agent(model: Model | None, *, output_type: type, output_retries: int,
                system_prompt: str | Sequence[str] = (), instructions: Any = None,
                deps_type: Any = object) -> Agent:
    """An agent whose answer may be sent back for another try ``output_retries`` times."""
    return Agent(model, system_prompt=system_prompt, instructions=instructions, output_type=output_type,
                 retries={"output": output_retries}, deps_type=deps_type)
