"""What a scanned script does to the daemon's process, over real sockets: the daemon serves on as it
was, and its settings, modules, streams, signals and kept scans stay its own."""

from __future__ import annotations

import json
import os
import signal
import sqlite3
import sys
import time
from pathlib import Path

import pytest

SCRIPTS = Path(__file__).resolve().parent / "scripts"
UPSTREAM_OUTLIER = SCRIPTS / "upstream_outlier.py"
PONG = {"type": "pong", "result": None}
# Bounds, not expected durations: the wait ends as soon as the awaited thing happens.
CHILD_END_TIMEOUT_S = 120.0


def scan(extension, path, workspace=None) -> tuple[dict, dict]:
    request = {"action": "scan", "path": {"file": str(path)}}
    if workspace is not None:
        request["path"]["workspace"] = str(workspace)
    extension.send(request)
    lineage = extension.recv()
    assert lineage["type"] == "df_lineage", lineage
    recommendations = extension.recv()
    assert recommendations["type"] == "recommendations", recommendations
    return lineage, recommendations


def lineage_labels(lineage: dict) -> set[str]:
    return {obj.get("label") for obj in json.loads(lineage["result"])["objects"]}


def run_request(record: dict, path, **content) -> dict:
    return {"action": "test", "test_id": record["test_id"], "path": str(path), "line_no": record["line_no"],
            "test_config": {**record["content"], **content}}


def z_score_record(recommendations: dict) -> dict:
    return next(record for record in recommendations["result"]
                if record["ovix_api"] == "ovix.z_score" and "selected =" in record["code_line"])


def strict_reply(extension) -> dict:
    """The next reply, parsed as strict JSON parsers do: a NaN or Infinity token fails."""
    assert extension.replies.poll(int(600 * 1000)), f"no reply; stdout: {extension.daemon.lines}"

    def refuse(token: str):
        raise AssertionError(f"the reply holds the token {token}, which strict JSON has not")

    return json.loads(extension.replies.recv(), parse_constant=refuse)


# --------------------------------------------------------------------------- the process as it was

@pytest.mark.parametrize("body, error_type", [
    ("class Stop(BaseException):\n    pass\nraise Stop('the script stops itself')", "Stop"),
    ("import sys\nsys.stdout.close()\nsys.stderr.close()", None),
    ("import sys\nsys.stdout = None\nsys.stderr = None", None),
    ("import builtins\nbuiltins.len = builtins.print = builtins.isinstance = builtins.str = None", ...),
    ("import sys\nfor name in [name for name in sys.modules if name.split('.')[0] in ('pandas', 'numpy', 'json')]:\n"
     "    del sys.modules[name]", None),
    ("import signal\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\nsignal.signal(signal.SIGALRM, signal.SIG_DFL)\n"
     "signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM])\nsignal.alarm(1)", None),
    ("import signal\nsignal.setitimer(signal.ITIMER_REAL, 1.0, 0.5)", None),
], ids=["base-exception", "closed-streams", "streams-none", "builtins", "modules", "signals-and-alarm", "timer"])
def test_whatever_a_script_does_to_the_process_the_daemon_serves_on_as_before(extension, tmp_path, body, error_type):
    script = tmp_path / "hostile.py"
    script.write_text("import numpy as np\nimport pandas as pd\nframe = pd.DataFrame({'a': [1, 2]})\n" + body +
                      "\ncube = np.zeros((4, 3, 2))\n")
    lineage, _ = scan(extension, script)
    if error_type is not ...:
        error = lineage["scan_error"]
        assert (error and error["type"]) == error_type, lineage
    # What the daemon logs after the script's run still reaches its standard error (the recommenders
    # leave out the 3-D array, saying so).
    if error_type is None:
        deadline = time.monotonic() + 60
        while "skipped ['cube']" not in extension.daemon.stderr() and time.monotonic() < deadline:
            time.sleep(0.2)
        assert "skipped ['cube']" in extension.daemon.stderr()
    # Long enough for an alarm the script left to go off; none may.
    time.sleep(2)
    assert extension.request({"action": "ping"}) == PONG
    # The daemon's own lines still reach its standard output, each once.
    extension.daemon.wait_for_line(lambda line: line == "Received Ping: {'action': 'ping'}")
    assert extension.daemon.lines.count("Completed scan.") == 1, extension.daemon.lines
    # Later scans run as in a fresh daemon: the script's modules load and its objects are found.
    lineage, recommendations = scan(extension, UPSTREAM_OUTLIER, SCRIPTS)
    assert lineage["scan_error"] is None and {"source", "selected"} <= lineage_labels(lineage)
    assert z_score_record(recommendations)
    # Its own signal handling came back: a termination request ends it, as "exit" does.
    extension.daemon.process.terminate()
    assert extension.daemon.wait_exit() == 0


def _process_ended(pid: int) -> bool:
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return True
    return state in ("Z", "X")  # a zombie has ended; only its status waits to be collected


@pytest.mark.skipif(not Path("/proc/self/stat").exists(), reason="reads process states from /proc")
def test_a_child_the_script_forks_ends_with_the_script_and_never_runs_the_daemon(extension):
    lineage, _ = scan(extension, SCRIPTS / "forks.py", SCRIPTS)
    assert lineage["scan_error"] is None
    line = extension.daemon.wait_for_line(lambda printed: printed.startswith("forked child "))
    child = int(line.split()[-1])
    try:
        deadline = time.monotonic() + CHILD_END_TIMEOUT_S
        while not _process_ended(child) and time.monotonic() < deadline:
            time.sleep(0.2)
        assert _process_ended(child), "the forked child went on after the script's code ended"
    finally:
        if not _process_ended(child):
            os.kill(child, signal.SIGKILL)
    extension.assert_silent()
    assert extension.request({"action": "ping"}) == PONG
    assert extension.daemon.lines.count("Completed scan.") == 1, extension.daemon.lines


def test_a_script_that_removes_the_trace_hook_is_traced_to_its_end(extension):
    lineage, recommendations = scan(extension, SCRIPTS / "stops_tracing.py", SCRIPTS)
    assert lineage["scan_error"] is None
    assert {"raw", "selected"} <= lineage_labels(lineage)
    assert any(record["line_no"] == 9 for record in recommendations["result"])


def test_the_environment_a_script_changes_is_the_daemons_own_again(start_extension):
    extension = start_extension({"OVIX_LLM_ENABLED": "0", "OPENAI_API_KEY": None, "OVIX_PROBE": None})
    off = {"type": "llm_enabled", "llm_enabled": False, "llm_provider": False, "llm_key": False,
           "llm_switched_on": False}
    assert extension.request({"action": "get_llm_status"}) == off
    scan(extension, SCRIPTS / "changes_environment.py", SCRIPTS)
    assert extension.request({"action": "get_llm_status"}) == off
    scan(extension, SCRIPTS / "show_environment.py", SCRIPTS)
    extension.daemon.wait_for_line(lambda line: line == f"environment: None {sys.executable}")


# --------------------------------------------------------------------------- kept scans

def test_every_spelling_of_a_path_names_one_kept_scan_and_old_scans_give_way(start_extension):
    extension = start_extension({"OVIX_KEPT_SCANS": "1"})
    spellings = ["upstream_outlier.py", "./upstream_outlier.py", str(UPSTREAM_OUTLIER),
                 f"../{SCRIPTS.name}/upstream_outlier.py"]
    for spelling in spellings:
        _, recommendations = scan(extension, spelling, SCRIPTS)
    record = z_score_record(recommendations)
    # One script kept under four spellings: with room for one, each spelling finds its latest scan.
    for spelling in spellings:
        reply = extension.request(run_request(record, spelling))
        assert reply["type"] == "test_result", reply
    scan(extension, "plain_arithmetic.py", SCRIPTS)
    reply = extension.request(run_request(record, UPSTREAM_OUTLIER))
    assert reply["result"] == f"This scan gave way to later scans (OVIX_KEPT_SCANS keeps the latest 1): scan {UPSTREAM_OUTLIER} again"


# --------------------------------------------------------------------------- the agents read the workspace's file

CHAT_ENTRY = [str(Path(__file__).resolve().parent / "scripted_chat_daemon.py")]


def test_assessment_and_chat_read_a_relative_path_from_the_workspace(start_extension):
    # The daemon runs in the repository's root, which holds no file of that name.
    extension = start_extension(env={"OVIX_LLM_ENABLED": "1", "OPENAI_API_KEY": "sk-scripted-0123456789abcdef"},
                                entry=CHAT_ENTRY)
    scan(extension, "upstream_outlier.py", SCRIPTS)
    reply = extension.request({"action": "run_assessment_agent", "path": "upstream_outlier.py"})
    assert (reply["type"], reply["result"]["state"]) == ("assessment_result", "completed"), reply
    extension.send({"action": "llm_chat", "filename": "upstream_outlier.py", "message": "m",
                    "option": "assess_quality"})
    report, menu = extension.recv(), extension.recv()
    assert report["exportName"] == "code-quality.md" and report["message"].startswith("# Code quality Report"), report
    assert report["filename"] == "upstream_outlier.py" and "options" in menu


# --------------------------------------------------------------------------- the engine database

def _newer_by_user_version(database: sqlite3.Connection) -> None:
    database.execute("PRAGMA user_version = 99")


def _newer_by_schema_version(database: sqlite3.Connection) -> None:
    database.execute("CREATE TABLE schema_version (version INTEGER PRIMARY KEY)")
    database.execute("INSERT INTO schema_version VALUES (99)")


def _newer_by_migration(database: sqlite3.Connection) -> None:
    database.execute("CREATE TABLE migration (id VARCHAR PRIMARY KEY, name VARCHAR, created_at DATETIME)")
    database.execute("INSERT INTO migration VALUES ('m1', '0099_from_a_newer_release.sql', NULL)")


@pytest.mark.parametrize("make_newer, mark", [
    (_newer_by_user_version, "the SQLite user version 99"),
    (_newer_by_schema_version, "the schema version 99"),
    (_newer_by_migration, "the schema migration 0099_from_a_newer_release.sql"),
], ids=["user-version", "schema-version", "migration"])
def test_a_newer_engine_database_is_refused_naming_it(start_extension, tmp_path, make_newer, mark):
    data = tmp_path / "home0" / "data" / "ovix_vantrel"
    data.mkdir(parents=True)
    path = data / "ovix_vantrel_engine.db"
    with sqlite3.connect(path) as database:
        make_newer(database)
    database.close()
    extension = start_extension({"OVIX_DSN": None})
    reply = extension.request({"action": "get_logs", "query_args": {}})
    assert reply == {"type": "get_logs_failure", "result": (
        f"The engine database {path} comes from a newer version of ovix_vantrel: it records {mark}, and this "
        "version knows migrations up to number 1. Open it with the newer version, or point OVIX_DSN at another "
        "database.")}
    assert extension.request({"action": "ping"}) == PONG


# --------------------------------------------------------------------------- replies name the field

def test_requests_with_a_field_of_the_wrong_type_are_refused_naming_it_in_strict_json(extension):
    for request, expected in [
        ({"action": "scan", "path": {"file": 5}},
         {"type": "scan_failure", "result": "path.file must be text, not a JSON number", "filename": 5}),
        ({"action": "scan", "path": {"file": "a.py", "workspace": ["w"]}},
         {"type": "scan_failure", "result": "path.workspace must be text, not a JSON array", "filename": "a.py"}),
        ({"action": "test", "test_id": float("nan"), "path": "a.py"},
         {"type": "test_failure", "result": "test_id must be text, not a JSON number", "test_id": None,
          "filename": "a.py"}),
        ({"action": "test", "test_id": "t1", "path": "a.py", "line_no": 1, "test_config": "z_score"},
         {"type": "test_failure", "result": "The file a.py has not been scanned: scan it before running its tests",
          "test_id": "t1", "filename": "a.py"}),
    ]:
        extension.send(request)
        assert strict_reply(extension) == expected, request
    # With the agents off, the chat still checks what it is given first.
    extension.send({"action": "llm_chat", "filename": ["a.py"], "message": {"text": "hi"}})
    reply = strict_reply(extension)
    assert (reply["type"], reply["filename"], reply["error"]) == (
        "llm_chat_response", ["a.py"], "filename must be text, not a JSON array"), reply
    assert extension.request({"action": "ping"}) == PONG


@pytest.mark.parametrize("threshold, kind", [("abc", "text"), (float("nan"), "number"), ([3], "array")])
def test_a_test_setting_of_the_wrong_type_is_refused_naming_it(extension, threshold, kind):
    _, recommendations = scan(extension, UPSTREAM_OUTLIER, SCRIPTS)
    record = z_score_record(recommendations)
    extension.send(run_request(record, UPSTREAM_OUTLIER, parameters={**record["content"]["parameters"],
                                                                      "threshold": threshold}))
    reply = strict_reply(extension)
    assert reply == {"type": "test_failure", "test_id": record["test_id"], "filename": str(UPSTREAM_OUTLIER),
                     "result": f"test_config.parameters.threshold must be a finite number, not a JSON {kind}"}
    assert extension.request(run_request(record, UPSTREAM_OUTLIER))["type"] == "test_result"


DEBUG_ENTRY = [str(Path(__file__).resolve().parent / "debug_log_daemon.py")]


def test_a_test_that_fails_in_the_engine_logs_its_traceback_at_debug_level(start_extension):
    extension = start_extension(entry=DEBUG_ENTRY)
    _, recommendations = scan(extension, UPSTREAM_OUTLIER, SCRIPTS)
    record = z_score_record(recommendations)
    # Bound to an object the scan never recorded: the engine refuses it on the way to running it.
    broken = {**record["content"]["parameters"], "dataset": 1}
    reply = extension.request(run_request(record, UPSTREAM_OUTLIER, parameters=broken))
    assert reply["type"] == "test_failure" and "\n" not in reply["result"], reply
    log = extension.daemon.stderr()
    assert f"DEBUG:ovix_vantrel.engine.daemons.request_handlers.handlers:Test {record['test_id']} failed" in log
    assert "Traceback (most recent call last)" in log and f"ValueError: {reply['result']}" in log
