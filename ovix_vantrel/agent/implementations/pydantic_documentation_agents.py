"""The documentation agent for each LLM service, and the provider that picks one."""

from __future__ import annotations

from typing import Optional

from ovix_vantrel.agent.documentation_base_agent import AbstractDocumentationAgent
from ovix_vantrel.agent.llm_services import (
    AnthropicModel,
    AnthropicProvider,
    GoogleModel,
    GoogleProvider,
    OpenAIChatModel,
    OpenAIProvider,
)
from ovix_vantrel.agent.provider_base import EnvironmentAgentProvider
from ovix_vantrel.agent.runtime import Model, ModelSettings


class PydanticOpenAIDocumentationAgent(AbstractDocumentationAgent):
    def get_model(self, api_key: str, model_name: str, settings: ModelSettings) -> Model:
        return OpenAIChatModel(model_name=model_name, provider=OpenAIProvider(api_key=api_key), settings=settings)

    def get_default_model_name(self) -> str:
        return "gpt-4o"


class PydanticGoogleDocumentationAgent(AbstractDocumentationAgent):
    def get_model(self, api_key: str, model_name: str, settings: ModelSettings) -> Model:
        return GoogleModel(model_name=model_name, provider=GoogleProvider(api_key=api_key), settings=settings)

    def get_default_model_name(self) -> str:
        return "gemini-2.5-pro"


class PydanticAnthropicDocumentationAgent(AbstractDocumentationAgent):
    def get_model(self, api_key: str, model_name: str, settings: ModelSettings) -> Model:
        return AnthropicModel(model_name=model_name, provider=AnthropicProvider(api_key=api_key),
                              settings=settings)

    def get_default_model_name(self) -> str:
        return "claude-sonnet-4-5"


class PydanticDocumentationAgentProvider(EnvironmentAgentProvider):
    _instance: Optional[AbstractDocumentationAgent] = None
    AGENT_BY_KEY = (
        ("AGENT_API_KEY", PydanticGoogleDocumentationAgent),
        ("GOOGLE_API_KEY", PydanticGoogleDocumentationAgent),
        ("OPENAI_API_KEY", PydanticOpenAIDocumentationAgent),
        ("ANTHROPIC_API_KEY", PydanticAnthropicDocumentationAgent),
    )
