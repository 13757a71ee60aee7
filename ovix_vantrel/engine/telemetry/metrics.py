"""One usage event of the engine and its renderings: plain values, dashboard JSON, cache row."""

from __future__ import annotations

import dataclasses
import json
import uuid
from abc import ABC
from datetime import datetime
from typing import Any

from ovix_vantrel.engine.db.models import TelemetryEvent


class Metric(ABC):  # noqa: B024 - a marker: telemetry collections are typed by it
    """Marker base of the telemetry records."""


@dataclasses.dataclass(eq=True)
class Event(Metric):
    event_type: str
    label: str
    user_id: uuid.UUID
    session_id: uuid.UUID
    timestamp: datetime
    ovix_token: str

    def to_dict(self) -> dict[str, Any]:
        return dataclasses.asdict(self)

    def to_json_dict(self) -> dict[str, Any]:
        return {
            "userIndentifier": str(self.user_id),
            "timestamp": self.timestamp.isoformat(),
            "sessionID": str(self.session_id),
            "accessToken": self.ovix_token,
            "eventType": self.event_type,
            "label": self.label,
        }

    def to_json(self) -> str:
        return json.dumps(self.to_json_dict(), ensure_ascii=True)

    def to_model(self) -> TelemetryEvent:
        # The row keeps no access token: a cached event is sent later with the token of
        # that moment, so no token ever rests on disk.
        return TelemetryEvent(
            user_id=self.user_id.bytes,
            session_id=self.session_id.bytes,
            timestamp=self.timestamp,
            event_type=self.event_type,
            label=self.label,
        )
