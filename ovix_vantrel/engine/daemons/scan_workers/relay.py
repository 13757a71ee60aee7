"""The daemon's side: its workers, served from the daemon's message loop in the daemon's process.

It writes each request to its worker, relays the worker's replies to the request it serves (and
drops the rest), answers the agents' model questions off the loop, keeps the scans the store keeps,
and answers what an ended worker or fork server had. It touches the workers only through its
handles and their channels, and imports neither the worker's module nor the fork server's. Its rooms
are apart: which worker a request waits on (`queueing`), the fork server (`server_watch`) and what
goes out to the extension (`answering`); this module joins them to each worker's channel, its
deadlines and its end.
"""

from __future__ import annotations

import collections
import time
from typing import Any, Callable

from ovix_vantrel.engine.daemons import agent_relay, worker_channel
from ovix_vantrel.engine.daemons.process_tree import end_trees
from ovix_vantrel.engine.daemons.chat_history import keep_chat_history
from ovix_vantrel.engine.daemons.scan_store import ScanStore
from ovix_vantrel.engine.daemons.scan_workers.answering import Answers
from ovix_vantrel.engine.daemons.scan_workers.common import (
    CHANNEL_SILENCE_S,
    DEATH_NOTICE_S,
    END_UNTOLD_S,
    ENDED_TYPE,
    SCAN_TIMEOUT_VARIABLE,
    WORKER_REPORT_S,
    Action,
    end_text,
    scan_timeout_setting,
)
from ovix_vantrel.engine.daemons.scan_workers.handles import Pending, Worker
from ovix_vantrel.engine.daemons.scan_workers.queueing import ScanQueue
from ovix_vantrel.engine.daemons.scan_workers.server_watch import START_TRIES, ServerWatch
from ovix_vantrel.engine.daemons.utils import DaemonContext, engine_database_fault_text, output, test_log_store

DAEMON_ENDING = "The daemon is ending: the request was not finished"


class ScanWorkers:
    """The daemon's workers: one per kept scan (bounded by the kept-scans setting) and one per scan
    running, all served from the daemon's message loop without waiting on any of them."""

    def __init__(self, build_telemetry: Callable[[], Any], actions: dict[str, Action],
                 serve: Callable[..., None], fresh_server: str, refusal: str | None = None) -> None:
        self._workers: set[Worker] = set()  # every worker not yet done with
        self._scan_timeout: float | None = None  # read once the daemon's settings file is loaded
        self.context: DaemonContext | None = None
        self.queue = ScanQueue(retire=self._done_with)
        self.answers = Answers(lambda: None if self.context is None else self.context.publisher)
        self.servers = ServerWatch(build_telemetry, actions, serve, fresh_server, refusal,
                                   started=self._started, ended=self._told_end, replace=self._replace_server)

    @property
    def store(self) -> ScanStore:
        """The scans kept, each held by its worker."""
        return self.queue.store

    def attach(self, context: DaemonContext) -> None:
        """Serves the daemon's context: its kept scans become workers, ended when they are dropped."""
        self.context = context
        self._scan_timeout = scan_timeout_setting()
        self.queue.keep_in(context.scan_results)
        context.scan_workers = self
        context.add_polling_callback(self.check)
        self.servers.attach(context)

    # ------------------------------------------------------------------ requests

    def serves(self, request: dict) -> bool:
        """Whether a worker answers the request (see `ScanQueue.serves`)."""
        return self.queue.serves(request)

    def run(self, request: dict, context: DaemonContext) -> None:
        if request.get("action") == "scan":
            self._scan(request)
            return
        worker = self.queue.worker_of(request)
        if worker is None:
            self.answers.fail(Pending(request), self.queue.unserved_text(request))
            return
        pending = Pending(request)
        if worker.ended is not None:
            self.answers.fail(pending, worker.ended, worker)
            return
        self._queue(worker, pending)

    def _scan(self, request: dict) -> None:
        pending = Pending(request)
        scan = pending.scan
        key = self.queue.key(scan.file, scan.workspace)
        running = self.queue.scan_asked(key)
        if running is not None:
            self._fail(running, "The scan was ended as its file is scanned again", scan_ran=False)
        worker, refusal = self.servers.new_worker()
        if worker is None:
            self.answers.fail(pending, refusal, scan_ran=False)
            return
        self._workers.add(worker)
        self.queue.runs([key], worker)
        self._queue(worker, pending)

    def _queue(self, worker: Worker, pending: Pending) -> None:
        if self.queue.add(worker, pending):
            self._send(worker)

    def _send(self, worker: Worker) -> None:
        self.queue.hand_over(worker)
        self._flush(worker)

    # ------------------------------------------------------------------ a worker's end

    def _fail(self, worker: Worker, text: str, kind: str | None = None, scan_ran: bool = True) -> None:
        """Ends the worker and its tree for the reason `text`, answering what it still had."""
        if worker.ended is None:
            worker.ended = text
            worker.type = kind
        self.queue.remember_early_end(worker)
        worker.kill()
        self.answers.fail_all(worker, scan_ran=scan_ran)
        self._done_with(worker, text)

    def _done_with(self, worker: Worker, text: str) -> None:
        """Lets go of the worker: ended, unwatched, closed, no longer running a scan."""
        worker.end(text)
        self.answers.fail_all(worker)
        self._let_go(worker)
        self.servers.forget_once_ended(worker)

    def _let_go(self, worker: Worker) -> None:
        """The one way a worker leaves the daemon's hands: its channel unwatched and closed, its scan
        no longer running."""
        self._unwatch(worker)
        worker.close()
        self._workers.discard(worker)
        self.queue.not_running(worker)

    def _started(self, worker: Worker) -> None:
        """The fork server told the worker's pid: its channel is watched, unless it was let go of before."""
        if worker in self._workers:
            self._watch(worker)
        else:
            end_trees([worker.pid])

    def _told_end(self, worker: Worker, status: int) -> None:
        worker.status = status
        if worker not in self._workers:
            return
        if worker.ended is None:
            worker.ended = worker.describe_end()
            output(worker.ended)
        # What it wrote before it ended is still to be read: replies it sent come before its end.
        self._read_channel(worker)
        if worker in self._workers and not worker.outlining:  # else once its large message is taken
            self._ended(worker)

    def _ended(self, worker: Worker) -> None:
        """The worker has ended: what it still had is answered; a kept scan stays, saying how it ended."""
        self.answers.fail_all(worker)
        if worker.key is None:
            self.queue.remember_early_end(worker)
            self._done_with(worker, worker.ended or end_text(None))
        else:
            self._let_go(worker)

    # ------------------------------------------------------------------ the channel

    def _watch(self, worker: Worker) -> None:
        import zmq

        if self.context is None or worker.closed_at is not None or worker.channel < 0:
            return
        events = zmq.POLLIN | (zmq.POLLOUT if worker.outbox else 0)
        self.context.watch(worker.channel, events, lambda ready, worker=worker: self._ready(worker, ready))

    def _unwatch(self, worker: Worker) -> None:
        if self.context is not None and worker.channel >= 0:
            self.context.unwatch(worker.channel)

    def _flush(self, worker: Worker) -> None:
        try:
            worker.outbox.write(worker.channel)
        except OSError:
            self._read_channel(worker)  # what it said before its end, then its end
            return
        self._watch(worker)

    def _ready(self, worker: Worker, events: int) -> None:
        import zmq

        if worker not in self._workers:
            return
        if events & zmq.POLLOUT:
            self._flush(worker)
        if events & (zmq.POLLIN | zmq.POLLERR) and worker in self._workers:
            self._read_channel(worker)

    def _read_channel(self, worker: Worker) -> None:
        # While a large message is read off the loop, what follows it waits in the channel: its messages
        # are taken in their order, and a worker that writes on meets a full channel.
        if worker.closed_at is not None or worker.channel < 0 or worker.outlining:
            return
        received = worker.inbox.received
        try:
            messages, closed = worker.inbox.read(worker.channel)
        except worker_channel.ChannelGarbled as error:
            self._fail(worker, f"The scan's process sent the daemon {error}")
            return
        if worker.inbox.received != received or closed:
            # Any byte is word from the worker: a long message written slowly is no silence.
            worker.last_read = time.monotonic()
        self._take_all(worker, collections.deque(messages), closed)

    def _take_all(self, worker: Worker, messages: collections.deque, closed: bool) -> None:
        while messages:
            message = messages.popleft()
            if isinstance(message, worker_channel.LargeMessage):
                self._read_large(worker, message, messages, closed)
                return
            problem = self._take(worker, message)
            if problem is not None:
                self._fail(worker, f"The scan's process sent the daemon {problem}")
                return
            if worker not in self._workers:
                return
        if closed:
            worker.closed_at = time.monotonic()
            self._unwatch(worker)
            if worker.status is not None:
                self._ended(worker)

    def _read_large(self, worker: Worker, large: worker_channel.LargeMessage, messages: collections.deque,
                    closed: bool) -> None:
        """Reads a large message off the loop, then takes it and the messages that came after it."""
        def read_now() -> dict | str:
            try:
                return worker_channel.read_large(large)
            except worker_channel.ChannelGarbled as error:
                return str(error)
            except (ValueError, RecursionError, MemoryError) as error:  # JSON past what the decoder takes
                return f"a message that cannot be read ({type(error).__name__})"

        async def read() -> dict | str:
            return read_now()

        def then(outcome: dict | str) -> None:
            worker.outlining = False
            worker.last_read = time.monotonic()  # the daemon's own delay, not the worker's silence
            if worker not in self._workers:
                large.release()
                return
            self._watch(worker)
            if isinstance(outcome, str):
                large.release()
                self._fail(worker, f"The scan's process sent the daemon {outcome}")
                return
            messages.appendleft(outcome)
            self._take_all(worker, messages, closed)
            large.release()
            if worker in self._workers and not worker.outlining:
                if worker.status is not None and worker.closed_at is None:
                    self._read_channel(worker)  # what it wrote before its end, then its end
                    if worker in self._workers and not worker.outlining:
                        self._ended(worker)
                else:
                    self._read_channel(worker)

        worker.outlining = True
        self._unwatch(worker)  # its channel stays readable meanwhile: the loop would wake each round
        off_loop = getattr(self.context, "off_loop", None)
        if off_loop is None:
            then(read_now())
            return
        off_loop.call("a large message of a scan's process", read, then)

    def _take(self, worker: Worker, message: dict) -> str | None:
        """Acts on one message of the worker; what is wrong with it, if it cannot be one."""
        if set(message) == {"pid"} and isinstance(message["pid"], int) and not worker.reported:
            worker.reported = True
            return None
        pending = worker.pending[0] if worker.pending and worker.pending[0].sent_at is not None else None
        if set(message) == {"reply"} and isinstance(message["reply"], dict) and pending is not None:
            reply = message["reply"]
            if not self.answers.relay(worker, pending, reply):
                return None
            if pending.request.get("action") == "scan" and reply.get("type") in ("recommendations",
                                                                                 "recommendation_failure"):
                # Its results are whole: the requests that follow its recommendations are about them.
                self.queue.keep(worker, pending)
            return None
        if set(message) == {"test_logs"} and pending is not None and pending.request.get("action") == "test":
            self._store_test_logs(worker, message["test_logs"])
            return None
        if set(message) == {"agent"} and pending is not None:
            if worker.asking:
                output(f"Dropped a model question of the scan's process ({worker.pid}): one is out already")
                return None
            self._ask_model(worker, message["agent"])
            return None
        if message.get("done") is True and pending is not None and set(message) <= {"done", "kept", "chat"}:
            chat = message.get("chat")
            if chat is not None and (not isinstance(chat, dict) or chat.get("key") != pending.chat_key):
                # Only the history of the chat it was given: never another file's.
                output(f"Dropped a chat history of the scan's process ({worker.pid}): not that of its request")
                chat = None
            try:
                if chat is not None:
                    keep_chat_history(chat["key"], chat["history"])
            except (KeyError, TypeError, ValueError) as error:
                return f"a chat history it cannot read ({error})"
            worker.pending.popleft()
            self.answers.done(worker, pending)
            self._finished(worker, pending, bool(message.get("kept")))
            if worker.retiring is not None and not worker.pending:
                self._done_with(worker, worker.retiring)
            elif worker.pending and worker in self._workers:
                self._send(worker)
            return None
        return f"a message out of turn or of an unknown shape ({sorted(message)[:5]})"

    def _ask_model(self, worker: Worker, question: Any) -> None:
        """Asks the service a worker's model question, off the loop, and writes the answer back to it."""
        off_loop = getattr(self.context, "off_loop", None)
        if off_loop is None:
            self._model_answered(worker, {"failure": {"text": "The daemon cannot ask the LLM service now"}})
            return
        worker.asking = True
        off_loop.call("a model question", lambda: agent_relay.answer(question),
                      lambda answer: self._model_answered(worker, answer))

    def _store_test_logs(self, worker: Worker, rows: Any) -> None:
        """Stores the log rows of the test a worker ran, off the loop (a busy database may hold a write for
        seconds), and tells the worker how that went: the database is the daemon's alone."""
        async def store() -> dict:
            try:
                test_log_store(rows)
            except Exception as error:
                return {"test_logs_stored": {"failure": engine_database_fault_text(error)}}
            return {"test_logs_stored": {}}

        off_loop = getattr(self.context, "off_loop", None)
        if off_loop is None:
            self._answer_worker(worker, {"test_logs_stored": {"failure": "The daemon cannot store the test log now"}})
            return
        off_loop.call("a test log", store, lambda answer: self._answer_worker(worker, answer))

    def _answer_worker(self, worker: Worker, answer: dict) -> None:
        if worker not in self._workers or worker.ended is not None or worker.channel < 0:
            return  # it ended meanwhile: its requests were answered saying so
        worker.outbox.add(answer)
        self._flush(worker)

    def _model_answered(self, worker: Worker, answer: dict) -> None:
        worker.asking = False
        self._answer_worker(worker, {"agent_answer": answer})

    def _finished(self, worker: Worker, pending: Pending, kept: bool) -> None:
        if pending.request.get("action") != "scan" or worker.key is not None:
            return
        if kept:
            self.queue.keep(worker, pending)
        if worker.key is None:
            self._done_with(worker, "The scan's process was ended")

    def _replace_server(self, reason: str) -> None:
        """The fork server ended or stopped answering: its workers are ended with their trees, what
        they had is answered, and a new server takes the requests from here on."""
        old, text = self.servers.take_down(reason)
        never_started = [worker for worker, _ in old.waiting if worker in self._workers]
        workers = [worker for worker in list(self._workers) + list(self.store.values()) if worker not in never_started]
        end_trees([worker.pid for worker in workers if worker.pid is not None and worker.status is None])
        self.servers.start_after(text, waited_on=bool(never_started))
        for worker in never_started:
            self._ask_again(worker, text)
        for worker in workers:
            worker.killed = True
            if worker.ended is None:
                worker.ended = f"{text}, and the scan's process with it"
            self.answers.fail_all(worker, scan_ran=worker.reported)
            if worker in self._workers:
                self._let_go(worker)

    def _ask_again(self, worker: Worker, text: str) -> None:
        """A worker the old fork server never started: its requests go to one of the new server, unless
        they have waited on as many servers as may fail in a row."""
        running = self.queue.not_running(worker)
        self._let_go(worker)
        if worker.asked >= START_TRIES:
            replacement, refusal = None, (f"{text}: the scan waited on {worker.asked} fork servers in a row, none "
                                          "of which started it")
        else:
            replacement, refusal = self.servers.new_worker()
        if replacement is None:
            worker.ended = refusal
            self.answers.fail_all(worker, scan_ran=False)
            return
        replacement.asked = worker.asked + 1
        self._workers.add(replacement)
        self.queue.runs(running, replacement)
        for pending in worker.pending:
            pending.sent_at = None
        replacement.pending = worker.pending
        worker.pending = collections.deque()
        if replacement.pending:
            self._send(replacement)

    def check(self, context: Any = None) -> None:
        """The deadlines (a polling callback of the daemon's loop)."""
        now = time.monotonic()
        self.servers.check(now)
        for worker in list(self._workers):
            self._check_worker(worker, now)

    def _check_worker(self, worker: Worker, now: float) -> None:
        if worker.closed_at is not None:
            waited = now - worker.closed_at
            if waited >= DEATH_NOTICE_S and not worker.killed:
                worker.kill()  # it closed its channel and runs on
                worker.type = ENDED_TYPE
                worker.ended = "The scan's process closed its channel to the daemon"
            if waited >= (END_UNTOLD_S if worker.pid is not None else DEATH_NOTICE_S):
                self._fail(worker, worker.ended or "The scan's process closed its channel to the daemon")
            return
        if worker.inbox.overdrawn is not None:  # it fell silent after the room it took was needed
            self._fail(worker, f"The scan's process sent the daemon {worker.inbox.overdrawn}")
            return
        if self._overdue(worker, now) is None:
            return
        # What it wrote while the daemon's loop was busy elsewhere is read before it is judged: that
        # delay is the daemon's own, not the worker's.
        self._read_channel(worker)
        if worker not in self._workers or worker.closed_at is not None:
            return
        overdue = self._overdue(worker, time.monotonic())
        if overdue is not None:
            text, scan_ran = overdue
            self._fail(worker, text, scan_ran=scan_ran)

    def _overdue(self, worker: Worker, now: float) -> tuple[str, bool] | None:
        """The deadline the worker has let pass, if one: why it ends, and whether its scan ran."""
        if worker.answered_at is not None and not worker.reported and now - worker.answered_at > WORKER_REPORT_S:
            return f"The scan's process did not report back within {WORKER_REPORT_S:g} s", False
        if worker.inbox.partial and now - worker.last_read > CHANNEL_SILENCE_S:
            return (f"The scan's process fell silent for {CHANNEL_SILENCE_S:g} s in the middle of a message to "
                    "the daemon", True)
        pending = worker.pending[0] if worker.pending else None
        if (self._scan_timeout is not None and pending is not None and pending.sent_at is not None
                and pending.request.get("action") == "scan" and now - pending.sent_at > self._scan_timeout):
            return (f"The scan ran longer than {SCAN_TIMEOUT_VARIABLE} allows ({self._scan_timeout:g} s), and its "
                    "process was ended", False)
        return None

    # ------------------------------------------------------------------ the end

    def close(self) -> None:
        """Answers every request still waiting, saying the daemon is ending, then ends every worker's
        tree and the fork server."""
        workers = list(self._workers) + [worker for worker in self.store.values() if worker not in self._workers]
        for worker in workers:
            while worker.pending:
                pending = worker.pending.popleft()
                self.answers.fail(pending, DAEMON_ENDING, scan_ran=False)
        end_trees([worker.pid for worker in workers if worker.pid is not None and worker.status is None])
        for worker in workers:
            worker.killed = True
            worker.close()
        self.servers.close()
