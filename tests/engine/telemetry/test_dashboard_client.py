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


REPORT = {"userId": "u", "sessionId": "s", "errorMessage": "E: x", "eventType": "scan", "label": ""}
# Each call, the path it posts to, and what it gives when the reply is the redirect itself.
CALLS = {
    "login": (LOGIN, login_to_dashboard, lambda status: None),
    "events": (ACTIVITIES, lambda: send_user_telemetry_to_dashboard([{"accessToken": "token-9"}], "key-1"),
               lambda status: f"HTTPError {status}"),
    "error report": (ERRORS, lambda: send_error_to_dashboard(REPORT, "key-1"), lambda status: status),
}


def _outcome(call):
    try:
        result = call()
    except requests.HTTPError as error:
        return f"HTTPError {error.response.status_code}"
    return result.status_code if isinstance(result, requests.Response) else result


@pytest.mark.parametrize("call", list(CALLS))
@pytest.mark.parametrize("status", [307, 308])
@pytest.mark.parametrize("target", [
    "{elsewhere}/steal",                 # another port
    "https://{dashboard_address}/steal",  # another scheme
])
def test_a_redirect_to_another_origin_is_not_followed_with_the_secrets(dashboard, elsewhere, call, status, target):
    path, send, unfollowed = CALLS[call]
    location = target.format(elsewhere=elsewhere.url, dashboard_address=dashboard.url.split("://")[1])
    dashboard.script(path, (status, b"", {"Location": location}))
    assert _outcome(send) == unfollowed(status)
    assert elsewhere.requests == []
    assert [request_path for request_path, _, _ in dashboard.requests] == [path]


def test_a_redirect_within_the_service_is_followed(dashboard):
    dashboard.script(LOGIN, (307, b"", {"Location": "/api/v2/login"}))
    dashboard.script("/api/v2/login", (200, b'{"accessToken": "key-7"}'))
    assert login_to_dashboard() == "key-7"
    assert dashboard.bodies("/api/v2/login") == dashboard.bodies(LOGIN)
