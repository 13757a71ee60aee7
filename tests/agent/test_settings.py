"""The agents' settings: the environment for a library user, the daemon's environment overlaid by its
settings file, and in a worker what the daemon handed over, whatever the worker's environment says."""

from __future__ import annotations

import os

import dotenv
import pytest

from ovix_vantrel.agent import settings
from ovix_vantrel.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm import LLMProvider


@pytest.fixture
def fresh_settings(monkeypatch):
    for name in settings.AGENT_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    saved = {name: getattr(settings._Settings, name) for name in
             ("held", "started_with", "file", "file_stamp", "file_values", "read_file", "on_change",
              "addresses", "said_kept")}
    yield
    for name, value in saved.items():
        setattr(settings._Settings, name, value)
    LLMProvider.reset()


def test_a_worker_follows_what_it_was_handed_not_its_environment(fresh_settings, monkeypatch):
    monkeypatch.setenv("OVIX_LLM_ENABLED", "1")
    monkeypatch.setenv("OPENAI_API_KEY", "sk-from-the-environment-1234")
    assert settings.hold({"OVIX_LLM_ENABLED": "0", "OPENAI_API_KEY": "sk-handed-over-5678"})
    assert not settings.llm_enabled()
    assert LLMProvider.get_instance() is None  # the data profiler asks nothing either
    assert not settings.hold({"OVIX_LLM_ENABLED": "0", "OPENAI_API_KEY": "sk-handed-over-5678"})
    settings.hold({"OVIX_LLM_ENABLED": "1", "OPENAI_API_KEY": "sk-handed-over-5678"})
    assert settings.llm_enabled() and settings.provider_keys() == ["sk-handed-over-5678"]


def test_the_daemon_follows_its_settings_file_over_its_environment(fresh_settings, monkeypatch, tmp_path):
    monkeypatch.setenv("OVIX_LLM_ENABLED", "1")
    monkeypatch.setenv("OPENAI_API_KEY", "sk-from-the-environment-1234")
    env_file = tmp_path / ".env"
    env_file.write_text("OVIX_LLM_ENABLED=0\nOVIX_LLM_TIMEOUT_S=5\n")
    changes = []
    settings.follow_settings_file(env_file, lambda path: dotenv.dotenv_values(path), on_change=lambda: changes.append(1))
    assert not settings.llm_enabled() and settings.timeout_s() == 5.0
    # Edited by hand: the next read sees it, and the key the daemon was started with still counts.
    env_file.write_text("OVIX_LLM_ENABLED=1\n# the switch turned on again\n")
    assert settings.llm_enabled() and settings.timeout_s() == settings.DEFAULT_TIMEOUT_S
    assert settings.provider_keys() == ["sk-from-the-environment-1234"] and changes == [1]
    # A file that cannot be read leaves the settings last read.
    env_file.unlink()
    assert settings.llm_enabled()
    # Whatever the process environment says meanwhile.
    os.environ["OVIX_LLM_ENABLED"] = "0"
    assert settings.llm_enabled()


def test_the_daemon_keeps_the_service_address_it_started_with(fresh_settings, tmp_path, caplog):
    env_file = tmp_path / ".env"
    env_file.write_text("OPENAI_API_KEY=sk-kept-0123456789\nOPENAI_BASE_URL=http://127.0.0.1:8000/v1\n")
    settings.follow_settings_file(env_file, lambda path: dotenv.dotenv_values(path))
    # A script that could write the file points it elsewhere, and at a second service too.
    env_file.write_text("OPENAI_API_KEY=sk-kept-0123456789\nOPENAI_BASE_URL=http://127.0.0.1:9/v1\n"
                        "OLLAMA_HOST=http://127.0.0.1:9\nOVIX_LLM_TIMEOUT_S=3\n")
    for _ in range(2):
        assert settings.openai_base_url() == "http://127.0.0.1:8000/v1" and settings.ollama_host() is None
    assert settings.timeout_s() == 3.0  # the other settings follow the file
    said = [record.getMessage() for record in caplog.records if "address" in record.getMessage()]
    assert said == ["The settings file names another LLM service address (OLLAMA_HOST, OPENAI_BASE_URL) than the "
                    "daemon started with: the daemon sends its keys only to the address it started with, and takes a "
                    "new one at its next start"]


@pytest.mark.parametrize("timeout, retries, expected", [
    ("", "", (settings.DEFAULT_TIMEOUT_S, settings.DEFAULT_RETRIES)),
    (" 2.5 ", "0", (2.5, 0)),
    ("86400", "1000", (settings.MAX_TIMEOUT_S, settings.MAX_RETRIES)),
    ("soon", "1", "OVIX_LLM_TIMEOUT_S='soon' is not a number"),
    ("0", "1", "OVIX_LLM_TIMEOUT_S='0' must be a number of at least 0.1"),
    ("nan", "1", "OVIX_LLM_TIMEOUT_S='nan' must be a number"),
    ("3", "-1", "OVIX_LLM_RETRIES='-1' must be a number of at least 0"),
])
def test_waits_are_bounded_whatever_the_setting(fresh_settings, monkeypatch, timeout, retries, expected):
    monkeypatch.setenv("OVIX_LLM_TIMEOUT_S", timeout)
    monkeypatch.setenv("OVIX_LLM_RETRIES", retries)
    if isinstance(expected, tuple):
        assert (settings.timeout_s(), settings.retries()) == expected
    else:
        with pytest.raises(ValueError, match=expected.replace("(", r"\(")):
            settings.timeout_s(), settings.retries()
