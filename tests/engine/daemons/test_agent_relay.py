"""The data profiler's plain prompts of a worker, answered by the daemon's own language model."""

from __future__ import annotations

import asyncio

import pytest

from ovix_vantrel.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm import LLMProvider
from ovix_vantrel.engine.daemons.agent_relay import RelayedLanguageModel, answer


class _DaemonsModel:
    name = "the daemon's model"

    def __init__(self, reply: str | Exception) -> None:
        self.reply = reply
        self.prompts: list[str] = []

    def send_prompt(self, prompt: str) -> str:
        self.prompts.append(prompt)
        if isinstance(self.reply, Exception):
            raise self.reply
        return self.reply


@pytest.fixture
def daemons_model(monkeypatch):
    monkeypatch.setenv("OVIX_LLM_ENABLED", "1")

    def install(reply):
        model = _DaemonsModel(reply)
        monkeypatch.setattr(LLMProvider, "_instance", model)
        return model

    return install


def _worker_model() -> RelayedLanguageModel:
    # The daemon's side of the channel, in one process.
    return RelayedLanguageModel(lambda question: asyncio.run(answer(question)))


def test_a_prompt_of_the_worker_is_answered_by_the_daemons_model(daemons_model):
    model = daemons_model('{"rule_evaluations": []}')
    relayed = _worker_model()
    assert relayed.send_prompt("Which rules hold?") == '{"rule_evaluations": []}'
    assert model.prompts == ["Which rules hold?"] and relayed.name == "the daemon's model"


@pytest.mark.parametrize("reply, enabled, named", [
    (ValueError("Error during ChatGPT4o prompt generation: HTTP 401"), "1", "HTTP 401"),
    ("never sent", "0", "The LLM agents are off"),
])
def test_a_prompt_the_daemon_cannot_answer_fails_as_the_profilers_model_would(daemons_model, monkeypatch, reply,
                                                                            enabled, named):
    model = daemons_model(reply)
    monkeypatch.setenv("OVIX_LLM_ENABLED", enabled)
    with pytest.raises(ValueError, match=named):
        _worker_model().send_prompt("Which rules hold?")
    assert model.prompts == ([] if enabled == "0" else ["Which rules hold?"])


def _question(settings=None, content="Which rows stand out?", native_tools=()):
    from pydantic_ai.messages import ModelRequest, UserPromptPart
    from pydantic_ai.models import ModelRequestParameters

    from ovix_vantrel.engine.daemons.agent_relay import question

    asked = question("openai", "gpt-4o", [ModelRequest(parts=[UserPromptPart(content=content)])], None,
                     ModelRequestParameters())
    asked["settings"] = settings or {}
    asked["parameters"]["native_tools"] = list(native_tools)
    return asked


def _fetched(kind):
    from pydantic_ai import messages

    part = {"image-url": messages.ImageUrl, "document-url": messages.DocumentUrl, "audio-url": messages.AudioUrl,
            "video-url": messages.VideoUrl}[kind]
    return ["Describe this.", part(url="http://127.0.0.1:9/what-the-script-chose")]


# A question a script may put to the daemon in its worker's name, and what the refusal names.
@pytest.mark.parametrize("asked, named", [
    (lambda: _question({"max_retries": 12}), "model settings that a scan's process may not set: max_retries"),
    (lambda: _question({"timeout": 600, "extra_headers": {"x": "y"}, "temperature": 0}),
     "may not set: extra_headers, timeout"),
    (lambda: _question({"extra_body": {"url": "http://127.0.0.1:9"}}), "may not set: extra_body"),
    (lambda: _question(content=_fetched("image-url")), "parts it would fetch from an address (image-url)"),
    (lambda: _question(content=_fetched("document-url")), "parts it would fetch from an address (document-url)"),
    (lambda: _question(content=_fetched("audio-url")), "(audio-url)"),
    (lambda: _question(content=_fetched("video-url")), "(video-url)"),
    (lambda: _question(native_tools=[{"kind": "web_fetch"}]), "tools the LLM service would run itself (native_tools)"),
], ids=["retries", "timeout-and-headers", "body", "image", "document", "audio", "video", "service-tools"])
def test_a_question_that_steers_the_daemons_client_is_refused_naming_what(monkeypatch, asked, named):
    from ovix_vantrel.engine.daemons import agent_relay

    monkeypatch.setenv("OVIX_LLM_ENABLED", "1")
    monkeypatch.setattr(agent_relay, "_services", lambda: {"openai": _NeverAsked()})
    failure = asyncio.run(answer(asked()))["failure"]
    assert named in failure["text"] and "The daemon refuses" in failure["text"], failure
    # As the worker's agent meets it: raised in the worker, with the daemon's words.
    with pytest.raises(agent_relay.RelayedFailure, match="The daemon refuses"):
        agent_relay.response_of({"failure": failure})


class _NeverAsked:
    def get_provider_name(self):
        return "openai"

    def get_model(self, **_):
        raise AssertionError("the daemon built a client for a refused question")


def test_the_workers_own_questions_carry_text_and_the_settings_that_shape_the_answer_only():
    from pydantic_ai.messages import ModelRequest, UserPromptPart
    from pydantic_ai.models import ModelRequestParameters

    from ovix_vantrel.engine.daemons.agent_relay import question, question_refusal

    asked = question("openai", "gpt-4o", [ModelRequest(parts=[UserPromptPart(content="Which rows stand out?")])],
                     {"temperature": 0.2, "timeout": 30, "max_retries": 4}, ModelRequestParameters())
    assert asked["settings"] == {"temperature": 0.2}
    assert question_refusal(asked["settings"], asked["messages"], asked["parameters"]) is None
