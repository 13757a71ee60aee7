"""Agent actions that the daemon runs itself, off its message loop.

An agent's call to its service may take as long as its timeout and retries allow; run on the loop, it
would keep every other request (a ping, a status request, another file's test) waiting. Such an
action runs in a thread of its own with an event loop of its own; its replies are queued and the
loop publishes them between requests, since the reply socket belongs to the loop's thread alone.
"""

from __future__ import annotations

import asyncio
import logging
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
        self._running: set[threading.Thread] = set()

    def start(self, name: str, action: Callable[[Any], Awaitable[None]]) -> None:
        """Runs `action(publisher)` in a thread of its own; what it publishes reaches the daemon's socket."""
        publisher = _QueuedReplies(self._replies)

        def run() -> None:
            try:
                asyncio.run(action(publisher))
            except Exception as error:  # the action answers its own failures; this is the last guard
                logger.error("%s failed off the message loop: %s", name, error, exc_info=error)
            finally:
                self._running.discard(threading.current_thread())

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
                return
            context.publisher.send_json(reply)
