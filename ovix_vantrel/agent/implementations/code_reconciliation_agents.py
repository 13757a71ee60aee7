"""The reconciliation agent of each LLM service, and the provider that hands out one of them."""

from __future__ import annotations

from typing import Optional

from ovix_vantrel.agent.code_reconciliation_base_agent import AbstractCodeFixReconciliationAgent
from ovix_vantrel.agent.implementations.services import (
    AnthropicService,
    GoogleService,
    OpenAIService,
    provided_agent,
)


class PydanticCodeReconciliationAgentProvider:
    """The process's reconciliation agent, built for the first service whose key is set."""

    _instance: Optional[AbstractCodeFixReconciliationAgent] = None

    @staticmethod
    def get_instance() -> Optional[AbstractCodeFixReconciliationAgent]:
        return provided_agent(PydanticCodeReconciliationAgentProvider, _AGENT_BY_SERVICE)

    @staticmethod
    def reset() -> None:
        PydanticCodeReconciliationAgentProvider._instance = None


class PydanticOpenAICodeReconciliationAgent(OpenAIService, AbstractCodeFixReconciliationAgent):
    """OpenAI AI Agent."""


class PydanticGoogleCodeReconciliationAgent(GoogleService, AbstractCodeFixReconciliationAgent):
    """Google AI Agent."""


class PydanticAnthropicCodeReconciliationAgent(AnthropicService, AbstractCodeFixReconciliationAgent):
    """Anthropic AI Agent."""


_AGENT_BY_SERVICE = {
    "openai": PydanticOpenAICodeReconciliationAgent,
    "google": PydanticGoogleCodeReconciliationAgent,
    "anthropic": PydanticAnthropicCodeReconciliationAgent,
}
