"""The daemon's provider keys, kept out of every process that runs the user's code.

A forked process inherits the whole memory of its parent, the environment block it was started with
included (the one `/proc/<pid>/environ` shows, whatever is set or removed later). So the daemon forks
its first fork server before it reads any key: keys it was started with are taken out of its
environment (with every other variable that holds one of their values) by starting its program again
in the same process without them (`restart_without_keys`),
handed over in an anonymous file that the new program reads only once the fork server has been
forked (`take_held_keys`); its settings file is read after that fork too, and a fork server that
replaces the first is a new program, never a fork of the daemon. Then the daemon makes itself
undumpable where the system allows it (`not_dumpable`): other processes of the user can then neither
read its memory nor its environment nor attach to it; a process of root (or one holding the
capability to trace any process) still can.
"""

from __future__ import annotations

import contextlib
import json
import os
import sys

from ovix_vantrel.agent.settings import KEY_VARIABLES

# Names the descriptor of the anonymous file, for the program started again.
HELD_KEYS_VARIABLE = "OVIX_HELD_KEYS_FD"
_PR_SET_DUMPABLE = 4


def restart_without_keys() -> None:
    """Starts the daemon's program again in this process, without the provider keys in its environment,
    when it was started with one; returns only when there is none or this platform cannot."""
    keys = {name: os.environ[name] for name in KEY_VARIABLES if os.environ.get(name)}
    if not keys or not hasattr(os, "memfd_create") or not getattr(sys, "orig_argv", None) or not sys.executable:
        return
    # Not closed on exec: the program started again reads it.
    descriptor = os.memfd_create("ovix_vantrel held keys", 0)
    view = memoryview(json.dumps(keys).encode())
    while view:
        view = view[os.write(descriptor, view):]
    # A copy of a key under another name is as much a key.
    environment = {name: value for name, value in os.environ.items()
                   if name not in KEY_VARIABLES and value not in keys.values()}
    environment[HELD_KEYS_VARIABLE] = str(descriptor)
    for stream in (sys.stdout, sys.stderr):
        with contextlib.suppress(Exception):
            stream.flush()
    try:
        os.execve(sys.executable, [sys.executable, *sys.orig_argv[1:]], environment)
    except OSError as error:
        # The daemon runs on as it was started, the keys in its environment: worse kept, never lost.
        os.close(descriptor)
        print(f"The daemon could not start again without the keys in its environment: {error}", file=sys.stderr)


def held_keys_descriptor() -> int | None:
    """The descriptor of the keys the program was started again with (see `restart_without_keys`)."""
    text = os.environ.pop(HELD_KEYS_VARIABLE, "")
    if not text.isdigit():
        return None
    descriptor = int(text)
    try:
        os.set_inheritable(descriptor, False)
    except OSError:
        return None
    return descriptor


def take_held_keys(descriptor: int | None) -> dict[str, str]:
    """The keys in the anonymous file `descriptor`, which is closed."""
    if descriptor is None:
        return {}
    try:
        chunks = []
        while chunk := os.pread(descriptor, 65536, sum(map(len, chunks))):
            chunks.append(chunk)
        values = json.loads(b"".join(chunks) or b"{}")
    except (OSError, ValueError):
        return {}
    finally:
        with contextlib.suppress(OSError):
            os.close(descriptor)
    return {name: value for name, value in values.items() if name in KEY_VARIABLES and isinstance(value, str)} \
        if isinstance(values, dict) else {}


def not_dumpable() -> bool:
    """Makes this process undumpable (Linux): no core file, and other processes of the user can read
    neither its memory nor its environment, nor trace it. False where the system offers no such switch."""
    if not sys.platform.startswith("linux"):
        return False
    import ctypes

    try:
        libc = ctypes.CDLL(None, use_errno=True)
        return libc.prctl(_PR_SET_DUMPABLE, 0, 0, 0, 0) == 0
    except (OSError, AttributeError):
        return False
