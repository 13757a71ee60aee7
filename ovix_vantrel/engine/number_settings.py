"""Numbers the engine reads from its environment variables, refused with the same kind of message."""

from __future__ import annotations

import os
from typing import Callable, Optional, TypeVar

Number = TypeVar("Number", int, float)


def number_setting(variable: str, parse: Callable[[str], Number], valid: Callable[[Number], bool],
                   default: Optional[Number], requirement: str, when_unset: str) -> Optional[Number]:
    """The number ``variable`` holds, read by ``parse``; ``default`` where it is unset or blank. A value
    ``parse`` cannot read, or that ``valid`` refuses, raises ValueError saying what it must be
    (``requirement``) and what removing it does (``when_unset``)."""
    text = os.environ.get(variable, "").strip()
    if not text:
        return default
    try:
        value: Optional[Number] = parse(text)
    except ValueError:
        value = None
    if value is None or not valid(value):
        raise ValueError(f"{variable} must be {requirement}, not {text!r}: set it so, or remove it {when_unset}")
    return value
