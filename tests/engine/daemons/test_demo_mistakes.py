"""The demo as a newcomer mistypes it or stops it: refused before anything starts, or ended in one line."""

from __future__ import annotations

import importlib.util
import os
import signal
import stat
import subprocess
import sys
import time
import uuid
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[3]
DEMO = REPO_ROOT / "examples" / "demo.py"
SCRIPTS = Path(__file__).resolve().parent / "scripts"
# Bounds for a busy machine, not expected durations.
STARTED_WITHIN_S = 600.0
ENDED_WITHIN_S = 120.0


@pytest.mark.parametrize("timeout", ["-5", "0", "nan", "inf", "ten"])
def test_a_timeout_that_is_no_positive_number_of_seconds_is_refused_before_the_daemon_starts(timeout):
    run = subprocess.run([sys.executable, str(DEMO), "--timeout", timeout], cwd=REPO_ROOT, capture_output=True,
                         text=True, timeout=ENDED_WITHIN_S)
    assert run.returncode == 2, run.stdout + run.stderr
    assert "argument --timeout: " in run.stderr and "seconds" in run.stderr
    assert run.stdout == ""  # not even "Starting the engine daemon"


def _processes_with_argument(argument: str) -> list[int]:
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            if argument.encode() in Path(f"/proc/{entry}/cmdline").read_bytes().split(b"\0"):
                found.append(int(entry))
        except OSError:
            pass  # ended meanwhile
    return found


def _wait_for(predicate, within: float) -> bool:
    deadline = time.monotonic() + within
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.5)
    return True


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the processes in /proc")
def test_ctrl_c_ends_the_demo_in_one_line_with_status_130_and_stops_everything_it_started(tmp_path):
    child_seconds = f"3600.{uuid.uuid4().int % 10**6:06d}"
    env = {**os.environ, "XDG_STATE_HOME": str(tmp_path / "state"), "XDG_DATA_HOME": str(tmp_path / "data"),
           "CHILD_SLEEP_SECONDS": child_seconds}
    log = tmp_path / "state" / "ovix_vantrel" / "log" / "demo-daemon.log"
    # In a session of its own, so that Ctrl-C can be played as the terminal plays it: to the whole group.
    demo = subprocess.Popen([sys.executable, str(DEMO), str(SCRIPTS / "waits_for_interrupt.py"),
                             "--workspace", str(SCRIPTS), "--timeout", "900"], cwd=REPO_ROOT, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        assert _wait_for(lambda: log.is_file() and "training started" in log.read_text(), STARTED_WITHIN_S), \
            log.read_text() if log.is_file() else "no log"
        assert _processes_with_argument(child_seconds), "the script's child runs"
        os.killpg(demo.pid, signal.SIGINT)
        out, err = demo.communicate(timeout=ENDED_WITHIN_S)
    finally:
        if demo.poll() is None:
            os.killpg(demo.pid, signal.SIGKILL)
            demo.wait()
    assert demo.returncode == 130, out + err
    assert "Traceback" not in err and "KeyboardInterrupt" not in err, err
    [line] = err.strip().splitlines()
    assert line == f"Demo interrupted (exit status 130); the daemon has stopped, its output is in {log}"
    assert _wait_for(lambda: not _processes_with_argument(child_seconds), ENDED_WITHIN_S), \
        "the script's child outlived the demo"
    # The log holds what the script printed: its owner's only.
    assert stat.S_IMODE(log.stat().st_mode) == 0o600


def test_the_daemons_log_is_made_private_also_where_an_earlier_run_left_it_readable(tmp_path):
    spec = importlib.util.spec_from_file_location("demo_under_test", DEMO)
    demo = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(demo)
    log = tmp_path / "demo-daemon.log"
    log.write_text("what an earlier script printed\n")
    log.chmod(0o644)
    with demo.open_private_log(log) as handle:
        handle.write(b"this run\n")
    assert stat.S_IMODE(log.stat().st_mode) == 0o600
    assert log.read_text() == "this run\n"
