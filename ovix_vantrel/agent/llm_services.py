"""The LLM services the agents can talk to: each service's model and provider classes."""

from __future__ import annotations

from typing import NamedTuple

from pydantic_ai.models import Model
from pydantic_ai.models.anthropic import AnthropicModel
from pydantic_ai.models.google import GoogleModel
from pydantic_ai.models.openai import OpenAIChatModel
from pydantic_ai.providers.anthropic import AnthropicProvider
from pydantic_ai.providers.google import GoogleProvider
from pydantic_ai.providers.openai import OpenAIProvider


__all__ = [
    "AnthropicModel", "AnthropicProvider", "GoogleModel", "GoogleProvider", "OpenAIChatModel",
    "OpenAIProvider", "SERVICES", "build_model",
]


class LLMService(NamedTuple):
    model_class: type
    provider_class: type


# Keyed by the provider prefix of a qualified model name ("openai:gpt-4").
SERVICES: dict[str, LLMService] = {
    "google-gla": LLMService(GoogleModel, GoogleProvider),
    "openai": LLMService(OpenAIChatModel, OpenAIProvider),
    "anthropic": LLMService(AnthropicModel, AnthropicProvider),
}


def build_model(qualified_name: str, api_key: str) -> Model:
    """The model named "prefix:name", talking to its service with `api_key`."""
    prefix, separator, model_name = qualified_name.partition(":")
    service = SERVICES.get(prefix)
    if not separator or service is None:
        raise ValueError(f"Unknown model {qualified_name!r}: expected one of the prefixes "
                         f"{', '.join(SERVICES)} followed by ':' and a model name")
    return service.model_class(model_name, provider=service.provider_class(api_key=api_key))
