"""The dashboard client against a dashboard of our own on 127.0.0.1."""

from __future__ import annotations

import socket

import pytest
import requests

from ovix_vantrel.engine.client import http_client
from ovix_vantrel.engine.client.http_client import (
    DashboardNotConfiguredError,
    login_to_dashboard,
    send_error_to_dashboard,
    send_user_telemetry_to_dashboard,
)

LOGIN, ACTIVITIES, ERRORS = "/api/login", "/api/activities", "/api/daemon_errors"


@pytest.mark.parametrize("status, body, key", [
    (200, b'{"accessToken": "key-7"}', "key-7"),
    (201, b'{"accessToken": "key-7"}', None),
    (401, b'{"error": "refused"}', None),
    (200, b"<html>maintenance</html>", None),
])
def test_login_gives_the_key_of_a_200_json_reply_only(dashboard, status, body, key):
    dashboard.script(LOGIN, (status, body))
    assert login_to_dashboard() == key
    assert dashboard.bodies(LOGIN) == [{"email": "service@example.invalid",
                                        "password": "service-password"}]


def test_login_reply_without_the_key_fails(dashboard):
    dashboard.script(LOGIN, (200, b'{"token": "x"}'))
    with pytest.raises(KeyError):
        login_to_dashboard()


@pytest.mark.parametrize("status", [200, 201])
def test_events_accepted_with_200_or_201_return_the_reply(dashboard, status):
    dashboard.script(ACTIVITIES, (status, b"{}"))
    events = [{"eventType": "scan"}, {"eventType": "test"}]
    assert send_user_telemetry_to_dashboard(events, "key-1").status_code == status
    assert dashboard.bodies(ACTIVITIES) == [events]
    assert dashboard.authorizations(ACTIVITIES) == ["Bearer key-1"]


@pytest.mark.parametrize("status", [202, 401, 500])
def test_events_refused_raise_http_error_carrying_the_reply(dashboard, status):
    dashboard.script(ACTIVITIES, (status, b"{}"))
    with pytest.raises(requests.HTTPError) as raised:
        send_user_telemetry_to_dashboard({"eventType": "scan"}, None)
    assert raised.value.response.status_code == status
    assert str(status) in str(raised.value)
    assert dashboard.authorizations(ACTIVITIES) == ["Bearer None"]


def test_error_reports_return_the_reply_whatever_its_status(dashboard):
    dashboard.script(ERRORS, (500, b"oops"))
    report = {"userId": "u", "sessionId": "s", "errorMessage": "E: x", "eventType": "scan", "label": ""}
    assert send_error_to_dashboard(report, "key-1").status_code == 500
    assert dashboard.bodies(ERRORS) == [report]


def test_a_silent_service_fails_with_a_time_out(monkeypatch):
    listener = socket.create_server(("127.0.0.1", 0))
    monkeypatch.setenv("OVIX_DASHBOARD_URL", f"http://127.0.0.1:{listener.getsockname()[1]}")
    monkeypatch.setattr(http_client, "TIMEOUT", 0.3)
    with listener, pytest.raises(requests.Timeout):
        send_user_telemetry_to_dashboard({}, "k")


@pytest.mark.parametrize("missing", ["OVIX_DASHBOARD_URL", "OVIX_DASHBOARD_EMAIL",
                                     "OVIX_DASHBOARD_PASSWORD"])
def test_missing_settings_are_named_and_nothing_is_sent(dashboard, monkeypatch, missing):
    monkeypatch.delenv(missing)
    with pytest.raises(DashboardNotConfiguredError, match=missing):
        login_to_dashboard()
    assert dashboard.requests == []


@pytest.mark.parametrize("url", ["https://dashboard.example.invalid", "", None])
def test_the_base_url_setting_reads_the_environment_as_it_is_when_read(monkeypatch, url):
    # The daemon loads the user's .env after the client module: the setting must follow it.
    monkeypatch.delenv("OVIX_DASHBOARD_URL", raising=False)
    assert http_client.DASHBOARD_BASE_URL is None
    if url is not None:
        monkeypatch.setenv("OVIX_DASHBOARD_URL", url)
    assert http_client.DASHBOARD_BASE_URL == (url or None)
    from ovix_vantrel.engine.client.http_client import DASHBOARD_BASE_URL

    assert DASHBOARD_BASE_URL == (url or None)
    with pytest.raises(AttributeError):
        http_client.DASHBOARD_BASE_UR
