"""The documentation agent for each LLM service, and the provider that picks one."""

from __future__ import annotations

from typing import Optional

from ovix_vantrel.agent.documentation_base_agent import AbstractDocumentationAgent
from ovix_vantrel.agent.implementations.services import AnthropicService, GoogleService, OpenAIService
from ovix_vantrel.agent.provider_base import EnvironmentAgentProvider


class PydanticOpenAIDocumentationAgent(OpenAIService, AbstractDocumentationAgent):
    """OpenAI documentation agent."""


class PydanticGoogleDocumentationAgent(GoogleService, AbstractDocumentationAgent):
    """Google Gemini documentation agent."""


class PydanticAnthropicDocumentationAgent(AnthropicService, AbstractDocumentationAgent):
    """Anthropic documentation agent."""


class PydanticDocumentationAgentProvider(EnvironmentAgentProvider):
    _instance: Optional[AbstractDocumentationAgent] = None
    AGENT_BY_SERVICE = {
        "google": PydanticGoogleDocumentationAgent,
        "openai": PydanticOpenAIDocumentationAgent,
        "anthropic": PydanticAnthropicDocumentationAgent,
    }
