"""The daemon process over real sockets, with a client playing the IDE extension."""

from __future__ import annotations

import contextlib
import os
import signal
import socket
import sqlite3
import stat
import subprocess
import sys
import time
from pathlib import Path

import pytest
import zmq

from ovix_vantrel.agent.settings import AGENTS_OFF
from tests.user_session import MISSING, USER_FOLDERS, folder_settings, user_folder

REPO_ROOT = Path(__file__).resolve().parents[3]
UPSTREAM_OUTLIER = Path(__file__).resolve().parent / "scripts" / "upstream_outlier.py"

PONG = {"type": "pong", "result": None}

# The top-level modules of the package's extras, which the base install (`pip install .`) lacks.
EXTRA_MODULES = ("pydantic_ai", "langgraph", "langchain_core", "langchain_openai", "langchain_google_genai",
                 "langchain_ollama", "pyspark", "pyarrow", "polars", "great_expectations", "niaarm", "niapy")
_HIDE_EXTRAS = f"""
import sys

class _HiddenExtras:
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in {EXTRA_MODULES!r}:
            raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)
        return None

sys.meta_path.insert(0, _HiddenExtras())
"""


def test_first_message_is_pong_and_ping_answers_pong(extension):
    assert extension.first_reply == PONG
    assert extension.request({"action": "ping", "extra": 1}) == PONG
    extension.daemon.wait_for_line(lambda line: line == "Received Ping: {'action': 'ping', 'extra': 1}")
    lines = extension.daemon.lines
    assert lines.index(f"Waiting for subscribers to join on port {extension.publish_port}") \
        < lines.index(f"Listening on port {extension.subscribe_port}") \
        < lines.index("OVIX Code Inspector Waiting")


@pytest.mark.parametrize("frame, printed, reason", [
    (b"[1, 2]", '{"error": "JSON message expected to be a dictionary"}', "JSON message expected to be a dictionary"),
    (b'"ping"', '{"error": "JSON message expected to be a dictionary"}', "JSON message expected to be a dictionary"),
    (b'{"action": 5}', '{"error": "Expecting string action name in the message"}',
     "Expecting string action name in the message"),
    (b'{"action": null}', '{"error": "Expecting string action name in the message"}',
     "Expecting string action name in the message"),
    (b"{}", '{"error": "Expecting string action name in the message"}', "Expecting string action name in the message"),
    (b'{"action": "Ping"}', "Unknown action: Ping", "Unknown action: Ping"),
    (b'{"action": "update_llm_config"}', "Unknown action: update_llm_config", "Unknown action: update_llm_config"),
    (b"\xff\xfe not json", '{"error": "Message is not valid JSON: ', "Message is not valid JSON: "),
    (b"{not json", '{"error": "Message is not valid JSON: ', "Message is not valid JSON: Expecting property name"),
])
def test_malformed_requests_get_one_failure_reply_and_the_daemon_goes_on(extension, frame, printed, reason):
    extension.send_raw(frame)
    reply = extension.recv()
    assert list(reply) == ["type", "result"] and reply["type"] == "request_failure", reply
    assert reply["result"].startswith(reason)
    extension.daemon.wait_for_line(lambda line: line.startswith(printed))
    extension.assert_silent()
    assert extension.request({"action": "ping"}) == PONG


def test_an_unknown_action_is_answered_with_the_nearest_and_every_known_action(extension):
    from ovix_vantrel.engine.daemons.full.daemon import ACTIONS

    reply = extension.request({"action": "update_llm_config"})
    assert reply["result"] == ("Unknown action: update_llm_config (did you mean 'update_LLM_config'?); the actions are "
                               + ", ".join(sorted(ACTIONS)))
    assert {"scan", "test", "rca", "ping", "exit"} <= set(ACTIONS)


def test_exit_prints_bye_and_ends_with_status_zero(extension):
    extension.send({"action": "exit"})
    assert extension.daemon.wait_exit() == 0
    assert extension.daemon.lines[-2:] == ["Received Message 'exit'", "BYE!"]
    extension.assert_silent(0.5)


def test_publish_port_in_use_exits_with_status_one(start_daemon, free_port):
    blocker = zmq.Context.instance().socket(zmq.PUB)
    blocker.setsockopt(zmq.LINGER, 0)
    port = free_port()
    blocker.bind(f"tcp://127.0.0.1:{port}")
    daemon = start_daemon(["--publish-port", str(port), "--subscribe-port", str(free_port())])
    try:
        assert daemon.wait_exit() == 1
        assert any(line.startswith("ZMQ Error ") and line.endswith(
            f" raised while trying to bind to port {port}") for line in daemon.lines)
        assert daemon.lines[-1] == (f"Unable to start: the publish port {port} is in use by another program: "
                                    "start the daemon with --publish-port set to a free port")
        assert not any(line.startswith(("Waiting for subscribers", "Listening on port"))
                       for line in daemon.lines)
        assert "Traceback" not in daemon.stderr()
    finally:
        blocker.close()


def _zeromq_taker() -> tuple[int, callable, callable]:
    taker = zmq.Context.instance().socket(zmq.PUB)
    taker.setsockopt(zmq.LINGER, 0)
    taker.bind("tcp://127.0.0.1:*")
    return int(taker.getsockopt(zmq.LAST_ENDPOINT).decode().rsplit(":", 1)[1]), lambda: False, taker.close


def _one_connection_server() -> tuple[int, callable, callable]:
    # A server that takes one connection and breaks on the wrong first bytes, as a Spark session's
    # result server does: a ZeroMQ greeting reaching it fails that session's next collect.
    server = socket.create_server(("127.0.0.1", 0))
    server.setblocking(False)

    def reached() -> bool:
        try:
            server.accept()[0].close()
        except BlockingIOError:
            return False
        return True

    return server.getsockname()[1], reached, server.close


@pytest.mark.parametrize("take", [_zeromq_taker, _one_connection_server], ids=["zeromq", "one-connection-server"])
def test_a_start_whose_publish_port_another_program_took_first_is_made_again(start_extension, monkeypatch, take):
    # The port is found free, then taken before the daemon binds it, as on a machine running many tests.
    taken, reached, release = take()
    fixtures = start_extension.__globals__
    picks = iter([taken])
    monkeypatch.setitem(fixtures, "free_port", lambda free_port=fixtures["free_port"]: next(picks, None) or free_port())
    try:
        extension = start_extension()
        assert extension.publish_port != taken
        assert extension.first_reply == PONG
        assert extension.request({"action": "ping"}) == PONG
        extension.close()
        assert not reached(), "the extension connected to the program that took the daemon's port"
    finally:
        release()


@pytest.mark.parametrize("where, variable, value, said", [
    ("environment", "OVIX_DSN", "{home}/engine.db", "OVIX_DSN must be a SQLAlchemy database URL, not a plain path: "),
    ("environment", "OVIX_DSN", "postgres://127.0.0.1/engine", "OVIX_DSN names the database kind 'postgres'"),
    ("environment", "OVIX_VANTREL_DSN", "sqlite:///", "OVIX_VANTREL_DSN names no database file: "),
    (".env", "OVIX_VANTREL_DSN", "sqlite:///$HOME/missing/library.db",
     "OVIX_VANTREL_DSN names a database file in the folder {home}/missing, which does not exist: create the folder"),
    (".env", "OVIX_DSN", "sqlite:///$DATA/engine.db", "OVIX_DSN names a database file in the folder "),
    (".env", "OVIX_KEPT_SCANS", "0",
     "OVIX_KEPT_SCANS must be a whole number of at least 1, not '0': set it so, or remove it for the default of 8"),
    ("environment", "OVIX_KEPT_SCANS", "many", "OVIX_KEPT_SCANS must be a whole number of at least 1, not 'many'"),
    ("environment", "OVIX_WORK_MEMORY_SHARE", "1.5",
     "OVIX_WORK_MEMORY_SHARE must be a number above 0 and at most 1, not '1.5': set it so, or remove it for a share of 0.5"),
    (".env", "OVIX_WORK_MEMORY_SHARE", "nan", "OVIX_WORK_MEMORY_SHARE must be a number above 0 and at most 1, not 'nan'"),
])
def test_a_setting_that_cannot_work_stops_the_daemon_at_start(start_daemon, free_port, tmp_path, where, variable,
                                                               value, said):
    env = {"HOME": str(tmp_path)}
    if where == "environment":
        env[variable] = value.format(home=tmp_path)
    else:
        data_dir = tmp_path / "daemon0" / "data" / "ovix_vantrel"
        data_dir.mkdir(parents=True)
        (data_dir / ".env").write_text(f"{variable}={value}\n")
    daemon = start_daemon(["--publish-port", str(free_port()), "--subscribe-port", str(free_port())], env)
    first = daemon.wait_for_line(lambda line: line.startswith(("Unable to start: ", "Waiting for subscribers")))
    assert first.startswith(f"Unable to start: {said.format(home=tmp_path)}"), daemon.lines
    assert daemon.wait_exit() == 1
    assert not any(line.startswith(("Waiting for subscribers", "Listening on port")) for line in daemon.lines)
    assert "Traceback" not in daemon.stderr()


def test_a_library_database_in_the_home_folder_may_be_written_as_the_readme_does(start_extension, tmp_path):
    home = tmp_path / "user"
    home.mkdir()
    data_dir = tmp_path / "home0" / "data" / "ovix_vantrel"
    data_dir.mkdir(parents=True)
    (data_dir / ".env").write_text("OVIX_VANTREL_DSN=sqlite:///$HOME/library.db\n")
    extension = start_extension({"HOME": str(home)})
    reply = extension.request({"action": "getSupportInfo"})
    assert reply["type"] == "getSupportInfo"
    assert not any(line.startswith("Unable to start") for line in extension.daemon.lines)


def _make_dotenv_stand_in(kind: str, env_file: Path, elsewhere: Path) -> None:
    if kind == "link":
        elsewhere.write_text("OVIX_LLM_ENABLED=1\n")
        elsewhere.chmod(0o644)
        env_file.symlink_to(elsewhere)
    elif kind == "fifo":
        os.mkfifo(env_file)
    else:
        env_file.mkdir()


@pytest.mark.skipif(os.name == "nt", reason="links and FIFOs the POSIX way")
@pytest.mark.parametrize("kind, said", [("link", "a symbolic link"), ("fifo", "a FIFO"), ("folder", "a folder")])
def test_an_env_file_that_is_not_a_regular_file_stops_the_daemon_naming_it(start_daemon, free_port, tmp_path, kind,
                                                                             said):
    data_dir = tmp_path / "daemon0" / "data" / "ovix_vantrel"
    data_dir.mkdir(parents=True)
    env_file, elsewhere = data_dir / ".env", tmp_path / "elsewhere.txt"
    _make_dotenv_stand_in(kind, env_file, elsewhere)
    daemon = start_daemon(["--publish-port", str(free_port()), "--subscribe-port", str(free_port())])
    assert daemon.wait_exit(timeout=300) == 1
    assert daemon.lines[-1] == (f"Unable to start: the .env file {env_file} is {said}, not a regular file: replace it "
                                "with a regular file (the daemon keeps its settings and provider keys there)")
    assert "Traceback" not in daemon.stderr()
    if kind == "link":
        assert stat.S_IMODE(elsewhere.stat().st_mode) == 0o644


def test_bad_port_value_is_a_usage_error(tmp_path):
    result = subprocess.run(
        [sys.executable, "-m", "ovix_vantrel.engine.daemons.full.daemon", "--publish-port", "abc"],
        cwd=REPO_ROOT, capture_output=True, timeout=600,
        env={"XDG_DATA_HOME": str(tmp_path), "PATH": "/usr/bin:/bin"})
    assert result.returncode == 2
    assert b"--publish-port" in result.stderr


def test_sockets_listen_on_loopback_only(extension):
    listening = subprocess.run(["ss", "-Hltn"], capture_output=True, text=True).stdout
    if not listening:
        pytest.skip("socket listing not available")
    ends = [line.split()[3] for line in listening.splitlines() if line.strip()]
    daemon_ends = [end for end in ends if end.endswith(f":{extension.publish_port}")]
    assert daemon_ends == [f"127.0.0.1:{extension.publish_port}"]


@pytest.mark.parametrize("request_, expected", [
    ({"action": "test", "test_id": "t1", "path": "a.py"},
     {"type": "test_failure", "result": "The file a.py has not been scanned: scan it before running its tests",
      "test_id": "t1", "filename": "a.py"}),
    ({"action": "test", "test_id": "t1", "path": ["a.py"]},
     {"type": "test_failure", "result": 'The request has no "path" text naming a scanned file', "test_id": "t1",
      "filename": ["a.py"]}),
    ({"action": "rca", "test_id": "t1", "path": "a.py"},
     {"type": "rca_failure", "result": {"state": "error",
                                        "result": "The file a.py has not been scanned: scan it before running its tests",
                                        "test_id": "t1", "filename": "a.py"}}),
    # The agents are off unless the user turns them on.
    ({"action": "run_dsa", "test_id": "t1", "path": "a.py"},
     {"type": "dsa_failure", "result": {"state": "error", "result": AGENTS_OFF, "test_id": "t1",
                                        "filename": "a.py"}}),
    ({"action": "run_assessment_agent", "path": "a.py"},
     {"type": "assessment_error", "result": {"state": "error", "result": [AGENTS_OFF + "\n"]}, "filename": "a.py"}),
    ({"action": "get_logs", "query_args": {}}, {"type": "test_logs", "result": []}),
    ({"action": "get_logs", "query_args": ["test_name"]},
     {"type": "get_logs_failure", "result": "query_args must be a JSON object mapping test-log fields "
                                            "to values, got list"}),
])
def test_unservable_actions_answer_with_their_failure_reply(extension, request_, expected):
    assert extension.request(request_) == expected
    assert extension.request({"action": "ping"}) == PONG


@pytest.mark.parametrize("request_", [
    {"action": "scan"},
    {"action": "scan", "path": {"file": None, "workspace": "."}},
])
def test_scan_without_file_fails_with_no_file_provided(extension, request_):
    assert extension.request(request_) == {"type": "scan_failure", "result": "No file provided",
                                           "filename": None}


def test_support_info_describes_the_runtime(extension):
    reply = extension.request({"action": "getSupportInfo"})
    assert reply["type"] == "getSupportInfo"
    lines = reply["supportText"].split("\n")
    assert lines[0].startswith("Platform: ")
    assert lines[1] == f"Python Executable: {sys.executable}"
    assert [line.split(": ")[0] for line in lines[2:7]] == [
        "Python Version", "Current Env", "In VEnv?", "Ovix Version", "User ID"]
    assert len(lines[6].removeprefix("User ID: ")) == 36


def test_llm_configuration_is_stored_owner_only_and_reported(extension):
    reply = extension.request({"action": "update_LLM_config", "enableLLMIntegration": False,
                               "provider": "openai", "apiKey": "sk-test-0123456789"})
    assert reply == {"type": "llm_enabled", "llm_enabled": False, "llm_provider": False,
                     "llm_key": False, "llm_switched_on": False}
    env_file = extension.daemon.home / "data" / "ovix_vantrel" / ".env"
    assert stat.S_IMODE(env_file.stat().st_mode) == 0o600
    assert env_file.read_text().splitlines() == ["OVIX_LLM_ENABLED='0'",
                                                 "OPENAI_API_KEY='sk-test-0123456789'"]
    assert extension.request({"action": "get_llm_status"}) == reply


def test_llm_status_shows_the_generic_key_the_google_agent_runs_on(start_extension):
    extension = start_extension({"OVIX_LLM_ENABLED": "1", "AGENT_API_KEY": "agent-key-abcd1234", "GOOGLE_API_KEY": None,
                                 "OPENAI_API_KEY": None, "ANTHROPIC_API_KEY": None})
    assert extension.request({"action": "get_llm_status"}) == {
        "type": "llm_enabled", "llm_enabled": True, "llm_provider": "google", "llm_key": "age...1234",
        "llm_switched_on": True}


def test_update_drops_every_provider_key_and_keeps_other_lines(start_extension, tmp_path):
    data_dir = tmp_path / "home0" / "data" / "ovix_vantrel"
    data_dir.mkdir(parents=True)
    env_file = data_dir / ".env"
    env_file.write_text("AGENT_API_KEY='from-file'\nOTHER='kept'\n")
    env_file.chmod(0o644)
    extension = start_extension({"GOOGLE_API_KEY": "from-environment"})
    # A file the user made readable to others is tightened as soon as the daemon opens it.
    assert stat.S_IMODE(env_file.stat().st_mode) == 0o600
    reply = extension.request({"action": "update_LLM_config", "enableLLMIntegration": True,
                               "provider": "anthropic", "apiKey": "sk-ant-new-0123456789"})
    # The stored key is the only one: neither the file's generic key nor the environment's Google key wins.
    assert reply == {"type": "llm_enabled", "llm_enabled": True, "llm_provider": "anthropic",
                     "llm_key": "sk-...6789", "llm_switched_on": True}
    assert env_file.read_text().splitlines() == ["OTHER='kept'", "OVIX_LLM_ENABLED='1'",
                                                 "ANTHROPIC_API_KEY='sk-ant-new-0123456789'"]
    assert stat.S_IMODE(env_file.stat().st_mode) == 0o600


@pytest.mark.parametrize("argv, ports", [
    ([], (5555, 5556)),
    (["--publish-port", "6000", "--verbose", "extra"], (6000, 5556)),
    (["--subscribe-port=7001"], (5555, 7001)),
])
def test_port_options_have_defaults_and_unknown_arguments_are_ignored(argv, ports):
    from ovix_vantrel.engine.daemons.full.daemon import _parse_ports

    parsed = _parse_ports(argv)
    assert (parsed.publish_port, parsed.subscribe_port) == ports


def _process_ended(pid: int) -> bool:
    if Path("/proc/self/stat").exists():
        try:
            state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        except FileNotFoundError:
            return True
        # A zombie has ended: only its exit status waits for whichever process adopted it.
        return state in ("Z", "X")
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


@pytest.mark.skipif(os.name == "nt", reason="the stand-in IDE is killed the POSIX way")
@pytest.mark.parametrize("stage", ["starting", "waiting", "serving", "busy"])
def test_the_daemon_ends_when_the_process_that_started_it_ends(tmp_path, stage):
    if stage == "starting" and not Path("/proc/self/maps").exists():
        pytest.skip("the stand-in IDE tells the daemon's start-up apart by its memory maps")
    ide = subprocess.Popen([sys.executable, str(Path(__file__).parent / "vanishing_ide.py"), str(tmp_path), stage],
                           cwd=REPO_ROOT, stdout=subprocess.PIPE, text=True)
    try:
        started = ide.stdout.readline()  # the stand-in gives up by itself after its own time-out
    finally:
        ide.kill()
        ide.wait(timeout=60)
    assert started.startswith("daemon "), (tmp_path / "stdout.txt").read_text()
    pid, request_port = (int(number) for number in started.split()[1:])
    # Another program takes the request port the moment the IDE has gone: the daemon must
    # never connect to it.
    newcomer = zmq.Context.instance().socket(zmq.XPUB)
    newcomer.setsockopt(zmq.LINGER, 0)
    deadline = time.monotonic() + 120
    try:
        newcomer.bind(f"tcp://127.0.0.1:{request_port}")
        while not _process_ended(pid) and time.monotonic() < deadline:
            assert not newcomer.poll(200), "the daemon connected to the program that took its request port"
        assert _process_ended(pid), "the daemon outlived the process that started it"
    finally:
        newcomer.close()
        if not _process_ended(pid):
            os.kill(pid, signal.SIGKILL)
    assert "The process that started the daemon has ended; the daemon stops" in (tmp_path / "stderr.txt").read_text()


@pytest.fixture
def base_install(tmp_path) -> dict:
    """The environment variables of a process that sees the base install only: a folder on its module
    path whose `sitecustomize` hides every extra's modules."""
    folder = tmp_path / "base_install"
    folder.mkdir()
    (folder / "sitecustomize.py").write_text(_HIDE_EXTRAS)
    env = {"PYTHONPATH": str(folder), "PATH": os.environ["PATH"]}
    probe = subprocess.run([sys.executable, "-c", "import pydantic_ai"], env=env, capture_output=True, timeout=600)
    assert b"No module named 'pydantic_ai'" in probe.stderr
    return env


def test_the_base_install_starts_the_daemon_scans_and_names_the_agents_extra(start_extension, base_install,
                                                                             fail_z_score):
    from ovix_vantrel.engine.daemons.utils import AGENTS_EXTRA_MISSING

    # The agents are switched on and have a key: only the missing extra keeps them from running.
    extension = start_extension({**base_install, "OVIX_LLM_ENABLED": "1", "OPENAI_API_KEY": "sk-test-0123456789"},
                                inherit_env=False)
    assert extension.first_reply == PONG
    record, result = fail_z_score(extension)  # a scan, its recommendations and one test run
    assert "age" in [issue["feature"] for issue in result["result"]["issues"]]
    script = str(UPSTREAM_OUTLIER)
    rca = extension.request({"action": "rca", "test_id": record["test_id"], "path": script,
                             "test_config": record["content"], "rca_config": result["rca_config"]})
    assert (rca["type"], rca["result"]["state"]) == ("rca_result", "completed"), rca

    assert extension.request({"action": "run_dsa", "test_id": "t1", "path": script}) == {
        "type": "dsa_failure",
        "result": {"state": "error", "result": AGENTS_EXTRA_MISSING, "test_id": "t1", "filename": script}}
    assert extension.request({"action": "run_assessment_agent", "path": script}) == {
        "type": "assessment_error", "result": {"state": "error", "result": [AGENTS_EXTRA_MISSING + "\n"]},
        "filename": script}
    chat = extension.request({"action": "llm_chat", "filename": script, "message": "hello"})
    assert (chat["type"], chat["filename"], chat["message"]) == ("llm_chat_response", script, AGENTS_EXTRA_MISSING)
    # Switched on, but without the extra no agent can be ready.
    off = {"type": "llm_enabled", "llm_enabled": False, "llm_provider": False, "llm_key": False,
           "llm_switched_on": True}
    assert extension.request({"action": "get_llm_status"}) == off
    assert extension.request({"action": "update_LLM_config", "enableLLMIntegration": True,
                              "provider": "openai", "apiKey": "sk-test-0123456789"}) == off
    assert extension.request({"action": "ping"}) == PONG


@pytest.mark.parametrize("missing", MISSING)
def test_a_user_session_keeps_its_data_in_the_home_folder_and_the_agents_off(start_extension, tmp_path,
                                                                           fail_z_score, missing):
    # None of the agent or Spark settings the suite sets for every test, and of the folder settings it sets,
    # one missing (or all), as a user's session may lack any of them; a key alone switches nothing on.
    home = tmp_path / "user"
    home.mkdir()
    settings = folder_settings(tmp_path, missing)
    folders = {name: settings.get(name) for name in USER_FOLDERS}  # None: unset in the daemon's session
    unset = {name: None for name in ("OVIX_LLM_ENABLED", "SPARK_AUTH_SOCKET_TIMEOUT")}
    extension = start_extension({**folders, **unset, "HOME": str(home), "OPENAI_API_KEY": "sk-test-0123456789"},
                                inherit_env=False)
    assert extension.first_reply == PONG
    record, result = fail_z_score(extension)
    assert "age" in [issue["feature"] for issue in result["result"]["issues"]]
    status = extension.request({"action": "get_llm_status"})
    assert (status["type"], status["llm_enabled"]) == ("llm_enabled", False), status
    data = user_folder("XDG_DATA_HOME", settings, home) / "ovix_vantrel"
    assert {".env", "ovix_vantrel_engine.db"} <= {path.name for path in data.iterdir()}
    if missing != "all":
        return  # Spark's own folders follow none of these settings: the run without any of them tells
    # A Spark script, scanned and tested with Spark's own socket timeouts and its workers' plain `python3`.
    pytest.importorskip("pyspark.sql")
    spark_script = Path(__file__).resolve().parents[1] / "scripts" / "spark_frames.py"
    records = extension.scan_script(spark_script)
    assert {record["ovix_api"] for record in records} >= {"ovix.missing_data"}
    for record in records:
        reply = extension.run_recommended(spark_script, record)
        assert reply["type"] == "test_result" and reply["result"]["test_ran"] is True, reply
    # The library's scans behind those tests keep their records beside the engine's.
    with contextlib.closing(sqlite3.connect(data / "ovix_vantrel_core.db")) as library:
        assert library.execute("SELECT count(*) FROM scan").fetchone()[0] > 0
