"""The message loop keeps serving whatever a request or a polling callback does."""

from __future__ import annotations

import asyncio
import threading

import zmq

from ovix_vantrel.engine.daemons.full import daemon
from ovix_vantrel.engine.daemons.utils import DaemonContext


class Publisher:
    def __init__(self):
        self.sent = []

    def send_json(self, obj, flags=0, **kwargs):
        self.sent.append(obj)


def test_loop_survives_failing_handlers_frames_and_callbacks(monkeypatch, capsys):
    async def failing_action(action_json, context):
        raise KeyError("handler bug")

    monkeypatch.setitem(daemon.ACTIONS, "explode", failing_action)
    zmq_context = zmq.Context()
    requests = zmq_context.socket(zmq.XPUB)
    requests.setsockopt(zmq.LINGER, 0)
    requests.bind("tcp://127.0.0.1:*")
    subscriber = zmq_context.socket(zmq.SUB)
    subscriber.setsockopt(zmq.LINGER, 0)
    subscriber.connect(requests.getsockopt(zmq.LAST_ENDPOINT).decode())
    subscriber.setsockopt(zmq.SUBSCRIBE, b"")
    assert requests.poll(10_000) and requests.recv()

    context = DaemonContext(publisher=Publisher(), telemetry=None)
    callback_runs = []

    def failing_callback(ctx):
        callback_runs.append(1)
        raise RuntimeError("callback bug")

    context.add_polling_callback(failing_callback)
    loop_thread = threading.Thread(target=lambda: asyncio.run(daemon.driver(context, subscriber)))
    loop_thread.start()
    try:
        requests.send_json({"action": "explode"})
        requests.send(b"\x80 not json")
        requests.send_json({"action": "ping"})
        requests.send_json({"action": "exit"})
        loop_thread.join(timeout=30)
        assert not loop_thread.is_alive()
    finally:
        subscriber.close()
        requests.close()
        zmq_context.term()

    assert context.publisher.sent == [{"type": "pong", "result": None}] * 2
    lines = capsys.readouterr().out.splitlines()
    assert '{"error": "Request failed (explode): KeyError: \'handler bug\'"}' in lines
    assert any(line.startswith('{"error": "Message is not valid JSON: ') for line in lines)
    assert lines[-1] == "BYE!"
    # Callbacks ran after every round but the exit one, although each one raised.
    assert len(callback_runs) >= 3
    assert lines.count('{"error": "Polling callback failed: RuntimeError: callback bug"}') == len(callback_runs)
