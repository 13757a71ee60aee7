"""The daemon's start-up send of cached events and its error reports."""

from __future__ import annotations

import base64
import logging
import uuid
from datetime import datetime, timezone

import pytest
import requests

from ovix_vantrel.engine.daemons import utils as daemon_utils
from ovix_vantrel.engine.daemons.full import daemon
from ovix_vantrel.engine.daemons.offline_telemetry import OfflineTelemetry
from ovix_vantrel.engine.daemons.utils import log_error_to_dashboard, send_stored_telemetry_to_dashboard
from ovix_vantrel.engine.telemetry import Event, Telemetry, get_anonymous_user_id

LOGIN, ACTIVITIES, ERRORS = "/api/login", "/api/activities", "/api/daemon_errors"


def run(token: str) -> Telemetry:
    return Telemetry(ovix_token=token, session_id=uuid.uuid4(), user_id=uuid.uuid4())


def test_a_failed_send_is_cached_without_its_token_and_sent_at_the_next_start(dashboard, cached_rows):
    earlier = run("token-of-the-earlier-run")
    dashboard.script(ACTIVITIES, (500, b"{}"))
    earlier.event("scan", "cell")
    [row] = cached_rows()
    assert "token-of-the-earlier-run" not in repr(vars(row))

    later = run("token-of-this-run")
    send_stored_telemetry_to_dashboard(telemetry=later)
    [batch] = dashboard.bodies(ACTIVITIES)[1:]
    assert batch == [{
        "userIndentifier": base64.a85encode(earlier.user_id.bytes).decode(),
        "sessionID": base64.a85encode(earlier.session_id.bytes).decode(),
        "eventType": "scan",
        "label": "cell",
        "timestamp": row.timestamp.isoformat(),
        "accessToken": "token-of-this-run",
    }]
    assert cached_rows() == []


def test_only_the_events_sent_are_deleted(dashboard, cached_rows):
    dashboard.script(LOGIN, (401, b""))
    run("").event("scan", "before")
    other = run("")
    meanwhile = Event("scan", "meanwhile", other.user_id, other.session_id,
                      datetime.now(timezone.utc), "")

    def another_daemon_caches_an_event(path):
        if path == ACTIVITIES:
            other.save_or_cache_telemetry(meanwhile)

    dashboard.on_request = another_daemon_caches_an_event
    send_stored_telemetry_to_dashboard(telemetry=run(""))
    assert [item["label"] for item in dashboard.bodies(ACTIVITIES)[0]] == ["before"]
    assert [row.label for row in cached_rows()] == ["meanwhile"]


def test_an_empty_cache_sends_nothing_and_logs_nothing(dashboard, caplog):
    with caplog.at_level(logging.INFO, logger=daemon_utils.__name__):
        send_stored_telemetry_to_dashboard(telemetry=run(""))
    assert dashboard.requests == [] and caplog.messages == []


@pytest.mark.parametrize("failure", ["refused", "unreachable"])
def test_a_failed_batch_keeps_the_cache_and_start_up_goes_on(dashboard, unreachable, cached_rows, caplog, failure,
                                                             monkeypatch):
    dashboard.script(LOGIN, (401, b""))
    run("").event("scan", "")
    if failure == "refused":
        dashboard.script(ACTIVITIES, (500, b"{}"))
    else:
        monkeypatch.setenv("OVIX_DASHBOARD_URL", unreachable)
    with caplog.at_level(logging.INFO, logger=daemon_utils.__name__):
        send_stored_telemetry_to_dashboard(telemetry=run(""))
    assert len(caplog.messages) == 1
    assert len(cached_rows()) == 1


def test_a_held_key_is_used_without_a_login(dashboard):
    telemetry = run("")
    telemetry._session_key = "held"
    dashboard.script(LOGIN, (401, b""))
    Telemetry(ovix_token="", session_id=uuid.uuid4(), user_id=uuid.uuid4()).event("scan", "")
    log_error_to_dashboard(telemetry=telemetry, error_msg="ValueError: bad", event_type="scan",
                           label="lineage")
    send_stored_telemetry_to_dashboard(telemetry=telemetry)
    assert len(dashboard.bodies(LOGIN)) == 1  # the caching run's own refused login
    assert dashboard.authorizations(ERRORS) == ["Bearer held"]
    assert dashboard.authorizations(ACTIVITIES) == ["Bearer held"]


def test_an_error_report_names_the_user_the_run_and_the_failure(dashboard):
    telemetry = run("")
    log_error_to_dashboard(telemetry=telemetry, error_msg="KeyError: 'x'", event_type="test",
                           label=None)
    [report] = dashboard.bodies(ERRORS)
    assert list(report.items()) == [("userId", str(telemetry.user_id)),
                                    ("sessionId", str(telemetry.session_id)),
                                    ("errorMessage", "KeyError: 'x'"), ("eventType", "test"),
                                    ("label", None)]
    assert report["userId"] != report["sessionId"]


def test_an_error_report_to_an_unreachable_dashboard_raises(unreachable_dashboard):
    with pytest.raises(requests.ConnectionError):
        log_error_to_dashboard(telemetry=run(""), error_msg="E: x", event_type="main", label="")


def test_the_daemon_reports_only_when_a_dashboard_is_configured(dashboard, monkeypatch):
    monkeypatch.setenv("OVIX_TOKEN", "token-of-this-run")
    configured = daemon._build_telemetry()
    assert isinstance(configured, Telemetry) and configured.ovix_token == "token-of-this-run"
    assert configured.user_id == get_anonymous_user_id() != configured.session_id
    monkeypatch.delenv("OVIX_DASHBOARD_URL")
    unconfigured = daemon._build_telemetry()
    assert isinstance(unconfigured, OfflineTelemetry)
    assert unconfigured.user_id == get_anonymous_user_id()
