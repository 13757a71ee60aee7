"""What the daemon's workers cost, in one run: a rescan of the demo's model script until its lineage
arrives, against a plain `python script.py` run of it; and the memory one kept scan holds (the
proportional shares of its processes, which share the fork server's loaded libraries), against the
plain run's peak resident memory. Goals: a rescan within 0.35 of a plain run; a kept scan within
half a plain run's memory.

The daemon runs as the IDE extension starts it, driven over its ZeroMQ sockets; rescans and plain
runs alternate, so that a change of machine load hits both.
"""

from __future__ import annotations

import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import zmq

from bench import report, report_memory, scaled

ROOT = Path(__file__).resolve().parents[1]
SCRIPT = ROOT / "examples" / "income_model.py"
ROUNDS = 7
KEPT = 6
RESCAN_GOAL = 0.35
MEMORY_GOAL = 0.5
REPLY_TIMEOUT_S = 900.0


class _Daemon:
    """The daemon and a client that binds the request port and subscribes to the replies."""

    def __init__(self, home: Path, python: str = sys.executable, root: Path = ROOT) -> None:
        """`python` and `root`: the interpreter and checkout the daemon runs from (another commit's, to
        compare with)."""
        self._zmq = zmq.Context()
        self._requests = self._zmq.socket(zmq.XPUB)
        self._requests.setsockopt(zmq.LINGER, 0)
        self._requests.bind("tcp://127.0.0.1:*")
        subscribe_port = self._requests.getsockopt(zmq.LAST_ENDPOINT).decode().rsplit(":", 1)[1]
        self._replies = self._zmq.socket(zmq.SUB)
        self._replies.setsockopt(zmq.LINGER, 0)
        self._replies.setsockopt(zmq.SUBSCRIBE, b"")
        publish_port = str(_free_port())
        env = {**os.environ, "XDG_DATA_HOME": str(home / "data"), "XDG_CONFIG_HOME": str(home / "config"),
               "OVIX_KEPT_SCANS": str(KEPT + 1)}
        self.process = subprocess.Popen(
            [python, "-m", "ovix_vantrel.engine.daemons.full.daemon", "--publish-port", publish_port,
             "--subscribe-port", subscribe_port], cwd=root, env=env, stdout=subprocess.DEVNULL)
        self._replies.connect(f"tcp://127.0.0.1:{publish_port}")
        assert self.recv()["type"] == "pong"
        if not self._requests.poll(int(REPLY_TIMEOUT_S * 1000)):
            raise RuntimeError("the daemon never subscribed to its requests")
        self._requests.recv()

    def recv(self) -> dict:
        if not self._replies.poll(int(REPLY_TIMEOUT_S * 1000)):
            raise RuntimeError("the daemon did not answer")
        return self._replies.recv_json()

    def scan_seconds(self, script: Path) -> tuple[float, float]:
        """From the request to the lineage, and to the recommendations that end the scan's answer."""
        start = time.perf_counter()
        self._requests.send_json({"action": "scan", "path": {"file": str(script), "workspace": str(script.parent)}})
        lineage = self.recv()
        seconds = time.perf_counter() - start
        if lineage["type"] != "df_lineage" or lineage["scan_error"] is not None:
            raise RuntimeError(f"the scan failed: {json.dumps(lineage)[:500]}")
        recommendations = self.recv()
        if recommendations["type"] != "recommendations":
            raise RuntimeError(f"the scan's recommendations failed: {json.dumps(recommendations)[:500]}")
        return seconds, time.perf_counter() - start

    def scans(self) -> list[list[int]]:
        """The processes of each scan the fork server started: every process below each of its children.
        A scan in a process namespace runs two levels below that child (which waits outside it, its
        first process inside); the one made ahead, whose scan is not asked for yet, has no process
        there and is no scan."""
        def children(pid: int) -> list[int]:
            try:  # a scan given up for a later one may be ending meanwhile
                return [int(child) for task in Path(f"/proc/{pid}/task").iterdir()
                        for child in (task / "children").read_text().split()]
            except (FileNotFoundError, ProcessLookupError):
                return []

        def tree(pid: int) -> list[int]:
            return [pid, *(process for child in children(pid) for process in tree(child))]

        return [tree(root) for server in children(self.process.pid) for root in children(server)
                if any(children(first) for first in children(root)) or not _namespaced(root)]

    def close(self) -> None:
        self._requests.send_json({"action": "exit"})
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self._requests.close()
        self._replies.close()
        self._zmq.term()


def _free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _plain_run() -> tuple[float, int]:
    """Wall time and peak resident memory (bytes) of `python script.py`."""
    start = time.perf_counter()
    child = subprocess.Popen([sys.executable, str(SCRIPT)], cwd=SCRIPT.parent, stdout=subprocess.DEVNULL)
    _, _, usage = os.wait4(child.pid, 0)
    return time.perf_counter() - start, usage.ru_maxrss * 1024


def _namespaced(pid: int) -> bool:
    """Whether the process's children live in a process namespace other than its own (so too for one
    that has ended meanwhile: it holds no scan)."""
    try:
        return os.readlink(f"/proc/{pid}/ns/pid") != os.readlink(f"/proc/{pid}/ns/pid_for_children")
    except (FileNotFoundError, ProcessLookupError):
        return True


def _proportional_bytes(pid: int) -> int:
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        if line.startswith("Pss:"):
            return int(line.split()[1]) * 1024
    raise RuntimeError(f"no proportional set size for process {pid}")


def _copies(folder: Path, count: int) -> list[Path]:
    """Copies of the script, each a file of its own (a kept scan each), reading the same data."""
    text = SCRIPT.read_text().replace('Path(__file__).resolve().parent / "data"',
                                      f"Path({str(SCRIPT.parent / 'data')!r})")
    copies = []
    for number in range(count):
        copy = folder / f"income_model_{number}.py"
        copy.write_text(text)
        copies.append(copy)
    return copies


def main(size_scale: float = 1.0) -> None:
    if not (hasattr(os, "fork") and Path("/proc/self/smaps_rollup").exists()):
        print("daemon rescans: needs fork and /proc; ratio not measured")
        return
    rounds = scaled(ROUNDS, size_scale, minimum=1)
    kept = scaled(KEPT, size_scale, minimum=1)
    # The copies lie inside the repository: the scanner takes the system's temporary folder for library code.
    folder = Path(tempfile.mkdtemp(prefix="rescans-", dir=Path(__file__).resolve().parent))
    daemon = _Daemon(folder / "home")
    try:
        daemon.scan_seconds(SCRIPT)  # the first scan: the fork server's preloading, the file system's caches
        rescans, wholes, plain, plain_peaks = [], [], [], []
        for _ in range(rounds):
            lineage, whole = daemon.scan_seconds(SCRIPT)
            rescans.append(lineage)
            wholes.append(whole)
            seconds, peak = _plain_run()
            plain.append(seconds)
            plain_peaks.append(peak)
        plain_run, rescan, whole = statistics.median(plain), statistics.median(rescans), statistics.median(wholes)
        report("rescan of the model script, to its lineage", rescan, plain_run,
               note=f"goal: within {RESCAN_GOAL:g} of a plain run ({rescan / plain_run:.2f} of it)")
        report("rescan, to its recommendations", whole, plain_run,
               note=f"the whole answer, recommendations after the lineage ({whole / plain_run:.2f} of a plain run)")
        for copy in _copies(folder, kept):
            daemon.scan_seconds(copy)
        shares = [sum(_proportional_bytes(pid) for pid in scan) for scan in daemon.scans()]
        per_scan = statistics.median(shares) / 2**20
        report_memory("memory of one kept scan", per_scan, statistics.median(plain_peaks) / 2**20, MEMORY_GOAL,
                      note=f"the median of {len(shares)} kept scans' proportional shares, against a plain "
                           "run's peak")
    finally:
        daemon.close()
        shutil.rmtree(folder, ignore_errors=True)
