"""The chat's model follows the first API key of the `.env` file, reloaded when the file changes."""

from __future__ import annotations

import os

import pytest

from ovix_vantrel.engine.daemons.request_handlers.chat_handler import ENV_TO_NAMES, ModelConfig
from ovix_vantrel.engine.daemons.utils import get_or_create_dotenv


def write_env(text: str, mtime: float | None = None) -> None:
    path = get_or_create_dotenv()
    path.write_text(text)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


@pytest.mark.parametrize("env_text, expected", [
    ("", None),
    ("AGENT_API_KEY=agent\nOPENAI_API_KEY=openai\n", "google-gla:gemini-2.5-pro"),
    ("GOOGLE_API_KEY=google\n", "google-gla:gemini-2.5-pro"),
    ("OPENAI_API_KEY=openai\nANTHROPIC_API_KEY=anthropic\n", "openai:gpt-4"),
    ("ANTHROPIC_API_KEY=anthropic\n", "anthropic:claude-sonnet-4-5"),
    # An empty key is no key.
    ("AGENT_API_KEY=\n", None),
    ("AGENT_API_KEY=\nANTHROPIC_API_KEY=anthropic\n", "anthropic:claude-sonnet-4-5"),
])
def test_model_name_by_key(chat_env, env_text, expected):
    write_env(env_text)
    assert ModelConfig().get_model_name() == expected


def test_the_file_is_read_again_only_when_it_is_newer(chat_env):
    write_env("", mtime=1_000_000)
    config = ModelConfig()
    assert config.get_model_name() is None
    chat_env.setenv("OPENAI_API_KEY", "set-by-other-code")
    assert config.get_model_name() is None  # not noticed without a newer file
    write_env("ANTHROPIC_API_KEY=anthropic\n", mtime=1_000_000)
    assert config.get_model_name() is None  # same time: no reload
    write_env("ANTHROPIC_API_KEY=anthropic\n", mtime=1_000_010)
    assert config.get_model_name() == "openai:gpt-4"
    assert config.dotenv_updated == 1_000_010


def test_a_key_from_the_starting_environment_counts_and_survives_its_removal_from_the_file(chat_env):
    chat_env.setenv("GOOGLE_API_KEY", "from-the-shell")
    write_env("", mtime=1_000_000)
    config = ModelConfig()
    assert config.get_model_name() == "google-gla:gemini-2.5-pro"
    write_env("OPENAI_API_KEY=openai\n", mtime=1_000_010)
    assert config.get_model_name() == "google-gla:gemini-2.5-pro"


def api_key_of(model) -> str:
    client = model.client
    return getattr(client, "api_key", None) or client._api_client.api_key


@pytest.mark.parametrize("env_text, model_class, model_name, key", [
    ("AGENT_API_KEY=agent-key\n", "GoogleModel", "gemini-2.5-pro", "agent-key"),
    ("OPENAI_API_KEY=openai-key\n", "OpenAIChatModel", "gpt-4", "openai-key"),
    # A server of one's own is asked for the model it serves; the other services keep their own.
    ("OPENAI_API_KEY=openai-key\nOVIX_LLM_MODEL=smollm2-135m\n", "OpenAIChatModel", "smollm2-135m", "openai-key"),
    ("ANTHROPIC_API_KEY=anthropic-key\nOVIX_LLM_MODEL=smollm2-135m\n", "AnthropicModel", "claude-sonnet-4-5",
     "anthropic-key"),
    ("ANTHROPIC_API_KEY=anthropic-key\n", "AnthropicModel", "claude-sonnet-4-5", "anthropic-key"),
])
def test_the_model_is_built_with_the_selected_key(chat_env, env_text, model_class, model_name, key):
    write_env(env_text)
    config = ModelConfig()
    model = config.get_model()
    assert (type(model).__name__, model.model_name, api_key_of(model)) == (model_class, model_name, key)
    assert config.get_model() is model
    assert key not in repr(config)


def test_no_model_without_a_key(chat_env):
    write_env("")
    assert ModelConfig().get_model() is None


def test_the_preference_order():
    assert list(ENV_TO_NAMES) == ["AGENT_API_KEY", "GOOGLE_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY"]


def test_a_new_key_in_a_newer_file_gives_a_new_model(chat_env):
    write_env("OPENAI_API_KEY=old-key\n", mtime=1_000_000)
    config = ModelConfig()
    old = config.get_model()
    write_env("OPENAI_API_KEY=new-key\n", mtime=1_000_010)
    assert api_key_of(config.get_model()) == "new-key" and api_key_of(old) == "old-key"
