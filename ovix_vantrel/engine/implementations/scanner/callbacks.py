"""Callbacks: user functions that library code or a comprehension calls once per row, element or group.

`df.apply(f, axis=1)`, `s.map(lambda v: ...)`, `groupby(...).transform(f)` and `[f(r) for r in rows]`
call `f` again and again from one place. What such a call makes lives only inside that call (one
row, one element, one group), so none of it is a state, and a scan must not pay for every call:
the first call from a place is traced like any other, a call that repeats the last call of the
same function from the same place (within the same library call the user's code made, from the
same calling code and instruction) runs untraced, and once a place repeats, what its first call
recorded is dropped. The library call counts, not the calling frame: pandas calls some callbacks
through a new wrapper frame per group. A comprehension's body runs once per item: its calls of a
user function are judged the same way, the comprehension's frame standing for the library call. A
function whose first traced call trained a model is no callback (joblib, a pool or a comprehension
running the user's training function once per model): it keeps what it recorded, and every call of
it is traced. The compiled dispatcher applies the same rule; this module is the reference that the
Python-level tracer uses, and what both share.
"""

from __future__ import annotations

import inspect
from types import CodeType, FrameType
from typing import Any

from ovix_vantrel.engine.implementations.scanner.frame_utils import FrameConstants

# The code objects of comprehensions (up to 3.11 also of list, set and dict comprehensions; from
# 3.12 on only generator expressions have code of their own). Their frames run untraced: their
# iteration variables are per-item values too.
COMPREHENSION_CODE_NAMES = frozenset({"<listcomp>", "<setcomp>", "<dictcomp>", "<genexpr>"})

_RESUMABLE_FLAGS = inspect.CO_GENERATOR | FrameConstants.ASYNC_FLAGS


def is_comprehension(code: CodeType) -> bool:
    return code.co_name in COMPREHENSION_CODE_NAMES


def is_callback_candidate(code: CodeType, hooked_names: Any) -> bool:
    """Whether repeated calls of `code` may be skipped: a plain function (a generator or coroutine
    is resumed from one place by design) that is neither a comprehension nor a method that carries
    a model hook (a model's `fit` is never a per-row callback, whoever calls it)."""
    if code.co_flags & _RESUMABLE_FLAGS or is_comprehension(code):
        return False
    return not (code.co_name in hooked_names and ("self" in code.co_varnames or "self" in code.co_cellvars))


class CallSites:
    """For each callback candidate, the place library code or a comprehension last called it from:
    the outermost frame of the library call (held, so that a new frame at the same address is never
    taken for it), the calling code and its instruction. One place per function keeps what is held
    small."""

    def __init__(self) -> None:
        self._sites: dict[CodeType, tuple[FrameType, CodeType, int, bool]] = {}

    def clear(self) -> None:
        self._sites.clear()

    def repeats(self, code: CodeType, entry: FrameType, caller: FrameType) -> tuple[bool, bool]:
        """Whether a call of `code` from `caller`, within the library call whose outermost frame is
        `entry`, repeats the code's last call, and whether it is the first repeat of that place."""
        known = self._sites.get(code)
        place = (entry, caller.f_code, caller.f_lasti)
        if known is not None and known[0] is place[0] and known[1] is place[1] and known[2] == place[2]:
            if not known[3]:
                self._sites[code] = (*place, True)
                return True, True
            return True, False
        self._sites[code] = (*place, False)
        return False, False
