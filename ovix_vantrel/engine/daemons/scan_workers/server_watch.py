"""The daemon's side: the fork server it asks for workers, started, watched and taken down.

The fork server answers each worker asked of it with the worker's pid and tells each worker's end on
its pipe of ends; both are read from the daemon's loop, never waited on. A server that cannot start
is said once for each cause and tried again for the next scan, not in a loop. Run in the daemon's
process; what a worker's start or end means for the requests it serves is the relay's.
"""

from __future__ import annotations

import contextlib
import os
import time
from typing import Any, Callable

from ovix_vantrel.engine.daemons.scan_workers.common import Action
from ovix_vantrel.engine.daemons.scan_workers.handles import ForkServer, Worker, WorkerGone
from ovix_vantrel.engine.daemons.utils import DaemonContext, output

# Fork servers that may fail to start, one after another, before a new one is tried only when a scan
# asks for one: a server that cannot start (its interpreter moved away) is never retried in a loop.
START_TRIES = 3


class ServerWatch:
    """The daemon's fork server: started when the daemon starts and again after one ends, watched on
    the daemon's loop, and told which worker each pid and each end it reports belongs to."""

    def __init__(self, build_telemetry: Callable[[], Any], actions: dict[str, Action], serve: Callable[..., None],
                 fresh_server: str, refusal: str | None, started: Callable[[Worker], None],
                 ended: Callable[[Worker, int], None], replace: Callable[[str], None]) -> None:
        self._build_telemetry = build_telemetry
        self._actions = actions
        self._serve = serve  # the fork server's loop, run in the fork server forked at the start
        # "module:function" that a new interpreter calls with its two descriptors to serve as a
        # fork server that replaces another
        self._fresh_server = fresh_server
        # Why no script may run at all (a key the daemon could not take out of reach): no fork server
        # is ever started, and every scan is refused saying so.
        self.refusal = refusal
        # What the relay does when a worker's pid comes, when a worker's end is told, and when the
        # server has to be replaced (for the reason given).
        self._started, self._ended, self._replace = started, ended, replace
        self.server: ForkServer | None = None
        self._cannot_start: str | None = None  # why the last fork server could not be started
        self._failed_starts = 0  # fork servers in a row that could not start or ended before serving
        self._by_pid: dict[int, Worker] = {}
        self._early_ends: dict[int, int] = {}  # ends told before the server's answer was read
        self._context: DaemonContext | None = None
        if refusal is None:
            self.start(fresh=False)

    def attach(self, context: DaemonContext) -> None:
        """Watches the server on the daemon's loop from now on."""
        self._context = context
        self._watch()

    def start(self, fresh: bool = True) -> bool:
        """Starts a fork server, a new program unless `fresh` is False (the daemon's first, forked);
        False, saying why once for each cause, when it cannot be started."""
        try:
            self.server = ForkServer(self._serve, self._build_telemetry, self._actions,
                                     fresh=self._fresh_server if fresh else None)
        except OSError as error:
            self.server = None
            self._failed_starts += 1
            if str(error) != self._cannot_start:
                output(f"The daemon's fork server cannot be started: {error}; each scan is refused saying so, and a "
                       "new fork server is tried for the next scan")
            self._cannot_start = str(error)
            return False
        self._watch()
        return True

    def new_worker(self) -> tuple[Worker | None, str]:
        """A worker asked of the fork server, started first where there is none; else why there is none."""
        if self.refusal is not None:
            return None, f"The daemon runs no scan: {self.refusal}"
        if self.server is None and not self.start():
            return None, self._unavailable_text()
        try:
            return self.server.start_worker(), ""
        except WorkerGone as error:
            self._replace(str(error))
        if self.server is None:
            return None, self._unavailable_text()
        try:
            return self.server.start_worker(), ""
        except WorkerGone as again:
            return None, f"The daemon's fork server cannot start a scan: {again}"

    def _unavailable_text(self) -> str:
        return f"The daemon's fork server cannot be started: {self._cannot_start}"

    def _served(self) -> None:
        """The fork server started a worker: whatever kept earlier ones from starting is gone."""
        if self._cannot_start is not None:
            output(f"The daemon's fork server started after {self._failed_starts} that could not")
        self._cannot_start = None
        self._failed_starts = 0

    def forget_once_ended(self, worker: Worker) -> None:
        """A worker let go of before its end was told: its end is still told, and then forgotten."""
        if worker.pid is not None and worker.status is None:
            self._by_pid.setdefault(worker.pid, worker)

    # ------------------------------------------------------------------ on the daemon's loop

    def _watch(self) -> None:
        import zmq

        if self._context is None or self.server is None:
            return
        server = self.server
        self._context.watch(server.control.fileno(), zmq.POLLIN, lambda ready: self.answers_came(server))
        self._context.watch(server.notices, zmq.POLLIN, lambda ready: self.ends_came(server))

    def answers_came(self, server: ForkServer) -> None:
        """Reads the pids of the workers the server started."""
        if server is not self.server:
            return
        try:
            started = server.answers()
        except WorkerGone:
            self._closed(server, server.control.fileno())
            return
        now = time.monotonic()
        if started:
            self._served()
        for worker, pid in started:
            worker.pid = pid
            worker.answered_at = now
            if pid in self._early_ends:
                self._ended(worker, self._early_ends.pop(pid))
            else:
                self._by_pid[pid] = worker
                self._started(worker)

    def ends_came(self, server: ForkServer) -> None:
        """Reads the ends of workers the server told."""
        if server is not self.server:
            return
        try:
            ends = server.ends()
        except WorkerGone:
            self.answers_came(server)
            if server is self.server:
                self._closed(server, server.notices)
            return
        for pid, status in ends:
            worker = self._by_pid.pop(pid, None)
            if worker is None:
                self._early_ends[pid] = status
            else:
                self._ended(worker, status)

    def _closed(self, server: ForkServer, descriptor: int) -> None:
        """The server closed its end of `descriptor`: it is ending. Replaced once its end is seen (see
        `check`), which may come a little later: never waited for here, on the daemon's loop."""
        if self._context is not None:
            self._context.unwatch(descriptor)
        server.channel_closed(time.monotonic())
        reason = server.unresponsive(time.monotonic())
        if reason is not None:
            self._replace(reason)

    def check(self, now: float) -> None:
        """The server's deadline at `now`: replaced once it has not answered in time or has ended."""
        server = self.server
        reason = server.unresponsive(now) if server is not None else None
        if reason is not None and server.waiting:
            # Answers that came while the daemon's loop was busy elsewhere are read before it is judged.
            self.answers_came(server)
            reason = server.unresponsive(time.monotonic()) if server is self.server else None
        if reason is not None:
            self._replace(reason)

    # ------------------------------------------------------------------ replacing it

    def take_down(self, reason: str) -> tuple[ForkServer, str]:
        """Ends the server, which has ended or stopped answering, and forgets its workers' pids: the
        server, and the text that names why."""
        old = self.server
        old.kill()
        text = "The daemon's fork server " + reason
        if self._context is not None:
            self._context.unwatch(old.control.fileno())
            self._context.unwatch(old.notices)
        with contextlib.suppress(OSError):
            old.control.close()
        with contextlib.suppress(OSError):
            os.close(old.notices)
        self.server = None
        self._by_pid.clear()
        self._early_ends.clear()
        if not old.served:
            # It ended, or stopped answering, before it started any worker: a start that failed.
            self._failed_starts += 1
        return old, text

    def start_after(self, text: str, waited_on: bool) -> None:
        """Starts the server that takes over from one taken down for the reason `text`, unless as many
        as may fail in a row have failed and no scan waited on the last (`waited_on`)."""
        if self._failed_starts >= START_TRIES and not waited_on:
            output(f"{text}: the scans' processes were ended; after {self._failed_starts} fork servers that could "
                   "not serve, a new one is started for the next scan")
        elif self.start():
            output(f"{text}: the scans' processes were ended, and a new fork server started")
        else:
            output(f"{text}: the scans' processes were ended, and no new fork server could be started: "
                   f"{self._cannot_start}")

    def close(self) -> None:
        if self.server is not None:
            self.server.close()
