"""Concrete agents per LLM service and their providers.

The code-fix provider is loaded on first use: the services module beside it (the LLM switch)
is read by processes that run without the agents' runtime.
"""

from typing import Any

__all__ = ["PydanticCodeFixAgentProvider"]


def __getattr__(name: str) -> Any:
    if name == "PydanticCodeFixAgentProvider":
        from ovix_vantrel.agent.implementations.pydantic_agent import PydanticCodeFixAgentProvider

        return PydanticCodeFixAgentProvider
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
