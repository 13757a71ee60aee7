"""What every process of the scans shares: the actions a worker serves and the kinds of their replies,
the bounds each side waits by, the framing of the fork server's control socket and how a worker's end
is told.

Imported by the daemon, the fork server and the workers alike, so it imports none of their modules,
nor any other of the daemon's: only the standard library.
"""

from __future__ import annotations

import contextlib
import logging
import os
import re
import signal
import socket
import struct
import tempfile
from typing import Any, Awaitable, Callable

from ovix_vantrel.engine.number_settings import number_setting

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
# The kinds that answer a request whole: after one, the request has nothing more to be told. A chat
# turn has none, as it may send several replies and its end is not one of them; a scan is answered
# whole by its recommendations or by a failure that ends it before them.
FINAL_REPLY_TYPES = {
    "scan": ("recommendations", "recommendation_failure", "scan_failure", "lineage_failure"),
    "test": ("test_result", "test_failure"),
    "rca": ("rca_result", "rca_failure"),
    "run_dsa": ("dsa_result", "dsa_failure"),
    "run_assessment_agent": ("assessment_result", "assessment_error"),
}


# Bounds, not expected durations, each far beyond what a busy machine takes: the fork server's answer
# to a request for a worker (it answers between its preloading steps, one of which may take many
# seconds); a new worker's first message; the rest of a message whose start has come; a dead worker's
# end to be told once its channel closed (a worker may close its channel and run on: it is then
# ended), and then for good; the fork server's end as the daemon exits.
FORK_SERVER_ANSWER_S = 120.0
WORKER_REPORT_S = 300.0
CHANNEL_SILENCE_S = 60.0
DEATH_NOTICE_S = 5.0
END_UNTOLD_S = 600.0
SERVER_END_S = 5.0
# A fork server seen stopped this long while a request waits on it answers no more.
STOPPED_S = 1.0
START_WORKER = b"S"
PID_FRAME = struct.Struct("!q")

# The setting that bounds a scan's time, in seconds; unset: no bound.
SCAN_TIMEOUT_VARIABLE = "OVIX_SCAN_TIMEOUT"


def scan_timeout_setting() -> float | None:
    """The longest a scan may run, from `OVIX_SCAN_TIMEOUT`; None: as long as it takes."""
    return number_setting(SCAN_TIMEOUT_VARIABLE, float, lambda seconds: 0 < seconds < float("inf"), None,
                          "a number of seconds above 0", "to let scans run as long as they take")


# An action's handler, given the request and the daemon's context (a `DaemonContext` of the daemon's
# helpers, which this module does not import).
Action = Callable[[dict, Any], Awaitable[None]]


def workers_available() -> bool:
    """Whether scans can run in worker processes here: the platform forks and passes descriptors."""
    return os.name == "posix" and hasattr(os, "fork") and hasattr(socket, "send_fds")


def signal_text(number: int) -> str:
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
        return f"The scan's process was ended by {signal_text(os.WTERMSIG(status))}"
    if os.WIFEXITED(status):
        return f"The scan's process ended with exit status {os.WEXITSTATUS(status)}"
    return f"The scan's process ended (wait status {status})"


def script_line_reached(crash_report: str) -> int | None:
    """The script's innermost line in a crash report of the interpreter: the failing thread's
    when the report names it, else the first thread's. Only the interpreter's last report counts: it
    is the last thing the process wrote, and the script can write anything on the file before it."""
    from ovix_vantrel.engine.implementations.scanner.frame_utils import FrameConstants

    crash_report = crash_report[max(crash_report.rfind(_FATAL_ERROR), 0):]
    script_frame = re.compile(rf'File "{re.escape(FrameConstants.SCRIPT_MARKER)}", line (\d+)')
    current = crash_report.find("Current thread")
    for text in ((crash_report[current:],) if current >= 0 else ()) + (crash_report,):
        found = script_frame.search(text)
        if found:
            return int(found.group(1))
    return None


# How the interpreter starts its report of a fatal error (a signal that ends the process).
_FATAL_ERROR = "Fatal Python error: "


def crash_report_file() -> int:
    """A file that no other process can open by name, for a worker's crash report. A file, not a
    pipe: a report of many threads is longer than a pipe holds, and the failing thread's part of
    it, which names the script's line, comes last."""
    if hasattr(os, "memfd_create"):
        return os.memfd_create("ovix_vantrel crash report", os.MFD_CLOEXEC)
    descriptor, name = tempfile.mkstemp(prefix="ovix_vantrel-crash-")
    os.unlink(name)
    return descriptor


def read_whole(descriptor: int) -> str:
    chunks = []
    with contextlib.suppress(OSError):
        while chunk := os.pread(descriptor, 65536, sum(map(len, chunks))):
            chunks.append(chunk)
    return b"".join(chunks).decode("utf-8", "replace")


def run_step(step: Callable[[], Any]) -> None:
    try:
        step()
    except Exception as error:  # a worker meets it again where it needs it, and reports it there
        logger.debug("Preloading for the scans failed: %s", error)
