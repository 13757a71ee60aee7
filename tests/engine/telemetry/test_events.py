"""Usage events: their dashboard JSON and their cache row, which never holds the token."""

from __future__ import annotations

import uuid
from datetime import datetime, timedelta, timezone

import pytest
from sqlalchemy import inspect

from ovix_vantrel.engine import telemetry as telemetry_package
from ovix_vantrel.engine.db.models import TelemetryEvent
from ovix_vantrel.engine.telemetry import Event, Metric

USER = uuid.UUID("12345678-9abc-def0-1234-56789abcdef0")
SESSION = uuid.UUID("00000000-0000-4000-8000-000000000001")


def event(label="", timestamp=datetime(2025, 3, 4, 10, 11, 12, 345678, tzinfo=timezone.utc),
          token="tok-123") -> Event:
    return Event("scan", label, USER, SESSION, timestamp, token)


def test_the_package_exports_its_names_in_order():
    assert telemetry_package.__all__ == ["BaseTelemetry", "Event", "Metric", "Telemetry",
                                         "get_anonymous_user_id"]
    assert isinstance(event(), Metric)


@pytest.mark.parametrize("label, expected_label", [
    ("plain", '"plain"'),
    ("caf\u00e9", '"caf\\u00e9"'),
    ("\U0001F600", '"\\ud83d\\ude00"'),
    ('quote " and \\ back', '"quote \\" and \\\\ back"'),
])
def test_json_text_keeps_member_order_and_escapes_outside_ascii(label, expected_label):
    assert event(label).to_json() == (
        '{"userIndentifier": "12345678-9abc-def0-1234-56789abcdef0", '
        '"timestamp": "2025-03-04T10:11:12.345678+00:00", '
        '"sessionID": "00000000-0000-4000-8000-000000000001", '
        '"accessToken": "tok-123", "eventType": "scan", '
        f'"label": {expected_label}}}')


@pytest.mark.parametrize("timestamp, text", [
    (datetime(2025, 3, 4, 10, 11, 12, 345678, tzinfo=timezone.utc), "2025-03-04T10:11:12.345678+00:00"),
    (datetime(2025, 3, 4, 10, 11, 12, tzinfo=timezone.utc), "2025-03-04T10:11:12+00:00"),
    (datetime(2025, 3, 4, 1, 2, 3, 40, tzinfo=timezone(timedelta(hours=-5, minutes=-30))),
     "2025-03-04T01:02:03.000040-05:30"),
    (datetime(2025, 3, 4, 1, 2, 3), "2025-03-04T01:02:03"),
])
def test_timestamps_render_as_iso_text(timestamp, text):
    assert event(timestamp=timestamp).to_json_dict()["timestamp"] == text


def test_plain_dict_keeps_the_values_as_they_are():
    plain = event().to_dict()
    assert list(plain) == ["event_type", "label", "user_id", "session_id", "timestamp", "ovix_token"]
    assert plain["user_id"] == USER and isinstance(plain["timestamp"], datetime)


def test_events_compare_by_value():
    assert event() == event()
    assert event() != event(token="other")


def test_cache_row_holds_the_ids_as_bytes_and_no_token():
    row = event().to_model()
    assert isinstance(row, TelemetryEvent)
    assert inspect(row).session is None
    assert (row.user_id, row.session_id) == (USER.bytes, SESSION.bytes)
    assert (row.event_type, row.label, row.timestamp) == ("scan", "", event().timestamp)
    assert "ovix_token" not in TelemetryEvent.__table__.columns
    assert row.to_json()["accessToken"] is None
