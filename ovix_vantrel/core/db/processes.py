"""Which process started a scan, and whether that process has ended since."""

from __future__ import annotations

import os
import socket
from collections.abc import Mapping
from typing import Any, Optional


def _start_ticks(pid: int) -> Optional[str]:
    """When the process began, in the system's clock ticks since boot; None where the system
    does not say. A process id alone may be reused by a later process."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat_file:
            fields = stat_file.read().rsplit(b")", 1)[1].split()
        return fields[19].decode("ascii")  # the 22nd field; the split drops the first two
    except (OSError, IndexError, UnicodeDecodeError):
        return None


def current_process() -> dict[str, Any]:
    pid = os.getpid()
    return {"pid": pid, "host": socket.gethostname(), "started": _start_ticks(pid)}


def process_has_ended(process: Any) -> bool:
    """Whether the process a scan recorded is certainly gone. A process of another machine,
    or one this system cannot look up, is taken to be alive."""
    if not isinstance(process, Mapping) or os.name != "posix":
        return False
    pid, started = process.get("pid"), process.get("started")
    if not isinstance(pid, int) or isinstance(pid, bool) or pid <= 0:
        return False
    if process.get("host") != socket.gethostname():
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except PermissionError:  # alive, but another user's
        pass
    except OSError:
        return False
    now_started = _start_ticks(pid)
    return started is not None and now_started is not None and now_started != started
