"""Plays an IDE that starts the daemon and then goes away without saying "exit".

Arguments: a folder for the daemon's data and output, and how far the IDE gets before it goes:
"starting" (the daemon is still importing its modules), "waiting" (it never subscribes to the daemon's replies), "serving" (the daemon has answered) or
"busy" (the daemon is running a scan that takes minutes). Once there it prints "daemon PID PORT",
PORT being the request port it bound, and waits to be killed. The daemon's output goes to files of the folder, never to this process.
"""

from __future__ import annotations

import os
import subprocess
import sys
import time
from pathlib import Path

import zmq

from daemon_ports import START_ATTEMPTS, free_port, publish_port_taken

REPO_ROOT = Path(__file__).resolve().parents[3]
TIMEOUT_S = 600.0


def wait_for_output(path: Path, text: bytes, daemon: subprocess.Popen) -> None:
    deadline = time.monotonic() + TIMEOUT_S
    while text not in path.read_bytes():
        if daemon.poll() is not None or time.monotonic() > deadline:
            raise SystemExit(f"the daemon never printed {text!r}")
        time.sleep(0.1)


def wait_for_module_load(daemon: subprocess.Popen, library: str) -> None:
    """Until the daemon's process has mapped `library`: its first lines have run, the rest of its
    imports have not."""
    deadline = time.monotonic() + TIMEOUT_S
    while library not in Path(f"/proc/{daemon.pid}/maps").read_text():
        if daemon.poll() is not None or time.monotonic() > deadline:
            raise SystemExit(f"the daemon never loaded {library}")
        time.sleep(0.01)


def receive(sock: zmq.Socket) -> bytes:
    if not sock.poll(TIMEOUT_S * 1000):
        raise SystemExit("the daemon never answered")
    return sock.recv()


def start_daemon(folder: Path, publish_port: int, subscribe_port: str) -> subprocess.Popen:
    env = dict(os.environ, XDG_DATA_HOME=str(folder / "data"), XDG_CONFIG_HOME=str(folder / "config"),
               PYTHONUNBUFFERED="1")
    with open(folder / "stdout.txt", "wb") as out, open(folder / "stderr.txt", "wb") as err:
        return subprocess.Popen(
            [sys.executable, "-m", "ovix_vantrel.engine.daemons.full.daemon", "--publish-port", str(publish_port),
             "--subscribe-port", subscribe_port], cwd=REPO_ROOT, env=env, stdout=out, stderr=err)


def start_bound_daemon(folder: Path, subscribe_port: str) -> tuple[subprocess.Popen, int]:
    """The daemon and its publish port, once it has bound that port."""
    stdout = folder / "stdout.txt"
    attempt = 1
    while True:
        publish_port = free_port()
        daemon = start_daemon(folder, publish_port, subscribe_port)
        try:
            wait_for_output(stdout, b"Waiting for subscribers to join on port", daemon)
            return daemon, publish_port
        except SystemExit:
            daemon.wait(timeout=TIMEOUT_S)
            lines = stdout.read_text(errors="replace").splitlines()
            if attempt == START_ATTEMPTS or not publish_port_taken(lines, publish_port):
                raise
        attempt += 1


def main(folder: Path, stage: str) -> None:
    zmq_context = zmq.Context()
    requests = zmq_context.socket(zmq.XPUB)
    requests.bind("tcp://127.0.0.1:*")
    subscribe_port = requests.getsockopt(zmq.LAST_ENDPOINT).decode().rsplit(":", 1)[1]
    stdout = folder / "stdout.txt"
    if stage == "starting":
        # The daemon has not bound its port when this IDE goes: there is no start to make again.
        daemon = start_daemon(folder, free_port(), subscribe_port)
        wait_for_module_load(daemon, "zmq")
    else:
        daemon, publish_port = start_bound_daemon(folder, subscribe_port)
    if stage not in ("starting", "waiting"):
        replies = zmq_context.socket(zmq.SUB)
        replies.setsockopt(zmq.SUBSCRIBE, b"")
        replies.connect(f"tcp://127.0.0.1:{publish_port}")
        receive(replies)  # the pong
        receive(requests)  # the daemon's subscription to the requests
        if stage == "busy":
            script = folder / "sleeps.py"
            script.write_text("import time\ntime.sleep(3600)\n")
            requests.send_json({"action": "scan", "path": {"file": str(script), "workspace": str(folder)}})
            wait_for_output(stdout, b"Scanning Python File:", daemon)
    print(f"daemon {daemon.pid} {subscribe_port}", flush=True)
    time.sleep(TIMEOUT_S)


if __name__ == "__main__":
    main(Path(sys.argv[1]), sys.argv[2])
