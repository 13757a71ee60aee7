"""The daemon's side: its handles on the fork server and on each worker, run in the daemon's process.

A handle holds the daemon's ends of the sockets, pipes and crash reports; what the forked fork server
runs right after the fork (letting go of the daemon's descriptors), and how a fork server that
replaces another is started as a program of its own, are here too, as they are the daemon's own. It never calls the worker's or the fork server's code: the fork
server's loop comes in as the function the forked process runs.
"""

from __future__ import annotations

import collections
import contextlib
import logging
import os
import signal
import socket
import sys
import time
import warnings
from typing import Any, Callable

from ovix_vantrel.engine.daemons.process_tree import end_trees, process_state
from ovix_vantrel.engine.daemons.scan_workers.common import (
    ENDED_TYPE,
    FORK_SERVER_ANSWER_S,
    PID_FRAME,
    SERVER_END_S,
    START_WORKER,
    STOPPED_S,
    Action,
    crash_report_file,
    end_kind,
    end_text,
    read_whole,
    script_line_reached,
    signal_text,
)
from ovix_vantrel.engine.daemons import utils as daemon_utils
from ovix_vantrel.engine.daemons import worker_channel
from ovix_vantrel.engine.daemons.requests import ScanRequest

logger = logging.getLogger(__name__)

# Descriptors of the daemon's own that no process it forks for the scans may keep.
DAEMON_ONLY_DESCRIPTORS: set[int] = set()


def _start_program(entry: str, kept: tuple[int, ...]) -> int:
    """Starts `entry` ("module:function") in a new interpreter, which calls it with the descriptors
    `kept` (its only ones besides the standard streams), in the scripts' environment: nothing of the
    daemon's memory, keys included, goes with it."""
    module, function = entry.split(":")
    # Whatever the daemon opened without closing it on exec is closed before anything else is done.
    code = ("import os, sys\nkept = [int(text) for text in sys.argv[1:]]\nlow = 3\n"
            "for descriptor in sorted(kept):\n    os.closerange(low, descriptor)\n    low = descriptor + 1\n"
            f"os.closerange(low, os.sysconf('SC_OPEN_MAX'))\nfrom {module} import {function}\n{function}(*kept)\n")
    for descriptor in kept:
        os.set_inheritable(descriptor, True)
    try:
        return os.posix_spawn(sys.executable, [sys.executable, "-c", code, *map(str, kept)],
                              daemon_utils.script_environment())
    finally:
        for descriptor in kept:
            os.set_inheritable(descriptor, False)


class ForkServer:
    """The daemon's handle on a fork server: its control socket, which takes requests for workers and
    answers each with the new worker's pid, and the pipe on which it tells the workers' ends."""

    def __init__(self, serve: Callable[..., None], build_telemetry: Callable[[], Any], actions: dict[str, Action],
                 fresh: str | None = None) -> None:
        control, server_end = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        notices_read, notices_write = os.pipe()
        try:
            if fresh is not None:
                # The serving daemon has held keys, and freed memory keeps their bytes: a fork server
                # that replaces another is a new program, never a fork of it.
                pid = _start_program(fresh, (server_end.fileno(), notices_write))
            else:
                # Forking leaves the daemon's other threads (its parent watch, ZeroMQ's) behind, as intended.
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", DeprecationWarning)
                    pid = os.fork()
        except OSError:
            # Never started: nothing of it is left open.
            for end in (control, server_end):
                end.close()
            os.close(notices_read)
            os.close(notices_write)
            raise
        if pid == 0:
            try:  # the fork server from here on, which never comes back to the daemon's code
                serve(server_end, notices_write, build_telemetry, actions,
                      closed=(control.detach(), notices_read, *DAEMON_ONLY_DESCRIPTORS))
            finally:
                os._exit(1)
        server_end.close()
        os.close(notices_write)
        os.set_blocking(notices_read, False)
        control.setblocking(False)
        self.pid = pid
        self.control = control
        self.notices = notices_read
        self.status: int | None = None
        self.waiting: collections.deque[tuple[Worker, float]] = collections.deque()  # asked, not answered
        self.served = False  # it has started a worker
        self._answers = b""
        self._notice_text = ""
        self._stopped_since: float | None = None
        self.closed_at: float | None = None  # it closed its end of a channel, its end not yet seen

    def start_worker(self) -> Worker:
        """Asks for a worker; its pid comes with the server's answer (see `answers`)."""
        daemon_end, worker_end = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        crash_report = crash_report_file()
        try:
            socket.send_fds(self.control, [START_WORKER], [worker_end.fileno(), crash_report])
        except OSError as error:
            daemon_end.close()
            os.close(crash_report)
            raise WorkerGone(f"The daemon's fork server takes no request ({error})") from error
        finally:
            worker_end.close()
        daemon_end.setblocking(False)
        worker = Worker(daemon_end.detach(), crash_report)
        self.waiting.append((worker, time.monotonic()))
        return worker

    def answers(self) -> list[tuple[Worker, int]]:
        """The workers started since last asked, each with its pid. WorkerGone once the server's
        end is closed."""
        try:
            chunk = self.control.recv(65536)
        except (BlockingIOError, InterruptedError):
            return []
        except OSError as error:
            raise WorkerGone(str(error)) from error
        if not chunk:
            raise WorkerGone("its control socket closed")
        self._answers += chunk
        started = []
        while len(self._answers) >= PID_FRAME.size and self.waiting:
            pid = PID_FRAME.unpack_from(self._answers)[0]
            self._answers = self._answers[PID_FRAME.size:]
            started.append((self.waiting.popleft()[0], pid))
            self.served = True
        return started

    def ends(self) -> list[tuple[int, int]]:
        """The workers' ends told since last asked, each a pid and a wait status. WorkerGone once the
        server has closed its end of the pipe."""
        try:
            chunk = os.read(self.notices, 65536)
        except (BlockingIOError, InterruptedError):
            return []
        except OSError:
            chunk = b""
        if not chunk:
            raise WorkerGone("its pipe of ends closed")
        self._notice_text += chunk.decode()
        *lines, self._notice_text = self._notice_text.split("\n")
        found = []
        for line in lines:
            _, pid, status = line.split()
            found.append((int(pid), int(status)))
        return found

    def end_status(self, within: float = 0.0) -> int | None:
        """The server's wait status once it has ended, waiting up to `within` for it."""
        deadline = time.monotonic() + within
        while self.status is None:
            with contextlib.suppress(ChildProcessError):
                pid, status = os.waitpid(self.pid, os.WNOHANG)
                if pid:
                    self.status = status
                    break
            if time.monotonic() >= deadline:
                break
            time.sleep(0.01)
        return self.status

    def channel_closed(self, now: float) -> None:
        """The server closed its end of a channel: it is ending, and `unresponsive` says how once its
        status comes, which the daemon's loop watches for rather than waits on."""
        if self.closed_at is None:
            self.closed_at = now

    def unresponsive(self, now: float) -> str | None:
        """Why the server no longer answers, if it does not: it ended, or a request waits past its
        deadline or while the server is stopped."""
        self.end_status()
        if self.status is not None:
            return _server_end_text(self.status)
        if self.closed_at is not None and now - self.closed_at >= SERVER_END_S:
            return "closed its channels"
        if not self.waiting:
            self._stopped_since = None
            return None
        if now - self.waiting[0][1] > FORK_SERVER_ANSWER_S:
            return f"did not answer within {FORK_SERVER_ANSWER_S:g} s"
        if process_state(self.pid) in ("T", "t"):
            self._stopped_since = self._stopped_since or now
            if now - self._stopped_since >= STOPPED_S:
                return "was stopped"
        else:
            self._stopped_since = None
        return None

    def close(self, timeout: float = SERVER_END_S) -> None:
        """Ends the server: it ends its workers' trees once its control socket closes."""
        with contextlib.suppress(OSError):
            self.control.close()
        self.end_status(within=timeout)
        self.kill()
        with contextlib.suppress(OSError):
            os.close(self.notices)

    def kill(self) -> None:
        if self.status is not None:
            return
        with contextlib.suppress(OSError):
            os.kill(self.pid, signal.SIGKILL)
        with contextlib.suppress(ChildProcessError):
            self.status = os.waitpid(self.pid, 0)[1]


def _server_end_text(status: int) -> str:
    if os.WIFSIGNALED(status):
        return f"was ended by {signal_text(os.WTERMSIG(status))}"
    if os.WIFEXITED(status):
        return f"ended with exit status {os.WEXITSTATUS(status)}"
    return f"ended (wait status {status})"


class WorkerGone(Exception):
    """The worker, or the fork server, ended or can no longer be reached."""


class Pending:
    """A request written to a worker, or waiting its turn there, and what of its answer went out."""

    def __init__(self, request: dict) -> None:
        self.request = request
        # A scan request read once, as it comes in: every later step takes this.
        self.scan = ScanRequest.read(request) if request.get("action") == "scan" else None
        self.published: list[str] = []
        self.sent_at: float | None = None
        self.chat_key: str | None = None  # the file whose chat history went with it


class Worker:
    """The daemon's handle on one worker: its channel, its crash report, its requests, how it ended."""

    def __init__(self, channel: int, crash_report: int) -> None:
        self.channel = channel
        self.crash_report = crash_report
        self.inbox = worker_channel.Inbox()
        self.outbox = worker_channel.Outbox()
        self.pending: collections.deque[Pending] = collections.deque()
        self.pid: int | None = None
        self.answered_at: float | None = None  # when the fork server told its pid
        self.reported = False  # its first message came
        self.last_read = time.monotonic()
        self.closed_at: float | None = None  # its channel closed, its end not yet told
        self.key: str | None = None  # the script it holds the scan of, once kept
        self.status: int | None = None
        self.ended: str | None = None  # how it ended, once it has
        self.type: str | None = None  # the error type that names its end, when not its wait status's
        self.line_reached: int | None = None  # the script's line it crashed on, when known
        self.killed = False  # by the daemon
        self.retiring: str | None = None  # why it ends once it has answered what it was asked
        self.asking = False  # a model question of its agents is being answered
        self.outlining = False  # a large message of it is being read off the loop
        self.asked = 1  # the fork servers asked for it, one after another as each ended before starting it

    def kill(self) -> None:
        """Ends the worker's whole tree; its end is still to be told."""
        if self.pid is not None and self.status is None and not self.killed:
            self.killed = True
            end_trees([self.pid])

    def close(self) -> None:
        self.inbox.release()
        # Once only: the numbers are soon another worker's.
        if self.channel >= 0:
            with contextlib.suppress(OSError):
                os.close(self.channel)
        self.channel = -1
        with contextlib.suppress(OSError):
            if self.crash_report >= 0:
                os.close(self.crash_report)
        self.crash_report = -1

    def end(self, text: str = "The scan's process was ended") -> None:
        """Ends the worker with its whole tree."""
        if self.ended is None:
            self.ended = text
        self.kill()

    def kind(self) -> str:
        """The error type of the worker's end (see `end_kind`)."""
        if self.type is not None:
            return self.type
        return ENDED_TYPE if self.killed else end_kind(self.status)

    def describe_end(self) -> str:
        """How the worker ended, once its end has been told: by then its crash report is whole."""
        text = end_text(self.status)
        if self.crash_report >= 0:
            self.line_reached = script_line_reached(read_whole(self.crash_report))
            if self.line_reached is not None:
                text += f" while the script ran its line {self.line_reached}"
        return text
