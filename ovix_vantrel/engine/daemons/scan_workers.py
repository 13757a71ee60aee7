"""Each scanned script runs in a worker process of its own.

The daemon forks a fork server early in its start-up, before it opens its ZeroMQ sockets (so the
server holds none of their threads or descriptors). The server loads and builds what scans need once,
then forks one worker per scan. A worker runs the script as `__main__` with its standard input on the
null device, keeps what the scan recorded and serves that scan's tests, RCAs and agent actions; it is
the leader of a process group of its own, so that ending it ends everything the script started
(children, pools, threads, `atexit` handlers). The daemon talks to a worker over a pipe of its own
and relays its replies; a worker that dies answers its pending request through the daemon, naming how
it ended and, when its crash report tells it, the script's line it had reached.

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
import signal
import socket
import sys
import tempfile
import time
import types
import warnings
from multiprocessing.connection import Connection
from typing import Any, Awaitable, Callable

from ovix_vantrel.agent import settings as agent_settings
from ovix_vantrel.engine.daemons.process_environment import set_environment
from ovix_vantrel.engine.daemons.scan_store import ScanStore
from ovix_vantrel.engine.daemons import utils as daemon_utils
from ovix_vantrel.engine.daemons.utils import (
    DaemonContext,
    default_code_scanner_factory,
    get_value_from_json,
    output,
    publish_json,
    reset_agent_providers,
)

logger = logging.getLogger(__name__)

# The actions that need a scan's recorded objects, and so run in the worker holding that scan.
SCAN_ACTIONS = ("scan", "test", "rca", "run_dsa", "llm_chat", "run_assessment_agent")
# How long the daemon waits for the fork server to end; and, once a worker has closed its pipe,
# for its end to be told before the daemon ends it (a worker may close its pipe and run on). The
# daemon then goes on waiting for the end to be told, which says how the worker ended.
_SERVER_END_S = 5.0
_DEATH_NOTICE_S = 5.0
_END_UNTOLD_S = 600.0
_WAIT_ROUND_S = 0.5
_START = b"S"
_PR_SET_CHILD_SUBREAPER = 36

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

    def __init__(self, connection: Connection) -> None:
        self._connection = connection

    def send_json(self, obj: Any, flags: int = 0, **kwargs: Any) -> None:
        self._connection.send_bytes(json.dumps({"reply": obj}).encode())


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
        return self._scanner.scan_code(code_str, scan_globals=module.__dict__, scan_locals=scan_locals)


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
    if agent_settings.held() is None:  # until now the agents read the environment the worker was forked with
        before = {name: os.environ[name] for name in agent_settings.AGENT_VARIABLES if name in os.environ}
        agent_settings.hold(agents)
        return before != agents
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


def _worker_main(channel: int, crash_report: int, context: DaemonContext, actions: dict[str, Action]) -> None:
    """The worker's life: it serves requests until the daemon closes its pipe, then ends."""
    os.setsid()
    _stdin_from_null_device()
    floor = _descriptor_floor()
    channel = _move_up(channel, floor)
    crash_report = _move_up(crash_report, floor)
    _keep_own_streams_out_of_reach(floor)
    faulthandler.enable(file=crash_report, all_threads=True)
    if hasattr(signal, "SIGXCPU"):  # the processor-time limit, whose default action ends the process
        faulthandler.register(signal.SIGXCPU, file=crash_report, all_threads=True, chain=True)
    connection = Connection(channel)
    relay = _Relay(connection)
    context.publisher = relay
    connection.send_bytes(json.dumps({"pid": os.getpid()}).encode())
    loop = asyncio.new_event_loop()
    while True:
        try:
            message = json.loads(connection.recv_bytes())
        except (EOFError, OSError):
            os._exit(0)
        _apply_environment(message["environ"], message.get("agents"))
        if message.get("workspace") is not None:
            context.scan_results.workspace = message["workspace"]
        request = message["request"]
        chat = message.get("chat")
        done: dict[str, Any] = {"done": True}
        try:
            if chat is not None:
                keep_chat_history(chat["key"], chat["history"])
            loop.run_until_complete(actions[request["action"]](request, context))
            if chat is not None:
                done["chat"] = {"key": chat["key"], "history": chat_history_text(chat["key"])}
        except Exception as error:
            output(json.dumps({"error": f"Request failed ({request['action']}): {error}"}))
            logger.debug("Request failed", exc_info=error)
        done["kept"] = len(context.scan_results) > 0
        try:
            connection.send_bytes(json.dumps(done).encode())
        except OSError:
            os._exit(0)


# --------------------------------------------------------------------------- the fork server

def _become_subreaper() -> None:
    """Orphans of a worker (the children of a script whose worker was ended) are reaped here."""
    if not sys.platform.startswith("linux"):
        return
    with contextlib.suppress(Exception):
        import ctypes

        ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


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
    _become_subreaper()
    wake_read, wake_write = os.pipe()
    os.set_blocking(wake_write, False)
    signal.set_wakeup_fd(wake_write)
    for name in ("SIGINT", "SIGTERM"):
        signal.signal(getattr(signal, name), signal.SIG_DFL)
    workers: set[int] = set()

    def tell_end(pid: int, status: int) -> None:
        workers.discard(pid)
        # What the script started dies with its scan, also when the worker died by itself: the
        # group is still there while any of them is.
        with contextlib.suppress(OSError):
            os.killpg(pid, signal.SIGKILL)
        with contextlib.suppress(OSError):
            os.write(notices, f"ended {pid} {status}\n".encode())

    def reap_workers() -> None:
        # Only the workers, whose pids are known: any other child is a library's, which waits for
        # it itself.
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
            for pid in workers:
                with contextlib.suppress(OSError):
                    os.killpg(pid, signal.SIGKILL)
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
                    # A worker asked for before preloading ended loads the rest itself: imports
                    # change the process (sklearn adds a warnings filter, for one), and a script must
                    # meet the same process whenever its scan was asked for.
                    while preload:
                        _run_step(preload.popleft())
                    _worker_main(descriptors[0], descriptors[1], context, actions)
                except BaseException as error:
                    logger.error("A scan's worker failed: %s", error, exc_info=error)
                finally:
                    os._exit(1)
            workers.add(pid)
        finally:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGCHLD})
        for descriptor in descriptors:
            os.close(descriptor)


# --------------------------------------------------------------------------- the daemon's side

class WorkerGone(Exception):
    """The worker ended, or can no longer be reached, before it finished the request."""


class Worker:
    """The daemon's handle on one worker: its pipe, its crash report, and how it ended."""

    def __init__(self, connection: Connection, crash_report: int) -> None:
        self.connection = connection
        self.crash_report = crash_report
        self.pid: int | None = None
        self.status: int | None = None
        self.ended: str | None = None  # how it ended, once it has
        self.line_reached: int | None = None  # the script's line it crashed on, when known
        self.killed = False  # by the daemon, as it had closed its pipe

    def kill(self) -> None:
        """Kills the worker's whole process group; its end is still to be told."""
        if self.pid is not None and self.ended is None and not self.killed:
            self.killed = True
            with contextlib.suppress(OSError):
                os.killpg(self.pid, signal.SIGKILL)

    def end(self) -> None:
        """Ends the worker with its whole process group."""
        self.kill()
        self.close()
        if self.ended is None:
            self.ended = "The scan's process was ended"

    def close(self) -> None:
        with contextlib.suppress(OSError):
            self.connection.close()
        with contextlib.suppress(OSError):
            os.close(self.crash_report)
        self.crash_report = -1

    def kind(self) -> str:
        """The error type of the worker's end (see `end_kind`)."""
        return ENDED_TYPE if self._killed_for_its_pipe() else end_kind(self.status)

    def _killed_for_its_pipe(self) -> bool:
        return (self.killed and self.status is not None and os.WIFSIGNALED(self.status)
                and os.WTERMSIG(self.status) == signal.SIGKILL)

    def describe_end(self) -> str:
        """How the worker ended, once its end has been told: by then its crash report is whole."""
        if self._killed_for_its_pipe():
            return "The scan's process closed its pipe to the daemon"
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


def _failure_replies(request: dict, worker: Worker, published: list[str]) -> list[dict]:
    """The replies that answer `request` when its worker ended after it had published replies of
    the types in `published`."""
    text = worker.ended or end_text(None)
    action = request.get("action")
    path = request.get("path")
    test_id = request.get("test_id")
    if action == "scan":
        file_path = get_value_from_json(request, "path", "file")
        if "df_lineage" not in published:
            from ovix_vantrel.engine.implementations.scanner.scan_results import CodeScannerResult

            scan_error = {"type": worker.kind(), "message": text, "filename": file_path,
                          "line_number": worker.line_reached, "traceback": None,
                          **_notebook_cell(request, worker.line_reached)}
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


def _is_exit_request(frame: bytes) -> bool:
    try:
        request = json.loads(frame)
    except (ValueError, RecursionError):
        return False
    return isinstance(request, dict) and request.get("action") == "exit"


class ScanWorkers:
    """The daemon's workers: one per kept scan, bounded by the kept-scans setting."""

    def __init__(self, build_telemetry: Callable[[], Any], actions: dict[str, Action]) -> None:
        control, server_end = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        notices_read, notices_write = os.pipe()
        # Forking leaves the daemon's other threads (its parent watch) behind, as intended.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            pid = os.fork()
        if pid == 0:
            try:
                control.close()
                os.close(notices_read)
                _fork_server_main(server_end, notices_write, build_telemetry, actions)
            except BaseException as error:
                logger.error("The fork server of the scans failed: %s", error, exc_info=error)
            finally:
                os._exit(1)
        server_end.close()
        os.close(notices_write)
        os.set_blocking(notices_read, False)
        self._server_pid = pid
        self._control = control
        self._notices = notices_read
        self._notice_text = ""
        self._by_pid: dict[int, Worker] = {}
        # Ends told before the daemon read the worker's pid (it reads the pid with the first reply).
        self._early_ends: dict[int, int] = {}
        self.store = ScanStore(limit=1)
        self.held_frames: collections.deque[bytes] = collections.deque()
        self.subscriber: Any = None
        self.should_stop: Callable[[], bool] = lambda: False

    def attach(self, context: DaemonContext, subscriber: Any, should_stop: Callable[[], bool]) -> None:
        """Serves the daemon's context: its kept scans become workers, ended when they are dropped;
        requests that come while a worker is busy are read from `subscriber` and held."""
        self.store = context.scan_results
        self.store.on_drop = lambda worker: worker.end()
        self.subscriber = subscriber
        self.should_stop = should_stop
        context.scan_workers = self
        context.add_polling_callback(self.collect_notices)

    # ------------------------------------------------------------------ notices of ended workers

    def collect_notices(self, context: Any = None) -> None:
        """Takes note of the workers that ended (a polling callback of the daemon's loop too)."""
        try:
            chunk = os.read(self._notices, 65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            chunk = b""
        if not chunk:
            self._server_gone()
            return
        self._notice_text += chunk.decode()
        *lines, self._notice_text = self._notice_text.split("\n")
        for line in lines:
            _, pid, status = line.split()
            worker = self._by_pid.pop(int(pid), None)
            if worker is None:
                self._early_ends[int(pid)] = int(status)
            else:
                self._take_end(worker, int(status))

    def _take_end(self, worker: Worker, status: int) -> None:
        worker.status = status
        if worker.ended is None:
            worker.ended = worker.describe_end()
            output(worker.ended)

    def _know(self, worker: Worker, pid: int) -> None:
        worker.pid = pid
        if pid in self._early_ends:
            self._take_end(worker, self._early_ends.pop(pid))
        else:
            self._by_pid[pid] = worker

    def _server_gone(self) -> None:
        for worker in self._by_pid.values():
            if worker.ended is None:
                worker.ended = "The scan's process ended with the daemon's fork server"
        self._by_pid.clear()

    # ------------------------------------------------------------------ requests

    def _start_worker(self) -> Worker:
        daemon_end, worker_end = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        crash_report = _crash_report_file()
        try:
            socket.send_fds(self._control, [_START], [worker_end.fileno(), crash_report])
        except OSError as error:
            daemon_end.close()
            os.close(crash_report)
            raise WorkerGone("The daemon's fork server has ended: start the daemon again") from error
        finally:
            worker_end.close()
        return Worker(Connection(daemon_end.detach()), crash_report)

    def _worker_of(self, request: dict) -> Worker | None:
        path = request.get("filename") if request.get("action") == "llm_chat" else request.get("path")
        return self.store.get(path) if isinstance(path, (str, os.PathLike)) else None

    def serves(self, request: dict) -> bool:
        """Whether a worker answers the request: a scan always starts one; another request goes to the
        worker of the file it names, and is answered by the daemon itself when none holds it."""
        return request.get("action") == "scan" or self._worker_of(request) is not None

    def run(self, request: dict, context: DaemonContext) -> None:
        if request.get("action") == "scan":
            self._scan(request, context)
            return
        self._forward(self._worker_of(request), request, context, workspace=self.store.workspace)

    def _chat_of(self, request: dict) -> dict | None:
        """A chat turn's history with its file, which the daemon keeps: it outlives the file's worker,
        so that a chat goes on over a new scan of the file."""
        filename = request.get("filename")
        if request.get("action") != "llm_chat" or not isinstance(filename, str):
            return None
        key = self.store.resolve(filename)
        return {"key": key, "history": chat_history_text(key)}

    def _scan(self, request: dict, context: DaemonContext) -> None:
        try:
            worker = self._start_worker()
        except WorkerGone as error:
            publish_json({"type": "scan_failure", "result": str(error),
                          "filename": get_value_from_json(request, "path", "file")}, context.publisher)
            return
        kept = self._forward(worker, request, context, workspace=None)
        file_path = get_value_from_json(request, "path", "file")
        workspace = get_value_from_json(request, "path", "workspace")
        if kept and worker.ended is None and isinstance(file_path, str):
            self.store.keep(file_path, workspace if isinstance(workspace, str) else os.getcwd(), worker)
        else:
            worker.end()

    def _forward(self, worker: Worker, request: dict, context: DaemonContext, workspace: str | None) -> bool:
        """Sends the request to the worker and relays its replies until it is done; True when the
        worker then holds a scan."""
        published: list[str] = []
        if worker.ended is None:
            try:
                message = {"request": request, "environ": daemon_utils.script_environment(),
                           "agents": agent_settings.snapshot(), "workspace": workspace,
                           "chat": self._chat_of(request)}
                worker.connection.send_bytes(json.dumps(message).encode())
                return self._relay(worker, context, published)
            except WorkerGone:
                pass
            except (OSError, ValueError, TypeError) as error:
                if worker.ended is None:
                    worker.ended = f"The scan's process could not be reached ({error})"
                    worker.end()
        for reply in _failure_replies(request, worker, published):
            publish_json(reply, context.publisher)
        return False

    def _relay(self, worker: Worker, context: DaemonContext, published: list[str]) -> bool:
        while self._wait(worker):
            try:
                message = json.loads(worker.connection.recv_bytes())
            except (EOFError, OSError):
                self._await_end(worker)
                break
            if "pid" in message:
                self._know(worker, message["pid"])
            elif "reply" in message:
                reply = message["reply"]
                if isinstance(reply, dict):
                    published.append(reply.get("type"))
                context.publisher.send_json(reply)
            elif message.get("done"):
                chat = message.get("chat")
                if chat is not None:
                    keep_chat_history(chat["key"], chat["history"])
                return bool(message.get("kept"))
        raise WorkerGone()

    def _wait(self, worker: Worker) -> bool:
        """Waits until the worker has something to say (True) or has ended with nothing more to say
        (False); requests that come meanwhile are held, and an "exit" among them ends the worker."""
        while True:
            self._wait_round([worker.connection.fileno()])
            if worker.connection.poll(0):
                return True
            if worker.ended is not None or self._ended_as_the_daemon_exits(worker):
                return False

    def _wait_round(self, watched: list[int]) -> None:
        """Waits a while for `watched`, holding the requests that come and taking the ends told."""
        import zmq

        watched = [*watched, self._notices]
        if self.subscriber is not None:
            watched.append(self.subscriber.getsockopt(zmq.FD))
        ready = select.select(watched, [], [], _WAIT_ROUND_S)[0]
        self._hold_requests()
        if self._notices in ready:
            self.collect_notices()

    def _ended_as_the_daemon_exits(self, worker: Worker) -> bool:
        """Ends the worker if the daemon is to exit: an "exit" is among the held requests."""
        if not (self.should_stop() or any(_is_exit_request(frame) for frame in self.held_frames)):
            return False
        while self.held_frames and not _is_exit_request(self.held_frames[0]):
            dropped = self.held_frames.popleft()
            output(f"Request dropped as the daemon exits: {dropped[:200]!r}")
        worker.ended = "The scan's process was ended as the daemon exits"
        worker.end()
        return True

    def _hold_requests(self) -> None:
        import zmq

        if self.subscriber is None:
            return
        while self.subscriber.getsockopt(zmq.EVENTS) & zmq.POLLIN:
            try:
                self.held_frames.append(self.subscriber.recv(zmq.NOBLOCK))
            except zmq.Again:
                return

    def _await_end(self, worker: Worker) -> None:
        """The worker's pipe closed: its end is told once the fork server has reaped it, which on a
        busy machine may take a while. A worker that closed its pipe and runs on is killed, and its
        end then told; only a worker whose end cannot be told (its pid unknown, the fork server
        stuck) is given up on."""
        closed = time.monotonic()
        while worker.ended is None and not self._ended_as_the_daemon_exits(worker):
            waited = time.monotonic() - closed
            if waited >= _DEATH_NOTICE_S:
                worker.kill()
            if waited >= (_END_UNTOLD_S if worker.pid is not None else _DEATH_NOTICE_S):
                worker.ended = "The scan's process closed its pipe to the daemon"
                worker.end()
                return
            self._wait_round([])

    # ------------------------------------------------------------------ the end

    def close(self) -> None:
        """Ends every worker, then the fork server."""
        for worker in list(self.store.values()) + list(self._by_pid.values()):
            worker.end()
        self._control.close()
        deadline = time.monotonic() + _SERVER_END_S
        while time.monotonic() < deadline:
            pid, _ = os.waitpid(self._server_pid, os.WNOHANG)
            if pid:
                break
            time.sleep(0.05)
        else:
            with contextlib.suppress(OSError):
                os.kill(self._server_pid, signal.SIGKILL)
                os.waitpid(self._server_pid, 0)
        os.close(self._notices)
