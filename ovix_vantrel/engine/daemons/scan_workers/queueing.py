"""The daemon's side: which worker each request waits on, and what the daemon remembers of the scripts
its workers scanned.

A scan's request waits on the worker started for it, every other request on the worker that keeps
the scan of its file; each worker is handed its requests one at a time, in their order. Run in the
daemon's process; it writes what it hands a worker to the worker's outbox and leaves the writing out
on its channel to the relay.
"""

from __future__ import annotations

import os
import time
from typing import Any, Callable

from ovix_vantrel.agent import settings as agent_settings
from ovix_vantrel.engine.daemons.chat_history import chat_history_text
from ovix_vantrel.engine.daemons.scan_store import KEPT_SCANS_VARIABLE, ScanStore
from ovix_vantrel.engine.daemons.scan_workers.common import end_text
from ovix_vantrel.engine.daemons.scan_workers.handles import Pending, Worker
from ovix_vantrel.engine.daemons import utils as daemon_utils


class ScanQueue:
    """The requests waiting on each worker, the scans running by their script, the scans kept, and the
    scripts whose scans gave way or ended before they were kept."""

    def __init__(self, retire: Callable[[Worker, str], None]) -> None:
        # Lets go of a worker whose kept scan was given up and that has nothing left to answer.
        self._retire = retire
        self.store = ScanStore(limit=1)
        self._running: dict[str, Worker] = {}  # running scans by their script
        self._evicted: set[str] = set()  # scripts whose scans gave way to later ones
        # Scripts whose last scan's process ended before the scan was kept, with how it ended: their
        # tests are told that, not that the file was never scanned.
        self._ended_early: dict[str, str] = {}

    def keep_in(self, store: ScanStore) -> None:
        """Keeps the scans in the daemon's store, whose dropped scans' workers end."""
        self.store = store
        store.on_drop = self._dropped

    # ------------------------------------------------------------------ which worker

    def key(self, path: Any, workspace: Any = None) -> str | None:
        if not isinstance(path, (str, os.PathLike)):
            return None
        if isinstance(workspace, str):
            saved = self.store._workspace
            self.store.workspace = workspace
            try:
                return self.store.resolve(path)
            finally:
                self.store._workspace = saved
        return self.store.resolve(path)

    @staticmethod
    def path_of(request: dict) -> Any:
        return request.get("filename") if request.get("action") == "llm_chat" else request.get("path")

    def worker_of(self, request: dict) -> Worker | None:
        path = self.path_of(request)
        return self.store.get(path) if isinstance(path, (str, os.PathLike)) else None

    def serves(self, request: dict) -> bool:
        """Whether a worker answers the request: a scan always starts one; another request goes to the
        worker of the file it names (or is told its scan gave way), and is answered by the daemon
        itself when the file was never scanned."""
        key = self.key(self.path_of(request))
        return (request.get("action") == "scan" or self.worker_of(request) is not None
                or key in self._evicted or key in self._ended_early)

    def unserved_text(self, request: dict) -> str:
        """Why a request that names a file no worker keeps gets no worker: the scan gave way, or ended."""
        ended = self._ended_early.get(self.key(self.path_of(request)))
        return self.evicted_text() if ended is None else ended

    def evicted_text(self) -> str:
        return f"This scan gave way to later scans ({KEPT_SCANS_VARIABLE} keeps the latest {self.store.limit})"

    # ------------------------------------------------------------------ running scans

    def scan_asked(self, key: str | None) -> Worker | None:
        """A new scan of the script `key` is asked for: the worker still running its last one, if one."""
        running = self._running.pop(key, None) if key is not None else None
        self._ended_early.pop(key, None)
        return running

    def runs(self, keys: list[str | None], worker: Worker) -> None:
        """The worker runs the scans of the scripts `keys`."""
        for key in keys:
            if key is not None:
                self._running[key] = worker

    def not_running(self, worker: Worker) -> list[str]:
        """Takes the worker off the scans that are running; the scripts it was running."""
        keys = [key for key, running in self._running.items() if running is worker]
        for key in keys:
            del self._running[key]
        return keys

    def remember_early_end(self, worker: Worker) -> None:
        """How the scans the worker was still running ended, for the requests that follow them."""
        for key, running in self._running.items():
            if running is worker:
                self._ended_early[key] = worker.ended or end_text(None)

    def keep(self, worker: Worker, pending: Pending) -> None:
        """The worker's scan is whole: kept for the requests that follow it."""
        file_path, workspace = pending.scan.file, pending.scan.workspace
        self.not_running(worker)
        if worker.key is not None or worker.ended is not None or not isinstance(file_path, str):
            return
        self.store.keep(file_path, workspace if isinstance(workspace, str) else os.getcwd(), worker)
        worker.key = self.store.resolve(file_path)
        self._evicted.discard(worker.key)

    def _dropped(self, worker: Worker) -> None:
        """A kept scan given up (for a later scan of its file, or of others): its worker ends once it
        has answered what it was asked before."""
        evicted = worker.key is not None and worker.key not in self.store
        if evicted:
            self._evicted.add(worker.key)
        worker.retiring = self.evicted_text() if evicted else "The file was scanned again"
        if not worker.pending:
            self._retire(worker, worker.retiring)

    # ------------------------------------------------------------------ handing requests over

    @staticmethod
    def add(worker: Worker, pending: Pending) -> bool:
        """Puts the request in the worker's line; whether it is the first there, to be handed over now."""
        worker.pending.append(pending)
        return len(worker.pending) == 1

    def hand_over(self, worker: Worker) -> None:
        """Writes the first request in the worker's line to its outbox, with what the worker needs for it."""
        pending = worker.pending[0]
        request = pending.request
        workspace = None if request.get("action") == "scan" else self.store.workspace
        chat = self._chat_of(request)
        pending.chat_key = None if chat is None else chat["key"]
        worker.outbox.add({"request": request, "environ": daemon_utils.script_environment(),
                           "agents": agent_settings.for_worker(), "workspace": workspace, "chat": chat})
        pending.sent_at = time.monotonic()

    def _chat_of(self, request: dict) -> dict | None:
        """A chat turn's history with its file, which the daemon keeps: it outlives the file's worker,
        so that a chat goes on over a new scan of the file."""
        filename = request.get("filename")
        if request.get("action") != "llm_chat" or not isinstance(filename, str):
            return None
        key = self.store.resolve(filename)
        return {"key": key, "history": chat_history_text(key)}
