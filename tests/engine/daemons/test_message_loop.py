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


def connected_sockets(subscriber_class: type = zmq.Socket) -> tuple[zmq.Context, zmq.Socket, zmq.Socket]:
    """A request socket bound as the extension binds it, and the daemon's end subscribed to it."""
    zmq_context = zmq.Context()
    requests = zmq_context.socket(zmq.XPUB)
    requests.setsockopt(zmq.LINGER, 0)
    requests.bind("tcp://127.0.0.1:*")
    subscriber = zmq_context.socket(zmq.SUB, socket_class=subscriber_class)
    subscriber.setsockopt(zmq.LINGER, 0)
    subscriber.connect(requests.getsockopt(zmq.LAST_ENDPOINT).decode())
    subscriber.setsockopt(zmq.SUBSCRIBE, b"")
    assert requests.poll(10_000) and requests.recv()
    return zmq_context, requests, subscriber


def test_loop_survives_failing_handlers_frames_and_callbacks(monkeypatch, capsys):
    async def failing_action(action_json, context):
        raise KeyError("handler bug")

    monkeypatch.setitem(daemon.ACTIONS, "explode", failing_action)
    zmq_context, requests, subscriber = connected_sockets()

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
        loop_thread.join(timeout=300)
        assert not loop_thread.is_alive()
    finally:
        subscriber.close()
        requests.close()
        zmq_context.term()

    pong = {"type": "pong", "result": None}
    refusal = {"type": "request_failure", "result": "Message is not valid JSON: 'utf-8' codec can't decode byte 0x80 "
                                                    "in position 0: invalid start byte"}
    assert context.publisher.sent == [pong, refusal, pong]
    lines = capsys.readouterr().out.splitlines()
    assert '{"error": "Request failed (explode): KeyError: \'handler bug\'"}' in lines
    assert any(line.startswith('{"error": "Message is not valid JSON: ') for line in lines)
    assert lines[-1] == "BYE!"
    # Callbacks ran after every round but the exit one, although each one raised.
    assert len(callback_runs) >= 3
    assert lines.count('{"error": "Polling callback failed: RuntimeError: callback bug"}') == len(callback_runs)


class OutOfMemorySubscriber(zmq.Socket):
    """A request socket that runs out of memory receiving its first frame."""

    failed = False

    def recv(self, *args, **kwargs):
        frame = super().recv(*args, **kwargs)
        if not self.failed:
            self.failed = True
            raise MemoryError()
        return frame


def test_loop_survives_running_out_of_memory_while_receiving(capsys):
    zmq_context, requests, subscriber = connected_sockets(OutOfMemorySubscriber)
    context = DaemonContext(publisher=Publisher(), telemetry=None)
    try:
        # Queued before the loop starts; the loop takes them one a round and ends on "exit".
        for request in ({"action": "ping", "huge": True}, {"action": "ping"}, {"action": "exit"}):
            requests.send_json(request)
        asyncio.run(daemon.driver(context, subscriber))
    finally:
        subscriber.close()
        requests.close()
        zmq_context.term()
    assert context.publisher.sent == [{"type": "pong", "result": None}] * 2
    assert '{"error": "Message too large to be received: MemoryError: "}' in capsys.readouterr().out.splitlines()


def failing_factory(*args):
    raise ImportError("component not in this build")


def test_scan_answers_with_failure_replies_when_components_cannot_be_built(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "s.py").write_text("x = 1\n")
    request = {"action": "scan", "path": {"file": "s.py"}}

    no_scanner = DaemonContext(publisher=Publisher(), telemetry=None, code_scanner_factory=failing_factory)
    asyncio.run(daemon.handle_message(request, no_scanner))
    (failure,) = no_scanner.publisher.sent
    assert (failure["type"], failure["result"]) == (
        "scan_failure", "The code scanner could not be built: component not in this build")

    class EmptyResult:
        values, candidate_test_states, scan_errors = [], [object()], None

        def create_full_lineage_graph(self, graph_format):
            return "{}"

    class Scanner:
        def scan_code(self, code_str, scan_globals=None, scan_locals=None):
            return EmptyResult()

    no_pool = DaemonContext(publisher=Publisher(), telemetry=None, code_scanner_factory=lambda t: Scanner(),
                            test_recommender_factory=failing_factory)
    asyncio.run(daemon.handle_message(request, no_pool))
    assert [(m["type"], m["result"]) for m in no_pool.publisher.sent] == [
        ("df_lineage", "{}"),
        ("recommendation_failure", "The test recommender repository could not be built: "
                                   "component not in this build")]


def test_a_scan_request_without_file_is_answered_before_any_component_is_built():
    built = []

    def factory(*args):
        built.append(args)
        raise AssertionError("no component is needed to refuse this request")

    context = DaemonContext(publisher=Publisher(), telemetry=None, code_scanner_factory=factory,
                            test_recommender_factory=factory)
    asyncio.run(daemon.handle_message({"action": "scan", "path": {}}, context))
    assert context.publisher.sent == [{"type": "scan_failure", "result": "No file provided", "filename": None}]
    assert built == []
