"""Setting many variables of the process environment at once.

`os.environ[name] = value` ends in the C library's `setenv`, which looks the name up by walking the
whole environment: loading n variables one by one costs n^2 (40,000 take seconds, a million take
hours). Where the C library's `environ` array can be reached, a large load builds the new array once
and points `environ` at it, which POSIX allows an application to do, and fills Python's mapping to
match; elsewhere, and for a handful of variables, the variables are set one by one.
"""

from __future__ import annotations

import ctypes
import os
from collections.abc import Mapping

# Below this many variables one-by-one costs next to nothing.
ONE_BY_ONE_LIMIT = 256

# Every array handed to the C library stays alive: a thread may still be reading an earlier one, and
# the C library never frees an array it did not allocate.
_installed_arrays: list[ctypes.Array] = []


def _c_environ() -> ctypes.c_void_p | None:
    """The C library's `environ` pointer, where this platform exports it."""
    if os.name != "posix":
        return None
    try:
        return ctypes.c_void_p.in_dll(ctypes.CDLL(None), "environ")
    except (OSError, ValueError):
        return None


def _current_entries(environ: ctypes.c_void_p) -> list[bytes]:
    entries = []
    array = ctypes.cast(environ.value, ctypes.POINTER(ctypes.c_char_p))
    position = 0
    while array[position] is not None:
        entries.append(array[position])
        position += 1
    return entries


def _replace_all(environ: ctypes.c_void_p, values: Mapping[str, str]) -> None:
    encode_key, encode_value = os.environ.encodekey, os.environ.encodevalue  # type: ignore[attr-defined]
    encoded = {encode_key(name): encode_value(value) for name, value in values.items()}
    merged: dict[bytes, bytes] = {}
    for entry in _current_entries(environ):
        name, _, _ = entry.partition(b"=")
        merged[name] = entry
    for name, value in encoded.items():
        merged[name] = name + b"=" + value
    array = (ctypes.c_char_p * (len(merged) + 1))(*merged.values(), None)
    _installed_arrays.append(array)
    environ.value = ctypes.addressof(array)
    # Python's mapping mirrors the C environment; it is filled directly, as `os.environ` would have
    # after each of its own `putenv` calls.
    os.environ._data.update(encoded)  # type: ignore[attr-defined]


def set_environment(values: Mapping[str, str]) -> None:
    """Set each variable of `values` in the process environment (C and Python alike), replacing a
    value already set; the cost grows with the number of variables, not with its square."""
    environ = _c_environ() if len(values) >= ONE_BY_ONE_LIMIT else None
    if environ is None or not environ.value:
        for name, value in values.items():
            os.environ[name] = value
        return
    _replace_all(environ, values)
