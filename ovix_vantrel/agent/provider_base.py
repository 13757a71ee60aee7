"""Process-wide agents built once from the environment's LLM switch and API keys."""

from __future__ import annotations

from typing import Any, Callable, ClassVar

from ovix_vantrel.agent.implementations.services import provided_agent


class EnvironmentAgentProvider:
    """Builds its agent for the service of the first API key set to a non-empty value, once,
    and hands the same agent to every caller until `reset()`."""

    _instance: ClassVar[Any] = None
    # Service name ("google", "openai", "anthropic") -> the agent class built for it.
    AGENT_BY_SERVICE: ClassVar[dict[str, Callable[..., Any]]] = {}

    @classmethod
    def get_instance(cls) -> Any:
        return provided_agent(cls, cls.AGENT_BY_SERVICE)

    @classmethod
    def reset(cls) -> None:
        cls._instance = None
