"""Callbacks: user functions that library code or a comprehension calls once per row, element or group.

`df.apply(f, axis=1)`, `s.map(lambda v: ...)`, `groupby(...).transform(f)` and `[f(r) for r in rows]`
call `f` again and again from one place. What such a call makes lives only inside that call (one
row, one element, one group), so none of it is a state, and a scan must not pay for every call:
the first call from a place is traced like any other, a call that repeats the last call of the
same function from the same caller frame and instruction runs untraced, and once a place repeats,
what its first call recorded is dropped. The compiled dispatcher applies the same rule; this module
is the reference that the Python-level tracer uses, and what both share.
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
    """For each callback candidate, the place library code or a comprehension last called it from.

    The caller frame is held, so that a new frame at the same address is never taken for it; one
    place per function keeps what is held small."""

    def __init__(self) -> None:
        self._sites: dict[CodeType, tuple[FrameType, int, bool]] = {}

    def clear(self) -> None:
        self._sites.clear()

    def repeats(self, code: CodeType, caller: FrameType) -> tuple[bool, bool]:
        """Whether a call of `code` from `caller` repeats the code's last call (the same frame at
        the same instruction), and whether it is the first repeat of that place."""
        known = self._sites.get(code)
        lasti = caller.f_lasti
        if known is not None and known[0] is caller and known[1] == lasti:
            if not known[2]:
                self._sites[code] = (caller, lasti, True)
                return True, True
            return True, False
        self._sites[code] = (caller, lasti, False)
        return False, False
