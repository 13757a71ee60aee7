"""The fork server's side: what runs in the process the daemon forks to start the workers.

It preloads what scans need, forks one worker per request on its control socket and tells each
worker's end on its pipe of ends, ending the trees that ended workers leave to it. It holds none of
the daemon's sockets or keys and touches no worker's handle; the worker it forks runs the code it is
given (the package joins the two), so it imports neither the worker's module nor the daemon's.
"""

from __future__ import annotations

import collections
import contextlib
import logging
import os
import select
import signal
import socket
from typing import Any, Callable, Iterable, NoReturn

from ovix_vantrel.engine.daemons.process_tree import (
    become_subreaper,
    children,
    end_children,
    end_trees,
    hide_from_scans,
    ScanMadeAhead,
    fork_scan_root,
    make_scan_ahead,
    namespace_refusal,
    scan_end_status,
    stray_signals,
)
from ovix_vantrel.engine.daemons.scan_workers.common import Action, PID_FRAME, run_step
from ovix_vantrel.engine.daemons import utils as daemon_utils
from ovix_vantrel.engine.daemons.utils import DaemonContext, output

logger = logging.getLogger(__name__)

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
    steps.append(lambda: context.code_scanner.scanner.scan_code(_WARM_UP_SCRIPT,
                                                                scan_globals={"__file__": "warm_up.py"}))
    return steps


def fork_server_main(control: socket.socket, notices: int, build_telemetry: Callable[[], Any],
                     actions: dict[str, Action], worker_context: Callable[[Callable[[], Any]], DaemonContext],
                     worker_main: Callable[..., None], closed: Iterable[int] = ()) -> NoReturn:
    """The fork server's life, which ends its process whatever ends it: a fork of the daemon never runs
    the daemon's code again. `closed`: what it inherited that only the daemon may hold."""
    try:
        for descriptor in closed:
            with contextlib.suppress(OSError):
                os.close(descriptor)
        _serve(control, notices, build_telemetry, actions, worker_context, worker_main)
    except BaseException as error:
        logger.error("The fork server of the scans failed: %s", error, exc_info=error)
    finally:
        os._exit(1)


def _serve(control: socket.socket, notices: int, build_telemetry: Callable[[], Any], actions: dict[str, Action],
           worker_context: Callable[[Callable[[], Any]], DaemonContext], worker_main: Callable[..., None]) -> None:
    become_subreaper()
    # What a script wrote there would change the daemon: its settings (the address its keys go to), its
    # keys, its test history. A scan's process logs its tests through the daemon instead; the library's
    # database beside them stays the user's, which the script and its tests write as they would alone.
    try:
        from ovix_vantrel.core.db.location import library_files

        kept = library_files()
    except OSError:
        kept = []  # no data folder to keep a library in, which the daemon tells its user itself
    hide_from_scans([daemon_utils.data_folder()], kept=kept)
    wake_read, wake_write = os.pipe()
    os.set_blocking(wake_write, False)
    signal.set_wakeup_fd(wake_write)
    for name in ("SIGINT", "SIGTERM"):
        signal.signal(getattr(signal, name), signal.SIG_DFL)
    # Not for it, and it serves every scan: a script may reach it by number where its scan has no
    # process namespace. Each worker meets them as a plain Python process does.
    for number in stray_signals():
        signal.signal(number, signal.SIG_IGN)
    me = os.getpid()
    # Each worker, with the descriptor its namespace's first process tells the worker's end on.
    workers: dict[int, int | None] = {}
    # The next scan's processes, made while no scan is asked for (see `make_scan_ahead`).
    ahead: ScanMadeAhead | None = None

    def end_adopted() -> None:
        # A worker that died without a namespace of its own leaves its tree to this process: every
        # child here that is no worker.
        end_children(kept={*workers, *([ahead.pid] if ahead is not None else [])})

    def let_go_of_server() -> None:
        # What a process forked for a scan holds of this one's, which only this one may use.
        control.close()
        for descriptor in (notices, wake_read, wake_write, *filter(None, workers.values()),
                           *(ahead.descriptors() if ahead is not None else ())):
            with contextlib.suppress(OSError):
                os.close(descriptor)
        signal.set_wakeup_fd(-1)

    def become_worker(descriptors: list[int]) -> None:
        try:
            for number in (signal.SIGCHLD, *stray_signals()):
                signal.signal(number, signal.SIG_DFL)
            signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGCHLD})
            worker_main(descriptors[0], descriptors[1], context, actions, preload)
        except BaseException as error:
            logger.error("A scan's worker failed: %s", error, exc_info=error)
        finally:
            os._exit(1)

    def make_ahead() -> None:
        nonlocal ahead
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGCHLD})
        try:
            ahead = make_scan_ahead(let_go_of_server, become_worker)
        finally:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGCHLD})

    def tell_end(pid: int, status: int) -> None:
        status = scan_end_status(workers.pop(pid, None), status)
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
            elif ahead is not None and pid == ahead.pid:
                forget_ahead()

    def start_scan(descriptors: list[int]) -> tuple[int, int | None]:
        # In the processes made ahead where there are some; else forked now (and the caller, as for
        # `fork_scan_root`, returns in the scan's process too).
        nonlocal ahead
        made, ahead = ahead, None
        if made is not None:
            try:
                return made.start(descriptors)
            except OSError:
                made.drop()  # ended meanwhile: its end is collected as any orphan's
        return fork_scan_root()

    def forget_ahead() -> None:
        nonlocal ahead
        if ahead is not None:
            ahead.drop()
            ahead = None

    # A worker's end is told from the signal's handler too, so that it is told while a preloading
    # step runs (which takes seconds on a busy machine), not only after it.
    signal.signal(signal.SIGCHLD, lambda *_: reap_workers())
    said_walk = False
    context = worker_context(build_telemetry)
    preload = collections.deque(_preload_steps(context))

    while True:
        if ahead is None and not preload and namespace_refusal() is None:
            # Once whatever scans need is loaded: a scan's processes made later hold all of it.
            make_ahead()
        try:
            # Preloading goes on step by step while no worker is asked for: a scan asked for early
            # starts at once, with what is loaded by then.
            ready = select.select([control, wake_read], [], [], 0 if preload else None)[0]
        except InterruptedError:
            continue
        if not ready and preload:
            run_step(preload.popleft())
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
            pid, told = start_scan(descriptors)
            if pid == 0:
                try:
                    let_go_of_server()
                finally:
                    become_worker(descriptors)
            workers[pid] = told
        finally:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGCHLD})
        if not said_walk and (told is None or namespace_refusal() is not None):
            said_walk = True
            output(f"The scans' processes get no process namespace of their own here: "
                   f"{namespace_refusal() or 'the system has none'}; each scan's processes are ended by "
                   "reading the tree of its process, and the scripts can reach the daemon's data folder (the "
                   "daemon keeps the LLM service address it started with)")
        for descriptor in descriptors:
            os.close(descriptor)
        with contextlib.suppress(OSError):
            control.sendall(PID_FRAME.pack(pid))
