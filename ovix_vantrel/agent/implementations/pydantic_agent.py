"""The code-fix agent of each LLM service, and the provider that hands out one of them."""

from __future__ import annotations

from typing import Optional

from ovix_vantrel.agent.code_fix_base_agent import AbstractCodeFixAgent
from ovix_vantrel.agent.implementations.services import (
    AnthropicService,
    GoogleService,
    OpenAIService,
    provided_agent,
)


class PydanticCodeFixAgentProvider:
    """The process's code-fix agent, built for the first service whose key is set."""

    _instance: Optional[AbstractCodeFixAgent] = None

    @staticmethod
    def get_instance() -> Optional[AbstractCodeFixAgent]:
        return provided_agent(PydanticCodeFixAgentProvider, _AGENT_BY_SERVICE)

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
