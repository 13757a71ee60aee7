"""The code-fix agent of each LLM service, and the provider that hands out one of them."""

from __future__ import annotations

from typing import Optional

from ovix_vantrel.agent.code_fix_base_agent import AbstractCodeFixAgent
from ovix_vantrel.agent.implementations.services import (
    AnthropicService,
    GoogleService,
    OpenAIService,
    llm_enabled,
    select_service_key,
)


class PydanticCodeFixAgentProvider:
    """The process's code-fix agent, built for the first service whose key is set."""

    _instance: Optional[AbstractCodeFixAgent] = None

    @staticmethod
    def get_instance() -> Optional[AbstractCodeFixAgent]:
        if not llm_enabled():
            return None
        if PydanticCodeFixAgentProvider._instance is None:
            selection = select_service_key()
            if selection is None:
                return None
            service, api_key = selection
            PydanticCodeFixAgentProvider._instance = _AGENT_BY_SERVICE[service](api_key=api_key)
        return PydanticCodeFixAgentProvider._instance

    @staticmethod
    def reset() -> None:
        PydanticCodeFixAgentProvider._instance = None


class PydanticOpenAICodeFixAgent(OpenAIService, AbstractCodeFixAgent):
    """OpenAI AI Agent."""


class PydanticGoogleCodeFixAgent(GoogleService, AbstractCodeFixAgent):
    """Google AI Agent."""


class PydanticAnthropicCodeFixAgent(AnthropicService, AbstractCodeFixAgent):
    """Anthropic AI Agent."""


_AGENT_BY_SERVICE = {
    "openai": PydanticOpenAICodeFixAgent,
    "google": PydanticGoogleCodeFixAgent,
    "anthropic": PydanticAnthropicCodeFixAgent,
}
