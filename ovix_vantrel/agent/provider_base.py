"""Process-wide agents built once from the environment's LLM switch and API keys."""

from __future__ import annotations

import os
from typing import Any, Callable, ClassVar

LLM_SWITCH = "OVIX_LLM_ENABLED"


def llm_enabled() -> bool:
    # Only an explicit "0" (also the default) switches the LLM features off.
    return os.environ.get(LLM_SWITCH, "0") != "0"


class EnvironmentAgentProvider:
    """Builds its agent from the first API key of `AGENT_BY_KEY` set to a non-empty value, once,
    and hands the same agent to every caller until `reset()`."""

    _instance: ClassVar[Any] = None
    AGENT_BY_KEY: ClassVar[tuple[tuple[str, Callable[..., Any]], ...]] = ()

    @classmethod
    def get_instance(cls) -> Any:
        if not llm_enabled():
            return None
        if cls._instance is None:
            for variable, build in cls.AGENT_BY_KEY:
                api_key = os.environ.get(variable)
                if api_key:
                    # Assigned only once built: a failed build leaves the slot empty for a retry.
                    cls._instance = build(api_key=api_key)
                    break
        return cls._instance

    @classmethod
    def reset(cls) -> None:
        cls._instance = None
