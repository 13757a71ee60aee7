"""Requests and scripts that used to end, block or mislead the daemon, over real sockets."""

from __future__ import annotations

import importlib.util
import os
import time
from pathlib import Path

import pytest
import zmq

REPO_ROOT = Path(__file__).resolve().parents[3]


def _load_fuzzer():
    spec = importlib.util.spec_from_file_location("fuzz_daemon", REPO_ROOT / "tools" / "fuzz_daemon.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def scan(extension, path, workspace=None):
    request = {"action": "scan", "path": {"file": str(path)}}
    if workspace is not None:
        request["path"]["workspace"] = str(workspace)
    extension.send(request)
    return extension.recv()


def assert_serving(extension):
    assert extension.request({"action": "ping"}) == {"type": "pong", "result": None}
    assert extension.daemon.process.poll() is None


@pytest.mark.parametrize("frame", [
    b"[" * 1_000 + b"]" * 1_000,
    b'{"a":' * 1_000 + b"1" + b"}" * 1_000,
    b"[" * 100_000,
    b'{"action": "ping", "deep": ' + b"[" * 65 + b"]" * 65 + b"}",
    b" " * (16 * 1024 * 1024),  # the largest frame the socket lets through
])
def test_a_frame_that_cannot_be_a_request_gets_the_error_line(extension, frame):
    extension.send_raw(frame)
    reply = extension.recv()
    assert reply["type"] == "request_failure" and reply["result"].startswith("Message is not valid JSON: "), reply
    extension.daemon.wait_for_line(lambda line: line.startswith('{"error": "Message is not valid JSON: '))
    assert_serving(extension)


def test_a_frame_over_the_size_limit_is_dropped_by_the_socket_and_the_daemon_serves_on(extension):
    # Every subscription shows, also a repeated one: the daemon's request socket connects again.
    extension.requests.setsockopt(zmq.XPUB_VERBOSE, 1)
    extension.send_raw(b" " * (16 * 1024 * 1024 + 1))
    deadline = time.monotonic() + 120
    while not (extension.requests.poll(500) and extension.requests.recv() == b"\x01"):
        assert time.monotonic() < deadline and extension.daemon.process.poll() is None, \
            f"the daemon did not connect again; stdout: {extension.daemon.lines}"
    assert_serving(extension)
    # The frame never reached the daemon's own code: nothing of it was held or decoded.
    assert not any("Message is not valid JSON" in line for line in extension.daemon.lines)


# What a fuzzed request may still be answered with after the batch that sent it was synced: a scan's
# worker answers on its own time, since the daemon no longer waits on workers, and so do the agents'
# actions, which run off the daemon's loop.
_LATE_SCAN_REPLIES = {"scan_failure", "df_lineage", "recommendations", "recommendation_failure"}
_LATE_AGENT_REPLIES = {"dsa_failure", "dsa_result", "rca_result", "assessment_error", "assessment_result",
                       "llm_chat_response", "llm_enabled"}


def test_fuzzed_frames_of_every_kind_leave_the_daemon_serving(extension):
    fuzzer = _load_fuzzer()
    assert fuzzer.check_daemon_survives(extension, fuzzer.generate_frames(seed=12, count=600)) == 600
    extension.send({"action": "ping"})
    reply = extension.recv()
    while reply.get("type") in _LATE_SCAN_REPLIES | _LATE_AGENT_REPLIES:
        reply = extension.recv()
    assert reply == {"type": "pong", "result": None}
    assert extension.daemon.process.poll() is None


def _fifo(folder: Path) -> Path:
    os.mkfifo(folder / "pipe.py")
    return folder / "pipe.py"


def _sparse(path: Path, size: int) -> Path:
    with open(path, "wb") as handle:
        handle.truncate(size)
    return path


def _written(path: Path, data: bytes) -> Path:
    path.write_bytes(data)
    return path


@pytest.mark.parametrize("make", [
    lambda folder: folder / "missing.py",
    lambda folder: folder,
    lambda folder: _fifo(folder),
    lambda folder: Path("/dev/zero"),
    lambda folder: _written(folder / "binary.py", b"\x7fELF\x02\x01\x00\x00"),
    lambda folder: _written(folder / "latin.py", b"name = '\xe9'\n"),
    lambda folder: _sparse(folder / "huge.ipynb", 100 * 1024 * 1024 + 1),
], ids=["missing", "folder", "fifo", "device", "binary", "undecodable", "over-the-size-limit"])
def test_a_path_without_readable_source_fails_the_scan(extension, tmp_path, make):
    path = make(tmp_path)
    reply = scan(extension, path)
    assert reply["type"] == "scan_failure" and reply["filename"] == str(path)
    assert reply["result"].startswith(f"Cannot read the file {str(path)!r}: ")
    assert_serving(extension)


@pytest.mark.parametrize("name, content, refused", [
    # Lines of a table read as Python would stop at a NameError, or run without one.
    ("scores.csv", b"a,b\n1,2\n", True),
    ("notes.TXT", b"x = 1\n", True),
    ("train.py", b"x = 1\n", False),
    ("train", b"#!/usr/bin/env python\nx = 1\n", False),
])
def test_a_file_that_is_neither_a_script_nor_a_notebook_is_refused_naming_it(extension, tmp_path, name, content,
                                                                             refused):
    path = _written(tmp_path / name, content)
    reply = scan(extension, path, tmp_path)
    if refused:
        assert reply == {"type": "scan_failure", "filename": str(path), "result": (
            f"Cannot scan the file {str(path)!r}: it is neither a Python script (.py) nor a notebook (.ipynb)")}
        assert_serving(extension)
    else:
        assert reply["type"] == "df_lineage" and reply["scan_error"] is None, reply
        assert extension.recv()["type"] == "recommendations"


def test_a_bare_relative_name_is_read_from_the_workspace_and_nowhere_else(extension, tmp_path):
    # A module of the standard library by that name is not what the workspace holds.
    refused = scan(extension, "this.py", tmp_path)
    assert refused["type"] == "scan_failure"
    assert refused["result"] == "Cannot read the file 'this.py': no such file"
    _written(tmp_path / "mine.py", b"raise ValueError('the workspace copy ran')\n")
    lineage = scan(extension, "mine.py", tmp_path)
    assert lineage["type"] == "df_lineage" and lineage["filename"] == "mine.py"
    assert lineage["scan_error"]["message"] == "the workspace copy ran"
    assert extension.recv()["type"] == "recommendations"


def test_a_path_with_a_lone_surrogate_is_printed_escaped_and_answered(extension):
    reply = scan(extension, "\ud800.py")
    assert reply["type"] == "scan_failure" and reply["filename"] == "\ud800.py"
    extension.daemon.wait_for_line(lambda line: line == "Scanning Python File: \\ud800.py")
    assert_serving(extension)


@pytest.mark.parametrize("ending, error_type", [
    ("import sys\nsys.exit(2)", "SystemExit"),
    ("exit(3)", "SystemExit"),
    ("quit('stopped')", "SystemExit"),
    ("raise KeyboardInterrupt", "KeyboardInterrupt"),
])
def test_a_script_that_exits_or_is_interrupted_is_a_scan_with_an_error(extension, tmp_path, ending, error_type):
    script = tmp_path / "ends_early.py"
    script.write_text("import pandas as pd\nframe = pd.DataFrame({'a': [1, 2]})\n" + ending + "\n")
    lineage = scan(extension, script)
    assert lineage["type"] == "df_lineage", lineage
    error = lineage["scan_error"]
    assert (error["type"], error["filename"], error["line_number"]) == (error_type, str(script), ending.count("\n") + 3)
    assert extension.recv()["type"] == "recommendations"
    assert_serving(extension)


def test_a_script_that_changes_the_search_path_still_finishes_its_scan(extension, tmp_path):
    script = tmp_path / "path_changer.py"
    script.write_text("import sys\nsys.path.pop()\nsys.path.pop()\nsys.path.insert(0, 'elsewhere')\n")
    first = scan(extension, script)
    assert first["type"] == "df_lineage" and first["scan_error"] is None, first
    extension.recv()
    # The daemon's own search path came back whole: its next scan still reads and imports.
    second = scan(extension, script)
    assert second["type"] == "df_lineage" and second["scan_error"] is None, second


def test_a_helper_edited_between_scans_runs_as_it_is_now(extension, tmp_path):
    project = tmp_path / "project"
    (project / "src").mkdir(parents=True)
    (project / "helpers.py").write_text("VALUE = 'first'\n")
    script = project / "src" / "train.py"
    script.write_text("import helpers\nraise ValueError(helpers.VALUE)\n")
    assert scan(extension, script, project)["scan_error"]["message"] == "first"
    extension.recv()
    (project / "helpers.py").write_text("VALUE = 'second, edited'\n")
    assert scan(extension, script, project)["scan_error"]["message"] == "second, edited"


def test_a_numpy_and_scikit_learn_script_gets_recommendations(extension, tmp_path):
    script = tmp_path / "plain_model.py"
    script.write_text(
        "import numpy as np\n"
        "from sklearn.linear_model import LogisticRegression\n"
        "rng = np.random.default_rng(0)\n"
        "X = rng.normal(size=(200, 3))\n"
        "y = (X[:, 0] > 0).astype(int)\n"
        "cube = np.zeros((4, 3, 2))\n"
        "model = LogisticRegression().fit(X, y)\n"
        "predicted = model.predict(X)\n")
    lineage = scan(extension, script)
    assert lineage["type"] == "df_lineage" and lineage["scan_error"] is None, lineage
    recommendations = extension.recv()
    assert recommendations["type"] == "recommendations", recommendations
    records = recommendations["result"]
    assert any(record["content"]["category"] == "model" for record in records)
    assert any(record["code_line"] == "Line 4: X = rng.normal(size=(200, 3))" for record in records)
    # The 3-D array is beyond the recommenders: it is skipped, with a warning, not the whole reply.
    assert not any(record["line_no"] == 6 for record in records)
    assert "skipped ['cube'] (line 6)" in extension.daemon.stderr()
    # Training data the model also predicts on is no comparison for it.
    assert not any(record["content"]["parameters"].get("comparison_dataset") is not None
                   and record["content"]["parameters"]["comparison_dataset"]
                   == record["content"]["parameters"].get("dataset") for record in records)


@pytest.mark.parametrize("content, reason", [
    (b'{"cells": [{"cell_type": "code", "source": 5}]}',
     "the source of cell 0 is neither text nor a list of text pieces"),
    (b'{"cells": [{"cell_type": "code", "source": ["a = 1\\n", null]}]}',
     "the source of cell 0 is neither text nor a list of text pieces"),
    (b'{"cells": [], "metadata": ' + b"[" * 100_000 + b"]" * 100_000 + b"}", "its JSON is nested too deeply"),
    (b'{"cells": [', "not valid JSON (Expecting value: line 1 column 12 (char 11))"),
], ids=["number", "null-piece", "deep", "truncated"])
def test_a_notebook_that_is_not_one_fails_the_scan_saying_why(extension, tmp_path, content, reason):
    notebook = _written(tmp_path / "book.ipynb", content)
    reply = scan(extension, notebook)
    assert reply["type"] == "scan_failure" and reply["filename"] == str(notebook)
    assert reply["result"] == f"Cannot read the file {str(notebook)!r}: not a notebook: {reason}"
    assert_serving(extension)


UNSTORABLE = "The API key holds characters that cannot be stored in the .env file " \
             "(control characters, line breaks or unpaired surrogates)"


@pytest.mark.parametrize("api_key", ["sk-\x00x-0123456789", "sk-0123456789\nOVIX_LLM_ENABLED=1", "sk-\ud800-0123456789",
                                     "sk-0123456789\r"], ids=["nul", "line-feed", "surrogate", "carriage-return"])
def test_a_key_that_cannot_be_stored_is_refused_and_never_written(extension, api_key):
    env_file = extension.daemon.home / "data" / "ovix_vantrel" / ".env"
    before = env_file.read_bytes()
    reply = extension.request({"action": "update_LLM_config", "enableLLMIntegration": True, "provider": "openai",
                               "apiKey": api_key})
    assert reply == {"type": "update_LLM_config_failure", "result": UNSTORABLE}
    assert env_file.read_bytes() == before
    assert extension.request({"action": "get_llm_status"}) == {"type": "llm_enabled", "llm_enabled": False,
                                                                "llm_provider": False, "llm_key": False,
                                                                "llm_switched_on": False}
    assert "0123456789" not in "\n".join(extension.daemon.lines)


@pytest.mark.parametrize("line, report", [
    (b"BROKEN='sk-\x00x-SECRET'", "Skipped the entry 'BROKEN' of {env}: its value holds a NUL character"),
    (b"BROKEN='sk-\xff\xfe-SECRET'", "Skipped the entry 'BROKEN' of {env}: its value holds bytes that are not UTF-8 text"),
], ids=["nul", "not-utf-8"])
def test_a_start_with_an_unloadable_env_line_reports_it_and_loads_the_rest(start_extension, tmp_path, line, report):
    data_dir = tmp_path / "home0" / "data" / "ovix_vantrel"
    data_dir.mkdir(parents=True)
    env_file = data_dir / ".env"
    env_file.write_bytes(b"OVIX_LLM_ENABLED='1'\n" + line + b"\nOPENAI_API_KEY='sk-test-0123456789-kept'\n")
    extension = start_extension()
    assert extension.first_reply == {"type": "pong", "result": None}
    extension.daemon.wait_for_line(lambda printed: printed == report.format(env=env_file))
    assert extension.request({"action": "get_llm_status"}) == {"type": "llm_enabled", "llm_enabled": True,
                                                                "llm_provider": "openai", "llm_key": "sk-...kept",
                                                                "llm_switched_on": True}
    assert not any("SECRET" in printed or "0123456789" in printed for printed in extension.daemon.lines)
    assert_serving(extension)


def test_a_key_naming_a_variable_is_kept_as_written_and_never_filled_in(start_extension):
    extension = start_extension({"OVIX_TOKEN": "ovix-token-0123456789-SECRET"})
    reply = extension.request({"action": "update_LLM_config", "enableLLMIntegration": True, "provider": "openai",
                               "apiKey": "${OVIX_TOKEN}"})
    assert reply == {"type": "llm_enabled", "llm_enabled": True, "llm_provider": "openai", "llm_key": "${O...KEN}",
                     "llm_switched_on": True}
    env_file = extension.daemon.home / "data" / "ovix_vantrel" / ".env"
    assert "OPENAI_API_KEY='${OVIX_TOKEN}'" in env_file.read_text().splitlines()
    assert not any("SECRET" in printed for printed in extension.daemon.lines)


def test_a_test_request_whose_id_is_no_text_gets_one_failure_reply(extension):
    for test_id, kind in ((["t1"], "array"), ({"id": "t1"}, "object")):
        reply = extension.request({"action": "test", "test_id": test_id, "path": "a.py", "line_no": 1,
                                   "test_config": {}})
        assert reply == {"type": "test_failure", "result": f"test_id must be text, not a JSON {kind}",
                         "test_id": test_id, "filename": "a.py"}
        extension.assert_silent(0.5)
    assert_serving(extension)
    assert not any("Request failed" in line for line in extension.daemon.lines)
