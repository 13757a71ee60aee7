"""Providers build one agent per process from the LLM switch and the first non-empty API key."""

from __future__ import annotations

import pytest

from ovix_vantrel.agent.implementations.code_assessment_agents.code_looping_agents import (
    AnthropicCodeLoopingAgent,
    GoogleCodeLoopingAgent,
    OpenAICodeLoopingAgent,
)
from ovix_vantrel.agent.implementations.documentation_looping_agent import (
    DocumentationLoopingAgent,
    PydanticAIAgentProvider,
)
from ovix_vantrel.agent.implementations.pydantic_documentation_agents import (
    PydanticAnthropicDocumentationAgent,
    PydanticDocumentationAgentProvider,
    PydanticGoogleDocumentationAgent,
    PydanticOpenAIDocumentationAgent,
)
from ovix_vantrel.agent.providers import CodeAssessmentProvider
from ovix_vantrel.engine.daemons.request_handlers.handlers import handle_update_llm_config

KEYS = ("AGENT_API_KEY", "GOOGLE_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY")
PROVIDERS = (CodeAssessmentProvider, PydanticDocumentationAgentProvider, PydanticAIAgentProvider)


@pytest.fixture(autouse=True)
def clean_environment(monkeypatch, tmp_path):
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "data"))
    for variable in (*KEYS, "OVIX_LLM_ENABLED"):
        # Set first, so that teardown also removes what the code under test sets.
        monkeypatch.setenv(variable, "")
        monkeypatch.delenv(variable)
    for provider in PROVIDERS:
        monkeypatch.setattr(provider, "_instance", None)


def api_key_of(model) -> str:
    client = model.client
    return getattr(client, "api_key", None) or client._api_client.api_key


def model_of(agent):
    """The model object an agent talks through, whatever its kind."""
    inner = getattr(agent, "agent", None) or agent.technical_agent
    return inner.model


@pytest.mark.parametrize("keys, classes, key, model_name", [
    ({"AGENT_API_KEY": "agent-key", "OPENAI_API_KEY": "openai-key"},
     (GoogleCodeLoopingAgent, PydanticGoogleDocumentationAgent), "agent-key", "gemini-2.5-pro"),
    ({"AGENT_API_KEY": "agent-key", "GOOGLE_API_KEY": "google-key"},
     (GoogleCodeLoopingAgent, PydanticGoogleDocumentationAgent), "agent-key", "gemini-2.5-pro"),
    ({"GOOGLE_API_KEY": "", "OPENAI_API_KEY": "openai-key"},
     (OpenAICodeLoopingAgent, PydanticOpenAIDocumentationAgent), "openai-key", "gpt-4o"),
    ({"ANTHROPIC_API_KEY": "anthropic-key"},
     (AnthropicCodeLoopingAgent, PydanticAnthropicDocumentationAgent), "anthropic-key", "claude-sonnet-4-5"),
])
def test_the_first_non_empty_key_picks_the_service(monkeypatch, keys, classes, key, model_name):
    monkeypatch.setenv("OVIX_LLM_ENABLED", "1")
    for variable, value in keys.items():
        monkeypatch.setenv(variable, value)
    for provider, agent_class in zip(PROVIDERS, classes):
        agent = provider.get_instance()
        assert type(agent) is agent_class
        assert model_of(agent).model_name == model_name and api_key_of(model_of(agent)) == key
        if provider is PydanticDocumentationAgentProvider:
            assert model_of(agent).settings == {"temperature": 0.0}
        assert provider.get_instance() is agent


@pytest.mark.parametrize("switch, keys", [
    (None, dict.fromkeys(KEYS, "key")),
    ("0", dict.fromkeys(KEYS, "key")),
    ("false", dict.fromkeys(KEYS, "key")),
    ("", dict.fromkeys(KEYS, "key")),
    ("1", {}),
    ("1", dict.fromkeys(KEYS, "")),
])
def test_no_agent_without_the_switch_or_a_key(monkeypatch, switch, keys):
    if switch is not None:
        monkeypatch.setenv("OVIX_LLM_ENABLED", switch)
    for variable, value in keys.items():
        monkeypatch.setenv(variable, value)
    assert [provider.get_instance() for provider in PROVIDERS] == [None, None, None]
    assert [provider._instance for provider in PROVIDERS] == [None, None, None]


@pytest.mark.parametrize("switch", ["1", "true", "YES"])
def test_any_switch_value_but_a_false_word_turns_the_features_on(monkeypatch, switch):
    monkeypatch.setenv("OVIX_LLM_ENABLED", switch)
    monkeypatch.setenv("GOOGLE_API_KEY", "google-key")
    assert all(provider.get_instance() is not None for provider in PROVIDERS)


@pytest.mark.parametrize("provider", PROVIDERS)
def test_the_agent_outlives_key_changes_and_the_switch_until_reset(monkeypatch, provider):
    monkeypatch.setenv("OVIX_LLM_ENABLED", "1")
    monkeypatch.setenv("GOOGLE_API_KEY", "first-key")
    agent = provider.get_instance()
    monkeypatch.setenv("GOOGLE_API_KEY", "second-key")
    assert provider.get_instance() is agent
    monkeypatch.setenv("OVIX_LLM_ENABLED", "0")
    assert provider.get_instance() is None
    monkeypatch.setenv("OVIX_LLM_ENABLED", "1")
    assert provider.get_instance() is agent
    if provider is PydanticAIAgentProvider:
        assert not hasattr(provider, "reset")
        return
    provider.reset()
    assert api_key_of(model_of(provider.get_instance())) == "second-key"


def test_only_the_google_key_counts_for_the_looping_documentation_agent(monkeypatch):
    monkeypatch.setenv("OVIX_LLM_ENABLED", "1")
    monkeypatch.setenv("AGENT_API_KEY", "agent-key")
    monkeypatch.setenv("OPENAI_API_KEY", "openai-key")
    assert PydanticAIAgentProvider.get_instance() is None
    monkeypatch.setenv("GOOGLE_API_KEY", "google-key")
    agent = PydanticAIAgentProvider.get_instance()
    assert type(agent) is DocumentationLoopingAgent and agent.api_key == "google-key"
    assert "google-key" not in repr(agent)


@pytest.mark.parametrize("provider", PROVIDERS[:2])
def test_a_failed_build_leaves_the_slot_empty_for_the_next_call(monkeypatch, provider):
    monkeypatch.setenv("OVIX_LLM_ENABLED", "1")
    monkeypatch.setenv("OPENAI_API_KEY", "openai-key")
    agent_class = provider.AGENT_BY_SERVICE["openai"]
    calls = []

    def failing_then_building(**kwargs):
        calls.append(kwargs)
        if len(calls) == 1:
            raise RuntimeError("cannot build")
        return agent_class(**kwargs)

    monkeypatch.setattr(provider, "AGENT_BY_SERVICE", {"openai": failing_then_building})
    with pytest.raises(RuntimeError, match="cannot build"):
        provider.get_instance()
    assert provider._instance is None
    assert type(provider.get_instance()) is agent_class
    assert calls == [{"api_key": "openai-key"}] * 2


def test_a_configuration_change_drops_every_cached_agent(monkeypatch):
    monkeypatch.setenv("OVIX_LLM_ENABLED", "1")
    monkeypatch.setenv("GOOGLE_API_KEY", "old-key")
    before = [provider.get_instance() for provider in PROVIDERS[:2]]
    handle_update_llm_config({"enableLLMIntegration": True, "apiKey": "new-key", "provider": "openai"})
    after = [provider.get_instance() for provider in PROVIDERS[:2]]
    assert all(new is not old for new, old in zip(after, before))
    assert [api_key_of(model_of(agent)) for agent in after] == ["new-key", "new-key"]
