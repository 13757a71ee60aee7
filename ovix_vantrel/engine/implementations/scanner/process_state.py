"""The process-wide settings a scanned script may change, kept apart from the process that scans it.

A script runs inside the daemon as it would run alone: it sees its own path as the whole command
line, and what it changes of the process (warning filters, NumPy's floating-point error handling,
the working folder, the module search path, the command line) is put back when it ends, so that
neither a later scan nor the daemon's own tests run under the settings of an earlier script.
"""

from __future__ import annotations

import contextlib
import logging
import os
import sys
import warnings
from collections.abc import Iterator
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
def run_as_alone(script_path: Any) -> Iterator[None]:
    """Runs the body with `sys.argv` holding only the script's path, and puts back afterwards the
    process settings the body may have changed."""
    saved_argv = sys.argv
    saved_argv_items = list(saved_argv)
    saved_path = list(sys.path)
    saved_folder = os.getcwd()
    numpy_state = _numpy_error_state()
    sys.argv = [script_path if isinstance(script_path, str) else ""]
    try:
        with warnings.catch_warnings():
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
