"""The daemon's provider keys, kept out of every process that runs the user's code.

A forked process inherits the whole memory of its parent, the environment block it was started with
included (the one `/proc/<pid>/environ` shows, whatever is set or removed later). So the daemon forks
its first fork server before it reads any key: keys it was started with are taken out of its
environment (with every other variable that holds one of their values) by starting its program again
in the same process without them (`restart_without_keys`), handed over in an anonymous file (a pipe
where the system has none) that the new program reads only once the fork server has been forked
(`take_held_keys`); its settings file is read after that fork too, and a fork server that replaces
the first is a new program, never a fork of the daemon.

Where the program cannot be started again (its interpreter moved away, a folder on its path that the
user may no longer search), the keys are taken out of reach in the process itself: their bytes are
overwritten where the environment block, the C library's view of it and Python's copy keep them, and
only then removed. Where even that cannot be done, the keys stay where the scripts would reach them,
and `keys_in_reach` says why: the daemon then runs no script at all.

Then the daemon makes itself undumpable where the system allows it (`not_dumpable`): other processes
of the user can then neither read its memory nor its environment nor attach to it; a process of root
(or one holding the capability to trace any process) still can.
"""

from __future__ import annotations

import contextlib
import ctypes
import json
import os
import sys

from ovix_vantrel.agent.settings import KEY_VARIABLES

# Names the descriptor of the anonymous file, for the program started again.
HELD_KEYS_VARIABLE = "OVIX_HELD_KEYS_FD"
_PR_SET_DUMPABLE = 4


# A key at least this long is taken out also where another variable holds it within its value (a header
# "Authorization: Bearer <key>"); a shorter value (no provider's key is that short) only where it is the
# whole value, or every variable that happens to hold those few characters would go with it.
SHORTEST_HELD_KEY = 8


def holds_a_key(value: bytes | str, keys: set) -> bool:
    """Whether `value` is one of `keys` or holds one of them (see `SHORTEST_HELD_KEY`)."""
    return value in keys or any(len(key) >= SHORTEST_HELD_KEY and key in value for key in keys)


class _Reach:
    # Why the keys the daemon was started with are still where a script would find them, if they are.
    reason: str | None = None


def keys_in_reach() -> str | None:
    """Why the keys the daemon was started with could not be taken out of reach of the processes it
    forks, if they could not: no script may run then."""
    return _Reach.reason


def _environment_bytes() -> dict[bytes, bytes]:
    """Python's own copy of the environment, as bytes (its values are never decoded here: a decoded
    copy of a key would be one more to find and overwrite)."""
    data = getattr(os.environ, "_data", None)
    if isinstance(data, dict) and all(isinstance(name, bytes) for name in data):
        return data
    return {}


def _key_holder(payload: bytearray) -> int:
    """A descriptor from which the whole `payload` can be read back, with nothing of it on any file
    system; inherited by a program started in this process."""
    if hasattr(os, "memfd_create"):
        descriptor = os.memfd_create("ovix_vantrel held keys", 0)
        view = memoryview(payload)
        while view:
            view = view[os.write(descriptor, view):]
        return descriptor
    read, write = os.pipe()  # the keys are far below what a pipe holds
    try:
        os.write(write, payload)
    finally:
        os.close(write)
    os.set_inheritable(read, True)
    return read


def _escaped_size(value: bytes) -> int:
    return sum(6 if byte < 0x20 else 2 if byte in b'"\\' else 1 for byte in value)


def _write_escaped(payload: bytearray, at: int, value: bytes) -> int:
    """Writes `value` into `payload` at `at` as the inside of a JSON string; where it ends."""
    for byte in value:
        if byte < 0x20:
            payload[at:at + 6] = b"\\u%04x" % byte
            at += 6
        elif byte in b'"\\':
            payload[at:at + 2] = bytes((0x5C, byte))
            at += 2
        else:
            payload[at] = byte
            at += 1
    return at


def _payload(keys: dict[bytes, bytes]) -> bytearray:
    """The keys as JSON, the program started again reads them, built in one buffer that is overwritten
    after use: nothing else made of a key is left to find."""
    size = 2 + sum(len(name) + 6 + _escaped_size(value) for name, value in keys.items()) + 2 * max(len(keys) - 1, 0)
    payload = bytearray(size)
    payload[0:1], at = b"{", 1
    for position, (name, value) in enumerate(keys.items()):
        if position:
            payload[at:at + 2], at = b", ", at + 2
        payload[at:at + len(name) + 5], at = b'"' + name + b'": "', at + len(name) + 5
        at = _write_escaped(payload, at, value)
        payload[at:at + 1], at = b'"', at + 1
    payload[at:at + 1] = b"}"
    return payload


def _overwrite(data: bytes | bytearray) -> None:
    """Overwrites the bytes of `data` in place: a bytes object nothing else reads any longer."""
    if isinstance(data, bytearray):
        data[:] = bytes(len(data))
        return
    if len(data) < 2:
        return  # one byte long: the interpreter shares a single object for each, which must stay whole
    # The bytes of a bytes object begin where an empty one's terminating zero is.
    ctypes.memset(id(data) + sys.getsizeof(b"") - 1, 0, len(data))


def _overwrite_c_environment(values: set[bytes]) -> bool:
    """Overwrites, in the C library's environment (whose strings at start are those of the block the
    system shows as the process's environment), every value of `values`, reading no value into a copy of
    it; False where it cannot be reached."""
    try:
        libc = ctypes.CDLL(None)
        environ = ctypes.c_void_p.in_dll(libc, "environ")
    except (OSError, ValueError):
        return False
    libc.strchr.restype = libc.strlen.restype = ctypes.c_size_t
    libc.strchr.argtypes = (ctypes.c_void_p, ctypes.c_int)
    libc.strlen.argtypes = (ctypes.c_void_p,)
    libc.memcmp.argtypes = (ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t)
    libc.memmem.restype = ctypes.c_void_p
    libc.memmem.argtypes = (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t)
    if not environ.value:
        return True
    array = ctypes.cast(environ.value, ctypes.POINTER(ctypes.c_void_p))
    position = 0
    while entry := array[position]:
        position += 1
        equals = libc.strchr(entry, ord("="))
        if not equals:
            continue
        size = libc.strlen(equals + 1)
        for value in values:
            if len(value) == size and libc.memcmp(equals + 1, value, size) == 0 or (
                    len(value) >= SHORTEST_HELD_KEY and libc.memmem(equals + 1, size, value, len(value))):
                ctypes.memset(equals + 1, 0, size)
                break
    return True


def _block_holds(values: set[bytes]) -> bool | None:
    """Whether the environment block the system shows for this process holds any of `values`."""
    try:
        with open("/proc/self/environ", "rb") as block:
            text = block.read()
    except OSError:
        return None
    return any(value in text for value in values)


def _take_out_of_reach(keys: dict[bytes, bytes], payload: bytearray, descriptor: int) -> str | None:
    """Takes the keys out of this process's environment and memory without starting a new program, keeping
    them for the daemon in `descriptor`; why it could not, if it could not."""
    values = set(keys.values())
    data = _environment_bytes()
    if sys.implementation.name != "cpython" or not data:
        return "this interpreter's copy of the environment cannot be overwritten"
    if not _overwrite_c_environment(values):
        return "the C library's environment cannot be reached"
    # Checked while the values to look for are still whole.
    still_held = _block_holds(values) is True
    for name in [name for name, value in data.items() if holds_a_key(value, values)]:
        value = data[name]
        # Removed from the C library's list and from Python's copy, once nothing of it is left in either.
        os.unsetenv(name)
        del data[name]
        _overwrite(value)
    _overwrite(payload)
    for value in values:
        _overwrite(value)
    if still_held:
        return "the environment block still holds them"
    os.environ[HELD_KEYS_VARIABLE] = str(descriptor)
    return None


def restart_without_keys() -> None:
    """Starts the daemon's program again in this process, without the provider keys in its environment,
    when it was started with one; where the program cannot be started again, takes the keys out of
    this process's environment and memory in the process itself (or, where not even that can be done,
    notes why, see `keys_in_reach`). Returns only when there is no key or the program was not started again."""
    data = _environment_bytes()
    names = {name.encode() for name in KEY_VARIABLES}
    keys = {name: value for name, value in data.items() if name in names and value}
    if not keys:
        if any(os.environ.get(name) for name in KEY_VARIABLES):
            _Reach.reason = "the daemon cannot read its environment's keys as bytes"
            print(f"The daemon runs no scan: {_Reach.reason}", file=sys.stderr)
        return
    payload = _payload(keys)
    descriptor = _key_holder(payload)
    values = set(keys.values())
    # A copy of a key under another name, or within another variable's value, is as much a key.
    environment = {name: value for name, value in data.items() if not holds_a_key(value, values)}
    environment[HELD_KEYS_VARIABLE.encode()] = str(descriptor).encode()
    for stream in (sys.stdout, sys.stderr):
        with contextlib.suppress(Exception):
            stream.flush()
    error: Exception | str
    if getattr(sys, "orig_argv", None) and sys.executable:
        try:
            os.execve(sys.executable, [sys.executable, *sys.orig_argv[1:]], environment)
        except OSError as refused:
            error = refused
    else:
        error = "the interpreter does not say how it was started"
    reason = _take_out_of_reach(keys, payload, descriptor)
    del environment, keys, values
    if reason is None:
        print(f"The daemon could not start again without the keys in its environment ({error}): it took them "
              "out of its environment and memory itself", file=sys.stderr)
        return
    os.close(descriptor)
    _Reach.reason = (f"the daemon could not start again without the provider keys in its environment ({error}), "
                     f"nor take them out of its own memory ({reason})")
    print(f"The daemon runs no scan: {_Reach.reason}", file=sys.stderr)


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
    """The keys in the anonymous file (or pipe) `descriptor`, which is closed."""
    if descriptor is None:
        return {}
    try:
        with contextlib.suppress(OSError):  # a pipe has no position
            os.lseek(descriptor, 0, os.SEEK_SET)
        chunks = []
        while chunk := os.read(descriptor, 65536):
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
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        return libc.prctl(_PR_SET_DUMPABLE, 0, 0, 0, 0) == 0
    except (OSError, AttributeError):
        return False
