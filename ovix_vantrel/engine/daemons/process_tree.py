"""A scan's processes as one tree that ends with it.

A scan's worker is a child subreaper: whatever the script starts, however far it moves away (a
session or a process group of its own, a double fork), re-parents to the worker rather than to the
machine's init process, so the worker's descendants are every process the script left. Ending the
tree stops and kills each process as it reads it, and reads the tree again until a reading finds
nothing of it running, as a container's init process ends its container.
"""

from __future__ import annotations

import contextlib
import ctypes
import os
import signal
import sys
import time

_PR_SET_CHILD_SUBREAPER = 36
_PROC = "/proc"
# Ending a tree is bounded: a process stuck in the kernel (a read of a dead network file system)
# cannot be ended at all, and the caller must go on.
END_TREE_S = 5.0


def become_subreaper() -> bool:
    """Makes the calling process adopt the orphans of its descendants; False where it cannot."""
    if not sys.platform.startswith("linux"):
        return False
    try:
        return ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    except (AttributeError, OSError):
        return False


def _states() -> dict[int, tuple[int, str]]:
    """Every process's parent and state, from `/proc`."""
    found = {}
    try:
        entries = os.listdir(_PROC)
    except OSError:
        return found
    for entry in entries:
        if not entry.isdigit():
            continue
        try:
            with open(f"{_PROC}/{entry}/stat", "rb") as stat:
                fields = stat.read().rsplit(b")", 1)[1].split()
        except (OSError, IndexError):
            continue
        found[int(entry)] = (int(fields[1]), fields[0].decode())
    return found


def process_state(pid: int) -> str | None:
    """The one-letter state of a process (R, S, T, Z...), None once it is gone."""
    try:
        with open(f"{_PROC}/{pid}/stat", "rb") as stat:
            return stat.read().rsplit(b")", 1)[1].split()[0].decode()
    except (OSError, IndexError):
        return None


def descendants(root: int, states: dict[int, tuple[int, str]] | None = None) -> list[int]:
    """The processes below `root`, parents before their children."""
    states = _states() if states is None else states
    children: dict[int, list[int]] = {}
    for pid, (parent, _) in states.items():
        children.setdefault(parent, []).append(pid)
    found, pending = [], list(children.get(root, ()))
    while pending:
        pid = pending.pop()
        found.append(pid)
        pending.extend(children.get(pid, ()))
    return found


def children(pid: int) -> list[int]:
    """The running (not yet ended) children of a process."""
    return [child for child, (parent, state) in _states().items() if parent == pid and state not in ("Z", "X")]


def _signal(pid: int, number: int) -> None:
    with contextlib.suppress(OSError):
        os.kill(pid, number)


def _stop_groups(pids: list[int]) -> None:
    """Stops the whole process group of each of `pids` that leads one: at once, as the kernel signals a
    group, and with any child one of them is forking, so that a group forks on no more however much
    faster than a reading of `/proc` its members come and go. A group is stopped only when its leader
    is one of `pids`: a process of the tree may have joined a group of the daemon's session that is not
    the tree's."""
    for pid in pids:
        with contextlib.suppress(OSError):
            if os.getpgid(pid) == pid:
                os.killpg(pid, signal.SIGSTOP)


def end_trees(roots: list[int], timeout: float = END_TREE_S) -> list[int]:
    """Ends every process of the trees below `roots`, the roots included; returns those still running
    after `timeout`, normally none. Each root is stopped first and killed last, so that its descendants
    stay below it (and readable as such) until they have all been killed."""
    deadline = time.monotonic() + timeout
    _stop_groups(roots)
    for root in roots:
        _signal(root, signal.SIGSTOP)
    while True:
        states = _states()
        alive = [pid for root in roots for pid in descendants(root, states) if states[pid][1] not in ("Z", "X")]
        alive_roots = [root for root in roots if states.get(root, (0, "X"))[1] not in ("Z", "X")]
        if not alive and not alive_roots:
            return []
        if time.monotonic() > deadline:
            return alive + alive_roots
        # Each process is ended as soon as it is read: a tree that forks on as fast as it is read (a
        # child that forks and exits in a loop) would never give a reading without new processes.
        # Stopped before it is killed, a process forks no more while the kill takes effect; a child it
        # forked meanwhile is below a root still, and the next reading finds it.
        _stop_groups(alive)
        for pid in alive:
            _signal(pid, signal.SIGSTOP)
            _signal(pid, signal.SIGKILL)
        if not alive:
            for pid in alive_roots:
                _signal(pid, signal.SIGKILL)
        time.sleep(0.002)
