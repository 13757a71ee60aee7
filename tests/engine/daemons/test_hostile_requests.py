"""Requests and scripts that used to end, block or mislead the daemon, over real sockets."""

from __future__ import annotations

import importlib.util
import os
from pathlib import Path

import pytest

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
    b" " * (16 * 1024 * 1024 + 1),
])
def test_a_frame_that_cannot_be_a_request_gets_the_error_line(extension, frame):
    extension.send_raw(frame)
    extension.daemon.wait_for_line(lambda line: line.startswith('{"error": "Message is not valid JSON: '))
    assert_serving(extension)


def test_fuzzed_frames_of_every_kind_leave_the_daemon_serving(extension):
    fuzzer = _load_fuzzer()
    assert fuzzer.check_daemon_survives(extension, fuzzer.generate_frames(seed=12, count=600)) == 600
    assert_serving(extension)


def _fifo(folder: Path) -> Path:
    os.mkfifo(folder / "pipe.py")
    return folder / "pipe.py"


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
], ids=["missing", "folder", "fifo", "device", "binary", "undecodable"])
def test_a_path_without_readable_source_fails_the_scan(extension, tmp_path, make):
    path = make(tmp_path)
    reply = scan(extension, path)
    assert reply["type"] == "scan_failure" and reply["filename"] == str(path)
    assert reply["result"].startswith(f"Cannot read the file {str(path)!r}: ")
    assert_serving(extension)


def test_a_path_with_a_lone_surrogate_is_printed_escaped_and_answered(extension):
    reply = scan(extension, "\ud800.py")
    assert reply["type"] == "scan_failure" and reply["filename"] == "\ud800.py"
    extension.daemon.wait_for_line(lambda line: line == "Scanning Python File: \\ud800.py")
    assert_serving(extension)


@pytest.mark.parametrize("ending, error_type", [
    ("import sys\nsys.exit(0)", "SystemExit"),
    ("exit(3)", "SystemExit"),
    ("quit()", "SystemExit"),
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
