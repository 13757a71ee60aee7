"""How much memory the engine's own work on a scan may hold: parsing a script, computing its
recommendations.

What a script does is its own; what the engine does for it (a parse of a script of millions of
statements, statistics over an array of gigabytes the script never wrote) must not grow until the
system's out-of-memory killer picks the process. The bound is a share of the memory the process may
have: the machine's, a cgroup's limit, or the address-space or data limit the user set, whichever is
least.

For the length of the work, the process's data limit (`RLIMIT_DATA`, which the kernel checks on every
private writable mapping and heap growth, in Python or in native code) is lowered to what the process
has mapped privately now plus what is left below the bound of its resident size: an allocation that
would take the process past the bound fails before it is made, with MemoryError, however large it is
and however fast it comes. Reservations that are not writable (allocator arenas, guard pages) are not
counted, nor is memory the process had mapped before the work and the work then writes: the engine
reads the script's data, it does not write it, and reading a page never written takes no memory. The
limit the process had is put back when the work is over.

Off unless a process turns it on (`set_share`): the scans' worker processes do; a user's own
process keeps what it had. Imports only the standard library.
"""

from __future__ import annotations

import contextlib
import os
import threading
from pathlib import Path
from typing import Iterator

from ovix_vantrel.engine.number_settings import number_setting

# The setting of the share, a number in (0, 1].
MEMORY_SHARE_VARIABLE = "OVIX_WORK_MEMORY_SHARE"
DEFAULT_MEMORY_SHARE = 0.5
_STATUS = Path("/proc/self/status")


class MemoryBoundReached(MemoryError):
    """The engine's work stopped because it would have taken the process past its bound."""


_share: float | None = None
# The limit is the process's, not a thread's: work started while bounded work runs keeps to that bound.
_bounding = threading.Lock()
_held = False


def memory_share_setting() -> float:
    """The share of the process's memory limit the engine's work may hold, from `OVIX_WORK_MEMORY_SHARE`."""
    return number_setting(MEMORY_SHARE_VARIABLE, float, lambda share: 0 < share <= 1, DEFAULT_MEMORY_SHARE,
                          "a number above 0 and at most 1", f"for a share of {DEFAULT_MEMORY_SHARE}")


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


def bounding() -> bool:
    """Whether bounded work runs in this process now under its lowered limit: a MemoryError there is
    the bound's."""
    return _held


def _own_memory() -> tuple[int, int]:
    """The process's private writable mappings (what its data limit counts) and resident size, in bytes."""
    sizes = {}
    for line in _STATUS.read_text().splitlines():
        name, _, value = line.partition(":")
        if name in ("VmData", "VmRSS"):
            sizes[name] = int(value.split()[0]) * 1024
    return sizes["VmData"], sizes["VmRSS"]


def _gib(size: int) -> str:
    return f"{size / (1 << 30):.2f} GiB"


def _lower_data_limit(limit: int) -> tuple[int, int] | None:
    """Lowers the process's data limit to `limit` (never raises it); the limit it had, where it was lowered."""
    try:
        import resource

        soft, hard = resource.getrlimit(resource.RLIMIT_DATA)
        if soft != resource.RLIM_INFINITY and soft <= limit:
            return None
        resource.setrlimit(resource.RLIMIT_DATA, (limit if hard == resource.RLIM_INFINITY else min(limit, hard), hard))
        return soft, hard
    except (ImportError, AttributeError, OSError, ValueError):
        return None


@contextlib.contextmanager
def _data_limit(limit: int) -> Iterator[bool]:
    """The process's data limit at most `limit` for the body; whether it was lowered to it."""
    previous = _lower_data_limit(limit)
    try:
        yield previous is not None
    finally:
        if previous is not None:
            import resource

            with contextlib.suppress(OSError, ValueError):
                resource.setrlimit(resource.RLIMIT_DATA, previous)


@contextlib.contextmanager
def memory_bound(work: str) -> Iterator[None]:
    """Runs the body, `work` by name ("the recommendations"), within the process's bound; an allocation
    that would pass it fails, and `MemoryBoundReached` says so, naming the bound."""
    global _held
    limit = memory_limit() if _share is not None and _STATUS.exists() else None
    if limit is None or not _bounding.acquire(blocking=False):
        yield
        return
    try:
        size, source = limit
        bound = int(size * _share)
        private, resident = _own_memory()
        stopped: MemoryError | None = None
        with _data_limit(private + max(0, bound - resident)) as holds:
            _held = holds
            try:
                yield
            except MemoryError as error:
                if not holds:
                    raise
                stopped = error
            finally:
                _held = False
    finally:
        _bounding.release()
    if stopped is not None:  # told once the limit is back, so that telling it needs no memory the bound refused
        raise MemoryBoundReached(
            f"The memory bound stopped {work}: the process would have held more than {_gib(bound)}, the share "
            f"{_share:g} ({MEMORY_SHARE_VARIABLE}) of {source} ({_gib(size)})") from stopped
