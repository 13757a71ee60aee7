"""A ZeroMQ client that plays the IDE extension against a real daemon process."""

from __future__ import annotations

import contextlib
import os
import re
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
import zmq

from .daemon_ports import START_ATTEMPTS, free_port, publish_port_taken

REPO_ROOT = Path(__file__).resolve().parents[3]
# Bounds, not expected durations: a reply normally comes in seconds, but on a machine busy with other
# work a scan or an RCA can take many minutes. A wait ends early when the daemon process has stopped.
STARTUP_TIMEOUT_S = 600.0
REPLY_TIMEOUT_S = 900.0
SILENCE_S = 1.5
POLL_MS = 500


AS_ORDINARY_USER = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def as_ordinary_user_or_skip() -> list[str]:
    """The prefix that runs a program as an ordinary user, from root; skips where that cannot be done."""
    if os.geteuid() != 0:
        pytest.skip("only root can switch to an ordinary user here; this user's row is that row")
    try:
        subprocess.run([*AS_ORDINARY_USER, sys.executable, "-c", ""], cwd="/", check=True)
    except (OSError, subprocess.CalledProcessError) as error:
        pytest.skip(f"an ordinary user cannot run this interpreter here: {error}")
    return AS_ORDINARY_USER


def child_processes(pid: int) -> list[int]:
    return [int(child) for child in Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]


def processes_below(pid: int) -> list[int]:
    """Every process below `pid`: a daemon's fork server, its workers and whatever runs below them."""
    found, pending = [], child_processes(pid)
    while pending:
        child = pending.pop()
        found.append(child)
        with contextlib.suppress(FileNotFoundError, ProcessLookupError):
            pending.extend(child_processes(child))
    return found


def memory_holds(pid: int, needles: list[bytes]) -> bool | None:
    """Whether the memory of process `pid` holds any of `needles`; None where it cannot be read."""
    longest = max(map(len, needles))
    try:
        with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", buffering=0) as memory:
            for line in maps:
                fields = line.split()
                if "r" not in fields[1] or fields[-1] in ("[vvar]", "[vsyscall]", "[vvar_vclock]"):
                    continue
                start, end = (int(text, 16) for text in fields[0].split("-"))
                for position in range(start, end, 1 << 24):
                    try:
                        memory.seek(position)
                        chunk = memory.read(min(end - position, (1 << 24) + longest))
                    except OSError:
                        break
                    if any(needle in chunk for needle in needles):
                        return True
    except PermissionError:
        return None
    except (FileNotFoundError, ProcessLookupError):
        pass  # it ended meanwhile, and its memory with it
    return False


# A script names a process as "<pid>@<its PID namespace>": a scan may run in a namespace of its own,
# whose numbers (and /proc) are not the machine's.
_NAMESPACED_PID = re.compile(r"(\d+)@(pid:\[\d+\])")


def _machine_pid(match: re.Match) -> str:
    pid, namespace = int(match[1]), match[2]
    if namespace == os.readlink("/proc/self/ns/pid"):
        return str(pid)
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{entry}/ns/pid") != namespace:
                continue
            with open(f"/proc/{entry}/status") as status:
                numbers = next(line for line in status if line.startswith("NSpid:")).split()
        except (OSError, StopIteration):
            continue
        if int(numbers[-1]) == pid:
            return entry
    return "-1"  # it had ended already: no process of the machine is it


def in_machine_numbers(line: str) -> str:
    """`line` with every process a script named by its namespace's number named by the machine's."""
    return _NAMESPACED_PID.sub(_machine_pid, line)


class DaemonProcess:
    """The daemon as the extension starts it, with its stdout collected line by line, and the
    processes the scripts name in it by the machine's numbers."""

    def __init__(self, args: list[str], home: Path, env: dict | None = None, entry: list[str] | None = None,
                 inherit_env: bool = True) -> None:
        home.mkdir(parents=True, exist_ok=True)
        self.home = home
        # A clean environment holds only what any login shell has, besides what the caller gives.
        process_env = dict(os.environ) if inherit_env else {
            name: os.environ[name] for name in ("PATH", "HOME", "LANG", "TMPDIR") if name in os.environ}
        process_env.update({"XDG_DATA_HOME": str(home / "data"), "XDG_CONFIG_HOME": str(home / "config"),
                            "PYTHONUNBUFFERED": "1"})
        process_env.update(env or {})
        # None in `env` leaves a variable out, as a user's session that never set it.
        process_env = {name: value for name, value in process_env.items() if value is not None}
        self._stderr = open(home / "stderr.txt", "wb")
        self.process = subprocess.Popen(
            [sys.executable, *(entry or ["-m", "ovix_vantrel.engine.daemons.full.daemon"]), *args],
            cwd=REPO_ROOT, env=process_env, stdout=subprocess.PIPE, stderr=self._stderr)
        self.lines: list[str] = []
        self._lines_changed = threading.Condition()
        self._reader = threading.Thread(target=self._read_stdout, daemon=True)
        self._reader.start()

    def _read_stdout(self) -> None:
        for raw in self.process.stdout:
            with self._lines_changed:
                self.lines.append(in_machine_numbers(raw.decode("utf-8", "replace").rstrip("\n")))
                self._lines_changed.notify_all()

    def wait_for_line(self, predicate, timeout: float = REPLY_TIMEOUT_S) -> str:
        deadline = time.monotonic() + timeout
        with self._lines_changed:
            while True:
                for line in self.lines:
                    if predicate(line):
                        return line
                remaining = deadline - time.monotonic()
                if remaining <= 0 or not self._reader.is_alive():
                    raise AssertionError(f"no matching line; stdout so far: {self.lines}\n"
                                         f"stderr: {self.stderr()}")
                self._lines_changed.wait(min(remaining, POLL_MS / 1000))

    def wait_for_bind(self, port: int, timeout: float) -> bool:
        """Whether the daemon said it holds publish port `port`, waiting until it does or stops."""
        said = f"Waiting for subscribers to join on port {port}"
        deadline = time.monotonic() + timeout
        with self._lines_changed:
            while True:
                if said in self.lines:
                    return True
                if self.process.poll() is not None:
                    # What it printed last may still be on its way from the pipe.
                    self._lines_changed.wait_for(lambda: said in self.lines or not self._reader.is_alive(), 5)
                    return said in self.lines
                if time.monotonic() > deadline:
                    raise AssertionError(f"the daemon did not bind its publish port {port} within {timeout}s; "
                                         f"stdout so far: {self.lines}\nstderr: {self.stderr()}")
                self._lines_changed.wait(POLL_MS / 1000)

    def wait_exit(self, timeout: float = REPLY_TIMEOUT_S) -> int:
        code = self.process.wait(timeout=timeout)
        self._reader.join(timeout=5)
        return code

    def stderr(self) -> str:
        return (self.home / "stderr.txt").read_text(errors="replace")

    def kill(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=10)
        self._stderr.close()


class Extension:
    """Binds the request port and subscribes to the daemon's replies, as the IDE does."""

    def __init__(self, home: Path, env: dict | None = None, entry: list[str] | None = None,
                 inherit_env: bool = True) -> None:
        self.zmq_context = zmq.Context()
        self.requests = self.zmq_context.socket(zmq.XPUB)
        self.requests.setsockopt(zmq.LINGER, 0)
        self.requests.bind("tcp://127.0.0.1:*")
        self.subscribe_port = int(self.requests.getsockopt(zmq.LAST_ENDPOINT).decode().rsplit(":", 1)[1])
        self.replies: zmq.Socket | None = None
        self.daemon: DaemonProcess | None = None
        try:
            for attempt in range(1, START_ATTEMPTS + 1):
                if self._start_daemon(home, env, entry, inherit_env):
                    break
                self.daemon.kill()
                if attempt == START_ATTEMPTS or not publish_port_taken(self.daemon.lines, self.publish_port):
                    raise AssertionError(f"the daemon stopped before it bound its publish port {self.publish_port};"
                                         f" exit status {self.daemon.process.poll()}; stdout: {self.daemon.lines}"
                                         f"\nstderr: {self.daemon.stderr()}")
            self.first_reply = self.recv(timeout=STARTUP_TIMEOUT_S)
            # The daemon's request socket has subscribed once its subscription frame arrives;
            # requests sent before that would be dropped.
            deadline = time.monotonic() + STARTUP_TIMEOUT_S
            while not self.requests.poll(POLL_MS):
                if self.daemon.process.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError("the daemon never subscribed to the request port; exit status "
                                         f"{self.daemon.process.poll()}; stdout so far: {self.daemon.lines}; "
                                         f"stderr: {self.daemon.stderr()}")
            self.requests.recv()
        except BaseException:
            self.close()
            raise

    def _start_daemon(self, home: Path, env: dict | None, entry: list[str] | None, inherit_env: bool) -> bool:
        """Start the daemon and subscribe to its replies once it has bound its publish port; False if it
        stopped before that.

        The port is connected to only while the daemon holds it. A socket connecting sooner, or again
        after the daemon has gone, may reach whichever program takes the port meanwhile (a Spark
        session's one-connection server breaks on a ZeroMQ greeting), as the port is picked free
        and left until the daemon binds it."""
        self.publish_port = free_port()
        self.daemon = DaemonProcess(["--publish-port", str(self.publish_port),
                                     "--subscribe-port", str(self.subscribe_port)], home, env, entry, inherit_env)
        if not self.daemon.wait_for_bind(self.publish_port, STARTUP_TIMEOUT_S):
            return False
        self.replies = self.zmq_context.socket(zmq.SUB)
        self.replies.setsockopt(zmq.LINGER, 0)
        self.replies.setsockopt(zmq.RECONNECT_IVL, -1)
        self.replies.setsockopt(zmq.SUBSCRIBE, b"")
        self.replies.connect(f"tcp://127.0.0.1:{self.publish_port}")
        return True

    def send(self, message) -> None:
        self.requests.send_json(message)

    def send_raw(self, frame: bytes) -> None:
        self.requests.send(frame)

    def recv(self, timeout: float = REPLY_TIMEOUT_S) -> dict:
        deadline = time.monotonic() + timeout
        while not self.replies.poll(POLL_MS):
            stopped = self.daemon.process.poll() is not None
            if stopped and self.replies.poll(POLL_MS):
                break  # a reply sent just before the daemon stopped
            if stopped or time.monotonic() > deadline:
                why = f"the daemon stopped (status {self.daemon.process.returncode})" if stopped else \
                    f"no reply within {timeout}s"
                raise AssertionError(f"{why}; stdout: {self.daemon.lines}\nstderr: {self.daemon.stderr()}")
        return self.replies.recv_json()

    def request(self, message, timeout: float = REPLY_TIMEOUT_S) -> dict:
        self.send(message)
        return self.recv(timeout)

    def scan_script(self, script: Path) -> list[dict]:
        """The recommendations of a scan of `script` in its own folder, which must scan without an error."""
        self.send({"action": "scan", "path": {"file": str(script), "workspace": str(script.parent)}})
        lineage = self.recv()
        assert lineage["type"] == "df_lineage" and lineage["scan_error"] is None, lineage
        recommendations = self.recv()
        assert recommendations["type"] == "recommendations", recommendations
        return recommendations["result"]

    def run_recommended(self, script: Path, record: dict) -> dict:
        """The reply to running one recommended test, sent as the IDE sends it."""
        return self.request({"action": "test", "test_id": record["test_id"], "path": str(script),
                             "line_no": record["line_no"], "test_config": record["content"]})

    def run_rca(self, script: Path, record: dict, test_reply: dict) -> dict:
        """The reply to the root-cause analysis of a recommended test that ran (`test_reply`), sent as the
        IDE sends it: with the test's record and the RCA settings its result came with."""
        return self.request({"action": "rca", "test_id": record["test_id"], "path": str(script),
                             "test_config": record["content"], "rca_config": test_reply["result"]["rca_config"]})

    def assert_silent(self, seconds: float = SILENCE_S) -> None:
        assert not self.replies.poll(int(seconds * 1000)), self.replies.recv_json()

    def close(self) -> None:
        if self.daemon is not None:
            self.daemon.kill()
        if self.replies is not None:
            self.replies.close()
        self.requests.close()
        self.zmq_context.term()


@pytest.fixture
def extension(tmp_path):
    client = Extension(tmp_path / "home")
    yield client
    client.close()


@pytest.fixture
def start_extension(tmp_path):
    """Start an extension with extra environment (or only that, with ``inherit_env`` false), or with the
    daemon started by another entry script; every one started is killed at teardown."""
    started: list[Extension] = []

    def start(env: dict | None = None, entry: list[str] | None = None, inherit_env: bool = True) -> Extension:
        client = Extension(tmp_path / f"home{len(started)}", env, entry, inherit_env)
        started.append(client)
        return client

    yield start
    for client in started:
        client.close()


@pytest.fixture
def start_daemon(tmp_path):
    """Start a bare daemon process with the given arguments (and extra environment); killed at teardown."""
    started: list[DaemonProcess] = []

    def start(args: list[str], env: dict | None = None) -> DaemonProcess:
        daemon = DaemonProcess(args, tmp_path / f"daemon{len(started)}", env)
        started.append(daemon)
        return daemon

    yield start
    for daemon in started:
        daemon.kill()


@pytest.fixture(name="free_port")
def free_port_fixture():
    return free_port


UPSTREAM_OUTLIER = Path(__file__).resolve().parent / "scripts" / "upstream_outlier.py"


@pytest.fixture(name="fail_z_score")
def fail_z_score_fixture():
    """Scan the upstream-outlier script (or another whose `selected` holds outliers) and run its z-score
    test on `selected`, which fails; gives the test's recommendation record and its result record."""

    def fail(extension: Extension, script: Path = UPSTREAM_OUTLIER) -> tuple[dict, dict]:
        extension.send({"action": "scan", "path": {"file": str(script), "workspace": str(script.parent)}})
        assert extension.recv()["type"] == "df_lineage"
        recommendations = extension.recv()
        assert recommendations["type"] == "recommendations", recommendations
        record = next(record for record in recommendations["result"]
                      if record["ovix_api"] == "ovix.z_score" and "selected =" in record["code_line"])
        reply = extension.request({"action": "test", "test_id": record["test_id"], "path": str(script),
                                   "line_no": record["line_no"], "test_config": record["content"]}, timeout=120)
        assert reply["type"] == "test_result", reply
        return record, reply["result"]

    return fail
