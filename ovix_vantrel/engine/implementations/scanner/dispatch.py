"""Event dispatch: how the trace hooks are installed on every thread and what the dispatcher needs to know of code.

It records nothing of a scan. It may not make states or decide what a value is; it only installs and
removes the hooks that hand the events to the tracer."""

from __future__ import annotations

import logging
import os
import sys
import threading
from types import CodeType, FrameType
from typing import Any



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

