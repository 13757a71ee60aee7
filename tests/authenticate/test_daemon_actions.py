"""The daemon's login actions in process: one waiting callback, identity-only replies."""

from __future__ import annotations

import json
import socket
import time

import pytest

from ovix_vantrel import authenticate
from ovix_vantrel.authenticate import AuthData
from ovix_vantrel.engine.daemons.request_handlers import (
    handle_authenticate,
    handle_get_authentication_status,
    handle_logout,
)
from ovix_vantrel.engine.daemons.request_handlers.login_handlers import await_user_login
from ovix_vantrel.engine.daemons.utils import DaemonContext

RECORD = {"accessToken": "access-SECRET", "refreshToken": "refresh-SECRET", "uid": "uid-1",
          "email": "ada@example.invalid", "displayName": "Ada", "providerId": "password"}
IDENTITY = {"uid": "uid-1", "email": "ada@example.invalid", "display_name": "Ada",
            "provider_id": "password"}


class Publisher:
    def __init__(self):
        self.sent = []

    def send_json(self, obj, flags=0, **kwargs):
        self.sent.append(obj)


@pytest.fixture
def context():
    return DaemonContext(publisher=Publisher(), telemetry=None)


def poll_until_published(context: DaemonContext, timeout: float = 120.0) -> list[dict]:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        context.run_polling_callbacks()
        if context.publisher.sent:
            return context.publisher.sent
        time.sleep(0.05)
    raise AssertionError("nothing published")


def test_a_stored_login_is_published_at_once_without_tokens(context, browser, login_port):
    AuthData.model_validate(RECORD).store()
    handle_authenticate(context)
    assert context.publisher.sent == [{"type": "authenticated", "user": IDENTITY}]
    assert context._callbacks == []


def test_repeated_requests_wait_with_one_callback_and_report_the_login_once(context, browser, client):
    handle_authenticate(context)
    handle_authenticate(context)
    assert context.publisher.sent == [] and context._callbacks == [await_user_login]
    assert len(browser) == 2
    context.run_polling_callbacks()
    assert context.publisher.sent == []
    client.post_login(RECORD)
    assert poll_until_published(context) == [{"type": "authenticated", "user": IDENTITY}]
    context.run_polling_callbacks()
    assert len(context.publisher.sent) == 1 and context._callbacks == []
    assert "SECRET" not in json.dumps(context.publisher.sent)


def test_a_login_that_ends_without_a_user_is_reported_as_a_failure(context, browser, login_port):
    handle_authenticate(context)
    authenticate._authentication_thread.stop()
    assert poll_until_published(context) == [{"type": "authentication_failure",
                                              "result": "The login ended without a signed-in user."}]
    assert context._callbacks == []


def test_a_port_in_use_gets_the_failure_reply(context, browser, login_port):
    with socket.create_server(("127.0.0.1", login_port)):
        handle_authenticate(context)
    assert context.publisher.sent == [{
        "type": "authentication_failure",
        "result": f"Port {login_port} is already in use. Please close any existing auth servers."}]
    assert context._callbacks == [] and browser == []


def test_an_unreadable_login_file_gets_a_failure_reply_naming_no_content(context, login_home):
    login_home.mkdir(parents=True)
    authenticate.STORE.write_text("not a token")
    handle_get_authentication_status(context.publisher)
    [reply] = context.publisher.sent
    assert reply["type"] == "authentication_failure" and "InvalidToken" in reply["result"]


def test_state_and_logout_publish_the_user_or_null(context):
    handle_get_authentication_status(context.publisher)
    AuthData.model_validate(RECORD).store()
    authenticate.get_current_user.cache_clear()
    handle_get_authentication_status(context.publisher)
    handle_logout(context.publisher)
    handle_logout(context.publisher)
    handle_get_authentication_status(context.publisher)
    assert [reply["user"] for reply in context.publisher.sent] == [None, IDENTITY, None, None, None]
    assert {reply["type"] for reply in context.publisher.sent} == {"authenticated"}
