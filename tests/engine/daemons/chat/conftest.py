"""The chat in process: a publisher that keeps every reply, and a clean LLM configuration per test."""

from __future__ import annotations

import asyncio
from collections import defaultdict

import pytest

from ovix_vantrel.agent.implementations.pydantic_documentation_agents import PydanticDocumentationAgentProvider
from ovix_vantrel.agent.providers import CodeAssessmentProvider
from ovix_vantrel.engine.daemons.request_handlers import chat_handler
from ovix_vantrel.engine.daemons.request_handlers.chat_handler import ModelConfig
from ovix_vantrel.engine.daemons.scan_store import ScanStore

KEYS = ("AGENT_API_KEY", "GOOGLE_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "OVIX_LLM_ENABLED",
        "OVIX_LLM_MODEL")


class Publisher:
    def __init__(self) -> None:
        self.sent: list[dict] = []

    def send_json(self, obj, flags: int = 0, **kwargs) -> None:
        self.sent.append(obj)


@pytest.fixture
def chat_env(monkeypatch, tmp_path):
    """A data folder of its own (so a `.env` of its own), the LLM features on, no keys, a fresh
    model choice and history."""
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "data"))
    for variable in KEYS:
        monkeypatch.setenv(variable, "")  # recorded, so that teardown also drops what the chat loads
        monkeypatch.delenv(variable)
    monkeypatch.setenv("OVIX_LLM_ENABLED", "1")
    monkeypatch.setattr(chat_handler, "_model_config", ModelConfig())
    monkeypatch.setattr(chat_handler, "history", defaultdict(list))
    for provider in (CodeAssessmentProvider, PydanticDocumentationAgentProvider):
        monkeypatch.setattr(provider, "_instance", None)
    return monkeypatch


@pytest.fixture
def chat(chat_env):
    """Run one chat turn; returns the replies it published."""

    def turn(request: dict, scan_results: dict | None = None) -> list[dict]:
        publisher = Publisher()
        asyncio.run(chat_handler.handle_run_llm_chat(action_json={"action": "llm_chat", **request},
                                                     scan_results_dict=ScanStore(scan_results),
                                                     publisher_socket=publisher))
        return publisher.sent

    return turn


@pytest.fixture
def with_key(chat_env):
    chat_env.setenv("OPENAI_API_KEY", "sk-test-0123456789abcdef")
    return chat_env


@pytest.fixture
def agents_unavailable(monkeypatch):
    """The LLM features on and a key set, but no documentation or code-fix agent to be had."""
    from ovix_vantrel.agent.implementations.pydantic_agent import PydanticCodeFixAgentProvider

    for provider in (PydanticDocumentationAgentProvider, PydanticCodeFixAgentProvider):
        monkeypatch.setattr(provider, "get_instance", classmethod(lambda cls: None))
