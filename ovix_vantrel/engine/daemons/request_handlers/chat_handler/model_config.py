"""Which LLM the chat talks to: the first API key configured in the engine's `.env` file."""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Optional

from ovix_vantrel.agent.implementations.services import AnthropicService, GoogleService, OpenAIService
from ovix_vantrel.agent import settings as agent_settings
from ovix_vantrel.engine.daemons.utils import get_or_create_dotenv, load_dotenv_file

# Order of preference; the generic agent key counts as a Gemini key.
ENV_TO_NAMES: dict[str, str] = {
    "AGENT_API_KEY": "google-gla:gemini-2.5-pro",
    "GOOGLE_API_KEY": "google-gla:gemini-2.5-pro",
    "OPENAI_API_KEY": "openai:gpt-4",
    "ANTHROPIC_API_KEY": "anthropic:claude-sonnet-4-5",
}


# Provider prefix of a model name -> the service that builds its model.
_SERVICE_BY_PREFIX = {"google-gla": GoogleService, "openai": OpenAIService, "anthropic": AnthropicService}


def build_model(qualified_name: str, api_key: str) -> Any:
    """The model named "prefix:name", talking to its service with `api_key`."""
    prefix, _, model_name = qualified_name.partition(":")
    return _SERVICE_BY_PREFIX[prefix]().get_model(api_key=api_key, model_name=model_name, settings=None)


def _qualified_name(variable: str) -> str:
    prefix, _, default = ENV_TO_NAMES[variable].partition(":")
    return f"{prefix}:{agent_settings.model_name(default)}" if prefix == "openai" else ENV_TO_NAMES[variable]


def _configured_key_variable() -> str | None:
    # An empty value is no key, as for every agent provider.
    return next((variable for variable in ENV_TO_NAMES if agent_settings.setting(variable)), None)


@dataclass
class ModelConfig:
    """Manages model configuration with hot-reloading from .env file"""

    dotenv_path: Optional[Path] = None
    dotenv_updated: float = 0
    model_name: Optional[str] = None
    # The model object is built with the selected key itself: the framework would otherwise look
    # for its own variable and never see the generic agent key. Kept out of the record's text.
    _model: Any = field(default=None, init=False, repr=False, compare=False)

    def get_model_name(self) -> Optional[str]:
        """Get the full model name, reloading if the config has changed on disk"""
        config_updated = False
        if self.dotenv_path is None:
            self.dotenv_path = get_or_create_dotenv()
            config_updated = True
        modified_time = os.stat(self.dotenv_path).st_mtime
        if modified_time > self.dotenv_updated:
            self.dotenv_updated = modified_time
        elif not config_updated:
            return self.model_name
        # In the daemon the agents' settings follow the file, in a worker they are the daemon's as it
        # gave them: the environment a worker shares with the scanned script is left alone.
        if agent_settings.following():
            agent_settings.refresh()
        else:
            load_dotenv_file(self.dotenv_path)
        self._model = None
        variable = _configured_key_variable()
        self.model_name = None if variable is None else _qualified_name(variable)
        return self.model_name

    def get_model(self) -> Any:
        """The model of the configured key, built with that key; None when no key is set."""
        model_name = self.get_model_name()
        if model_name is None:
            return None
        if self._model is None:
            variable = _configured_key_variable()
            if variable is None:  # the environment lost its key since the last reload
                return None
            self._model = build_model(model_name, agent_settings.setting(variable))
        return self._model
