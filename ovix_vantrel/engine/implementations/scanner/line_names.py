"""Which local names a traced line can have changed, so that a line event looks at those alone.

Between two line events of a frame the frame ran the instructions of one line. The names that line
binds, deletes or reads (a value read may have been changed in place, or handed to a call that gave
it a new state) are the only ones whose variables can need a look; a module with hundreds of
globals would otherwise have all of them walked on every line. The names are read once per code
object from its bytecode.

Some lines can change any name: `from m import *`, and calls of `exec`, `globals()` and the like;
after them, and on the first line event of a frame (its parameters, or the names a notebook's
earlier cells left), every name is looked at. Names a function rebinds with `global` are looked at
on every line of a module frame, since they change while another frame runs.
"""

from __future__ import annotations

import dis
import threading
from types import CodeType
from typing import Any

# The name families of the load, store and delete instructions across interpreter versions.
_NAME_SUFFIXES = (
    "_NAME", "_FAST", "_GLOBAL", "_DEREF", "_CLASSDEREF", "_FAST_CHECK", "_FAST_AND_CLEAR",
    "_FAST_LOAD_FAST", "_FAST_STORE_FAST", "_FROM_DICT_OR_DEREF", "_FROM_DICT_OR_GLOBALS",
)
_NAME_PREFIXES = ("LOAD_", "STORE_", "DELETE_")
_GLOBAL_STORES = ("STORE_GLOBAL", "DELETE_GLOBAL")
# Names whose call can bind any variable of the calling frame.
_DYNAMIC_BINDERS = frozenset({"exec", "eval", "globals", "locals", "vars"})


class _AnyName:
    """The answer for a line after which every name must be looked at."""


ANY_NAME = _AnyName()


def _is_name_instruction(opname: str) -> bool:
    return opname.startswith(_NAME_PREFIXES) and opname.endswith(_NAME_SUFFIXES)


def _names_of(argval: Any) -> tuple[str, ...]:
    if isinstance(argval, str):
        return (argval,)
    if isinstance(argval, tuple):  # the paired fast-local instructions of newer interpreters
        return tuple(name for name in argval if isinstance(name, str))
    return ()


def _line_names(code: CodeType) -> dict[int, Any]:
    """For each line of the code object, the names its instructions load, store or delete, or
    ANY_NAME for a line that may bind names no instruction spells."""
    names_by_line: dict[int, Any] = {}
    line = code.co_firstlineno
    for instruction in dis.get_instructions(code):
        positions = getattr(instruction, "positions", None)
        if positions is not None and positions.lineno is not None:
            line = positions.lineno
        elif instruction.starts_line:
            line = instruction.starts_line
        names = names_by_line.get(line)
        if names is ANY_NAME:
            continue
        if instruction.opname == "IMPORT_STAR":
            names_by_line[line] = ANY_NAME
            continue
        if not _is_name_instruction(instruction.opname):
            continue
        found = _names_of(instruction.argval)
        if instruction.opname.startswith("LOAD_") and _DYNAMIC_BINDERS.intersection(found):
            names_by_line[line] = ANY_NAME
            continue
        if names is None:
            names = names_by_line[line] = set()
        names.update(found)
    return names_by_line


def _global_stores(code: CodeType) -> set[str]:
    """The names that the code object and every code object nested in it rebind as globals."""
    stored: set[str] = set()
    pending = [code]
    while pending:
        current = pending.pop()
        for instruction in dis.get_instructions(current):
            if instruction.opname in _GLOBAL_STORES:
                stored.update(_names_of(instruction.argval))
        pending.extend(const for const in current.co_consts if isinstance(const, CodeType))
    return stored


class ChangedNames:
    """Per scan: the names each traced frame's lines may have changed since the frame's last look."""

    def __init__(self) -> None:
        # Keyed by identity, the code object kept with its entry: hashing a code object hashes its
        # whole bytecode and constants, on every line.
        self._codes: dict[int, tuple[CodeType, dict[int, Any]]] = {}
        self._global_names: set[str] = set()
        # Per frame key: the line of its last line event, and the names gathered since its last look.
        self._last_event_lines: dict[tuple, int] = {}
        self._pending: dict[tuple, Any] = {}
        self._lock = threading.Lock()

    def _names_by_line(self, code: CodeType) -> dict[int, Any]:
        known = self._codes.get(id(code))
        if known is None or known[0] is not code:
            known = (code, _line_names(code))
            stored = _global_stores(code)
            with self._lock:
                self._codes[id(code)] = known
                self._global_names |= stored
        return known[1]

    def note_line(self, frame_key: tuple, code: CodeType, line: int) -> None:
        """A line event of the frame: what the line that ran before it may have changed is gathered."""
        names_by_line = self._names_by_line(code)
        previous = self._last_event_lines.get(frame_key)
        self._last_event_lines[frame_key] = line
        if previous is None:  # the frame's first line: its parameters or earlier state
            self._pending[frame_key] = ANY_NAME
            return
        pending = self._pending.get(frame_key)
        if pending is ANY_NAME:
            return
        names = names_by_line.get(previous)
        if names is None:
            return
        if names is ANY_NAME:
            self._pending[frame_key] = ANY_NAME
        elif pending is None:
            self._pending[frame_key] = set(names)
        else:
            pending |= names

    def last_event_line(self, frame_key: tuple) -> int | None:
        """The line of the frame's last line event, before the one being handled is noted."""
        return self._last_event_lines.get(frame_key)

    def shared_records(self) -> tuple:
        """What the compiled dispatcher reads and keeps in step with `note_line` and `take`: the
        line of each frame's last line event, the names pending per frame, the names by line of
        each code object seen (keyed by its id, with the code object), the names functions rebind
        as globals, and the marker for every name."""
        return self._last_event_lines, self._pending, self._codes, self._global_names, ANY_NAME

    def take(self, frame_key: tuple, module_level: bool) -> Any:
        """The names gathered for the frame since its last look (ANY_NAME for all), and forgets them."""
        pending = self._pending.pop(frame_key, None)
        if pending is ANY_NAME:
            return ANY_NAME
        names = set() if pending is None else pending
        if module_level and self._global_names:
            names |= self._global_names
        return names
