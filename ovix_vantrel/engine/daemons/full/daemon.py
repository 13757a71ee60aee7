"""The daemon process: start-up, the poll loop and the dispatch table of actions.

The IDE extension runs this module as a script. It binds the subscribe port itself and
subscribes to the publish port, which this process binds; both live on the loopback
interface only.
"""

from __future__ import annotations

import os

# Read before the imports below, which take seconds: a starter that ends meanwhile would have the
# daemon adopted first, and the watch would then wait on the adopter, which never ends.
_STARTER_PID = os.getppid()

if __name__ == "__main__":
    # Before anything else is loaded, and before any process is forked (see `own_keys`).
    from ovix_vantrel.engine.daemons.own_keys import restart_without_keys

    restart_without_keys()

import argparse
import asyncio
import contextlib
import errno
import json
import logging
import sys
import uuid
from typing import Any, Awaitable, Callable, NoReturn

import zmq
from zmq.utils.monitor import recv_monitor_message

from ovix_vantrel.agent.keys import hide_keys
from ovix_vantrel.engine.daemons import own_keys
from ovix_vantrel.engine.daemons.off_loop import OffLoopActions
from ovix_vantrel.engine.daemons.offline_telemetry import OfflineTelemetry, module_available
from ovix_vantrel.engine.daemons.parent_watch import WATCH_DESCRIPTORS, ParentWatch
from ovix_vantrel.engine.daemons.process_tree import stray_signals
from ovix_vantrel.engine.daemons.scan_store import kept_scans_setting
from ovix_vantrel.engine.memory_bound import memory_share_setting
from ovix_vantrel.engine.daemons.scan_workers import (
    DAEMON_ONLY_DESCRIPTORS,
    SCAN_ACTIONS,
    ScanWorkers,
    run_fork_server,
    scan_timeout_setting,
    workers_available,
)
from ovix_vantrel.engine.daemons.request_handlers import (
    handle_authenticate,
    handle_code_assessment,
    handle_get_authentication_status,
    handle_logout,
    handle_run_dsa,
    handle_run_llm_chat,
    handle_run_rca,
    handle_run_test,
    handle_scan,
    handle_scan_cell,
    handle_support_info,
    handle_update_llm_config,
)
from ovix_vantrel.engine.daemons.utils import (
    DaemonContext,
    DotenvFileError,
    engine_database_fault_text,
    error_report_text,
    get_or_create_dotenv,
    load_attribute,
    follow_dotenv_file,
    log_error_to_dashboard,
    output,
    publish_json,
    publish_logs,
    publish_llm_info,
    publish_pong_message,
    rca_available,
    send_stored_telemetry_to_dashboard,
    use_own_output_streams,
)

logger = logging.getLogger(__name__)

LOOPBACK = "tcp://127.0.0.1:"
POLL_TIMEOUT_MS = 1000
# Requests are small objects (a path, a cell's code, a chat message); anything far beyond these
# bounds is refused before it is decoded or walked. The request socket itself drops a larger
# frame (and the connection that sent it) before any of it is held in memory.
MAX_REQUEST_BYTES = 16 * 1024 * 1024
MAX_REQUEST_DEPTH = 64
# Replies still queued when the daemon leaves get this long to go out; leaving never hangs.
SOCKET_LINGER_MS = 500


class ExitProgram(Exception):
    pass


def _error_line(text: str) -> str:
    return json.dumps({"error": text})


# --------------------------------------------------------------------------- dispatch table

Action = Callable[[dict, DaemonContext], Awaitable[None]]


class _LazyComponent:
    """Stands in for a component until a handler first uses it, so that a request the handler
    refuses up front never waits for the component to be built. A factory that fails makes the
    handler meet the error inside its own guard and answer with its failure reply."""

    def __init__(self, build: Callable[[], Any], description: str) -> None:
        self._build = build
        self._description = description

    def __getattr__(self, name: str) -> Any:
        try:
            component = self._build()
        except Exception as error:
            raise RuntimeError(f"{self._description} could not be built: {error}") from error
        return getattr(component, name)


def _component(build: Callable[[], Any], description: str) -> Any:
    return _LazyComponent(build, description)


async def _scan(action_json: dict, context: DaemonContext) -> None:
    handle_scan(action_json=action_json,
                code_scanner=_component(lambda: context.code_scanner, "The code scanner"),
                recommender_repository=_component(lambda: context.recommender_repository,
                                                  "The test recommender repository"),
                scan_results_dict=context.scan_results, publisher_socket=context.publisher,
                telemetry=context.telemetry)


async def _scan_cell(action_json: dict, context: DaemonContext) -> None:
    handle_scan_cell(action_json=action_json, context=context)


async def _test(action_json: dict, context: DaemonContext) -> None:
    handle_run_test(action_json=action_json, scan_results_dict=context.scan_results,
                    test_results_dict=context.test_results,
                    # Without the RCA package there is nothing to stand in for: the runner must see None.
                    rca_recommender=(_component(lambda: context.rca_recommender, "The RCA recommender")
                                     if rca_available() else None),
                    telemetry=context.telemetry, publisher_socket=context.publisher)


async def _rca(action_json: dict, context: DaemonContext) -> None:
    handle_run_rca(action_json=action_json, scan_results_dict=context.scan_results,
                   publisher_socket=context.publisher, telemetry=context.telemetry)


def _off_the_loop(name: str, context: DaemonContext, run: Callable[[Any], Awaitable[None]],
                  lane: str | None = None, analyses_a_scan: bool = False) -> Awaitable[None] | None:
    """Starts `run(publisher)` off the daemon's loop, where the daemon has one: the agents' modules take
    seconds to load at their first use, and their services as long as their bounds allow. None when
    started; else what the process awaits itself (a worker, which serves one request at a time anyway)."""
    off_loop = getattr(context, "off_loop", None)
    # Where the daemon runs the scripts itself, an analysis of a scan waits its turn on the loop: it
    # must never run beside a script, which changes the whole process.
    if off_loop is None or (analyses_a_scan and context.scan_workers is None):
        return run(context.publisher)
    off_loop.start(name, run, lane=lane)
    return None


async def _await_here(started: Awaitable[None] | None) -> None:
    if started is not None:
        await started


# Settings changes and status requests are answered in the order they came.
_SETTINGS_LANE = "settings"


async def _run_dsa(action_json: dict, context: DaemonContext) -> None:
    await _await_here(_off_the_loop("run_dsa", context, lambda publisher: handle_run_dsa(
        action_json=action_json, scan_results_dict=context.scan_results, publisher_socket=publisher),
        analyses_a_scan=True))


async def _ping(action_json: dict, context: DaemonContext) -> None:
    output(f"Received Ping: {action_json}")
    publish_pong_message(publisher=context.publisher)


async def _get_logs(action_json: dict, context: DaemonContext) -> None:
    try:
        publish_logs(action_json.get("query_args"), context.publisher)
    except Exception as error:
        told = engine_database_fault_text(error)  # never the statement nor its parameters
        output(_error_line(f"get_logs failed: {told}"))
        publish_json({"type": "get_logs_failure", "result": told}, context.publisher)


async def _publish_llm_info(publisher: Any) -> None:
    publish_llm_info(publisher=publisher)


async def _get_llm_status(action_json: dict, context: DaemonContext) -> None:
    await _await_here(_off_the_loop("get_llm_status", context, _publish_llm_info, lane=_SETTINGS_LANE))


async def _update_llm_config(action_json: dict, context: DaemonContext) -> None:
    try:
        handle_update_llm_config(action_json=action_json)
    except Exception as error:
        message = hide_keys(str(error))
        output(_error_line(f"update_LLM_config failed: {message}"))
        publish_json({"type": "update_LLM_config_failure", "result": message}, context.publisher)
        return
    await _get_llm_status(action_json, context)


async def _run_assessment_agent(action_json: dict, context: DaemonContext) -> None:
    await _await_here(_off_the_loop("run_assessment_agent", context, lambda publisher: handle_code_assessment(
        action_json=action_json, scan_results_dict=context.scan_results, publisher_socket=publisher),
        analyses_a_scan=True))


async def _llm_chat(action_json: dict, context: DaemonContext) -> None:
    # The turn may wait for the service: the daemon goes on serving meanwhile.
    await _await_here(_off_the_loop("llm_chat", context, lambda publisher: handle_run_llm_chat(
        action_json=action_json, scan_results_dict=context.scan_results, publisher_socket=publisher)))


async def _support_info(action_json: dict, context: DaemonContext) -> None:
    handle_support_info(publisher_socket=context.publisher)


async def _authenticate(action_json: dict, context: DaemonContext) -> None:
    handle_authenticate(context=context)


async def _authentication_state(action_json: dict, context: DaemonContext) -> None:
    handle_get_authentication_status(publisher_socket=context.publisher)


async def _logout(action_json: dict, context: DaemonContext) -> None:
    handle_logout(publisher_socket=context.publisher)


async def _exit(action_json: dict, context: DaemonContext) -> None:
    output("BYE!")
    raise ExitProgram()


# The actions as the process that holds the scans runs them: a worker, or the daemon itself where
# workers are not available.
IN_PROCESS_ACTIONS: dict[str, Action] = {
    "scan": _scan,
    "scan_cell": _scan_cell,
    "test": _test,
    "rca": _rca,
    "run_dsa": _run_dsa,
    "ping": _ping,
    "get_logs": _get_logs,
    "get_llm_status": _get_llm_status,
    "update_LLM_config": _update_llm_config,
    "run_assessment_agent": _run_assessment_agent,
    "llm_chat": _llm_chat,
    "getSupportInfo": _support_info,
    "authenticate": _authenticate,
    "getAuthenticationState": _authentication_state,
    "logout": _logout,
    "exit": _exit,
}


def _in_scan_worker(run_here: Action) -> Action:
    """The action, run by the worker holding the scan it needs when the daemon has workers."""
    async def run(action_json: dict, context: DaemonContext) -> None:
        workers = context.scan_workers
        if workers is not None and workers.serves(action_json):
            workers.run(action_json, context)
            return
        await run_here(action_json, context)

    return run


ACTIONS: dict[str, Action] = {name: _in_scan_worker(action) if name in SCAN_ACTIONS else action
                              for name, action in IN_PROCESS_ACTIONS.items()}


# The reply to a request that names no action the table can run; the extension waits for an
# answer to every request it sends, so such a request is answered as a handler's failure is.
REQUEST_FAILURE = "request_failure"


def _refuse_request(context: DaemonContext, reason: str) -> None:
    publish_json({"type": REQUEST_FAILURE, "result": reason}, context.publisher)


def _unknown_action_text(action: str) -> str:
    from ovix_vantrel.core._nearest_names import nearest_name

    known = sorted(ACTIONS)
    nearest = nearest_name(action, known) or next((name for name in known if name.lower() == action.lower()), None)
    hint = f" (did you mean {nearest!r}?)" if nearest else ""
    return f"Unknown action: {action}{hint}; the actions are {', '.join(known)}"


async def handle_message(action_json: Any, context: DaemonContext) -> None:
    if not isinstance(action_json, dict):
        output(_error_line("JSON message expected to be a dictionary"))
        _refuse_request(context, "JSON message expected to be a dictionary")
        return
    action = action_json.get("action")
    if not isinstance(action, str):
        output(_error_line("Expecting string action name in the message"))
        _refuse_request(context, "Expecting string action name in the message")
        return
    output(f"Received Message '{action}'")
    run_action = ACTIONS.get(action)
    if run_action is None:
        output(f"Unknown action: {action}")
        _refuse_request(context, _unknown_action_text(action))
        return
    await run_action(action_json, context)


# --------------------------------------------------------------------------- message loop

class RequestDecodeError(ValueError):
    pass


def _nesting_depth(value: Any, limit: int) -> int:
    """Depth of nested arrays and objects, counted without recursion and up to `limit` + 1."""
    deepest = 0
    pending = [(value, 1)]
    while pending:
        current, depth = pending.pop()
        if isinstance(current, dict):
            children = current.values()
        elif isinstance(current, list):
            children = current
        else:
            continue
        deepest = max(deepest, depth)
        if deepest > limit:
            return deepest
        pending.extend((child, depth + 1) for child in children)
    return deepest


def decode_request(frame: bytes) -> Any:
    """The JSON value of one request frame; RequestDecodeError for any frame that cannot be one."""
    if len(frame) > MAX_REQUEST_BYTES:
        raise RequestDecodeError(f"frame of {len(frame)} bytes exceeds {MAX_REQUEST_BYTES}")
    try:
        value = json.loads(frame)
    except RecursionError as error:
        raise RequestDecodeError(f"nested deeper than {MAX_REQUEST_DEPTH} levels") from error
    except (ValueError, TypeError) as error:
        raise RequestDecodeError(str(error)) from error
    if _nesting_depth(value, MAX_REQUEST_DEPTH) > MAX_REQUEST_DEPTH:
        raise RequestDecodeError(f"nested deeper than {MAX_REQUEST_DEPTH} levels")
    return value


def _report_loop_error(what: str, error: Exception) -> None:
    output(_error_line(f"{what}: {error_report_text(error)}"))
    logger.debug("%s", what, exc_info=error)


def _poll(subscriber: zmq.Socket, context: DaemonContext) -> bool:
    """Waits a round for a request or for a watched descriptor, serving the descriptors that are
    ready; True when a request has come."""
    poller = zmq.Poller()
    poller.register(subscriber, zmq.POLLIN)
    watched = context.watched
    for descriptor, (events, _) in watched.items():
        poller.register(descriptor, events)
    try:
        ready = dict(poller.poll(POLL_TIMEOUT_MS))
    except zmq.ZMQError as error:
        # A descriptor closed while still watched: it is given up, the loop goes on.
        _report_loop_error("Polling failed", error)
        for descriptor in watched:
            try:
                os.fstat(descriptor)
            except OSError:
                context.unwatch(descriptor)
        return False
    for descriptor, (_, on_ready) in watched.items():
        if descriptor in ready:
            try:
                on_ready(ready[descriptor])
            except Exception as error:
                _report_loop_error("Watched descriptor failed", error)
    return bool(ready.get(subscriber))


async def driver(context: DaemonContext, subscriber: zmq.Socket) -> None:
    publish_pong_message(publisher=context.publisher)
    output("OVIX Code Inspector Waiting")
    while True:
        if _poll(subscriber, context):
            # Nothing a request does may end the daemon; only "exit" does.
            try:
                action_json = decode_request(subscriber.recv())
            except RequestDecodeError as error:
                _report_loop_error("Message is not valid JSON", error)
                _refuse_request(context, f"Message is not valid JSON: {error}")
            except MemoryError as error:
                _report_loop_error("Message too large to be received", error)
            else:
                try:
                    await handle_message(action_json, context)
                except ExitProgram:
                    return
                except Exception as error:
                    _report_loop_error(f"Request failed ({_action_name(action_json)})", error)
        try:
            context.run_polling_callbacks()
        except ExitProgram:
            return
        except Exception as error:
            _report_loop_error("Polling callback failed", error)


def _action_name(action_json: Any) -> str:
    return str(action_json.get("action")) if isinstance(action_json, dict) else "?"


# --------------------------------------------------------------------------- start-up

def _parse_ports(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description="Engine daemon of the IDE extension")
    parser.add_argument("--publish-port", type=int, default=5555)
    parser.add_argument("--subscribe-port", type=int, default=5556)
    known, _unknown = parser.parse_known_args(argv)
    return known


def _build_telemetry() -> Any:
    ovix_token = os.environ.get("OVIX_TOKEN") or ""
    if not module_available("ovix_vantrel.engine.telemetry.telemetry"):
        return OfflineTelemetry(ovix_token=ovix_token)
    get_anonymous_user_id = load_attribute("ovix_vantrel.engine.telemetry", "get_anonymous_user_id")
    user_id = get_anonymous_user_id()
    session_id = uuid.uuid4()
    dashboard_configured = load_attribute("ovix_vantrel.engine.client.http_client",
                                          "dashboard_configured")
    if not dashboard_configured():
        # Nowhere to send to: caching events that can never be sent would only pile them up.
        return OfflineTelemetry(ovix_token=ovix_token, session_id=session_id, user_id=user_id)
    telemetry_class = load_attribute("ovix_vantrel.engine.telemetry.telemetry", "Telemetry")
    return telemetry_class(ovix_token=ovix_token, user_id=user_id, session_id=session_id)


def _refuse_to_start(reason: str) -> NoReturn:
    output(f"Unable to start: {reason}")
    raise SystemExit(1)


def _exit_on_bad_settings() -> None:
    """Refuse to start on a setting that cannot work: it would otherwise show only when the first
    test runs, as that test's failure. Read once the `.env` file is loaded, since it may set them."""
    from ovix_vantrel.core.db.models import session as library_database
    from ovix_vantrel.engine.db import db as engine_database

    try:
        # A missing folder is refused here, naming the setting, rather than at each test's first write.
        engine_database.checked_dsn(folder_exists=True)
        library_database.checked_dsn(folder_exists=True)
        kept_scans_setting()
        scan_timeout_setting()
        memory_share_setting()
    except ValueError as error:
        _refuse_to_start(str(error))


def _load_dotenv(started_with: dict[str, str]) -> None:
    try:
        follow_dotenv_file(get_or_create_dotenv(), started_with=started_with)
    except DotenvFileError as error:
        _refuse_to_start(str(error))


def _port_refusal(role: str, port: int, error: zmq.ZMQError) -> str:
    option = f"--{role}-port"
    if error.errno == errno.EADDRINUSE:
        return f"the {role} port {port} is in use by another program: start the daemon with {option} set to a free port"
    return (f"the {role} port {port} cannot be used ({error}): start the daemon with {option} set to a port "
            "number from 1 to 65535 that no other program uses")


def _report_startup_error(telemetry: Any, error: Exception) -> None:
    log_error_to_dashboard(telemetry=telemetry, error_msg=error_report_text(error),
                           event_type="main", label="")


def _open_publisher(zmq_context: zmq.Context, port: int, telemetry: Any) -> zmq.Socket:
    publisher = zmq_context.socket(zmq.XPUB)
    publisher.setsockopt(zmq.LINGER, SOCKET_LINGER_MS)
    try:
        publisher.bind(f"{LOOPBACK}{port}")
        output(f"Waiting for subscribers to join on port {port}")
        publisher.recv()  # the extension's first subscription
    except zmq.ZMQError as error:
        output(f"ZMQ Error {error} raised while trying to bind to port {port}")
        publisher.close(linger=0)
        _report_startup_error(telemetry, error)
        _refuse_to_start(_port_refusal("publish", port, error))
    return publisher


def _open_subscriber(zmq_context: zmq.Context, port: int, telemetry: Any) -> zmq.Socket:
    try:
        output(f"Listening on port {port}")
        subscriber = zmq_context.socket(zmq.SUB)
        subscriber.setsockopt(zmq.LINGER, SOCKET_LINGER_MS)
        subscriber.setsockopt(zmq.MAXMSGSIZE, MAX_REQUEST_BYTES)
        # Connecting again is the daemon's own decision (see _RequestReconnection).
        subscriber.setsockopt(zmq.RECONNECT_IVL, -1)
        subscriber.connect(f"{LOOPBACK}{port}")
        subscriber.setsockopt(zmq.SUBSCRIBE, b"")
    except zmq.ZMQError as error:
        output(f"ZMQ Error {error} raised while trying to bind to port {port}")
        _report_startup_error(telemetry, error)
        _refuse_to_start(_port_refusal("subscribe", port, error))
    return subscriber


class _RequestReconnection:
    """A polling callback that connects the request socket again when its connection has ended
    or could not be made.

    ZeroMQ ends the connection over a frame beyond the size limit and does not reconnect after
    that, so the daemon does, at most once a round. It does so only while the process that
    started it runs: after the extension has gone, whatever binds its port next is never
    connected to (ZeroMQ's own reconnecting is off).
    """

    def __init__(self, subscriber: zmq.Socket, port: int, parent_watch: ParentWatch) -> None:
        self._subscriber = subscriber
        self._port = port
        self._parent_watch = parent_watch
        self._events = subscriber.get_monitor_socket(zmq.EVENT_DISCONNECTED | zmq.EVENT_CLOSED)

    def __call__(self, context: DaemonContext) -> None:
        events = set()
        while self._events.poll(0):
            events.add(recv_monitor_message(self._events)["event"])
        if not events or not self._parent_watch.parent_alive():
            return
        if zmq.EVENT_DISCONNECTED in events:
            output(f"The connection to port {self._port} ended; connecting again")
        else:
            logger.debug("Connecting to port %s failed; trying again", self._port)
        endpoint = f"{LOOPBACK}{self._port}"
        # Dropping what is left of the old connection first keeps it to one connection: a
        # second one would deliver every request twice.
        with contextlib.suppress(zmq.ZMQError):
            self._subscriber.disconnect(endpoint)
        self._subscriber.connect(endpoint)

    def close(self) -> None:
        self._subscriber.disable_monitor()
        self._events.close(linger=0)


class _EndingSignals:
    """SIGTERM (what an extension's `kill()` sends) and SIGHUP (its terminal closing) end the daemon as
    "exit" does, every waiting request answered; SIGUSR1 and the other signals that mean nothing to it,
    whose default would end it without a word (see `stray_signals`), are ignored. The handler only
    takes note: the loop ends at its next round, never in the middle of a request."""

    ENDING = ("SIGTERM", "SIGHUP")

    def __init__(self) -> None:
        self.received: str | None = None
        self.serving = False  # before its loop serves, the daemon has no request to answer

    def install(self) -> None:
        import signal

        # A handler rather than SIG_IGN: a handler does not outlive an exec, so a program the daemon
        # starts meets these signals as any program does.
        for name in self.ENDING:
            number = getattr(signal, name, None)
            if number is not None:
                signal.signal(number, self._note)
        for number in stray_signals():
            signal.signal(number, self._ignore)

    def _note(self, number: int, _frame: Any) -> None:
        import signal

        if not self.serving:
            # Still starting (waiting for its subscriber, say): it ends as the signal's default says.
            signal.signal(number, signal.SIG_DFL)
            os.kill(os.getpid(), number)
            return
        self.received = self.received or signal.Signals(number).name

    def _ignore(self, _number: int, _frame: Any) -> None:
        pass

    def __call__(self, context: DaemonContext) -> None:
        if self.received is not None:
            output(f"The daemon received {self.received}: it ends as on exit")
            raise ExitProgram()


def _stop_when_parent_gone(parent_watch: ParentWatch) -> Callable[[DaemonContext], None]:
    def stop(context: DaemonContext) -> None:
        if parent_watch.parent_gone.is_set():
            raise ExitProgram()

    return stop


# What a new interpreter runs to serve as a fork server that replaces another.
FRESH_FORK_SERVER = "ovix_vantrel.engine.daemons.full.daemon:serve_as_fork_server"


def serve_as_fork_server(control: int, notices: int) -> None:
    """A fork server started as a program of its own (see `FRESH_FORK_SERVER`), on the daemon's ends of
    its control socket and its pipe of ends."""
    import socket

    logging.basicConfig(level=logging.INFO, stream=use_own_output_streams())
    run_fork_server(socket.socket(fileno=control), notices, _build_telemetry, IN_PROCESS_ACTIONS)


def main() -> None:
    # The daemon's diagnostics are meant to be seen; the process is its own, so it sets up logging
    # (importing the engine as a library leaves the application's logging alone), on streams of its
    # own that the scripts it runs cannot reach.
    logging.basicConfig(level=logging.INFO, stream=use_own_output_streams())
    parent_watch = ParentWatch(parent=_STARTER_PID)
    parent_watch.start()
    os.environ["PYSPARK_PYTHON"] = sys.executable
    os.environ["PYSPARK_DRIVER_PYTHON"] = sys.executable
    held_keys = own_keys.held_keys_descriptor()
    if held_keys is not None:
        DAEMON_ONLY_DESCRIPTORS.add(held_keys)
    DAEMON_ONLY_DESCRIPTORS.update(WATCH_DESCRIPTORS)
    # Before any socket, so that the workers are forked from a process that holds none of them; and
    # before any key is read, so that nothing of a key is in the memory they are forked with.
    workers = (ScanWorkers(_build_telemetry, IN_PROCESS_ACTIONS, run_fork_server, FRESH_FORK_SERVER,
                           refusal=own_keys.keys_in_reach())
               if workers_available() else None)
    DAEMON_ONLY_DESCRIPTORS.discard(held_keys)
    # After the first fork server is forked, which keeps the signals' defaults.
    ending_signals = _EndingSignals()
    ending_signals.install()
    own_keys.not_dumpable()
    try:
        _load_dotenv(own_keys.take_held_keys(held_keys))
        _exit_on_bad_settings()
    except SystemExit:
        if workers is not None:
            workers.close()
        raise
    ports = _parse_ports(sys.argv[1:])
    telemetry = _build_telemetry()
    send_stored_telemetry_to_dashboard(telemetry=telemetry)

    with zmq.Context() as zmq_context:
        publisher = _open_publisher(zmq_context, ports.publish_port, telemetry)
        subscriber = _open_subscriber(zmq_context, ports.subscribe_port, telemetry)
        try:
            context = DaemonContext(telemetry=telemetry, publisher=publisher)
        except Exception as error:
            _report_startup_error(telemetry, error)
            raise
        if workers is not None:
            workers.attach(context)
        context.off_loop = OffLoopActions()
        context.off_loop.attach(context)
        reconnection = _RequestReconnection(subscriber, ports.subscribe_port, parent_watch)
        context.add_polling_callback(reconnection)
        context.add_polling_callback(_stop_when_parent_gone(parent_watch))
        context.add_polling_callback(ending_signals)
        ending_signals.serving = True
        loop = asyncio.new_event_loop()
        try:
            loop.run_until_complete(driver(context, subscriber))
        finally:
            if workers is not None:
                workers.close()
            loop.close()
            telemetry.shutdown()
            reconnection.close()
            subscriber.close()
            publisher.close()


if __name__ == "__main__":
    main()
