"""Usage events that could not be sent at once and wait for the daemon's next start.

A cached event holds no access token: tokens are never kept at rest, and the sender attaches
the token that is current when it finally sends the events.
"""

from __future__ import annotations

from datetime import datetime
from typing import Any, Optional

from sqlalchemy import TIMESTAMP, LargeBinary, String
from sqlalchemy.orm import Mapped, mapped_column

from ovix_vantrel.engine.db.models._ids import ascii85_text, iso_text
from ovix_vantrel.engine.db.models.base import Base


class TelemetryEvent(Base):
    __tablename__ = "telemetry_event"

    user_id: Mapped[bytes] = mapped_column(LargeBinary, primary_key=True)
    session_id: Mapped[bytes] = mapped_column(LargeBinary, primary_key=True)
    timestamp: Mapped[datetime] = mapped_column(TIMESTAMP, primary_key=True)
    event_type: Mapped[Optional[str]] = mapped_column(String)
    label: Mapped[Optional[str]] = mapped_column(String)

    def to_json(self) -> dict[str, Any]:
        """The event as the dashboard receives it; "accessToken" is filled in by the sender."""
        return {
            "userIndentifier": ascii85_text(self.user_id),
            "sessionID": ascii85_text(self.session_id),
            "eventType": self.event_type,
            "label": self.label,
            "timestamp": iso_text(self.timestamp),
            "accessToken": None,
        }
