"""Each scanned script runs in a worker process of its own.

The daemon forks a fork server early in its start-up, before it opens its ZeroMQ sockets (so the
server holds none of their threads or descriptors). The server loads and builds what scans need once,
then forks one worker per scan. A worker runs the script as `__main__` with its standard input on the
null device, keeps what the scan recorded and serves that scan's tests, RCAs and agent actions. It
leads a process group of its own in the daemon's session, and it is a child subreaper: whatever the
script starts, into whatever session or group, stays below it, and ending the worker ends that whole
tree (see `process_tree`); so does the fork server, for the orphans of a worker that died by itself.

The daemon never waits on a worker or on the fork server. It writes each request to its worker and
relays the replies as they come, between the other requests it serves; a worker serves its requests
one at a time, in their order. What a worker says is the script's as much as the worker's, so the
daemon relays only replies to the request the worker is serving, of the kinds that request has, for
its file and test; anything else is logged and dropped. A worker never holds a provider key: its
agents' model calls are questions to the daemon, which asks the service (see `agent_relay`). A worker whose channel closes, falls silent in the middle of a message
or carries what cannot be a message is ended, and its waiting requests are answered saying so; one
that dies answers them naming how it ended and, when its crash report tells it, the script's line it
had reached. A fork server that dies or stops answering is replaced, its workers ended.

Where `fork` is not available the daemon runs scans in its own process, under the scanner's guard.
"""

from __future__ import annotations

import asyncio
import collections
import contextlib
import faulthandler
import json
import logging
import os
import re
import select
import selectors
import signal
import socket
import struct
import sys
import tempfile
import time
import types
import warnings
from typing import Any, Awaitable, Callable

from ovix_vantrel.agent import settings as agent_settings
from ovix_vantrel.engine.daemons import agent_relay, worker_channel
from ovix_vantrel.engine.daemons.process_environment import set_environment
from ovix_vantrel.engine.daemons.process_tree import END_TREE_S, become_subreaper, children, end_trees, process_state
from ovix_vantrel.engine.daemons.scan_store import KEPT_SCANS_VARIABLE, ScanStore
from ovix_vantrel.engine.daemons import utils as daemon_utils
from ovix_vantrel.engine.daemons.utils import (
    DaemonContext,
    default_code_scanner_factory,
    error_report_text,
    get_value_from_json,
    output,
    publish_json,
    reset_agent_providers,
)

logger = logging.getLogger(__name__)

# The actions that need a scan's recorded objects, and so run in the worker holding that scan.
SCAN_ACTIONS = ("scan", "test", "rca", "run_dsa", "llm_chat", "run_assessment_agent")
# The kinds of reply each action has.
REPLY_TYPES = {
    "scan": ("df_lineage", "recommendations", "recommendation_failure", "scan_failure", "lineage_failure"),
    "test": ("test_result", "test_failure"),
    "rca": ("rca_result", "rca_failure"),
    "run_dsa": ("rca_result", "rca_failure", "dsa_result", "dsa_failure"),
    "run_assessment_agent": ("assessment_result", "assessment_error"),
    "llm_chat": ("llm_chat_response",),
}
# Descriptors of the daemon's own that no process it forks for the scans may keep.
DAEMON_ONLY_DESCRIPTORS: set[int] = set()
# Bounds, not expected durations, each far beyond what a busy machine takes: the fork server's answer
# to a request for a worker (it answers between its preloading steps, one of which may take many
# seconds); a new worker's first message; the rest of a message whose start has come; a dead worker's
# end to be told once its channel closed (a worker may close its channel and run on: it is then
# ended), and then for good; the fork server's end as the daemon exits.
FORK_SERVER_ANSWER_S = 120.0
WORKER_REPORT_S = 300.0
CHANNEL_SILENCE_S = 60.0
_DEATH_NOTICE_S = 5.0
_END_UNTOLD_S = 600.0
_SERVER_END_S = 5.0
# A fork server seen stopped this long while a request waits on it answers no more.
_STOPPED_S = 1.0
_START = b"S"
_PID = struct.Struct("!q")

# The setting that bounds a scan's time, in seconds; unset: no bound.
SCAN_TIMEOUT_VARIABLE = "OVIX_SCAN_TIMEOUT"


def scan_timeout_setting() -> float | None:
    """The longest a scan may run, from `OVIX_SCAN_TIMEOUT`; None: as long as it takes."""
    text = os.environ.get(SCAN_TIMEOUT_VARIABLE, "").strip()
    if not text:
        return None
    try:
        seconds = float(text)
    except ValueError:
        seconds = float("nan")
    if not (seconds > 0 and seconds != float("inf")):
        raise ValueError(f"{SCAN_TIMEOUT_VARIABLE} must be a number of seconds above 0, not {text!r}: set it so, "
                         "or remove it to let scans run as long as they take")
    return seconds


Action = Callable[[dict, DaemonContext], Awaitable[None]]


def workers_available() -> bool:
    """Whether scans can run in worker processes here: the platform forks and passes descriptors."""
    return os.name == "posix" and hasattr(os, "fork") and hasattr(socket, "send_fds")


# --------------------------------------------------------------------------- how a worker ended

def _signal_text(number: int) -> str:
    try:
        name = signal.Signals(number).name
    except ValueError:
        name = f"signal {number}"
    description = signal.strsignal(number) if hasattr(signal, "strsignal") else None
    return f"the signal {name} ({description})" if description else f"the signal {name}"


# The error type a scan names for a worker that ended otherwise than by a signal.
ENDED_TYPE = "ScanProcessEnded"


def end_kind(status: int | None) -> str:
    """The error type of a worker's end: the signal's name, else `ENDED_TYPE`."""
    if status is not None and os.WIFSIGNALED(status):
        try:
            return signal.Signals(os.WTERMSIG(status)).name
        except ValueError:
            pass
    return ENDED_TYPE


def end_text(status: int | None) -> str:
    """How a process ended, from its wait status; None: its end is not known."""
    if status is None:
        return "The scan's process ended"
    if os.WIFSIGNALED(status):
        return f"The scan's process was ended by {_signal_text(os.WTERMSIG(status))}"
    if os.WIFEXITED(status):
        return f"The scan's process ended with exit status {os.WEXITSTATUS(status)}"
    return f"The scan's process ended (wait status {status})"


def script_line_reached(crash_report: str) -> int | None:
    """The script's innermost line in a crash report of the interpreter: the failing thread's
    when the report names it, else the first thread's."""
    from ovix_vantrel.engine.implementations.scanner.frame_utils import FrameConstants

    script_frame = re.compile(rf'File "{re.escape(FrameConstants.SCRIPT_MARKER)}", line (\d+)')
    current = crash_report.find("Current thread")
    for text in ((crash_report[current:],) if current >= 0 else ()) + (crash_report,):
        found = script_frame.search(text)
        if found:
            return int(found.group(1))
    return None


def _crash_report_file() -> int:
    """A file that no other process can open by name, for a worker's crash report. A file, not a
    pipe: a report of many threads is longer than a pipe holds, and the failing thread's part of
    it, which names the script's line, comes last."""
    if hasattr(os, "memfd_create"):
        return os.memfd_create("ovix_vantrel crash report", os.MFD_CLOEXEC)
    descriptor, name = tempfile.mkstemp(prefix="ovix_vantrel-crash-")
    os.unlink(name)
    return descriptor


def _read_whole(descriptor: int) -> str:
    chunks = []
    with contextlib.suppress(OSError):
        while chunk := os.pread(descriptor, 65536, sum(map(len, chunks))):
            chunks.append(chunk)
    return b"".join(chunks).decode("utf-8", "replace")


# --------------------------------------------------------------------------- the worker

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


@contextlib.contextmanager
def _signals_as_in_plain_python() -> Any:
    """The user's code (the script, a model's methods during a test) meets the signal handling of a
    plain Python process; the worker's own comes back after it."""
    saved = {}
    for name, handler in _PLAIN_PYTHON_SIGNALS.items():
        number = getattr(signal, name, None)
        if number is not None:
            saved[number] = signal.getsignal(number)
            signal.signal(number, handler)
    try:
        yield
    finally:
        for number, handler in saved.items():
            if handler is not None:  # None: set outside Python, and left so
                signal.signal(number, handler)


class _MainModuleScanner:
    """Runs the script as the `__main__` module, as Python runs a script: functions it defines are
    found under `__main__` by pickle, so pools and process executors can run them."""

    def __init__(self, scanner: Any) -> None:
        self._scanner = scanner

    def __getattr__(self, name: str) -> Any:
        return getattr(self._scanner, name)

    def scan_code(self, code_str: str, scan_globals: dict | None = None, scan_locals: dict | None = None) -> Any:
        module = types.ModuleType("__main__")
        module.__dict__.update({"__builtins__": __builtins__, "__loader__": None, "__spec__": None,
                                "__package__": None, "__cached__": None})
        module.__dict__.update(scan_globals or {})
        sys.modules["__main__"] = module
        settings = _ProcessSettings()
        try:
            return self._scanner.scan_code(code_str, scan_globals=module.__dict__, scan_locals=scan_locals)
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

    if daemon_utils._own_stdout is not None:
        daemon_utils._own_stdout = moved_stream(daemon_utils._own_stdout)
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
        # daemon reads any, and a later one lets go of every agent the daemon built.
        agent_settings.hold(agents)
        return False
    return agent_settings.hold(agents)


def _replace_environment(environment: dict[str, str]) -> None:
    for name in [name for name in os.environ if name not in environment]:
        del os.environ[name]
    # Only what changed: setting a variable walks the whole environment, and a `.env` may hold thousands.
    set_environment({name: value for name, value in environment.items() if os.environ.get(name) != value})


def chat_history_text(key: str) -> str | None:
    """The chat's history with the file `key` as JSON text; None when there is none."""
    if not daemon_utils.agents_installed():
        return None
    from pydantic_ai.messages import ModelMessagesTypeAdapter

    from ovix_vantrel.engine.daemons.request_handlers.chat_handler import history

    return ModelMessagesTypeAdapter.dump_json(history[key]).decode() if history.get(key) else None


def keep_chat_history(key: str, text: str | None) -> None:
    """Makes `text` (see `chat_history_text`) the chat's history with the file `key`."""
    if text is None or not daemon_utils.agents_installed():
        return
    from pydantic_ai.messages import ModelMessagesTypeAdapter

    from ovix_vantrel.engine.daemons.request_handlers.chat_handler import history

    history[key] = ModelMessagesTypeAdapter.validate_json(text)


def _ask_daemon(channel: int, question: dict) -> dict:
    """The daemon's answer to a model question of this worker's agents (see `agent_relay`): while the
    worker serves a request, the daemon writes nothing else to it."""
    worker_channel.send(channel, {"agent": question})
    message = worker_channel.receive(channel)
    if not isinstance(message, dict) or not isinstance(message.get("agent_answer"), dict):
        raise agent_relay.RelayedFailure("The daemon gave no answer to the agent's question")
    return message["agent_answer"]


def _request_failed_line(action: Any, error: BaseException) -> str:
    return json.dumps({"error": f"Request failed ({action}): {error_report_text(error)}"})


def _worker_main(channel: int, crash_report: int, context: DaemonContext, actions: dict[str, Action],
                 preload: collections.deque) -> None:
    """The worker's life: it serves requests until the daemon closes its channel, then ends."""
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
    agent_settings.relay_models(agent_relay.relayed_models(ask), agent_relay.RelayedLanguageModel(ask))
    worker_channel.send(channel, {"pid": os.getpid()})
    # A worker asked for before preloading ended loads the rest itself: imports change the process
    # (sklearn adds a warnings filter, for one), and a script must meet the same process whenever its
    # scan was asked for.
    while preload:
        _run_step(preload.popleft())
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
        if message.get("workspace") is not None:
            context.scan_results.workspace = message["workspace"]
        request = message["request"]
        chat = message.get("chat")
        done: dict[str, Any] = {"done": True}
        try:
            if chat is not None:
                keep_chat_history(chat["key"], chat["history"])
            with _signals_as_in_plain_python():
                loop.run_until_complete(actions[request["action"]](request, context))
            if chat is not None:
                done["chat"] = {"key": chat["key"], "history": chat_history_text(chat["key"])}
        # Whatever the user's code raises ends that request, never the worker: only the process
        # ending ends the scan.
        except BaseException as error:
            output(_request_failed_line(request.get("action"), error))
            logger.debug("Request failed", exc_info=error)
        done["kept"] = len(context.scan_results) > 0
        try:
            worker_channel.send(channel, done)
        except OSError:
            os._exit(0)


# --------------------------------------------------------------------------- the fork server

# Libraries that model scripts import; loaded once in the fork server, so that each scan does not
# pay their import again (a worker's own changes to them end with it).
_PRELOADED_LIBRARIES = ("sklearn.base", "sklearn.compose", "sklearn.ensemble", "sklearn.impute",
                        "sklearn.linear_model", "sklearn.metrics", "sklearn.model_selection", "sklearn.pipeline",
                        "sklearn.preprocessing", "sklearn.tree")


_WARM_UP_SCRIPT = "import pandas as pd\nframe = pd.DataFrame({'a': [1.0, 2.0]})\nhalf = frame / 2\n"


def _preload_steps(context: DaemonContext) -> list[Callable[[], Any]]:
    """What every scan needs, built once so that each worker starts with it: the scan's components
    first, then the libraries scripts import, then a small scan (what the tracer learns of library
    code on a first scan, each worker then knows)."""
    import importlib

    steps: list[Callable[[], Any]] = [lambda: context.code_scanner, lambda: context.recommender_repository]
    if daemon_utils.rca_available():
        steps.append(lambda: context.rca_recommender)
    steps.extend((lambda name=name: importlib.import_module(name)) for name in _PRELOADED_LIBRARIES)
    steps.append(lambda: context.code_scanner._scanner.scan_code(_WARM_UP_SCRIPT,
                                                                 scan_globals={"__file__": "warm_up.py"}))
    return steps


def _run_step(step: Callable[[], Any]) -> None:
    try:
        step()
    except Exception as error:  # a worker meets it again where it needs it, and reports it there
        logger.debug("Preloading for the scans failed: %s", error)


def _worker_context(build_telemetry: Callable[[], Any]) -> DaemonContext:
    """The context a worker serves its scan in: the daemon's components, the script as `__main__`."""
    try:
        telemetry = build_telemetry()
    except Exception as error:  # reports are a convenience: a scan runs without them
        logger.debug("The workers report nothing: %s", error)
        telemetry = None
    return DaemonContext(publisher=None, telemetry=telemetry, scan_store=ScanStore(limit=1),
                         code_scanner_factory=lambda reports: _MainModuleScanner(
                             default_code_scanner_factory(reports)))


def _fork_server_main(control: socket.socket, notices: int, build_telemetry: Callable[[], Any],
                      actions: dict[str, Action]) -> None:
    become_subreaper()
    wake_read, wake_write = os.pipe()
    os.set_blocking(wake_write, False)
    signal.set_wakeup_fd(wake_write)
    for name in ("SIGINT", "SIGTERM"):
        signal.signal(getattr(signal, name), signal.SIG_DFL)
    me = os.getpid()
    workers: set[int] = set()

    def end_adopted() -> None:
        # A worker that died leaves its tree to this process: every child here that is no worker. A
        # process that forked as its parent was killed is adopted here too, not below the trees being
        # ended: so the trees are read again until none is left.
        deadline = time.monotonic() + END_TREE_S
        while (adopted := [pid for pid in children(me) if pid not in workers]) and time.monotonic() < deadline:
            end_trees(adopted, deadline - time.monotonic())

    def tell_end(pid: int, status: int) -> None:
        workers.discard(pid)
        end_adopted()
        with contextlib.suppress(OSError):
            os.write(notices, f"ended {pid} {status}\n".encode())

    def reap_workers() -> None:
        # Only the workers, whose pids are known: any other child is a library's, which waits for
        # it itself, or an orphan, reaped below.
        for pid in list(workers):
            with contextlib.suppress(ChildProcessError):
                ended, status = os.waitpid(pid, os.WNOHANG)
                if ended:
                    tell_end(pid, status)

    def reap() -> None:
        reap_workers()
        while True:  # the orphans of ended workers, adopted here
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            if pid in workers:
                tell_end(pid, status)

    # A worker's end is told from the signal's handler too, so that it is told while a preloading
    # step runs (which takes seconds on a busy machine), not only after it.
    signal.signal(signal.SIGCHLD, lambda *_: reap_workers())
    context = _worker_context(build_telemetry)
    preload = collections.deque(_preload_steps(context))

    while True:
        try:
            # Preloading goes on step by step while no worker is asked for: a scan asked for early
            # starts at once, with what is loaded by then.
            ready = select.select([control, wake_read], [], [], 0 if preload else None)[0]
        except InterruptedError:
            continue
        if not ready and preload:
            _run_step(preload.popleft())
            continue
        if wake_read in ready:
            with contextlib.suppress(BlockingIOError, OSError):
                os.read(wake_read, 4096)
        reap()
        if control not in ready:
            continue
        try:
            data, descriptors, _flags, _address = socket.recv_fds(control, 1, 2)
        except OSError:
            data, descriptors = b"", []
        if not data:
            end_trees(children(me))
            os._exit(0)
        # Held back until the new worker is known, so that an early end of it is told too.
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGCHLD})
        try:
            pid = os.fork()
            if pid == 0:
                try:
                    control.close()
                    for descriptor in (notices, wake_read, wake_write):
                        os.close(descriptor)
                    signal.set_wakeup_fd(-1)
                    signal.signal(signal.SIGCHLD, signal.SIG_DFL)
                    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGCHLD})
                    _worker_main(descriptors[0], descriptors[1], context, actions, preload)
                except BaseException as error:
                    logger.error("A scan's worker failed: %s", error, exc_info=error)
                finally:
                    os._exit(1)
            workers.add(pid)
        finally:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGCHLD})
        for descriptor in descriptors:
            os.close(descriptor)
        with contextlib.suppress(OSError):
            control.sendall(_PID.pack(pid))


def _own_stream_descriptors() -> set[int]:
    """The descriptors of the daemon's own output streams, which its processes write through."""
    streams = [daemon_utils._own_stdout] + [getattr(handler, "stream", None) for handler in logging.getLogger().handlers]
    found = set()
    for stream in streams:
        with contextlib.suppress(AttributeError, OSError, ValueError):
            found.add(stream.fileno())
    return found


def _close_descriptors_except(kept: set[int]) -> None:
    for name in os.listdir("/proc/self/fd") if os.path.isdir("/proc/self/fd") else []:
        descriptor = int(name)
        if descriptor not in kept:
            with contextlib.suppress(OSError):
                os.close(descriptor)


def _forget_the_daemons_keys() -> None:
    """In a fork server forked from the serving daemon, which by then has read the keys: every object
    that holds one is let go before the first worker is forked from it. (The first fork server is
    forked before the daemon reads any key.)"""
    import gc

    agent_settings.forget_keys()
    for name in agent_settings.KEY_VARIABLES:
        os.environ.pop(name, None)
    reset_agent_providers()
    chat = sys.modules.get("ovix_vantrel.engine.daemons.request_handlers.chat_handler.agent")
    if chat is not None:
        chat._model_config._model = None
    gc.collect()


class _ForkServer:
    """The daemon's handle on a fork server: its control socket, which takes requests for workers and
    answers each with the new worker's pid, and the pipe on which it tells the workers' ends."""

    def __init__(self, build_telemetry: Callable[[], Any], actions: dict[str, Action], replacing: bool) -> None:
        control, server_end = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        notices_read, notices_write = os.pipe()
        # Forking leaves the daemon's other threads (its parent watch, ZeroMQ's) behind, as intended.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            pid = os.fork()
        if pid == 0:
            try:
                if replacing:
                    # Forked from the serving daemon: nothing of its sockets, loop, workers or keys may stay.
                    asyncio.events._set_running_loop(None)
                    _close_descriptors_except({0, 1, 2, server_end.fileno(), notices_write,
                                               *_own_stream_descriptors()})
                    _forget_the_daemons_keys()
                else:
                    control.close()
                    os.close(notices_read)
                    for descriptor in DAEMON_ONLY_DESCRIPTORS:
                        with contextlib.suppress(OSError):
                            os.close(descriptor)
                _fork_server_main(server_end, notices_write, build_telemetry, actions)
            except BaseException as error:
                logger.error("The fork server of the scans failed: %s", error, exc_info=error)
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
        self._answers = b""
        self._notice_text = ""
        self._stopped_since: float | None = None

    def start_worker(self) -> Worker:
        """Asks for a worker; its pid comes with the server's answer (see `answers`)."""
        daemon_end, worker_end = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        crash_report = _crash_report_file()
        try:
            socket.send_fds(self.control, [_START], [worker_end.fileno(), crash_report])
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
        while len(self._answers) >= _PID.size and self.waiting:
            pid = _PID.unpack_from(self._answers)[0]
            self._answers = self._answers[_PID.size:]
            started.append((self.waiting.popleft()[0], pid))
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

    def gone(self) -> str:
        """Why the server's end of a channel closed: it ended (its status comes just after)."""
        status = self.end_status(within=_SERVER_END_S)
        return "closed its channels" if status is None else _server_end_text(status)

    def unresponsive(self, now: float) -> str | None:
        """Why the server no longer answers, if it does not: it ended, or a request waits past its
        deadline or while the server is stopped."""
        self.end_status()
        if self.status is not None:
            return _server_end_text(self.status)
        if not self.waiting:
            self._stopped_since = None
            return None
        if now - self.waiting[0][1] > FORK_SERVER_ANSWER_S:
            return f"did not answer within {FORK_SERVER_ANSWER_S:g} s"
        if process_state(self.pid) in ("T", "t"):
            self._stopped_since = self._stopped_since or now
            if now - self._stopped_since >= _STOPPED_S:
                return "was stopped"
        else:
            self._stopped_since = None
        return None

    def close(self, timeout: float = _SERVER_END_S) -> None:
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
        return f"was ended by {_signal_text(os.WTERMSIG(status))}"
    if os.WIFEXITED(status):
        return f"ended with exit status {os.WEXITSTATUS(status)}"
    return f"ended (wait status {status})"


# --------------------------------------------------------------------------- the daemon's side

class WorkerGone(Exception):
    """The worker, or the fork server, ended or can no longer be reached."""


class _Pending:
    """A request written to a worker, or waiting its turn there, and what of its answer went out."""

    def __init__(self, request: dict) -> None:
        self.request = request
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
        self.pending: collections.deque[_Pending] = collections.deque()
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
            self.line_reached = script_line_reached(_read_whole(self.crash_report))
            if self.line_reached is not None:
                text += f" while the script ran its line {self.line_reached}"
        return text


def _notebook_cell(request: dict, line: int | None) -> dict[str, int]:
    """Where a scanned notebook's line lies (see `cell_position`); empty for a script."""
    file_path = get_value_from_json(request, "path", "file")
    workspace = get_value_from_json(request, "path", "workspace")
    if line is None or not isinstance(file_path, str) or not daemon_utils.is_notebook(file_path):
        return {}
    path = os.path.join(workspace if isinstance(workspace, str) else os.getcwd(), file_path)
    try:
        return daemon_utils.cell_position(daemon_utils.notebook_cell_starts(path), line)
    except (OSError, ValueError):
        return {}


def _failure_replies(request: dict, text: str, published: list[str], kind: str = ENDED_TYPE,
                     line: int | None = None, scan_ran: bool = True) -> list[dict]:
    """The replies that answer `request` when it cannot be finished, as `text` says, after replies of
    the types in `published` went out. A scan whose script ran is answered with a lineage whose error
    says where it ended; one that never ran (`scan_ran` false), with a "scan_failure"."""
    action = request.get("action")
    path = request.get("path")
    test_id = request.get("test_id")
    if action == "scan":
        file_path = get_value_from_json(request, "path", "file")
        if not scan_ran and not published:
            return [{"type": "scan_failure", "result": text, "filename": file_path}]
        if "df_lineage" not in published:
            from ovix_vantrel.engine.implementations.scanner.scan_results import CodeScannerResult

            scan_error = {"type": kind, "message": text, "filename": file_path, "line_number": line,
                          "traceback": None, **_notebook_cell(request, line)}
            return [{"type": "df_lineage", "result": CodeScannerResult().create_full_lineage_graph(graph_format="json"),
                     "filename": file_path, "scan_error": scan_error},
                    {"type": "recommendations", "msg": f"Scanned {file_path}", "result": [], "filename": file_path}]
        if "recommendations" not in published and "recommendation_failure" not in published:
            return [{"type": "recommendation_failure", "result": text, "filename": file_path}]
        return []
    again = f"{text}: scan {path} again"
    if action == "test":
        return [{"type": "test_failure", "result": again, "test_id": test_id, "filename": path}]
    if action == "rca":
        return [{"type": "rca_failure", "result": {"state": "error", "result": again, "test_id": test_id,
                                                   "filename": path}}]
    if action == "run_dsa":
        return [{"type": "dsa_failure", "result": {"state": "error", "result": again, "test_id": test_id},
                 "filename": path}]
    if action == "run_assessment_agent":
        return [{"type": "assessment_error", "result": {"state": "error", "result": [again + "\n"]},
                 "filename": path}]
    return [{"type": "llm_chat_response", "filename": request.get("filename", "unknown"), "error": again}]


def _named(reply: dict, field: str) -> list[Any]:
    """The values a reply gives `field`, at its top and in its result."""
    result = reply.get("result")
    return [holder[field] for holder in (reply, result) if isinstance(holder, dict) and field in holder]


def reply_refusal(request: dict, reply: dict) -> str | None:
    """Why a worker's `reply` is not one to the `request` it serves, if it is not: a kind that request
    has not, or another file or test than the request's."""
    action = request.get("action")
    kind = reply.get("type")
    if kind not in REPLY_TYPES.get(action, ()):
        return f"a {kind!r} reply to a {action!r} request"
    file_path = get_value_from_json(request, "path", "file") if action == "scan" else \
        request.get("filename") if action == "llm_chat" else request.get("path")
    files = _named(reply, "filename")
    tests = _named(reply, "test_id") if action in ("test", "rca", "run_dsa") else []
    for named in files:
        if named != file_path:
            return f"a {kind!r} reply for the file {named!r}, not for {file_path!r}"
    for named in tests:
        if named != request.get("test_id"):
            return f"a {kind!r} reply for the test {named!r}, not for {request.get('test_id')!r}"
    if not files and not tests:
        return f"a {kind!r} reply that names no file or test"
    return None


DAEMON_ENDING = "The daemon is ending: the request was not finished"


class ScanWorkers:
    """The daemon's workers: one per kept scan (bounded by the kept-scans setting) and one per scan
    running, all served from the daemon's message loop without waiting on any of them."""

    def __init__(self, build_telemetry: Callable[[], Any], actions: dict[str, Action]) -> None:
        self._build_telemetry = build_telemetry
        self._actions = actions
        self._server = _ForkServer(build_telemetry, actions, replacing=False)
        self._workers: set[Worker] = set()  # every worker not yet done with
        self._by_pid: dict[int, Worker] = {}
        self._early_ends: dict[int, int] = {}  # ends told before the server's answer was read
        self._running: dict[str, Worker] = {}  # running scans by their script
        self._evicted: set[str] = set()  # scripts whose scans gave way to later ones
        self._scan_timeout: float | None = None  # read once the daemon's settings file is loaded
        self.store = ScanStore(limit=1)
        self.context: DaemonContext | None = None

    def attach(self, context: DaemonContext) -> None:
        """Serves the daemon's context: its kept scans become workers, ended when they are dropped."""
        self.context = context
        self._scan_timeout = scan_timeout_setting()
        self.store = context.scan_results
        self.store.on_drop = self._dropped
        context.scan_workers = self
        context.add_polling_callback(self.check)
        self._watch_server()

    # ------------------------------------------------------------------ requests

    def _key(self, path: Any, workspace: Any = None) -> str | None:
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

    def _path_of(self, request: dict) -> Any:
        return request.get("filename") if request.get("action") == "llm_chat" else request.get("path")

    def _worker_of(self, request: dict) -> Worker | None:
        path = self._path_of(request)
        return self.store.get(path) if isinstance(path, (str, os.PathLike)) else None

    def serves(self, request: dict) -> bool:
        """Whether a worker answers the request: a scan always starts one; another request goes to the
        worker of the file it names (or is told its scan gave way), and is answered by the daemon
        itself when the file was never scanned."""
        return (request.get("action") == "scan" or self._worker_of(request) is not None
                or self._key(self._path_of(request)) in self._evicted)

    def run(self, request: dict, context: DaemonContext) -> None:
        if request.get("action") == "scan":
            self._scan(request)
            return
        worker = self._worker_of(request)
        if worker is None:
            self._answer(_Pending(request), self._evicted_text())
            return
        pending = _Pending(request)
        if worker.ended is not None:
            self._answer(pending, worker.ended, worker)
            return
        self._queue(worker, pending)

    def _evicted_text(self) -> str:
        return f"This scan gave way to later scans ({KEPT_SCANS_VARIABLE} keeps the latest {self.store.limit})"

    def _scan(self, request: dict) -> None:
        file_path = get_value_from_json(request, "path", "file")
        key = self._key(file_path, get_value_from_json(request, "path", "workspace"))
        running = self._running.pop(key, None) if key is not None else None
        if running is not None:
            self._fail(running, "The scan was ended as its file is scanned again", scan_ran=False)
        try:
            worker = self._server.start_worker()
        except WorkerGone as error:
            self._replace_server(str(error))
            try:
                worker = self._server.start_worker()
            except WorkerGone as again:
                self._answer(_Pending(request), f"The daemon's fork server cannot start a scan: {again}",
                             scan_ran=False)
                return
        self._workers.add(worker)
        if key is not None:
            self._running[key] = worker
        self._queue(worker, _Pending(request))

    def _queue(self, worker: Worker, pending: _Pending) -> None:
        worker.pending.append(pending)
        if len(worker.pending) == 1:
            self._send(worker)

    def _send(self, worker: Worker) -> None:
        pending = worker.pending[0]
        request = pending.request
        workspace = None if request.get("action") == "scan" else self.store.workspace
        chat = self._chat_of(request)
        pending.chat_key = None if chat is None else chat["key"]
        worker.outbox.add({"request": request, "environ": daemon_utils.script_environment(),
                           "agents": agent_settings.for_worker(), "workspace": workspace, "chat": chat})
        pending.sent_at = time.monotonic()
        self._flush(worker)

    def _chat_of(self, request: dict) -> dict | None:
        """A chat turn's history with its file, which the daemon keeps: it outlives the file's worker,
        so that a chat goes on over a new scan of the file."""
        filename = request.get("filename")
        if request.get("action") != "llm_chat" or not isinstance(filename, str):
            return None
        key = self.store.resolve(filename)
        return {"key": key, "history": chat_history_text(key)}

    def _dropped(self, worker: Worker) -> None:
        """A kept scan given up (for a later scan of its file, or of others): its worker ends once it
        has answered what it was asked before."""
        evicted = worker.key is not None and worker.key not in self.store
        if evicted:
            self._evicted.add(worker.key)
        worker.retiring = self._evicted_text() if evicted else "The file was scanned again"
        if not worker.pending:
            self._done_with(worker, worker.retiring)

    # ------------------------------------------------------------------ answers

    def _publish(self, reply: Any) -> None:
        if self.context is not None:
            publish_json(reply, self.context.publisher)

    def _answer(self, pending: _Pending, text: str, worker: Worker | None = None, scan_ran: bool = True) -> None:
        kind = worker.kind() if worker is not None else ENDED_TYPE
        line = worker.line_reached if worker is not None else None
        for reply in _failure_replies(pending.request, text, pending.published, kind, line, scan_ran):
            self._publish(reply)

    def _answer_all(self, worker: Worker, scan_ran: bool = True) -> None:
        """Answers every request the worker still had, now that it has ended."""
        text = worker.ended or end_text(None)
        while worker.pending:
            pending = worker.pending.popleft()
            self._answer(pending, text, worker, scan_ran=scan_ran and pending.sent_at is not None
                         and worker.reported)

    def _fail(self, worker: Worker, text: str, kind: str | None = None, scan_ran: bool = True) -> None:
        """Ends the worker and its tree for the reason `text`, answering what it still had."""
        if worker.ended is None:
            worker.ended = text
            worker.type = kind
        worker.kill()
        self._answer_all(worker, scan_ran=scan_ran)
        self._done_with(worker, text)

    def _done_with(self, worker: Worker, text: str) -> None:
        """Lets go of the worker: ended, unwatched, closed, no longer running a scan."""
        worker.end(text)
        self._answer_all(worker)
        self._unwatch(worker)
        worker.close()
        self._workers.discard(worker)
        if worker.pid is not None and worker.status is None:
            self._by_pid.setdefault(worker.pid, worker)  # its end is still told, and then forgotten
        for key, running in list(self._running.items()):
            if running is worker:
                del self._running[key]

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
        if worker.closed_at is not None or worker.channel < 0:
            return
        try:
            messages, closed = worker.inbox.read(worker.channel)
        except worker_channel.ChannelGarbled as error:
            self._fail(worker, f"The scan's process sent the daemon {error}")
            return
        if messages or closed:
            worker.last_read = time.monotonic()
        for message in messages:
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

    def _take(self, worker: Worker, message: dict) -> str | None:
        """Acts on one message of the worker; what is wrong with it, if it cannot be one."""
        if set(message) == {"pid"} and isinstance(message["pid"], int) and not worker.reported:
            worker.reported = True
            return None
        pending = worker.pending[0] if worker.pending and worker.pending[0].sent_at is not None else None
        if set(message) == {"reply"} and isinstance(message["reply"], dict) and pending is not None:
            reply = message["reply"]
            refusal = reply_refusal(pending.request, reply)
            if refusal is not None:
                output(f"Dropped a reply of the scan's process ({worker.pid}): {refusal}")
                return None
            pending.published.append(reply.get("type"))
            if self.context is not None:
                self.context.publisher.send_json(reply)
            if pending.request.get("action") == "scan" and reply.get("type") in ("recommendations",
                                                                                 "recommendation_failure"):
                # Its results are whole: the requests that follow its recommendations are about them.
                self._keep(worker, pending)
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

    def _model_answered(self, worker: Worker, answer: dict) -> None:
        worker.asking = False
        if worker not in self._workers or worker.ended is not None or worker.channel < 0:
            return  # it ended meanwhile: its requests were answered saying so
        worker.outbox.add({"agent_answer": answer})
        self._flush(worker)

    def _finished(self, worker: Worker, pending: _Pending, kept: bool) -> None:
        if pending.request.get("action") != "scan" or worker.key is not None:
            return
        if kept:
            self._keep(worker, pending)
        if worker.key is None:
            self._done_with(worker, "The scan's process was ended")

    def _keep(self, worker: Worker, pending: _Pending) -> None:
        file_path = get_value_from_json(pending.request, "path", "file")
        workspace = get_value_from_json(pending.request, "path", "workspace")
        for key, running in list(self._running.items()):
            if running is worker:
                del self._running[key]
        if worker.key is not None or worker.ended is not None or not isinstance(file_path, str):
            return
        self.store.keep(file_path, workspace if isinstance(workspace, str) else os.getcwd(), worker)
        worker.key = self.store.resolve(file_path)
        self._evicted.discard(worker.key)

    # ------------------------------------------------------------------ the fork server and ends

    def _watch_server(self) -> None:
        import zmq

        if self.context is None:
            return
        server = self._server
        self.context.watch(server.control.fileno(), zmq.POLLIN, lambda ready: self._server_answers(server))
        self.context.watch(server.notices, zmq.POLLIN, lambda ready: self._server_ends(server))

    def _server_answers(self, server: _ForkServer) -> None:
        if server is not self._server:
            return
        try:
            started = server.answers()
        except WorkerGone:
            self._replace_server(server.gone())
            return
        now = time.monotonic()
        for worker, pid in started:
            worker.pid = pid
            worker.answered_at = now
            if pid in self._early_ends:
                self._told_end(worker, self._early_ends.pop(pid))
            elif worker in self._workers:
                self._by_pid[pid] = worker
                self._watch(worker)
            else:  # let go of before its pid came
                self._by_pid[pid] = worker
                end_trees([pid])

    def _server_ends(self, server: _ForkServer) -> None:
        if server is not self._server:
            return
        try:
            ends = server.ends()
        except WorkerGone:
            self._server_answers(server)
            if server is self._server:
                self._replace_server(server.gone())
            return
        for pid, status in ends:
            worker = self._by_pid.pop(pid, None)
            if worker is None:
                self._early_ends[pid] = status
            else:
                self._told_end(worker, status)

    def _told_end(self, worker: Worker, status: int) -> None:
        worker.status = status
        if worker not in self._workers:
            return
        if worker.ended is None:
            worker.ended = worker.describe_end()
            output(worker.ended)
        # What it wrote before it ended is still to be read: replies it sent come before its end.
        self._read_channel(worker)
        if worker in self._workers:
            self._ended(worker)

    def _ended(self, worker: Worker) -> None:
        """The worker has ended: what it still had is answered; a kept scan stays, saying how it ended."""
        self._answer_all(worker)
        if worker.key is None:
            self._done_with(worker, worker.ended or end_text(None))
        else:
            self._unwatch(worker)
            worker.close()
            self._workers.discard(worker)

    def _replace_server(self, reason: str) -> None:
        """The fork server ended or stopped answering: its workers are ended with their trees, what
        they had is answered, and a new server takes the requests from here on."""
        old = self._server
        old.kill()
        text = "The daemon's fork server " + reason
        output(f"{text}: the scans' processes were ended, and a new fork server started")
        if self.context is not None:
            self.context.unwatch(old.control.fileno())
            self.context.unwatch(old.notices)
        with contextlib.suppress(OSError):
            old.control.close()
        with contextlib.suppress(OSError):
            os.close(old.notices)
        never_started = [worker for worker, _ in old.waiting if worker in self._workers]
        workers = [worker for worker in list(self._workers) + list(self.store.values()) if worker not in never_started]
        end_trees([worker.pid for worker in workers if worker.pid is not None and worker.status is None])
        self._server = _ForkServer(self._build_telemetry, self._actions, replacing=True)
        self._watch_server()
        self._by_pid.clear()
        self._early_ends.clear()
        for worker in never_started:
            self._ask_again(worker)
        for worker in workers:
            worker.killed = True
            if worker.ended is None:
                worker.ended = f"{text}, and the scan's process with it"
            self._answer_all(worker, scan_ran=worker.reported)
            if worker in self._workers:
                self._unwatch(worker)
                worker.close()
                self._workers.discard(worker)
        for key, running in list(self._running.items()):
            if running not in self._workers:
                del self._running[key]

    def _ask_again(self, worker: Worker) -> None:
        """A worker the old fork server never started: its requests go to one of the new server."""
        self._unwatch(worker)
        worker.close()
        self._workers.discard(worker)
        try:
            replacement = self._server.start_worker()
        except WorkerGone as error:
            worker.ended = f"The daemon's fork server cannot start a scan: {error}"
            self._answer_all(worker, scan_ran=False)
            return
        self._workers.add(replacement)
        for key, running in list(self._running.items()):
            if running is worker:
                self._running[key] = replacement
        for pending in worker.pending:
            pending.sent_at = None
        replacement.pending = worker.pending
        worker.pending = collections.deque()
        if replacement.pending:
            self._send(replacement)

    def check(self, context: Any = None) -> None:
        """The deadlines (a polling callback of the daemon's loop)."""
        now = time.monotonic()
        reason = self._server.unresponsive(now)
        if reason is not None:
            self._replace_server(reason)
        for worker in list(self._workers):
            self._check_worker(worker, now)

    def _check_worker(self, worker: Worker, now: float) -> None:
        if worker.closed_at is not None:
            waited = now - worker.closed_at
            if waited >= _DEATH_NOTICE_S and not worker.killed:
                worker.kill()  # it closed its channel and runs on
                worker.type = ENDED_TYPE
                worker.ended = "The scan's process closed its channel to the daemon"
            if waited >= (_END_UNTOLD_S if worker.pid is not None else _DEATH_NOTICE_S):
                self._fail(worker, worker.ended or "The scan's process closed its channel to the daemon")
            return
        if worker.answered_at is not None and not worker.reported and now - worker.answered_at > WORKER_REPORT_S:
            self._fail(worker, f"The scan's process did not report back within {WORKER_REPORT_S:g} s",
                       scan_ran=False)
            return
        if worker.inbox.partial and now - worker.last_read > CHANNEL_SILENCE_S:
            self._fail(worker, f"The scan's process fell silent for {CHANNEL_SILENCE_S:g} s in the middle of a "
                               "message to the daemon")
            return
        pending = worker.pending[0] if worker.pending else None
        if (self._scan_timeout is not None and pending is not None and pending.sent_at is not None
                and pending.request.get("action") == "scan" and now - pending.sent_at > self._scan_timeout):
            self._fail(worker, f"The scan ran longer than {SCAN_TIMEOUT_VARIABLE} allows ({self._scan_timeout:g} s), "
                               "and its process was ended", scan_ran=False)

    # ------------------------------------------------------------------ the end

    def close(self) -> None:
        """Answers every request still waiting, saying the daemon is ending, then ends every worker's
        tree and the fork server."""
        workers = list(self._workers) + [worker for worker in self.store.values() if worker not in self._workers]
        for worker in workers:
            while worker.pending:
                pending = worker.pending.popleft()
                self._answer(pending, DAEMON_ENDING, scan_ran=False)
        end_trees([worker.pid for worker in workers if worker.pid is not None and worker.status is None])
        for worker in workers:
            worker.killed = True
            worker.close()
        self._server.close()
