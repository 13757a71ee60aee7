"""The provider singletons: the service chosen by key order, the cache, reset and the LLM switch."""

from __future__ import annotations

import subprocess
import sys

import pytest

from ovix_vantrel.agent.code_fix_base_agent import AbstractCodeFixAgent
from ovix_vantrel.agent.implementations import PydanticCodeFixAgentProvider
from ovix_vantrel.agent.implementations import __all__ as implementations_exports
from ovix_vantrel.agent.implementations import code_reconciliation_agents, pydantic_agent
from ovix_vantrel.agent.implementations.code_reconciliation_agents import PydanticCodeReconciliationAgentProvider

PROVIDERS = [PydanticCodeFixAgentProvider, PydanticCodeReconciliationAgentProvider]


@pytest.fixture(autouse=True)
def empty_providers(llm_environment):
    for provider in PROVIDERS:
        provider.reset()
    yield
    for provider in PROVIDERS:
        provider.reset()


def test_only_the_code_fix_provider_is_exported():
    assert implementations_exports == ["PydanticCodeFixAgentProvider"]


@pytest.mark.parametrize("environment, service, key", [
    ({"AGENT_API_KEY": "generic-key", "OPENAI_API_KEY": "openai-key"}, "google", "generic-key"),
    ({"GOOGLE_API_KEY": "", "OPENAI_API_KEY": "openai-key"}, "openai", "openai-key"),
    ({"ANTHROPIC_API_KEY": "anthropic-key"}, "anthropic", "anthropic-key"),
    ({"GOOGLE_API_KEY": "google-key", "OPENAI_API_KEY": "openai-key", "ANTHROPIC_API_KEY": "a"}, "google",
     "google-key"),
    ({"OPENAI_API_KEY": "openai-key", "ANTHROPIC_API_KEY": "anthropic-key"}, "openai", "openai-key"),
])
@pytest.mark.parametrize("provider", PROVIDERS)
def test_the_first_key_set_chooses_the_service(llm_environment, provider, environment, service, key):
    llm_environment.setenv("OVIX_LLM_ENABLED", "1")
    for variable, value in environment.items():
        llm_environment.setenv(variable, value)
    agent = provider.get_instance()
    assert agent.get_provider_name() == service
    model = agent.agent.model
    assert model.model_name == agent.get_default_model_name()
    assert model.settings == {"temperature": 0.0}
    # The key that chose the service is the key the service's client was given.
    assert client_key(model.client) == key


def client_key(client) -> str:
    # Google's client keeps the key one level down.
    return client.api_key if hasattr(client, "api_key") else client._api_client.api_key


@pytest.mark.parametrize("classes, module", [
    ((pydantic_agent.PydanticOpenAICodeFixAgent, pydantic_agent.PydanticGoogleCodeFixAgent,
      pydantic_agent.PydanticAnthropicCodeFixAgent), pydantic_agent),
    ((code_reconciliation_agents.PydanticOpenAICodeReconciliationAgent,
      code_reconciliation_agents.PydanticGoogleCodeReconciliationAgent,
      code_reconciliation_agents.PydanticAnthropicCodeReconciliationAgent), code_reconciliation_agents),
])
def test_service_constants(classes, module):
    described = [(cls.__doc__, cls.get_provider_name(cls), cls.get_default_model_name(cls)) for cls in classes]
    assert described == [("OpenAI AI Agent.", "openai", "gpt-4o"), ("Google AI Agent.", "google", "gemini-2.5-pro"),
                         ("Anthropic AI Agent.", "anthropic", "claude-sonnet-4-5")]


@pytest.mark.parametrize("switch", [None, "0", "", "false", "No", " OFF ", "FALSE"])
@pytest.mark.parametrize("provider", PROVIDERS)
def test_switched_off_gives_no_agent_whatever_the_keys(llm_environment, provider, switch):
    if switch is not None:
        llm_environment.setenv("OVIX_LLM_ENABLED", switch)
    llm_environment.setenv("OPENAI_API_KEY", "openai-key")
    assert provider.get_instance() is None
    assert provider._instance is None


@pytest.mark.parametrize("switch", ["1", "yes", "true", "On", "enabled"])
def test_any_switch_value_but_a_false_word_is_on(llm_environment, switch):
    llm_environment.setenv("OVIX_LLM_ENABLED", switch)
    llm_environment.setenv("OPENAI_API_KEY", "openai-key")
    assert PydanticCodeFixAgentProvider.get_instance() is not None


def test_the_agent_is_kept_until_reset(llm_environment):
    llm_environment.setenv("OVIX_LLM_ENABLED", "1")
    assert PydanticCodeFixAgentProvider.get_instance() is None
    # No key yet: nothing cached, and the next call sees the key without a reset.
    llm_environment.setenv("OPENAI_API_KEY", "openai-key")
    agent = PydanticCodeFixAgentProvider.get_instance()
    assert agent.get_provider_name() == "openai"

    llm_environment.setenv("OVIX_LLM_ENABLED", "0")
    assert PydanticCodeFixAgentProvider.get_instance() is None
    llm_environment.setenv("OVIX_LLM_ENABLED", "1")
    llm_environment.delenv("OPENAI_API_KEY")
    llm_environment.setenv("ANTHROPIC_API_KEY", "anthropic-key")
    assert PydanticCodeFixAgentProvider.get_instance() is agent

    PydanticCodeFixAgentProvider.reset()
    assert PydanticCodeFixAgentProvider.get_instance().get_provider_name() == "anthropic"


def test_providers_reset_independently(llm_environment):
    llm_environment.setenv("OVIX_LLM_ENABLED", "1")
    llm_environment.setenv("OPENAI_API_KEY", "openai-key")
    fixer = PydanticCodeFixAgentProvider.get_instance()
    reconciler = PydanticCodeReconciliationAgentProvider.get_instance()
    PydanticCodeFixAgentProvider.reset()
    assert PydanticCodeReconciliationAgentProvider.get_instance() is reconciler
    assert PydanticCodeFixAgentProvider.get_instance() is not fixer


def test_a_failed_build_caches_nothing_and_is_tried_again(llm_environment):
    monkeypatch = llm_environment
    llm_environment.setenv("OVIX_LLM_ENABLED", "1")
    llm_environment.setenv("OPENAI_API_KEY", "openai-key")
    attempts = []

    def refuse(self, api_key, model_name, settings):
        attempts.append(api_key)
        raise RuntimeError("service library refused the arguments")

    with monkeypatch.context() as patch:
        patch.setattr(pydantic_agent.PydanticOpenAICodeFixAgent, "get_model", refuse)
        for _ in range(2):
            with pytest.raises(RuntimeError, match="refused"):
                PydanticCodeFixAgentProvider.get_instance()
            assert PydanticCodeFixAgentProvider._instance is None
    assert attempts == ["openai-key", "openai-key"]
    assert isinstance(PydanticCodeFixAgentProvider.get_instance(), AbstractCodeFixAgent)


def test_loading_the_agents_loads_no_service_library():
    # A process without a key for a service never pays for, or depends on, its client library.
    code = ("import sys\n"
            "import ovix_vantrel.agent.implementations.pydantic_agent\n"
            "import ovix_vantrel.agent.implementations.code_reconciliation_agents\n"
            "print(sorted(name for name in ('openai', 'anthropic', 'google.genai') if name in sys.modules))\n")
    loaded = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600, check=True)
    assert loaded.stdout.strip() == "[]"
