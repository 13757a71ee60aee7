"""Decoupling database and rest of apps."""

from __future__ import annotations

import weakref
from collections import defaultdict
from enum import Enum
from typing import Any, Callable

__all__ = [
    "handle_event",
    "register_handler",
    "Events",
    "add_global_handler",
    "remove_global_handler",
]


class Events(Enum):
    PROJECT_CREATED = "project-created"
    PROJECT_UPDATED = "project-updated"
    PROJECT_KPIS_UPDATED = "project-kpis-updated"
    DB_RECORD_CREATED = "db-record-created"
    VALIDATE_PERMISSIONS_TO_RUN_PIPELINE = "validate-permissions-to-run-pipeline"
    SNAPSHOT_CREATED = "snapshot-created"
    SCAN_STARTED = "scan-started"
    SCAN_FINISHED = "scan-finished"
    SCAN_EXECUTION_FINISHED = "scan-execution-finished"
    SUMMARY_CREATED = "summary-created"
    DATA_PROFILE_CREATED = "data-profile-created"
    DATASET_CREATED = "dataset-created"
    _TEST = "test-event"
    _TEST2 = "test-event-2"


# Per-event handlers are held weakly so that an object's handler disappears with
# the object; module-level functions live as long as their module. They run in the order
# they were first registered (the keys of a dictionary keep it), so that what one event
# writes, and what a failing handler leaves written, is the same on every run.
EVENT_HANDLERS: defaultdict[Any, weakref.WeakKeyDictionary] = defaultdict(weakref.WeakKeyDictionary)
GLOBAL_HANDLERS: set[Callable[..., Any]] = set()


def handle_event(event: Events, *args: Any) -> None:
    """Handle the named event"""
    handlers = EVENT_HANDLERS[event]
    for handler in list(handlers):
        handler(*args)
    for handler in GLOBAL_HANDLERS:
        handler(event, *args)


def register_handler(event_type: Events, handler: Callable[..., Any]) -> None:
    EVENT_HANDLERS[event_type].setdefault(handler, None)


def add_global_handler(handler: Callable[..., Any]) -> None:
    """Add a handler to be called for each event"""
    GLOBAL_HANDLERS.add(handler)


def remove_global_handler(handler: Callable[..., Any]) -> bool:
    """Remove a global handler"""
    if handler in GLOBAL_HANDLERS:
        GLOBAL_HANDLERS.remove(handler)
        return True
    return False
