"""A scan's processes as one tree that ends with it.

A scan's worker is a child subreaper: whatever the script starts, however far it moves away (a
session or a process group of its own, a double fork), re-parents to the worker rather than to the
machine's init process, so the worker's descendants are every process the script left. Ending the
tree stops each of them first, so that none forks on while the tree is read, then kills them, and
reads the tree again until nothing of it runs, as a container's init process ends its container.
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


def end_trees(roots: list[int], timeout: float = END_TREE_S) -> list[int]:
    """Ends every process of the trees below `roots`, the roots included; returns those still running
    after `timeout`, normally none. Each root is killed last, so that its descendants stay below it
    (and readable as such) until they have all been killed."""
    deadline = time.monotonic() + timeout
    stopped: set[int] = set()
    while True:
        states = _states()
        below = [pid for root in roots for pid in descendants(root, states)]
        alive = [pid for pid in below if states[pid][1] not in ("Z", "X")]
        alive_roots = [root for root in roots if states.get(root, (0, "X"))[1] not in ("Z", "X")]
        if not alive and not alive_roots:
            return []
        if time.monotonic() > deadline:
            return alive + alive_roots
        fresh = [pid for pid in alive + alive_roots if pid not in stopped]
        if fresh:
            # A stopped process forks no more: the next reading of the tree is complete.
            for pid in fresh:
                _signal(pid, signal.SIGSTOP)
                stopped.add(pid)
            continue
        for pid in alive or alive_roots:
            _signal(pid, signal.SIGKILL)
        time.sleep(0.002)
