"""Login through the daemon as the IDE drives it: authenticate, state, logout, over ZeroMQ."""

from __future__ import annotations

import json
import socket
import stat
import sys
from pathlib import Path

import pytest

from .daemon_ports import reserved_port

SCRIPTS = Path(__file__).parent / "scripts"
SIGNED_IN = {"accessToken": "access-SECRET", "refreshToken": "refresh-SECRET", "uid": "uid-1",
             "email": "ada@example.invalid", "displayName": "Ada", "providerId": "password"}
IDENTITY = {"uid": "uid-1", "email": "ada@example.invalid", "display_name": "Ada",
            "provider_id": "password"}
SIGNED_OUT = {"type": "authenticated", "user": None}


@pytest.fixture
def login_port():
    with reserved_port() as port:
        yield port


@pytest.fixture
def login_extension(start_extension, login_port, tmp_path):
    """A daemon whose browser is a script that signs the user in on the page it opens."""
    port = login_port
    browser_log = tmp_path / "opened.txt"
    browser_log.touch()
    extension = start_extension({
        "OVIX_AUTH_PORT": str(port),
        "BROWSER": f"{sys.executable} {SCRIPTS / 'fake_browser.py'} %s",
        "OVIX_TEST_BROWSER_LOG": str(browser_log),
        "OVIX_TEST_SIGNED_IN": json.dumps(SIGNED_IN),
    })
    extension.port = port
    extension.browser_log = browser_log
    return extension


def test_login_state_and_logout_publish_the_user_and_never_a_token(login_extension):
    replies = [login_extension.request({"action": "getAuthenticationState"})]
    replies.append(login_extension.request({"action": "authenticate"}))
    assert login_extension.browser_log.read_text() == f"http://127.0.0.1:{login_extension.port}/\n"
    login_extension.assert_silent()  # the one login is reported once
    replies += [login_extension.request({"action": "authenticate"}),
                login_extension.request({"action": "getAuthenticationState"}),
                login_extension.request({"action": "logout"}),
                login_extension.request({"action": "getAuthenticationState"})]
    assert replies == [SIGNED_OUT, {"type": "authenticated", "user": IDENTITY},
                       {"type": "authenticated", "user": IDENTITY},
                       {"type": "authenticated", "user": IDENTITY}, SIGNED_OUT, SIGNED_OUT]
    assert "SECRET" not in json.dumps(replies)
    assert "SECRET" not in "\n".join(login_extension.daemon.lines) + login_extension.daemon.stderr()


def test_the_kept_login_is_encrypted_and_owner_only(login_extension):
    login_extension.request({"action": "authenticate"})
    store = login_extension.daemon.home / "data" / "ovix_vantrel" / "session"
    assert stat.S_IMODE(store.stat().st_mode) == 0o600
    assert b"SECRET" not in store.read_bytes()


def test_a_taken_login_port_gets_the_failure_reply(login_extension):
    with socket.create_server(("127.0.0.1", login_extension.port)):
        reply = login_extension.request({"action": "authenticate"})
    assert reply == {"type": "authentication_failure",
                     "result": f"Port {login_extension.port} is already in use. "
                               "Please close any existing auth servers."}
    assert login_extension.browser_log.read_text() == ""
    assert login_extension.request({"action": "ping"})["type"] == "pong"
