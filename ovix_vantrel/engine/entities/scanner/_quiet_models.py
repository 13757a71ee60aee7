"""Building the scanner's own record classes without the process's pydantic plugins."""

from __future__ import annotations

import contextlib
import os
from typing import Iterator

_SWITCH = "PYDANTIC_DISABLE_PLUGINS"


@contextlib.contextmanager
def without_pydantic_plugins() -> Iterator[None]:
    """pydantic loads every installed plugin (an observability package among them, which imports
    an HTTP stack and a telemetry SDK) when the first model class is built. The scanner's records
    need none of them, and loading them made up half of the scanner's start-up. While off, pydantic
    remembers nothing, so the models of the host and of the scanned script get their plugins as
    usual."""
    previous = os.environ.get(_SWITCH)
    os.environ[_SWITCH] = "1"
    try:
        yield
    finally:
        if previous is None:
            os.environ.pop(_SWITCH, None)
        else:
            os.environ[_SWITCH] = previous
