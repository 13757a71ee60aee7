"""The daemon lives only as long as the process that started it.

The extension can go away without saying "exit" (a crash, a killed editor). A daemon left
behind would keep its publish port bound and keep reconnecting to a request port that any
local program could bind next, so it ends as soon as its parent has gone.
"""

from __future__ import annotations

import logging
import os
import threading
import time
from typing import Callable

logger = logging.getLogger(__name__)

CHECK_INTERVAL_S = 0.5
# Time the message loop gets to end by itself once the parent has gone; a request still
# running (a long scan) or a start-up still waiting for its subscriber is cut off after it.
EXIT_GRACE_S = 5.0


def _windows_process_probe(pid: int) -> Callable[[], bool] | None:
    import ctypes

    synchronize, wait_timeout = 0x00100000, 0x00000102
    kernel32 = ctypes.windll.kernel32  # type: ignore[attr-defined]
    # The handle pins the process object, so a later process given the same id is never
    # taken for the parent.
    handle = kernel32.OpenProcess(synchronize, False, pid)
    if not handle:
        return None
    return lambda: kernel32.WaitForSingleObject(handle, 0) == wait_timeout


def _start_time(pid: int) -> bytes | None:
    """When a process started, in the system's ticks since boot (Linux); None once it is gone or ended."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat:
            fields = stat.read().rsplit(b")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return None if fields[0] in (b"Z", b"X") else fields[19]


# The descriptors the probes hold of the process they watch: the daemon's own, which no process it forks
# for the scans may keep (with one of a process, a privileged script could take that process's descriptors).
WATCH_DESCRIPTORS: set[int] = set()


def _posix_process_probe(parent: int) -> Callable[[], bool]:
    """Whether the process `parent` still runs. A descriptor of that very process (Linux) becomes readable
    once it has ended, whatever its number is given to later; elsewhere an orphan's parent id changes
    (it is adopted by init or a subreaper). A parent id that changed counts only once the process is seen
    gone: a parent that is slow, stopped or busy is never taken for one that ended."""
    import select

    started = _start_time(parent)
    try:
        descriptor = os.pidfd_open(parent)  # type: ignore[attr-defined]
    except (AttributeError, OSError):
        descriptor = None
    if descriptor is not None and os.getppid() != parent:
        os.close(descriptor)  # not the parent any longer: the number may be another process's by now
        return lambda: False
    if descriptor is not None:
        WATCH_DESCRIPTORS.add(descriptor)
        return lambda: not select.select([descriptor], [], [], 0)[0]

    def alive() -> bool:
        return os.getppid() == parent or (started is not None and _start_time(parent) == started)

    return alive


def parent_alive_probe(parent: int | None = None) -> Callable[[], bool] | None:
    """A check whether the process that started this one (`parent`, by default the current parent)
    still runs; None when it cannot be told on this platform."""
    if parent is None:
        parent = os.getppid()
    if os.name == "nt":
        return _windows_process_probe(parent)
    return _posix_process_probe(parent)


class ParentWatch:
    """Watches the parent process on a thread of its own; `parent_gone` is set when it ends."""

    def __init__(self, interval_s: float = CHECK_INTERVAL_S, grace_s: float = EXIT_GRACE_S,
                 parent: int | None = None) -> None:
        self.parent_gone = threading.Event()
        self._interval_s = interval_s
        self._grace_s = grace_s
        self._parent_alive = parent_alive_probe(parent)

    def parent_alive(self) -> bool:
        return self._parent_alive is None or self._parent_alive()

    def start(self) -> None:
        if self._parent_alive is None:
            logger.warning("The daemon cannot watch the process that started it on this platform")
            return
        threading.Thread(target=self._watch, name="ovix-parent-watch", daemon=True).start()

    def _watch(self) -> None:
        assert self._parent_alive is not None
        while self._parent_alive():
            time.sleep(self._interval_s)
        # The end is set off before anything is written: a log that cannot take another line (a pipe
        # nobody reads any longer) would hold this thread, and the message loop with it, for good.
        ending = threading.Timer(self._grace_s, os._exit, (0,))
        ending.daemon = True
        ending.start()
        self.parent_gone.set()
        # Standard output may be a pipe to the ended parent: the log (standard error) copes
        # with a closed stream, a print would not.
        logger.warning("The process that started the daemon has ended; the daemon stops within %s s", self._grace_s)
