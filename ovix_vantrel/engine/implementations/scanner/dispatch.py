"""Event dispatch: how the trace hooks are installed on every thread, what the dispatcher needs to know of
code, and which calls of a user function library code repeats are per-row callbacks to run untraced.

It records, for one scan, the calls that may be callbacks and the functions a model's fit ran inside. It
may not make states or decide what a value is; of the states, it only hands those a repeated callback's
first call recorded to the host tracer's callback states, which the scan drops when it ends."""

from __future__ import annotations

import logging
import os
import sys
import threading
from collections.abc import Callable
from types import CodeType, FrameType
from typing import Any

from ovix_vantrel.engine.implementations.scanner.callbacks import CallSites, is_callback_candidate

try:
    from ovix_vantrel._native import trace as _native_trace
except ImportError:  # a tree without the compiled core still scans, only slower
    _native_trace = None

logger = logging.getLogger(__name__)


def hands_back_to_library(code: CodeType) -> bool:
    """Whether what a library function returns goes back to the library that called it, never to
    the user's code, although the user's frame is the one below it: NumPy runs the dispatcher of a
    public function (`np.sort` calls `_sort_dispatcher`) from C, in the user's call, to find the
    arguments that decide the implementation, and drops its tuple of those arguments."""
    if not code.co_name.endswith("_dispatcher"):
        return False
    numpy_file = getattr(sys.modules.get("numpy"), "__file__", None)
    return numpy_file is not None and code.co_filename.startswith(os.path.dirname(numpy_file) + os.sep)


def _successful_exit(error: SystemExit) -> bool:
    """Whether the exit status the interpreter would give is 0: no code, or a code equal to 0."""
    code = error.code
    return code is None or (isinstance(code, int) and code == 0)


def _settrace_all_threads(trace_function: Any) -> None:
    """Installs (or with None removes) a Python trace function on every thread, running or future.

    With the compiled core the function is called through its trampoline rather than through
    `sys.settrace`, whose write-back of `f_locals` turns a module-level comprehension's loop
    variable into None on interpreters that inline comprehensions (see the trampoline).
    """
    if _native_trace is None:
        if hasattr(threading, "settrace_all_threads"):
            threading.settrace_all_threads(trace_function)
        else:
            threading.settrace(trace_function)
            sys.settrace(trace_function)
        return
    threading.settrace(None if trace_function is None else _NewThreadTrace(trace_function))
    _native_trace.set_python_trace_all_threads(trace_function)


class _CodeSite:
    """What the user-code filter reads of a frame, for a frame the dispatcher has yet to run."""

    __slots__ = ("f_code", "f_globals")

    def __init__(self, code: Any, frame_globals: dict[str, Any] | None) -> None:
        self.f_code = code
        self.f_globals = {} if frame_globals is None else frame_globals


class _NewThreadTrace:
    """The hook a new thread installs itself: its first event moves the thread onto the trampoline."""

    def __init__(self, trace_function: Any) -> None:
        self.trace_function = trace_function

    def __call__(self, frame: FrameType, event: str, arg: Any) -> Any:
        _native_trace.set_python_trace(self.trace_function)
        return self.trace_function(frame, event, arg)


class CallbackWatch:
    """The part of the tracer `host` that tells a per-row callback from a traced call: for each function
    that library code or a comprehension called, how many states the store held when its last traced call
    started; the places the reference tracer saw call them; the functions a model's fit ran inside, whose
    calls are no per-row callbacks and are all traced. It may not make states; it only drops those a
    repeated callback's first call recorded, through the host's callback states."""

    def __init__(self, host: Any) -> None:
        self._host = host
        self._callback_candidates: dict[CodeType, int] = {}
        self._training_functions: set[CodeType] = set()
        self._call_sites = CallSites()

    def clear(self) -> None:
        # The callers held for the call sites hold the script's objects.
        self._callback_candidates = {}
        self._training_functions = set()
        self._call_sites.clear()

    def _note_call(self, frame: FrameType) -> None:
        """A traced call starts: where it may be a callback, the count of states its call starts at."""
        if self._called_back(frame) is not None:
            self._callback_candidates[frame.f_code] = self._host.scan_results.registered_count()

    def _called_back(self, frame: FrameType) -> FrameType | None:
        """The caller of a frame that may be a callback: library code or a comprehension calling a
        plain user function; None for any other call."""
        if (not is_callback_candidate(frame.f_code, self._host._tracked_function_handlers)
                or frame.f_code in self._training_functions):
            return None
        caller = frame.f_back
        if caller is None or self._host._is_traced_user_code(caller):
            return None
        return caller

    def _repeats_call_site(self, frame: FrameType) -> bool:
        """Whether a user frame called by library code or a comprehension repeats its function's
        last call from the same place (the reference of the compiled dispatcher's test)."""
        caller = self._called_back(frame)
        if caller is None:
            return False
        # The library call is its outermost frame: the one the user's traced frame below it runs.
        entry = caller
        while entry.f_back is not None and not self._host._is_traced_user_code(entry.f_back):
            entry = entry.f_back
        repeated, first_repeat = self._call_sites.repeats(frame.f_code, entry, caller)
        if first_repeat and not self._callback_repeated(frame.f_code):
            return False
        return repeated

    def _callback_repeated(self, code: CodeType) -> bool:
        """A place called the function of `code` again: what its first, traced call recorded (every
        state registered since that call started: nothing but the library runs between the two
        calls) is dropped when the scan ends, and its later calls from there run untraced (True).
        A function whose traced call trained a model (a fit run by `joblib.Parallel` or a pool's
        `map`) is no per-row callback: it keeps what it recorded and every call is traced (False).
        Its own thread's first call has returned by the time it repeats, so the fit has been heard."""
        start = self._callback_candidates.pop(code, None)
        if code in self._training_functions:
            return False
        if start is not None:
            self._host._callback_states.extend(self._host.scan_results.registered_since(start))
        return True

    def _noting_trainers(self, hook: Callable[..., None]) -> Callable[..., None]:
        """The fit hook, noting first the functions the fit runs inside: what tells a training
        function from a per-row callback, whatever the other threads do meanwhile."""
        def noted(frame: FrameType, scan_results: Any) -> None:
            caller = frame.f_back
            while caller is not None:
                self._training_functions.add(caller.f_code)
                caller = caller.f_back
            hook(frame=frame, scan_results=scan_results)

        return noted
