"""Process-wide agents built once from the environment's LLM switch and API keys."""

from __future__ import annotations

from typing import Any, Callable, ClassVar

from ovix_vantrel.agent.implementations.services import llm_enabled, select_service_key


class EnvironmentAgentProvider:
    """Builds its agent for the service of the first API key set to a non-empty value, once,
    and hands the same agent to every caller until `reset()`."""

    _instance: ClassVar[Any] = None
    # Service name ("google", "openai", "anthropic") -> the agent class built for it.
    AGENT_BY_SERVICE: ClassVar[dict[str, Callable[..., Any]]] = {}

    @classmethod
    def get_instance(cls) -> Any:
        if not llm_enabled():
            return None
        if cls._instance is None:
            selection = select_service_key()
            if selection is not None:
                service, api_key = selection
                # Assigned only once built: a failed build leaves the slot empty for a retry.
                cls._instance = cls.AGENT_BY_SERVICE[service](api_key=api_key)
        return cls._instance

    @classmethod
    def reset(cls) -> None:
        cls._instance = None
