"""How much memory the engine's own work on a scan may hold: parsing a script, computing its
recommendations.

What a script does is its own; what the engine does for it (a parse of a script of millions of
statements, statistics over an array of gigabytes the script never wrote) must not grow until the
system's out-of-memory killer picks the process. A watch reads the process's resident size while
such work runs and stops the work once it passes a share of the memory the process may have: the
machine's, a cgroup's limit, or the address-space or data limit the user set, whichever is least.

An address-space limit held all the time would break ordinary work (BLAS and allocator reservations,
thread stacks), so the watch lowers it to what the process has mapped only once the bound is passed:
the work's next allocation, in Python or in native code, then fails with MemoryError, which ends it
(or each step of it a caller catches), and the limit is put back when the work is over. Memory the
process had mapped before (an array the script made but never wrote) is not covered.

Off unless a process turns it on (`set_share`): the scans' worker processes do; a user's own
process keeps what it had. Imports only the standard library.
"""

from __future__ import annotations

import contextlib
import math
import os
import threading
from pathlib import Path
from typing import Iterator

# The setting of the share, a number in (0, 1].
MEMORY_SHARE_VARIABLE = "OVIX_WORK_MEMORY_SHARE"
DEFAULT_MEMORY_SHARE = 0.5
# Often enough that an allocation running at memory speed passes the bound by little.
_WATCH_INTERVAL_S = 0.02
_PAGE_SIZE = os.sysconf("SC_PAGE_SIZE") if hasattr(os, "sysconf") else 4096
_STATM = Path("/proc/self/statm")


class MemoryBoundReached(MemoryError):
    """The engine's work stopped because the process's resident size passed its bound."""


_share: float | None = None
_active = threading.local()


def memory_share_setting() -> float:
    """The share of the process's memory limit the engine's work may hold, from `OVIX_WORK_MEMORY_SHARE`."""
    text = os.environ.get(MEMORY_SHARE_VARIABLE, "").strip()
    if not text:
        return DEFAULT_MEMORY_SHARE
    try:
        share = float(text)
    except ValueError:
        share = math.nan
    if not 0 < share <= 1:
        raise ValueError(f"{MEMORY_SHARE_VARIABLE} must be a number above 0 and at most 1, not {text!r}: set it so, "
                         f"or remove it for a share of {DEFAULT_MEMORY_SHARE}")
    return share


def set_share(share: float | None) -> None:
    """Bound this process's work at `share` of its memory limit from now on; None: no bound."""
    global _share
    _share = share


def _finite(value: int | None) -> int | None:
    return value if value is not None and 0 < value < 1 << 62 else None


def _machine_memory() -> int | None:
    with contextlib.suppress(OSError, ValueError):
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    return None


def _cgroup_limit() -> int | None:
    """The memory limit of the process's cgroup (v2 `memory.max`, v1 `memory.limit_in_bytes`), or of the
    nearest of its parents that sets one."""
    limits = []
    with contextlib.suppress(OSError):
        for line in Path("/proc/self/cgroup").read_text().splitlines():
            _, controllers, path = line.split(":", 2)
            if controllers and "memory" not in controllers.split(","):
                continue
            root = Path("/sys/fs/cgroup") if not controllers else Path("/sys/fs/cgroup/memory")
            name = "memory.max" if not controllers else "memory.limit_in_bytes"
            folder = root / path.lstrip("/")
            while True:
                with contextlib.suppress(OSError, ValueError):
                    text = (folder / name).read_text().strip()
                    if text != "max":
                        limits.append(int(text))
                if folder == root or root not in folder.parents:
                    break
                folder = folder.parent
    return min(filter(None, map(_finite, limits)), default=None)


def _rlimits() -> list[int | None]:
    try:
        import resource
    except ImportError:
        return []
    found = []
    for name in ("RLIMIT_AS", "RLIMIT_DATA"):
        number = getattr(resource, name, None)
        if number is not None:
            with contextlib.suppress(OSError, ValueError):
                soft = resource.getrlimit(number)[0]
                found.append(None if soft == resource.RLIM_INFINITY else soft)
    return found


def memory_limit() -> tuple[int, str] | None:
    """The least of the memory the process may have, and what sets it; None where nothing says."""
    found = [(_finite(_machine_memory()), "the machine's memory"), (_cgroup_limit(), "the cgroup's memory limit")]
    found += [(_finite(limit), f"the {name} limit") for limit, name in zip(_rlimits(), ("address-space", "data"))]
    known = [(limit, source) for limit, source in found if limit is not None]
    return min(known) if known else None


def _statm() -> tuple[int, int]:
    """The process's address-space size and resident size, in bytes."""
    size, resident = _STATM.read_text().split()[:2]
    return int(size) * _PAGE_SIZE, int(resident) * _PAGE_SIZE


def _gib(size: int) -> str:
    return f"{size / (1 << 30):.2f} GiB"


class _Watch(threading.Thread):
    def __init__(self, bound: int) -> None:
        super().__init__(name="ovix-memory-bound", daemon=True)
        self.bound = bound
        self.reached = False
        self._done = threading.Event()
        self._lowered: tuple[int, int] | None = None

    def run(self) -> None:
        while not self._done.wait(_WATCH_INTERVAL_S):
            try:
                size, resident = _statm()
            except (OSError, ValueError):
                return
            if resident > self.bound:
                self.reached = True
                self._lower_address_space(size)
                return

    def _lower_address_space(self, size: int) -> None:
        try:
            import resource

            soft, hard = resource.getrlimit(resource.RLIMIT_AS)
            if soft == resource.RLIM_INFINITY or soft > size:
                resource.setrlimit(resource.RLIMIT_AS, (size, hard))
                self._lowered = (soft, hard)
        except (ImportError, OSError, ValueError):
            pass

    def stop(self) -> None:
        self._done.set()
        self.join()
        if self._lowered is not None:
            import resource

            with contextlib.suppress(OSError, ValueError):
                resource.setrlimit(resource.RLIMIT_AS, self._lowered)


@contextlib.contextmanager
def memory_bound(work: str) -> Iterator[None]:
    """Runs the body, `work` by name ("the recommendations"), within the process's bound; past it, the
    body is stopped and `MemoryBoundReached` says so, naming the bound, whatever the body raised or caught."""
    limit = memory_limit() if _share is not None and _STATM.exists() else None
    if limit is None or getattr(_active, "watching", False):
        yield
        return
    size, source = limit
    watch = _Watch(int(size * _share))
    _active.watching = True
    watch.start()
    stopped_by: BaseException | None = None
    try:
        yield
    except Exception as error:
        stopped_by = error
    finally:
        watch.stop()
        _active.watching = False
    if watch.reached:
        raise MemoryBoundReached(
            f"The memory bound stopped {work}: the process held more than {_gib(watch.bound)}, the share "
            f"{_share:g} ({MEMORY_SHARE_VARIABLE}) of {source} ({_gib(size)})") from stopped_by
    if stopped_by is not None:
        raise stopped_by
