"""The daemon's services in process: source files, workspaces, context, LLM status."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import types
from pathlib import Path

import pytest

from ovix_vantrel.engine.daemons import utils
from ovix_vantrel.engine.daemons.utils import (
    DaemonContext,
    chdir_project_workspace,
    get_file_source,
    get_value_from_json,
    publish_llm_info,
    working_directory,
)


class Publisher:
    def __init__(self):
        self.sent = []

    def send_json(self, obj, flags=0, **kwargs):
        self.sent.append(obj)


def write_notebook(path: Path, cells: list[dict]) -> Path:
    path.write_text(json.dumps({"cells": cells, "metadata": {}, "nbformat": 4}))
    return path


@pytest.mark.parametrize("name", ["book.ipynb", "BOOK.IPYNB"])
def test_notebook_source_joins_code_cells_only(tmp_path, name):
    notebook = write_notebook(tmp_path / name, [
        {"cell_type": "code", "source": ["a = 1\n", "b = 2"]},
        {"cell_type": "markdown", "source": ["# title"]},
        {"cell_type": "code", "source": ["c = 3"]},
        {"cell_type": "code", "source": "d = 4\ne = 5"},  # one text, as notebook writers also store it
    ])
    assert get_file_source(str(notebook)) == "a = 1\nb = 2\nc = 3\nd = 4\ne = 5"


@pytest.mark.parametrize("content, reason", [
    ({"cells": [{"cell_type": "code", "source": 5}]}, "the source of cell 0 is neither text nor a list of text pieces"),
    ({"cells": [{"cell_type": "markdown", "source": []}, {"cell_type": "code", "source": ["a", 5]}]},
     "the source of cell 1 is neither text nor a list of text pieces"),
    ({"cells": [{"cell_type": "code"}]}, "the source of cell 0 is neither text nor a list of text pieces"),
    ({"cells": ["a = 1"]}, "cell 0 is not an object"),
    ({"cells": {"0": {}}}, 'no list of cells under "cells"'),
    ([], 'no list of cells under "cells"'),
])
def test_a_notebook_of_the_wrong_shape_is_refused_saying_what_is_wrong(tmp_path, content, reason):
    notebook = tmp_path / "n.ipynb"
    notebook.write_text(json.dumps(content))
    with pytest.raises(utils.UnreadableSourceError) as caught:
        get_file_source(str(notebook))
    assert str(caught.value) == f"Cannot read the file {str(notebook)!r}: not a notebook: {reason}"


def test_script_source_ends_with_a_line_feed(tmp_path):
    script = tmp_path / "s.py"
    script.write_bytes(b"x = 1\r\ny = 2")
    assert get_file_source(str(script)) == "x = 1\ny = 2\n"
    latin = tmp_path / "latin.py"
    latin.write_bytes(b"# -*- coding: latin-1 -*-\nname = '\xe9'\n")
    assert get_file_source(str(latin)) == "# -*- coding: latin-1 -*-\nname = '\u00e9'\n"


@pytest.mark.parametrize("make, reason", [
    (lambda folder: folder / "missing.py", "no such file"),
    (lambda folder: folder, "not a regular file"),
    (lambda folder: _fifo(folder / "pipe.py"), "not a regular file"),
    (lambda folder: Path("/dev/zero"), "not a regular file"),
    (lambda folder: _written(folder / "binary.py", b"\x7fELF\x00\x01"), "binary content"),
    (lambda folder: _written(folder / "latin.py", b"name = '\xe9'\n"), "not decodable"),
])
def test_a_path_that_holds_no_readable_source_is_refused(tmp_path, make, reason):
    path = str(make(tmp_path))
    with pytest.raises(utils.UnreadableSourceError, match=reason) as caught:
        get_file_source(path)
    assert str(caught.value).startswith(f"Cannot read the file {path!r}")


def _sparse(path: Path, size: int) -> Path:
    with open(path, "wb") as handle:
        handle.truncate(size)
    return path


@pytest.mark.parametrize("name", ["huge.py", "huge.ipynb"])
def test_a_file_over_the_size_limit_is_refused_before_it_is_read(tmp_path, monkeypatch, name):
    path = str(_sparse(tmp_path / name, utils.MAX_SOURCE_BYTES + 1))

    def no_reading(*args, **kwargs):
        raise AssertionError("the file was opened for reading")

    monkeypatch.setattr(utils, "open", no_reading, raising=False)
    with pytest.raises(utils.UnreadableSourceError) as caught:
        get_file_source(path)
    assert str(caught.value) == (f"Cannot read the file {path!r}: larger than the limit of 104857600 bytes "
                                 "for a script or notebook")


@pytest.mark.parametrize("size, taken", [(64, True), (65, False)])
def test_the_size_limit_takes_a_file_of_exactly_its_size(tmp_path, monkeypatch, size, taken):
    monkeypatch.setattr(utils, "MAX_SOURCE_BYTES", 64)
    script = tmp_path / "edge.py"
    script.write_bytes(b"#" * (size - 1) + b"\n")
    if taken:
        assert len(get_file_source(str(script))) == size
    else:
        with pytest.raises(utils.UnreadableSourceError, match="larger than the limit of 64 bytes"):
            get_file_source(str(script))


@pytest.mark.parametrize("name", ["this.py", "os.py", "json/__init__.py"])
def test_a_relative_name_is_read_from_the_current_folder_only(tmp_path, monkeypatch, name):
    # The names of modules on the search path: none of them may be found there instead.
    monkeypatch.chdir(tmp_path)
    with pytest.raises(utils.UnreadableSourceError, match="no such file"):
        get_file_source(name)


def _fifo(path: Path) -> Path:
    os.mkfifo(path)
    return path


def _written(path: Path, data: bytes) -> Path:
    path.write_bytes(data)
    return path


@pytest.fixture
def project(tmp_path):
    workspace = tmp_path / "workspace"
    (workspace / "src").mkdir(parents=True)
    script = workspace / "src" / "train.py"
    script.write_text("pass\n")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    return workspace, script, elsewhere


def run_in_scope(filename, workspace):
    with chdir_project_workspace(filename, workspace):
        return os.getcwd(), sys.path[-1]


def test_a_file_inside_its_workspace_runs_in_the_workspace(project):
    workspace, script, _ = project
    assert run_in_scope(str(script), str(workspace)) == (str(workspace), str(workspace))


@pytest.mark.parametrize("workspace_of", [lambda project: project[2],  # does not hold the file
                                          lambda project: project[0] / "missing",
                                          lambda project: None])
def test_otherwise_the_file_runs_in_its_own_folder(project, workspace_of):
    _, script, _ = project
    workspace = workspace_of(project)
    assert run_in_scope(str(script), workspace and str(workspace)) == (str(script.parent), str(script.parent))


@pytest.mark.parametrize("relative", ["src/train.py", "this.py", "../elsewhere/x.py"])
def test_a_relative_file_name_runs_in_the_workspace_wherever_the_daemon_is(project, monkeypatch, relative):
    workspace, _, elsewhere = project
    monkeypatch.chdir(elsewhere)
    assert run_in_scope(relative, str(workspace)) == (str(workspace), str(workspace))


def test_scope_restores_folder_and_search_path_even_on_error(project):
    workspace, script, _ = project
    before = (os.getcwd(), list(sys.path))
    with pytest.raises(ZeroDivisionError):
        with chdir_project_workspace(str(script), str(workspace)):
            1 / 0
    assert (os.getcwd(), sys.path) == before


def test_scope_restores_the_search_path_whatever_the_block_did(project):
    workspace, script, _ = project
    before = list(sys.path)
    holder = sys.path
    with chdir_project_workspace(str(script), str(workspace)):
        sys.path.pop()
        sys.path.clear()
        sys.path.append("elsewhere")
    assert sys.path is holder and sys.path == before


def test_empty_file_name_runs_in_the_current_folder(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert run_in_scope("", None) == (str(tmp_path), str(tmp_path))


def test_working_directory_leaves_a_search_path_the_block_changed(tmp_path):
    before = list(sys.path)
    with working_directory(tmp_path):
        assert sys.path[0] == str(tmp_path) and os.getcwd() == str(tmp_path)
        sys.path.insert(0, "front")
    assert sys.path[:2] == ["front", str(tmp_path)]
    sys.path[:] = before


@pytest.mark.parametrize("payload, expected", [
    ({"path": {"file": "a.py"}}, "a.py"),
    ({"path": {"workspace": "w"}}, None),
    ({"path": "a.py"}, None),
    ({"path": ["a.py"]}, None),
    ({}, None),
    ({"path": {"file": None}}, None),
])
def test_get_value_from_json(payload, expected):
    assert get_value_from_json(payload, "path", "file") == expected


def test_components_are_built_once_and_only_when_asked():
    calls = []
    context = DaemonContext(publisher=Publisher(), telemetry="telemetry",
                            code_scanner_factory=lambda telemetry: calls.append(telemetry) or object(),
                            test_recommender_factory=lambda: calls.append("repository") or object())
    assert context.code_scanner is context.code_scanner
    assert calls == ["telemetry"]


def test_a_failing_factory_is_tried_again_on_next_access():
    attempts = []

    def factory():
        attempts.append(1)
        if len(attempts) == 1:
            raise ImportError("not yet")
        return "repository"

    context = DaemonContext(publisher=Publisher(), telemetry=None, test_recommender_factory=factory)
    with pytest.raises(ImportError):
        context.recommender_repository
    assert context.recommender_repository == "repository"


def test_polling_round_runs_over_the_callbacks_as_registered():
    context = DaemonContext(publisher=Publisher(), telemetry=None)
    ran = []

    def once(ctx):
        ran.append("once")
        ctx.remove_polling_callback(once)

    def twice(ctx):
        ran.append("twice")

    def added_late(ctx):
        ran.append("late")

    context.add_polling_callback(once)
    context.add_polling_callback(twice)
    context.add_polling_callback(lambda ctx: ctx.add_polling_callback(added_late))
    context.run_polling_callbacks()
    assert ran == ["once", "twice"]
    context.run_polling_callbacks()
    assert ran == ["once", "twice", "twice", "late"]


def test_a_raising_callback_ends_the_round_and_stays_registered():
    context = DaemonContext(publisher=Publisher(), telemetry=None)
    ran = []

    def boom(ctx):
        raise RuntimeError("boom")

    context.add_polling_callback(boom)
    context.add_polling_callback(lambda ctx: ran.append(1))
    with pytest.raises(RuntimeError):
        context.run_polling_callbacks()
    assert ran == [] and len(context._callbacks) == 2


class FakeAgent:
    def __init__(self, provider):
        self.provider = provider

    def get_provider_name(self):
        return self.provider


def provider_with(agent):
    class Provider:
        @staticmethod
        def get_instance():
            return agent

        @staticmethod
        def reset():
            pass

    return Provider


@pytest.mark.parametrize("key, shown", [
    ("sk-proj-abcdefghijklmnop1234", "sk-...1234"),
    ("short-key", "..."),
    ("", False),
    (None, False),
])
def test_llm_status_never_publishes_the_key_in_the_clear(monkeypatch, key, shown):
    monkeypatch.setattr(utils, "load_attribute", lambda *name: provider_with(FakeAgent("openai")))
    monkeypatch.setenv("OVIX_LLM_ENABLED", "1")
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    if key is not None:
        monkeypatch.setenv("OPENAI_API_KEY", key)
    publisher = Publisher()
    publish_llm_info(publisher)
    assert publisher.sent == [{"type": "llm_enabled", "llm_enabled": True, "llm_provider": "openai",
                               "llm_key": shown, "llm_switched_on": True}]


@pytest.mark.parametrize("provider, keys, shown", [
    ("google", {"AGENT_API_KEY": "agent-key-abcd1234"}, "age...1234"),
    ("google", {"AGENT_API_KEY": "agent-key-abcd1234", "GOOGLE_API_KEY": "google-key-wxyz9876"}, "age...1234"),
    ("google", {"GOOGLE_API_KEY": "google-key-wxyz9876"}, "goo...9876"),
    ("openai", {"AGENT_API_KEY": "agent-key-abcd1234"}, False),
])
def test_llm_status_shows_the_key_the_named_provider_runs_on(monkeypatch, provider, keys, shown):
    monkeypatch.setattr(utils, "load_attribute", lambda *name: provider_with(FakeAgent(provider)))
    monkeypatch.setenv("OVIX_LLM_ENABLED", "1")
    for variable in ("AGENT_API_KEY", "GOOGLE_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY"):
        monkeypatch.delenv(variable, raising=False)
    for variable, key in keys.items():
        monkeypatch.setenv(variable, key)
    publisher = Publisher()
    publish_llm_info(publisher)
    assert publisher.sent == [{"type": "llm_enabled", "llm_enabled": True, "llm_provider": provider,
                               "llm_key": shown, "llm_switched_on": True}]


@pytest.mark.parametrize("switch, switched_on", [(None, False), ("0", False), ("1", True)])
def test_llm_status_without_an_agent_tells_off_from_on_without_a_key(monkeypatch, switch, switched_on):
    monkeypatch.setattr(utils, "load_attribute", lambda *name: provider_with(None))
    monkeypatch.delenv("OVIX_LLM_ENABLED", raising=False)
    if switch is not None:
        monkeypatch.setenv("OVIX_LLM_ENABLED", switch)
    publisher = Publisher()
    publish_llm_info(publisher)
    assert publisher.sent == [{"type": "llm_enabled", "llm_enabled": False, "llm_provider": False,
                               "llm_key": False, "llm_switched_on": switched_on}]


def test_configuration_change_resets_every_agent_provider(monkeypatch, tmp_path):
    from ovix_vantrel.engine.daemons.request_handlers import handle_update_llm_config

    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path))
    reset = []

    def fake_provider(class_name):
        class Provider:
            @staticmethod
            def reset():
                reset.append(class_name)

        return Provider

    # Every provider loaded so far is reset (one never loaded has built nothing, and is not loaded for it).
    for module_name, class_name in utils.AGENT_PROVIDERS:
        monkeypatch.setitem(sys.modules, module_name,
                            types.SimpleNamespace(**{class_name: fake_provider(class_name)}))
    for variable in utils.PROVIDER_KEY_VARIABLES:
        monkeypatch.delenv(variable, raising=False)
    monkeypatch.delenv("OVIX_LLM_ENABLED", raising=False)
    handle_update_llm_config({"enableLLMIntegration": 1, "provider": "google", "apiKey": "g-key"})
    assert reset == [name for _, name in utils.AGENT_PROVIDERS]
    assert os.environ["GOOGLE_API_KEY"] == "g-key" and os.environ["OVIX_LLM_ENABLED"] == "1"
    monkeypatch.delenv("GOOGLE_API_KEY")


@pytest.mark.parametrize("api_key", [
    "${OVIX_TOKEN}", "${X}", "\\${X}", "$${X}", "${UNSET:-default}", "sk-$X-0123456789", "sk-${X:-}",
    "a\\b", "ends\\", "it's", 'say "hi"', "sk # not a comment", "  spaced  ",
])
def test_a_stored_key_reads_back_exactly_as_it_was_written(monkeypatch, tmp_path, api_key):
    from ovix_vantrel.engine.daemons.request_handlers import handle_update_llm_config

    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path))
    monkeypatch.setenv("X", "EXPANDED")
    monkeypatch.setenv("OVIX_TOKEN", "ovix-token-SECRET")
    monkeypatch.setenv("OVIX_LLM_ENABLED", "0")
    monkeypatch.setenv("OPENAI_API_KEY", "before")
    handle_update_llm_config({"enableLLMIntegration": True, "provider": "openai", "apiKey": api_key})
    assert os.environ["OPENAI_API_KEY"] == api_key
    # A later start reads the file the same way.
    monkeypatch.setenv("OPENAI_API_KEY", "before")
    utils.load_dotenv_file(utils.get_or_create_dotenv())
    assert os.environ["OPENAI_API_KEY"] == api_key


class UnreachableCache:
    user_id = session_id = "id"
    _session_key = None

    def select_all(self):
        raise ConnectionError("engine database locked")


def test_stored_telemetry_failure_never_stops_start_up(caplog):
    with caplog.at_level("INFO", logger="ovix_vantrel.engine.daemons.utils"):
        utils.send_stored_telemetry_to_dashboard(telemetry=UnreachableCache())
    assert "engine database locked" in caplog.text


def test_offline_telemetry_reports_nothing_anywhere():
    from ovix_vantrel.engine.daemons.offline_telemetry import OfflineTelemetry

    telemetry = OfflineTelemetry(ovix_token="")
    utils.send_stored_telemetry_to_dashboard(telemetry=telemetry)
    assert utils.log_error_to_dashboard(telemetry=telemetry, error_msg="ValueError: x",
                                        event_type="scan", label="") is None
    assert telemetry.user_id == OfflineTelemetry().user_id != telemetry.session_id


MANY_VARIABLES = """
import ctypes, os, subprocess, sys
from pathlib import Path
from ovix_vantrel.engine.daemons.utils import load_dotenv_file

env_file = Path(sys.argv[1])
os.environ["PRESET"] = "from the shell"
env_file.write_text("PRESET=from the file\\n" + "".join(f"MANY_{i}=value {i}\\n" for i in range(3000)))
load_dotenv_file(env_file)
libc = ctypes.CDLL(None)
libc.getenv.restype = ctypes.c_char_p
os.environ["SET_AFTER"] = "later"
del os.environ["MANY_1"]
child = subprocess.run(["sh", "-c", 'echo "$PRESET|$MANY_2999|$SET_AFTER|${MANY_1-unset}|$PATH"'],
                       capture_output=True, text=True).stdout.strip()
print(os.environ["PRESET"], os.environ["MANY_7"], libc.getenv(b"MANY_8").decode(), libc.getenv(b"PRESET").decode(),
      sep="|")
print(child == "|".join(["from the file", "value 2999", "later", "unset", os.environ["PATH"]]))
"""


@pytest.mark.skipif(os.name == "nt", reason="the child reads its environment through sh")
def test_an_env_file_of_thousands_of_entries_reaches_python_the_c_library_and_children(tmp_path):
    # Run apart: the test process's own environment stays as it was.
    result = subprocess.run([sys.executable, "-c", MANY_VARIABLES, str(tmp_path / ".env")], capture_output=True,
                            text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["from the file|value 7|value 8|from the file", "True"]


_READ_THE_DOTENV = """
from ovix_vantrel.engine.daemons.utils import get_or_create_dotenv
try:
    get_or_create_dotenv()
except Exception as error:
    print(type(error).__name__, error, flush=True)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="a file closed by its mode")
@pytest.mark.parametrize("closed", ["file", "folder"])
def test_a_dotenv_that_is_there_but_cannot_be_read_is_named_with_what_to_do(tmp_path, closed):
    import shutil
    import subprocess
    import tempfile

    # Root reads any file whatever its mode: the reader then runs as an ordinary user.
    switch = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if os.geteuid() == 0 else []
    home = Path(tempfile.mkdtemp(prefix="ovix-closed-env-"))
    try:
        data_dir = home / "ovix_vantrel"
        data_dir.mkdir()
        env_file = data_dir / ".env"
        env_file.write_text("OVIX_LLM_ENABLED=1\n")
        if switch:
            for path in (home, data_dir, env_file):
                os.chown(path, 65534, 65534)
        os.chmod(home, 0o755)
        (env_file if closed == "file" else data_dir).chmod(0o000)
        try:
            run = subprocess.run([*switch, sys.executable, "-c", _READ_THE_DOTENV], capture_output=True, text=True,
                                 env={**os.environ, "XDG_DATA_HOME": str(home)}, cwd="/", timeout=600)
        except OSError as error:
            pytest.skip(f"an ordinary user cannot run this interpreter here: {error}")
        assert run.returncode == 0, run.stderr
        said = run.stdout.strip()
        expected = (f"the .env file {env_file} cannot be read or changed (Permission denied): make it readable "
                    f"and writable by its owner (chmod 600 {env_file})" if closed == "file" else
                    f"the data folder {data_dir} cannot be read or changed (Permission denied): make it readable, "
                    f"writable and searchable by its owner (chmod 700 {data_dir})")
        assert said.startswith(f"DotenvAccessError {expected}"), said
        assert "try creating" not in said
    finally:
        for path in (home / "ovix_vantrel", home / "ovix_vantrel" / ".env"):
            if path.exists() or path.is_symlink():
                os.chmod(path, 0o700)
        shutil.rmtree(home, ignore_errors=True)
