"""The worker's side: what runs in the process forked for one scan, and only there.

It runs the script as `__main__`, puts back the process settings and signal handling a script
changed, keeps its own descriptors out of the script's reach and serves the daemon's requests one at
a time, its agents asking the daemon for every model answer. It talks to the daemon only through its
channel (see `worker_channel`): nothing here may reach the daemon's sockets, its workers' handles or
a provider key, and it imports neither the fork server's module nor the daemon's.
"""

from __future__ import annotations

import asyncio
import collections
import contextlib
import faulthandler
import json
import logging
import os
import selectors
import signal
import socket
import sys
import types
from typing import Any, Callable

from ovix_vantrel.agent import settings as agent_settings
from ovix_vantrel.engine.daemons import agent_relay, worker_channel
from ovix_vantrel.engine.daemons.chat_history import chat_history_text, keep_chat_history
from ovix_vantrel.engine.daemons.process_environment import set_environment
from ovix_vantrel.engine.daemons.process_tree import become_subreaper, children, end_children
from ovix_vantrel.engine.daemons.scan_store import ScanStore
from ovix_vantrel.engine.daemons.scan_workers.common import Action, run_step
from ovix_vantrel.engine import memory_bound
from ovix_vantrel.engine.daemons import utils as daemon_utils
from ovix_vantrel.engine.daemons.utils import (
    DaemonContext,
    default_code_scanner_factory,
    error_report_text,
    output,
    reset_agent_providers,
)

logger = logging.getLogger(__name__)

class _Relay:
    """The worker's reply channel: each reply goes to the daemon, which publishes it."""

    def __init__(self, channel: int) -> None:
        self._channel = channel

    def send_json(self, obj: Any, flags: int = 0, **kwargs: Any) -> None:
        worker_channel.send(self._channel, {"reply": obj})


class _ProcessSettings:
    """What of the worker's process a script may leave changed that the scanner's guard does not put
    back: resource limits, the file-creation mask, the recursion limit, the collector's settings.
    Taken before the script runs and put back after it, so that recommendations and tests run in
    the process as the library set it up."""

    def __init__(self) -> None:
        try:
            import resource
        except ImportError:
            resource = None
        self._resource = resource
        self._limits = {}
        if resource is not None:
            for name in dir(resource):
                if name.startswith("RLIMIT_"):
                    with contextlib.suppress(OSError, ValueError):
                        self._limits[getattr(resource, name)] = resource.getrlimit(getattr(resource, name))
        self._umask = os.umask(0o022)
        os.umask(self._umask)
        self._recursion_limit = sys.getrecursionlimit()
        import gc

        self._collector = (gc.isenabled(), gc.get_threshold())

    def restore(self) -> None:
        for number, (soft, hard) in self._limits.items():
            try:
                if self._resource.getrlimit(number) != (soft, hard):
                    self._resource.setrlimit(number, (soft, hard))
            except (OSError, ValueError) as error:
                # A hard limit the script lowered stays lowered: only a privileged process raises it.
                current_hard = self._resource.getrlimit(number)[1]
                with contextlib.suppress(OSError, ValueError):
                    self._resource.setrlimit(number, (self._lowest(soft, current_hard), current_hard))
                logger.warning("A resource limit (%s) the script changed could not be put back: %s", number, error)
        os.umask(self._umask)
        sys.setrecursionlimit(self._recursion_limit)
        import gc

        enabled, threshold = self._collector
        gc.set_threshold(*threshold)
        (gc.enable if enabled else gc.disable)()

    def _lowest(self, first: int, second: int) -> int:
        infinity = self._resource.RLIM_INFINITY
        if first == infinity:
            return second
        return first if second == infinity else min(first, second)


# Where the worker's signal handling differs from a plain `python script.py`: the fork server leaves
# SIGINT at the system's default (a terminal's interrupt ends it), where Python raises KeyboardInterrupt,
# which a script or a library that interrupts itself catches.
_PLAIN_PYTHON_SIGNALS = {"SIGINT": signal.default_int_handler, "SIGPIPE": signal.SIG_IGN, "SIGXFSZ": signal.SIG_IGN}


# What a fault in the worker's own code raises: the crash report tells of it.
_FAULT_SIGNALS = {signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL, signal.SIGABRT}


def _hold_signals_off_own_threads() -> set[int]:
    """Holds every signal but a fault's off the worker's main thread, and so off each thread the worker's
    libraries start (a memory allocator's, a numeric library's pool), until the user's code runs; the
    mask that was before. A plain Python process runs a script on its one thread: a signal the script
    holds off there stays pending, where a thread of the worker's that holds nothing off would take it
    and, for a SIGTERM the script sent itself, end the scan's process."""
    return signal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals() - _FAULT_SIGNALS)


@contextlib.contextmanager
def _signals_as_in_plain_python(plain_mask: set[int]) -> Any:
    """The user's code (the script, a model's methods during a test) meets the signal handling of a
    plain Python process; the worker's own comes back after it."""
    saved = {}
    for name, handler in _PLAIN_PYTHON_SIGNALS.items():
        number = getattr(signal, name, None)
        if number is not None:
            saved[number] = signal.getsignal(number)
            signal.signal(number, handler)
    own_mask = signal.pthread_sigmask(signal.SIG_SETMASK, plain_mask)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, own_mask)
        for number, handler in saved.items():
            if handler is not None:  # None: set outside Python, and left so
                signal.signal(number, handler)


class _MainModuleScanner:
    """Runs the script as the `__main__` module, as Python runs a script: functions it defines are
    found under `__main__` by pickle, so pools and process executors can run them."""

    def __init__(self, scanner: Any) -> None:
        # The scanner itself, for a scan that is no script's (the fork server's warm-up).
        self.scanner = scanner

    def __getattr__(self, name: str) -> Any:
        return getattr(self.scanner, name)

    def scan_code(self, code_str: str, scan_globals: dict | None = None, scan_locals: dict | None = None) -> Any:
        module = types.ModuleType("__main__")
        module.__dict__.update({"__builtins__": __builtins__, "__loader__": None, "__spec__": None,
                                "__package__": None, "__cached__": None})
        module.__dict__.update(scan_globals or {})
        sys.modules["__main__"] = module
        settings = _ProcessSettings()
        try:
            return self.scanner.scan_code(code_str, scan_globals=module.__dict__, scan_locals=scan_locals)
        finally:
            settings.restore()


def _descriptor_floor() -> int:
    """Where the worker keeps its own descriptors: above those a script closes or reuses by number."""
    try:
        import resource

        soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft == resource.RLIM_INFINITY:
            soft = 65536
    except (ImportError, OSError, ValueError):
        soft = 1024
    return max(3, min(soft, 65536) - 64)


def _move_up(descriptor: int, floor: int) -> int:
    import fcntl

    moved = fcntl.fcntl(descriptor, fcntl.F_DUPFD_CLOEXEC, floor)
    os.close(descriptor)
    return moved


def _moved_socket(sock: socket.socket, floor: int) -> socket.socket:
    moved = socket.socket(fileno=_move_up(sock.detach(), floor))
    moved.setblocking(False)
    return moved


class _OwnDescriptorsLoop(asyncio.SelectorEventLoop):
    """The worker's event loop, with its descriptors above those a script closes or reuses by number:
    a poll selector holds no descriptor, and its wake-up socket pair is moved up."""

    def __init__(self, floor: int) -> None:
        self._floor = floor
        super().__init__(selectors.PollSelector())

    def _make_self_pipe(self) -> None:
        super()._make_self_pipe()
        self._remove_reader(self._ssock.fileno())
        self._ssock = _moved_socket(self._ssock, self._floor)
        self._csock = _moved_socket(self._csock, self._floor)
        self._add_reader(self._ssock.fileno(), self._read_from_self)


def _keep_own_streams_out_of_reach(floor: int) -> None:
    """Moves the daemon's own output streams (its stdout lines and its log) above `floor`."""
    import logging as logging_module

    moved: dict[int, Any] = {}

    def moved_stream(stream: Any) -> Any:
        try:
            descriptor = stream.fileno()
        except (AttributeError, OSError, ValueError):
            return stream
        if descriptor in (0, 1, 2):
            return stream
        if descriptor not in moved:
            stream.flush()
            new = open(_move_up(descriptor, floor), "w", buffering=1, encoding=stream.encoding,
                       errors=stream.errors or "strict")
            moved[descriptor] = new
        return moved[descriptor]

    daemon_utils.move_own_output(moved_stream)
    for handler in logging_module.getLogger().handlers:
        stream = getattr(handler, "stream", None)
        if stream is not None and isinstance(handler, logging_module.StreamHandler):
            handler.setStream(moved_stream(stream))


def _stdin_from_null_device() -> None:
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    if null != 0:
        os.close(null)
    sys.stdin = sys.__stdin__ = open(0, "r", closefd=False)


def _apply_environment(environment: dict[str, str], agents: dict[str, str] | None = None) -> None:
    """The script's environment as the daemon gives it now, and the agents' settings beside it."""
    agents_changed = _hold_agent_settings(agents)
    if environment != dict(os.environ):
        _replace_environment(environment)
    if agents_changed:
        reset_agent_providers()


def _hold_agent_settings(agents: dict[str, str] | None) -> bool:
    if agents is None:
        return False
    if agent_settings.held() is None:
        # No agent here was built on settings before: the first fork server is forked before the
        # daemon reads any, and a later one is a program of its own.
        agent_settings.hold(agents)
        return False
    return agent_settings.hold(agents)


def _replace_environment(environment: dict[str, str]) -> None:
    for name in [name for name in os.environ if name not in environment]:
        del os.environ[name]
    # Only what changed: setting a variable walks the whole environment, and a `.env` may hold thousands.
    set_environment({name: value for name, value in environment.items() if os.environ.get(name) != value})


def _memory_share() -> float:
    try:
        return memory_bound.memory_share_setting()
    except ValueError:  # refused when the daemon starts; one set in a `.env` since keeps the default
        return memory_bound.DEFAULT_MEMORY_SHARE


def _ask_daemon(channel: int, question: dict) -> dict:
    """The daemon's answer to a model question of this worker's agents (see `agent_relay`): while the
    worker serves a request, the daemon writes nothing else to it."""
    worker_channel.send(channel, {"agent": question})
    message = worker_channel.receive(channel)
    if not isinstance(message, dict) or not isinstance(message.get("agent_answer"), dict):
        raise agent_relay.RelayedFailure("The daemon gave no answer to the agent's question")
    return message["agent_answer"]


def _log_through_daemon(exchange: Callable[[dict], dict], rows: list[dict]) -> None:
    """Has the daemon store test log rows: the database is the daemon's, out of this process's reach."""
    answer = exchange({"test_logs": rows})
    failure = answer.get("test_logs_stored", {}).get("failure") if isinstance(answer, dict) else "no answer"
    if failure is not None:
        raise RuntimeError(failure if isinstance(failure, str) else "The daemon could not store the test log")


def _exchange(channel: int, message: dict) -> dict:
    worker_channel.send(channel, message)
    answer = worker_channel.receive(channel)
    return answer if isinstance(answer, dict) else {}


def _request_failed_line(action: Any, error: BaseException) -> str:
    return json.dumps({"error": f"Request failed ({action}): {error_report_text(error)}"})


def _held_processes() -> set[int]:
    """The processes that an object of the worker holds as its own: a `subprocess.Popen` (a Spark
    session's JVM among them), a multiprocessing process (the workers of pools, executors and loky), a
    resource tracker or multiprocessing's fork server. A recorded object may still need them."""
    import gc
    import subprocess
    from multiprocessing import forkserver, process, resource_tracker

    held = set()
    for held_by in gc.get_objects():
        kind = type(held_by)  # never the object's own `__class__`, which user code may define
        try:
            if issubclass(kind, subprocess.Popen):
                pid = held_by.pid if held_by.returncode is None else None
            elif issubclass(kind, process.BaseProcess):
                pid = getattr(vars(held_by).get("_popen"), "pid", None)
            elif issubclass(kind, resource_tracker.ResourceTracker):
                pid = vars(held_by).get("_pid")
            elif issubclass(kind, forkserver.ForkServer):
                pid = vars(held_by).get("_forkserver_pid")
            else:
                continue
        except Exception:  # an object half made or half torn down holds nothing
            continue
        if isinstance(pid, int):
            held.add(pid)
    return held


def _end_unheld_processes() -> None:
    """Ends what the user's code left running that nothing of the worker holds: an orphan the worker
    adopted (a double fork's daemon, a chain that forks and exits) serves no recorded object, and would
    otherwise run on, holding what a later scan of the file needs, for as long as this scan is kept."""
    if children(os.getpid()):
        end_children(kept=_held_processes())


def _library_place(step: str) -> None:
    """Takes `step` of the library's place (see `location.read_again_if_changed`). Only where the module that
    reads it is loaded: it makes the data folder as it loads, which the daemon names itself where it cannot be
    made, and until it is loaded the script's first library import reads the place from the script's own
    environment."""
    location = sys.modules.get("ovix_vantrel.core.db.location")
    if location is not None:
        getattr(location, step)()


def worker_main(channel: int, crash_report: int, context: DaemonContext, actions: dict[str, Action],
                 preload: collections.deque) -> None:
    """The worker's life: it serves requests until the daemon closes its channel, then ends."""
    plain_mask = _hold_signals_off_own_threads()
    # A group of its own, so that a terminal's signals pass it by, but no session: a script's own
    # `os.setsid()` and `os.setpgid(0, 0)` then behave as they do when it runs alone.
    os.setpgid(0, 0)
    become_subreaper()
    _stdin_from_null_device()
    floor = _descriptor_floor()
    channel = _move_up(channel, floor)
    crash_report = _move_up(crash_report, floor)
    _keep_own_streams_out_of_reach(floor)
    faulthandler.enable(file=crash_report, all_threads=True)
    if hasattr(signal, "SIGXCPU"):  # the processor-time limit, whose default action ends the process
        faulthandler.register(signal.SIGXCPU, file=crash_report, all_threads=True, chain=True)
    os.set_blocking(channel, True)
    context.publisher = _Relay(channel)
    ask = agent_relay.one_at_a_time(lambda question: _ask_daemon(channel, question))
    exchange = agent_relay.one_at_a_time(lambda message: _exchange(channel, message))
    daemon_utils.log_tests_through(lambda rows: _log_through_daemon(exchange, rows))
    agent_settings.relay_models(agent_relay.relayed_models(ask), agent_relay.RelayedLanguageModel(ask))
    worker_channel.send(channel, {"pid": os.getpid()})
    # A worker asked for before preloading ended loads the rest itself: imports change the process
    # (sklearn adds a warnings filter, for one), and a script must meet the same process whenever its
    # scan was asked for.
    while preload:
        run_step(preload.popleft())
    loop = _OwnDescriptorsLoop(floor)
    while True:
        try:
            message = worker_channel.receive(channel)
        except (OSError, ValueError):
            message = None
        if message is None:
            os._exit(0)
        if not isinstance(message.get("request"), dict):
            continue  # the answer to a question the script put to the daemon in the worker's name
        _apply_environment(message["environ"], message.get("agents"))
        # Read here, from what the daemon sent: a script that edits its environment moves no bound.
        memory_bound.set_share(_memory_share())
        if message.get("workspace") is not None:
            context.scan_results.workspace = message["workspace"]
        request = message["request"]
        if request.get("action") == "scan":
            _library_place("read_again_if_changed")
        chat = message.get("chat")
        done: dict[str, Any] = {"done": True}
        try:
            if chat is not None:
                keep_chat_history(chat["key"], chat["history"])
            with _signals_as_in_plain_python(plain_mask):
                loop.run_until_complete(actions[request["action"]](request, context))
            if chat is not None:
                done["chat"] = {"key": chat["key"], "history": chat_history_text(chat["key"])}
        # Whatever the user's code raises ends that request, never the worker: only the process
        # ending ends the scan.
        except BaseException as error:
            output(_request_failed_line(request.get("action"), error))
            logger.debug("Request failed", exc_info=error)
        # The script has run: the scan's tests keep to the library it named, or to the daemon's.
        _library_place("library_opened")
        _end_unheld_processes()
        done["kept"] = len(context.scan_results) > 0
        try:
            worker_channel.send(channel, done)
        except OSError:
            os._exit(0)


def worker_context(build_telemetry: Callable[[], Any]) -> DaemonContext:
    """The context a worker serves its scan in: the daemon's components, the script as `__main__`."""
    try:
        telemetry = build_telemetry()
    except Exception as error:  # reports are a convenience: a scan runs without them
        logger.debug("The workers report nothing: %s", error)
        telemetry = None
    return DaemonContext(publisher=None, telemetry=telemetry, scan_store=ScanStore(limit=1),
                         code_scanner_factory=lambda reports: _MainModuleScanner(
                             default_code_scanner_factory(reports)))
