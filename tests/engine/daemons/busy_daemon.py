"""Starts the daemon as a loaded machine may run it. The first argument picks how; the others are
the daemon's own.

--slow-preload: once the fork server has started a scan's worker, its next preloading step takes
  longer than the daemon waits for a worker's end to be told, as a step does on a busy machine.
--late-relay: the daemon reads a worker's first message only once the worker has ended, as a daemon
  that was not scheduled meanwhile does.
--silent-worker: the first worker stops before it says a word, and the daemon waits only seconds for it.
--no-namespace: the scans get no process namespace, as in a container that forbids making one.
--short-silence: the daemon waits only seconds for the rest of a message, and reads every message in
  many small rounds, as a loaded machine hands it over.
--stalled-relay: as --short-silence, and the daemon's loop, right after it read the start of a message,
  is busy elsewhere for twice that bound, as a daemon that was not scheduled meanwhile is.
--stalled-start: the daemon waits only seconds for a new worker's first message, and its loop, right
  after it learnt of the worker, is busy elsewhere for three times that bound.
"""

from __future__ import annotations

import os
import runpy
import select
import signal
import sys
import time
from pathlib import Path

from ovix_vantrel.engine.daemons import process_tree, worker_channel
from ovix_vantrel.engine.daemons.scan_workers import fork_server, relay, server_watch, worker

BUSY_STEP_S = 15.0
IDLE_STEP_S = 0.1
IDLE_STEPS = 600  # the busy step is armed for a minute, then the usual preloading goes on
ENDED_WITHIN_S = 120.0


def _has_children() -> bool:
    me = os.getpid()
    return bool(Path(f"/proc/{me}/task/{me}/children").read_text().split())


def slow_preload() -> None:
    usual_steps = fork_server._preload_steps
    slept = []
    server = []

    def step() -> None:
        server[:] = server or [os.getpid()]
        # Only the fork server is busy: a worker runs the steps left over as fast as it can.
        if slept or os.getpid() != server[0]:
            return
        if _has_children():
            slept.append(True)
            time.sleep(BUSY_STEP_S)
        else:
            time.sleep(IDLE_STEP_S)

    fork_server._preload_steps = lambda context: [step] * IDLE_STEPS + usual_steps(context)


def late_relay() -> None:
    usual_read = relay.ScanWorkers._read_channel
    read_once = set()

    def read_channel(self, worker):
        if id(worker) not in read_once:
            read_once.add(id(worker))
            select.select([self.servers.server.notices], [], [], ENDED_WITHIN_S)
        return usual_read(self, worker)

    relay.ScanWorkers._read_channel = read_channel


SILENT_WORKER_REPORT_S = 5.0


def silent_worker() -> None:
    usual_main = worker.worker_main
    marker = Path(os.environ["XDG_DATA_HOME"]) / "a-worker-fell-silent"
    relay.WORKER_REPORT_S = SILENT_WORKER_REPORT_S

    def worker_main(*args):
        if not marker.exists():
            marker.touch()
            os.kill(os.getpid(), signal.SIGSTOP)
        return usual_main(*args)

    worker.worker_main = worker_main


SHORT_SILENCE_S = 5.0
SMALL_ROUND_BYTES = 256


def short_silence() -> None:
    relay.CHANNEL_SILENCE_S = SHORT_SILENCE_S
    worker_channel.READ_PER_ROUND = worker_channel._CHUNK = SMALL_ROUND_BYTES


def stalled_relay() -> None:
    short_silence()
    usual_read = relay.ScanWorkers._read_channel
    stalled = []

    def read_channel(self, worker):
        usual_read(self, worker)
        if not stalled and worker.inbox.partial:
            stalled.append(True)
            time.sleep(2 * SHORT_SILENCE_S)

    relay.ScanWorkers._read_channel = read_channel


def stalled_start() -> None:
    relay.WORKER_REPORT_S = SHORT_SILENCE_S
    usual_answers = server_watch.ServerWatch.answers_came
    stalled = []

    def answers_came(self, server):
        usual_answers(self, server)
        if not stalled and any(worker.answered_at is not None for worker in self._by_pid.values()):
            stalled.append(True)
            time.sleep(3 * SHORT_SILENCE_S)

    server_watch.ServerWatch.answers_came = answers_came


def no_namespace() -> None:
    # Read by the first fork server, which is forked from this process.
    process_tree._Namespaces.refusal = "the daemon was started without them"


if __name__ == "__main__":
    {"--slow-preload": slow_preload, "--late-relay": late_relay,
     "--silent-worker": silent_worker, "--no-namespace": no_namespace, "--short-silence": short_silence,
     "--stalled-relay": stalled_relay, "--stalled-start": stalled_start}[sys.argv.pop(1)]()
    runpy.run_module("ovix_vantrel.engine.daemons.full.daemon", run_name="__main__", alter_sys=True)
