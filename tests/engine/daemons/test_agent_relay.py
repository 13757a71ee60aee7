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
