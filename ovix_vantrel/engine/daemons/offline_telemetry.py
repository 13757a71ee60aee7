"""Telemetry used when there is no dashboard service to report to.

The daemon, the scanner and the handlers all expect a telemetry object. When the
login-and-telemetry package is absent, or no dashboard service is configured, they get this
one: it has the same members the daemon reads, records nothing and never talks to the network.
"""

from __future__ import annotations

import importlib.util
import uuid
from typing import Any

# Fixed namespace so that the fallback id is the same on every run of one machine.
_ANONYMOUS_ID_NAMESPACE = uuid.UUID("6f1c3a52-8d0e-4b7a-9c2e-5a4d1f0b7e31")


def module_available(dotted_name: str) -> bool:
    """Whether `dotted_name` can be imported, without importing it (its parents are)."""
    try:
        return importlib.util.find_spec(dotted_name) is not None
    except (ModuleNotFoundError, ValueError):
        return False


def fallback_anonymous_user_id() -> uuid.UUID:
    """A per-machine id that does not show the hardware address it is derived from."""
    return uuid.uuid5(_ANONYMOUS_ID_NAMESPACE, f"{uuid.getnode():012x}")


class OfflineTelemetry:
    """Records nothing; every dashboard operation is a no-op."""

    def __init__(self, ovix_token: str = "", session_id: uuid.UUID | None = None,
                 user_id: uuid.UUID | None = None) -> None:
        self.ovix_token = ovix_token
        self.session_id = session_id if session_id is not None else uuid.uuid4()
        self.user_id = user_id if user_id is not None else fallback_anonymous_user_id()
        self._session_key: str | None = None

    def event(self, event_type: str, label: Any = None) -> None:
        return None

    def select_all(self) -> list:
        return []

    def delete_all(self) -> None:
        return None

    def delete_events(self, rows: Any) -> None:
        return None

    def shutdown(self) -> None:
        return None

    def get_session_key(self) -> str | None:
        return None
