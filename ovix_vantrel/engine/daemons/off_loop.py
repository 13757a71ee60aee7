"""Agent actions that the daemon runs itself, off its message loop.

An agent's call to its service may take as long as its timeout and retries allow; run on the loop, it
would keep every other request (a ping, a status request, another file's test) waiting. Such an
action runs in a thread of its own with an event loop of its own; its replies are queued and the
loop publishes them between requests, since the reply socket belongs to the loop's thread alone. A
call whose result the loop itself needs (a model's answer a worker waits for) hands it to a function
that the loop runs; a finished action wakes the loop, which does not wait out its poll for it.
"""

from __future__ import annotations

import asyncio
import contextlib
import logging
import os
import queue
import threading
from typing import Any, Awaitable, Callable

logger = logging.getLogger(__name__)


class _QueuedReplies:
    """A reply channel for a thread that may not touch the daemon's socket."""

    def __init__(self, replies: queue.SimpleQueue) -> None:
        self._replies = replies

    def send_json(self, obj: Any, flags: int = 0, **kwargs: Any) -> None:
        self._replies.put(obj)


class OffLoopActions:
    """Starts actions off the loop, and (as a polling callback of the loop) publishes their replies."""

    def __init__(self) -> None:
        self._replies: queue.SimpleQueue = queue.SimpleQueue()
        self._results: queue.SimpleQueue = queue.SimpleQueue()
        self._running: set[threading.Thread] = set()
        self._lanes: dict[str, queue.SimpleQueue] = {}
        self._wake_read, self._wake_write = os.pipe()
        os.set_blocking(self._wake_read, False)
        os.set_blocking(self._wake_write, False)

    def attach(self, context: Any) -> None:
        """Serves the daemon's loop: polled each round, and woken as soon as an action finishes."""
        import zmq

        context.add_polling_callback(self)
        context.watch(self._wake_read, zmq.POLLIN, lambda ready: self._drain_wake())

    def _drain_wake(self) -> None:
        with contextlib.suppress(BlockingIOError, OSError):
            while os.read(self._wake_read, 4096):
                pass

    def _wake(self) -> None:
        with contextlib.suppress(BlockingIOError, OSError):
            os.write(self._wake_write, b"!")

    def start(self, name: str, action: Callable[[Any], Awaitable[None]], lane: str | None = None) -> None:
        """Runs `action(publisher)` in a thread of its own (or after the actions started before it in
        the same `lane`); what it publishes reaches the daemon's socket."""
        if lane is None:
            self._run(name, lambda: action(_QueuedReplies(self._replies)), None)
            return
        if lane not in self._lanes:
            self._lanes[lane] = queue.SimpleQueue()
            threading.Thread(target=self._serve_lane, args=(self._lanes[lane],), name=f"agent lane {lane}",
                             daemon=True).start()
        self._lanes[lane].put((name, action))

    def _serve_lane(self, actions: queue.SimpleQueue) -> None:
        while True:
            name, action = actions.get()
            try:
                asyncio.run(action(_QueuedReplies(self._replies)))
            except Exception as error:  # as in `_run`
                logger.error("%s failed off the message loop: %s", name, error, exc_info=error)
            finally:
                self._wake()

    def call(self, name: str, action: Callable[[], Awaitable[Any]], then: Callable[[Any], None]) -> None:
        """Runs `action()` in a thread of its own; the loop then calls `then` with its result."""
        self._run(name, action, then)

    def _run(self, name: str, action: Callable[[], Awaitable[Any]], then: Callable[[Any], None] | None) -> None:
        def run() -> None:
            try:
                result = asyncio.run(action())
                if then is not None:
                    self._results.put((then, result))
            except Exception as error:  # the action answers its own failures; this is the last guard
                logger.error("%s failed off the message loop: %s", name, error, exc_info=error)
            finally:
                self._running.discard(threading.current_thread())
                self._wake()

        thread = threading.Thread(target=run, name=f"agent action {name}", daemon=True)
        self._running.add(thread)
        thread.start()

    @property
    def running(self) -> int:
        return len(self._running)

    def __call__(self, context: Any) -> None:
        while True:
            try:
                reply = self._replies.get_nowait()
            except queue.Empty:
                break
            context.publisher.send_json(reply)
        while True:
            try:
                then, result = self._results.get_nowait()
            except queue.Empty:
                return
            try:
                then(result)
            except Exception as error:
                logger.error("Taking the result of an action off the message loop failed: %s", error,
                             exc_info=error)
