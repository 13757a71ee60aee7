"""Making objects that live as long as the process without walking the caller's heap for them."""

from __future__ import annotations

import contextlib
import gc
from typing import Iterator


@contextlib.contextmanager
def long_lived_objects() -> Iterator[None]:
    """Keep what the process already holds out of the collector's full walks while a burst of objects
    that stay for the process's life is made (SQLAlchemy's modules, the mapped records, the compiled
    statements of the first open).

    Such a burst sets off full collections, and each walks everything the caller holds (pandas and its
    frames take tens of milliseconds a walk) for nothing to collect. What the burst makes is collected
    as usual, and what was held goes back to the oldest generation afterwards. A process that froze
    objects itself, or collects nothing, keeps its own arrangement."""
    freezing = gc.isenabled() and gc.get_freeze_count() == 0
    if freezing:
        gc.freeze()
    try:
        yield
    finally:
        if freezing:
            gc.unfreeze()
