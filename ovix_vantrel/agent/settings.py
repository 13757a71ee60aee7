"""The settings the agents run on: their switch, the provider keys, the service's address and the
bounds of every wait.

A library user's agents read them from the process environment. The daemon keeps them apart from
it: it takes the agent settings of the environment it was started with, overlays those of its
settings file (the user's `.env`, read again whenever it changes), and hands the result to its
workers beside the environment of the scanned script. A worker runs the user's code, so it is never
given a key: each key it is handed stands as `HELD_BY_DAEMON`, which tells its agents which service
is configured, and their model calls go through a relay (`relay_models`) to the daemon, which makes
them with the key. A worker holds the settings it was given (`hold`), and its agents read them, never
its environment.
"""

from __future__ import annotations

import math
import os
from collections.abc import Mapping
from pathlib import Path
from typing import Any, Callable, Optional

KEY_VARIABLES = ("AGENT_API_KEY", "GOOGLE_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY")
SWITCH = "OVIX_LLM_ENABLED"
TIMEOUT = "OVIX_LLM_TIMEOUT_S"
RETRIES = "OVIX_LLM_RETRIES"
OPENAI_BASE_URL = "OPENAI_BASE_URL"
OLLAMA_HOST = "OLLAMA_HOST"
MODEL = "OVIX_LLM_MODEL"
AGENT_VARIABLES = (*KEY_VARIABLES, SWITCH, TIMEOUT, RETRIES, OPENAI_BASE_URL, OLLAMA_HOST, MODEL)
# Where the daemon sends a key: taken once, as the daemon starts, and never again from its settings file,
# which a scanned script that runs without a mount namespace of its own could have changed meanwhile.
ADDRESS_VARIABLES = (OPENAI_BASE_URL, OLLAMA_HOST)
# What a worker holds in place of each key that is set: the key itself stays with the daemon.
HELD_BY_DAEMON = "held-by-the-daemon"

DEFAULT_TIMEOUT_S = 60.0
DEFAULT_RETRIES = 2
# A value beyond these is taken as these: a wait of hours is no bound.
MAX_TIMEOUT_S = 600.0
MAX_RETRIES = 10

# The usual ways of writing "no"; any other value turns the features on.
_OFF_WORDS = frozenset({"", "0", "false", "no", "off"})

AGENTS_OFF = ("The LLM agents are off: turn them on in the settings (or set OVIX_LLM_ENABLED=1 in the "
              "environment) to use them.")


class _Settings:
    # What a worker was given by its daemon; None: not a worker.
    held: Optional[dict[str, str]] = None
    # The agent settings of the environment the daemon started with; None: not the daemon, whose
    # agents then read the process environment.
    started_with: Optional[dict[str, str]] = None
    file: Optional[Path] = None
    file_stamp: Optional[tuple] = None
    file_values: dict[str, str] = {}
    read_file: Optional[Callable[[Path], Mapping[str, Optional[str]]]] = None
    on_change: Optional[Callable[[], None]] = None
    # Wraps each model an agent builds so that its requests are made elsewhere; None: made here.
    relay: Optional[Callable[[str, Any], Any]] = None
    # The language model of plain prompts (the data profiler's) made elsewhere; None: chosen here.
    prompt_relay: Any = None
    # The services' addresses the daemon started with (see `ADDRESS_VARIABLES`); None: not the daemon.
    addresses: Optional[dict[str, str]] = None
    # Whether the daemon has said that it keeps them, once the file named others.
    said_kept: bool = False


def _stamp(path: Path) -> tuple:
    status = os.stat(path)
    return status.st_mtime_ns, status.st_size, status.st_ino


def follow_settings_file(path: Path, read: Callable[[Path], Mapping[str, Optional[str]]],
                         on_change: Optional[Callable[[], None]] = None,
                         started_with: Optional[Mapping[str, str]] = None) -> None:
    """From now on the agents' settings are those of the environment as it is now (the daemon's own,
    before it loads the file) and of `started_with` (what was taken out of it), overlaid by those of
    the file at `path` as `read` gives them; `on_change` is called whenever the file is read again
    after a change."""
    _Settings.started_with = {**{name: os.environ[name] for name in AGENT_VARIABLES if name in os.environ},
                              **{name: value for name, value in (started_with or {}).items()
                                 if name in AGENT_VARIABLES}}
    _Settings.file, _Settings.read_file, _Settings.on_change = path, read, None
    _Settings.file_stamp, _Settings.file_values = None, {}
    _Settings.addresses, _Settings.said_kept = None, False
    refresh()
    merged = {**_Settings.started_with, **_Settings.file_values}
    _Settings.addresses = {name: merged[name] for name in ADDRESS_VARIABLES if name in merged}
    _Settings.on_change = on_change


def forget_started_with(names: tuple[str, ...]) -> None:
    """The settings change has replaced these variables: the values the daemon started with no longer count."""
    if _Settings.started_with is not None:
        for name in names:
            _Settings.started_with.pop(name, None)


def refresh() -> bool:
    """Reads the settings file again if it changed since it was last read; True when it was read.
    A file that cannot be read keeps the values last read (OSError is raised to the caller)."""
    # A worker holds the settings its daemon read: it never reads the file itself.
    if _Settings.held is not None or _Settings.file is None or _Settings.read_file is None:
        return False
    stamp = _stamp(_Settings.file)
    if stamp == _Settings.file_stamp:
        return False
    values = _Settings.read_file(_Settings.file)
    _Settings.file_values = {name: value for name, value in values.items()
                             if name in AGENT_VARIABLES and value is not None}
    _Settings.file_stamp = stamp
    if _Settings.on_change is not None:
        _Settings.on_change()
    return True


def current() -> Mapping[str, str]:
    """The agent settings in force: a worker's as given, the daemon's as followed, else the environment."""
    if _Settings.held is not None:
        return _Settings.held
    if _Settings.started_with is None:
        return os.environ
    try:
        refresh()
    except OSError:
        pass  # the values last read stay; a refused settings change names the file's fault
    settings = {**_Settings.started_with, **_Settings.file_values}
    if _Settings.addresses is not None:
        _keep_addresses(settings, _Settings.addresses)
    return settings


def _keep_addresses(settings: dict[str, str], addresses: dict[str, str]) -> None:
    """Puts back the services' addresses the daemon started with, saying once that a changed file's count
    from its next start only."""
    changed = sorted(name for name in ADDRESS_VARIABLES if settings.get(name) != addresses.get(name))
    for name in ADDRESS_VARIABLES:
        settings.pop(name, None)
    settings.update(addresses)
    if changed and not _Settings.said_kept:
        _Settings.said_kept = True
        import logging

        logging.getLogger(__name__).warning(
            "The settings file names another LLM service address (%s) than the daemon started with: the daemon "
            "sends its keys only to the address it started with, and takes a new one at its next start",
            ", ".join(changed))


def snapshot() -> dict[str, str]:
    """The agent settings in force."""
    settings = current()
    return {name: settings[name] for name in AGENT_VARIABLES if name in settings}


def for_worker() -> dict[str, str]:
    """The agent settings in force as a worker is given them: each key that is set as `HELD_BY_DAEMON`."""
    return {name: HELD_BY_DAEMON if name in KEY_VARIABLES and value else value
            for name, value in snapshot().items()}


def forget_keys() -> None:
    """Drops every key this process holds in its settings (a process forked from the daemon that is to
    run the user's code keeps none of them)."""
    for values in (_Settings.started_with, _Settings.file_values):
        if values is not None:
            for name in KEY_VARIABLES:
                values.pop(name, None)
    _Settings.file_stamp = None


def relay_models(relay: Optional[Callable[[str, Any], Any]], prompts: Any = None) -> None:
    """From now on every model an agent builds is `relay(service name, model)`, and the language model of
    plain prompts is `prompts`; None: the models as built and chosen here."""
    _Settings.relay, _Settings.prompt_relay = relay, prompts


def model_relay() -> Optional[Callable[[str, Any], Any]]:
    return _Settings.relay


def prompt_relay() -> Any:
    return _Settings.prompt_relay


def following() -> bool:
    """Whether the settings follow a settings file (the daemon) or are held as given (a worker)."""
    return _Settings.held is not None or _Settings.started_with is not None


def held() -> Optional[dict[str, str]]:
    return _Settings.held


def hold(values: Optional[Mapping[str, str]]) -> bool:
    """A worker's settings as its daemon gave them; True when they differ from those held before."""
    if values is None:
        return False
    values = dict(values)
    changed = values != _Settings.held
    _Settings.held = values
    return changed


def setting(name: str) -> Optional[str]:
    return current().get(name)


def llm_enabled() -> bool:
    """The LLM features are off unless `OVIX_LLM_ENABLED` is set, and not to "0", "false", "no", "off"
    or nothing (in any case, blanks around it ignored)."""
    return (setting(SWITCH) or "").strip().lower() not in _OFF_WORDS


def provider_keys() -> list[str]:
    """Every provider key set to a non-empty value."""
    settings = current()
    return [settings[name] for name in KEY_VARIABLES if settings.get(name)]


def _number(name: str, default: float, low: float, high: float) -> float:
    text = (setting(name) or "").strip()
    if not text:
        return default
    try:
        value = float(text)
    except ValueError:
        raise ValueError(f"The setting {name}={text!r} is not a number") from None
    if math.isnan(value) or value < low:
        raise ValueError(f"The setting {name}={text!r} must be a number of at least {low:g}")
    return min(value, high)


def timeout_s() -> float:
    """How long one request to a service may take, in seconds."""
    return _number(TIMEOUT, DEFAULT_TIMEOUT_S, 0.1, MAX_TIMEOUT_S)


def retries() -> int:
    """How many times a request that could not connect, lost its connection or was refused for load (HTTP
    429, 5xx) is sent again; one that timed out is not."""
    return int(_number(RETRIES, DEFAULT_RETRIES, 0, MAX_RETRIES))


def openai_base_url() -> Optional[str]:
    """The address of an OpenAI-compatible service of one's own; None: the provider's own."""
    return (setting(OPENAI_BASE_URL) or "").strip() or None


def ollama_host() -> Optional[str]:
    return (setting(OLLAMA_HOST) or "").strip() or None


def model_name(default: str) -> str:
    """The model to ask an OpenAI-compatible service or Ollama for: a server of one's own serves its
    models under names of its own, which no built-in default can know."""
    return (setting(MODEL) or "").strip() or default
