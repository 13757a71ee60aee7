"""The process-wide settings a scanned script may change, kept apart from the process that scans it.

A script runs inside the daemon as it would run alone: it sees its own path as the whole command
line, and what it changes of the process (warning filters, NumPy's floating-point error handling,
the working folder, the module search path, the command line; `run_as_alone`) is put back when it
ends, so that neither a later scan nor the daemon's own tests run under the settings of an earlier
script. Around the script's code itself, `ScriptGuard` puts back what would leave the process
broken (built-in names, cached modules, standard streams, environment variables, signal handlers
and timers) and ends the processes the script forks.
"""

from __future__ import annotations

import builtins
import contextlib
import logging
import os
import signal
import sys
import threading
import time
import traceback
import warnings
from collections.abc import Callable, Iterator
from types import FrameType
from typing import Any

logger = logging.getLogger(__name__)


# NumPy's error handling when it is first imported, for a process in which a script loaded it.
_NUMPY_DEFAULT_ERRORS = {"divide": "warn", "over": "warn", "under": "ignore", "invalid": "warn"}


def _numpy_error_state() -> tuple[dict[str, str], Any]:
    """NumPy's error handling as it is now, its defaults when the process has not loaded NumPy."""
    numpy = sys.modules.get("numpy")
    if numpy is None:
        return dict(_NUMPY_DEFAULT_ERRORS), None
    return numpy.geterr(), numpy.geterrcall()


def _restore_numpy_error_state(state: tuple[dict[str, str], Any]) -> None:
    numpy = sys.modules.get("numpy")
    if numpy is None:
        return
    error_handling, error_call = state
    numpy.seterr(**error_handling)
    numpy.seterrcall(error_call)


@contextlib.contextmanager
def run_as_alone(script_path: Any, source: str | None = None) -> Iterator[None]:
    """Runs the body with `sys.argv` holding only the script's path, and puts back afterwards the
    process settings the body may have changed. The script's warnings (of its `source`) name its
    file and echo its line, as they do when it runs alone."""
    saved_argv = sys.argv
    saved_argv_items = list(saved_argv)
    saved_path = list(sys.path)
    saved_folder = os.getcwd()
    numpy_state = _numpy_error_state()
    sys.argv = [script_path if isinstance(script_path, str) else ""]
    try:
        with warnings.catch_warnings():
            if isinstance(script_path, str) and source is not None:
                warnings.showwarning = _shown_at_the_script(warnings.showwarning, script_path, source)
            yield
    finally:
        # Put back in place as well, so that holders of the original objects see them as they were.
        saved_argv[:] = saved_argv_items
        sys.argv = saved_argv
        sys.path[:] = saved_path
        _restore_numpy_error_state(numpy_state)
        try:
            os.chdir(saved_folder)
        except OSError as error:  # the folder was removed while the script ran
            logger.warning("The working folder %s could not be restored after the scan: %s", saved_folder, error)


def _shown_at_the_script(shown: Callable[..., Any], script_path: str, source: str) -> Callable[..., Any]:
    """`warnings.showwarning` for a script compiled under a name of its own, which no file holds: a
    warning of its code is shown at the script's file, with the line of its source (a notebook's
    joined cells are no file to read it from)."""
    from ovix_vantrel.engine.implementations.scanner.frame_utils import FrameConstants

    lines = source.splitlines()

    def show(message: Any, category: Any, filename: str, lineno: int, file: Any = None, line: Any = None) -> Any:
        if filename == FrameConstants.SCRIPT_MARKER:
            filename = script_path
            if line is None:
                line = lines[lineno - 1] if 0 < lineno <= len(lines) else ""
        return shown(message, category, filename, lineno, file, line)

    return show


# --------------------------------------------------------------------------- the script's run

_MISSING = object()
# Taken once: a script may replace the functions of `os`, and the guard must still tell a forked
# process from the one that scans.
_getpid = os.getpid
_exit_process = os._exit
_STREAMS = (("stdin", "r"), ("stdout", "w"), ("stderr", "w"))
_TIMERS = tuple(getattr(signal, name) for name in ("ITIMER_REAL", "ITIMER_VIRTUAL", "ITIMER_PROF")
                if hasattr(signal, name))
# The calls through which a script takes the scan's trace hook away from a thread, running or future.
_TRACE_SETTERS = ((sys, "settrace"), (threading, "settrace"), (threading, "settrace_all_threads"))


def _restore_entries(current: dict, saved: dict) -> None:
    """Makes `current` hold exactly the entries of `saved`. It calls no built-in function: the script
    may have replaced any of them, and this is how they come back."""
    for name in [name for name in current if name not in saved]:
        del current[name]
    for name, value in saved.items():
        if current.get(name, _MISSING) is not value:
            current[name] = value


def _put_back_entries(current: dict, saved: dict) -> None:
    """Puts back every entry of `saved` that `current` lost or holds another value for; entries added
    since stay."""
    for name, value in saved.items():
        if current.get(name, _MISSING) is not value:
            current[name] = value


class _StreamSpec:
    """How a standard stream was opened, so that one the script closed can be opened again."""

    def __init__(self, name: str, mode: str) -> None:
        self.name = name
        self.mode = mode
        self.stream = getattr(sys, name, None)
        try:
            self.descriptor: int | None = self.stream.fileno()
            self.encoding = self.stream.encoding
            self.errors = self.stream.errors
            self.write_through = bool(getattr(self.stream, "write_through", False))
        except Exception:  # a stand-in without a descriptor (a test's capture, a notebook's stream)
            self.descriptor = None

    def reopen_if_closed(self) -> None:
        if self.descriptor is None or not getattr(self.stream, "closed", False):
            return
        try:
            reopened = open(self.descriptor, self.mode, buffering=1, encoding=self.encoding, errors=self.errors,
                            closefd=False)
            if self.mode == "w" and self.write_through:
                reopened.reconfigure(write_through=True)
        except (OSError, ValueError) as error:
            logger.warning("The standard stream %s closed by the scanned script could not be opened again: %s",
                           self.name, error)
            return
        for name in (self.name, f"__{self.name}__"):
            if getattr(sys, name, None) is self.stream:
                setattr(sys, name, reopened)


class _SignalState:
    """Signal handlers, the blocked-signal mask and the interval timers (alarms among them) of the
    process; signal handlers belong to the main thread, so elsewhere only the timers are kept."""

    def __init__(self) -> None:
        self.taken_at = time.monotonic()
        self.timers = {which: signal.getitimer(which) for which in _TIMERS}
        self.handlers: dict[int, Any] = {}
        self.mask = None
        if threading.current_thread() is not threading.main_thread():
            return
        for number in signal.valid_signals():
            try:
                handler = signal.getsignal(number)
            except (OSError, ValueError):
                continue
            if handler is not None:  # None: a handler installed outside Python, which Python cannot set back
                self.handlers[number] = handler
        if hasattr(signal, "pthread_sigmask"):
            self.mask = signal.pthread_sigmask(signal.SIG_BLOCK, [])

    def restore(self) -> None:
        # Timers first: an alarm the script left must not go off once its handler is gone.
        elapsed = time.monotonic() - self.taken_at
        for which, (delay, interval) in self.timers.items():
            if delay > 0 and which == getattr(signal, "ITIMER_REAL", None):
                delay = max(delay - elapsed, 1e-6)
            signal.setitimer(which, delay, interval)
        for number, handler in self.handlers.items():
            if signal.getsignal(number) is handler:
                continue
            try:
                signal.signal(number, handler)
            except (OSError, ValueError, TypeError) as error:
                logger.warning("The handler of signal %s could not be restored after the scan: %s", number, error)
        if self.mask is not None:
            self._drop_held_signals()
            signal.pthread_sigmask(signal.SIG_SETMASK, self.mask)

    def _drop_held_signals(self) -> None:
        """Signals the script held off and left pending end with the script, as they do with a process of
        its own that exits: delivered once the mask is put back, one whose default ends a process (a
        SIGTERM it sent itself) would end the scan's process after the script ran to its end."""
        held = signal.pthread_sigmask(signal.SIG_BLOCK, []) - self.mask
        for number in signal.sigpending() & held:
            with contextlib.suppress(OSError, ValueError):
                signal.sigtimedwait([number], 0)


def _end_forked_child(error: BaseException | None) -> None:
    """Ends a process the script forked, where the script's code ends in it, with the status that
    code would have left a process of its own with; it never returns into the scanner."""
    status = 0
    try:
        if isinstance(error, SystemExit):
            code = error.code
            if code is None or isinstance(code, int):
                status = code or 0
            else:
                print(code, file=sys.stderr)
                status = 1
        elif error is not None:
            traceback.print_exception(error)
            status = 1
        for stream in (sys.stdout, sys.stderr):
            if stream is not None:
                stream.flush()
    finally:
        _exit_process(status)


class ScriptGuard:
    """Keeps the process that runs a script intact: whatever the script changed of it is put back
    when its code ends.

    The built-in names, the module cache's entries, the attributes of `sys` (its streams and hooks
    among them), the environment variables, signal handlers, the signal mask and interval timers
    come back as they were; a standard stream the script closed is opened again. A process the
    script forked ends where the script's code ends in it.

    A script that removes the trace hook (`sys.settrace(None)`, `threading.settrace(None)`) ends its
    own tracing only: the scan's hook stays. One that installs a hook of its own (a debugger) takes
    the scan's away, unless the scan's hook puts itself back (`hook_comes_back`, as the compiled
    dispatcher's does when the script's frames run on): `trace_removed_at` is the line at which
    the script first did, None when it never did.

    A guard serves one run of one script; it is entered and left on the same thread.
    """

    def __init__(self, is_user_code: Callable[[FrameType], Any] | None = None, hook_comes_back: bool = False) -> None:
        self.trace_removed_at: int | None = None
        self._is_user_code = is_user_code
        self._hook_comes_back = hook_comes_back

    def __enter__(self) -> ScriptGuard:
        self._pid = _getpid()
        self._builtins = dict(builtins.__dict__)
        self._modules = dict(sys.modules)
        self._sys = dict(sys.__dict__)
        self._environ = os.environ
        self._environment = dict(os.environ)
        self._streams = [_StreamSpec(name, mode) for name, mode in _STREAMS]
        self._signals = _SignalState()
        hooks = {sys: sys.gettrace(), threading: threading.gettrace()}
        self._scan_hooks = [hook for hook in hooks.values() if hook is not None]
        self._trace_setters = [(module, name, getattr(module, name)) for module, name in _TRACE_SETTERS
                               if hasattr(module, name)]
        for module, name, setter in self._trace_setters:
            setattr(module, name, self._watched_trace_setter(setter, hooks[module]))
        return self

    def __exit__(self, kind: Any, error: BaseException | None, trace: Any) -> bool:
        # Before anything else, which may call a built-in the script replaced.
        _restore_entries(builtins.__dict__, self._builtins)
        if _getpid() != self._pid:
            _end_forked_child(error)
        for restore in (self._restore_sys, self._restore_modules, self._restore_environment, self._signals.restore):
            try:
                restore()
            except Exception as failure:
                logger.warning("A process setting the scanned script changed could not be restored: %s", failure,
                               exc_info=failure)
        return False

    def _restore_sys(self) -> None:
        _put_back_entries(sys.__dict__, self._sys)
        for module, name, setter in self._trace_setters:
            setattr(module, name, setter)
        for spec in self._streams:
            spec.reopen_if_closed()

    def _restore_modules(self) -> None:
        _put_back_entries(sys.modules, self._modules)

    def _restore_environment(self) -> None:
        os.environ = self._environ
        _restore_entries(os.environ, self._environment)

    def _watched_trace_setter(self, setter: Any, scan_hook: Any) -> Any:
        guard = self

        def set_trace_function(function: Any) -> Any:
            if function is None and scan_hook is not None:
                # A removal ends the script's own tracing; the scan's goes on.
                function = scan_hook
            elif (function is not None and not guard._hook_comes_back and guard.trace_removed_at is None
                  and not guard._is_scan_hook(function)):
                guard.trace_removed_at = guard._calling_line(sys._getframe(1))
            return setter(function)

        set_trace_function.__doc__ = setter.__doc__
        return set_trace_function

    def _calling_line(self, frame: FrameType) -> int:
        """The line of the script's own code that led to the call: a debugger's library code may
        be the one that makes it."""
        caller = frame
        while self._is_user_code is not None and caller is not None and not self._is_user_code(caller):
            caller = caller.f_back
        return (caller or frame).f_lineno

    def _is_scan_hook(self, function: Any) -> bool:
        for hook in self._scan_hooks:
            try:
                if function is hook or function == hook:
                    return True
            except Exception:  # a callable of the script's whose comparison fails is not the scan's
                continue
        return False
