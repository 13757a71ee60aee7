"""The daemon's side: what goes out on the daemon's publisher for the requests its workers serve.

A worker's reply is relayed only when it is one to the request it serves; a request a worker cannot
finish gets the answer the daemon gives itself, once. Run in the daemon's process; it touches no
process or channel of a worker, only what the worker's handle tells of how it ended.
"""

from __future__ import annotations

from typing import Any, Callable

from ovix_vantrel.engine.daemons.worker_channel import OutlinedReply
from ovix_vantrel.engine.daemons.scan_workers.common import ENDED_TYPE, FINAL_REPLY_TYPES, end_text
from ovix_vantrel.engine.daemons.scan_workers.handles import Pending, Worker
from ovix_vantrel.engine.daemons.scan_workers.replies import answered, failure_replies, reply_refusal
from ovix_vantrel.engine.daemons.utils import output, publish_json

UNANSWERED = "The scan's process finished the request without answering it"


class Answers:
    """The replies to the requests of the daemon's workers: relayed, or given in their place."""

    def __init__(self, publisher: Callable[[], Any]) -> None:
        # The daemon's publisher once the daemon has one (None before: nothing goes out then).
        self._publisher = publisher

    def publish(self, reply: Any) -> None:
        publisher = self._publisher()
        if publisher is not None:
            publish_json(reply, publisher)

    def relay(self, worker: Worker, pending: Pending, reply: dict) -> bool:
        """Sends the worker's `reply` on, when it is one to the request it serves; whether it went."""
        refusal = reply_refusal(pending.request, reply, pending.published, pending.scan)
        if refusal is not None:
            output(f"Dropped a reply of the scan's process ({worker.pid}): {refusal}")
            return False
        pending.published.append(reply.get("type"))
        publisher = self._publisher()
        if isinstance(reply, OutlinedReply):
            if publisher is not None:
                # As the worker wrote it: decoded and encoded again, it would hold the loop for seconds.
                publisher.send(reply.text, copy=False)
        elif publisher is not None:
            publisher.send_json(reply)
        return True

    def fail(self, pending: Pending, text: str, worker: Worker | None = None, scan_ran: bool = True) -> None:
        """Answers the request as one that cannot be finished, for the reason `text`, after what of its
        answer already went out."""
        kind = worker.kind() if worker is not None else ENDED_TYPE
        line = worker.line_reached if worker is not None else None
        for reply in failure_replies(pending.request, text, pending.published, kind, line, scan_ran, pending.scan):
            self.publish(reply)

    def fail_all(self, worker: Worker, scan_ran: bool = True) -> None:
        """Answers every request the worker still had, now that it has ended."""
        text = worker.ended or end_text(None)
        while worker.pending:
            pending = worker.pending.popleft()
            self.fail(pending, text, worker, scan_ran=scan_ran and pending.sent_at is not None and worker.reported)

    def done(self, worker: Worker, pending: Pending) -> None:
        """The worker said it is done with the request: answered, whatever said so, if it was not."""
        if pending.request.get("action") in FINAL_REPLY_TYPES and answered(pending.request, pending.published) is None:
            self.fail(pending, UNANSWERED, worker)
