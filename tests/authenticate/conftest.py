"""The login file in a folder of the test, a free port, and a browser that opens nothing."""

from __future__ import annotations

import http.client
import json
import re
import threading

import pytest

from ovix_vantrel import authenticate
from tests.engine.daemons.daemon_ports import reserved_port
from ovix_vantrel.authenticate import AuthenticationThread, OvixAuthRequestHandler, OvixAuthServer

RECORD = {"accessToken": "access-SECRET", "refreshToken": "refresh-SECRET", "uid": "uid-1",
          "email": "ada@example.invalid", "displayName": "Ada", "providerId": "password"}


class LoginClient:
    """Speaks to a login server as the served page (or anybody else) would."""

    def __init__(self, port: int) -> None:
        self.port = port
        self.origin = f"http://127.0.0.1:{port}"

    def request(self, method: str, path: str, body: bytes | None = None,
                headers: dict | None = None, length: str | None = None) -> tuple[int, str, bytes]:
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        try:
            connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            sent = {"Host": f"127.0.0.1:{self.port}"}
            if method == "POST":
                sent["Origin"] = self.origin
            sent.update(headers or {})
            if length is None and body is not None:
                length = str(len(body))
            if length is not None:
                sent["Content-Length"] = length
            for name, value in sent.items():
                if value is not None:
                    connection.putheader(name, value)
            connection.endheaders(body)
            response = connection.getresponse()
            return response.status, response.reason, response.read()
        finally:
            connection.close()

    def state(self) -> str:
        status, _, page = self.request("GET", "/")
        assert status == 200
        config = re.search(rb'<script type="application/json" id="login-config">(.*?)</script>', page)
        return json.loads(config.group(1))["state"]

    def post_login(self, record: dict | None = None, **headers) -> tuple[int, str, bytes]:
        body = dict(RECORD if record is None else record, state=self.state())
        return self.request("POST", "/auth", json.dumps(body).encode(), headers)


@pytest.fixture(autouse=True)
def login_home(tmp_path, monkeypatch):
    """The login file and its key live in the test's own folder; no login is pending."""
    data = tmp_path / "data" / "ovix_vantrel"
    monkeypatch.setattr(authenticate, "STORE", data / "session")
    monkeypatch.setattr(authenticate, "KEY_FILE", data / "session.key")
    monkeypatch.delenv("OVIX_AUTH_KEY", raising=False)
    authenticate.get_current_user.cache_clear()
    yield data
    thread = authenticate._authentication_thread
    if thread is not None:
        thread.stop()
        thread.join(timeout=120)
        thread.httpd.server_close()
    authenticate._authentication_thread = None
    authenticate.get_current_user.cache_clear()


@pytest.fixture
def login_port(monkeypatch):
    with reserved_port() as port:
        monkeypatch.setattr(AuthenticationThread, "PORT", port)
        monkeypatch.setattr(AuthenticationThread, "URL", f"http://127.0.0.1:{port}/")
        yield port


@pytest.fixture
def browser(monkeypatch):
    """Records the pages the login asked to open."""
    opened: list[str] = []
    monkeypatch.setattr(authenticate, "open_browser", opened.append)
    return opened


@pytest.fixture
def client(login_port):
    return LoginClient(login_port)


@pytest.fixture
def server():
    """A bound login server serving on its own thread until a login arrives."""
    httpd = OvixAuthServer(("127.0.0.1", 0), OvixAuthRequestHandler)

    def serve():
        while httpd.is_running:
            httpd.handle_request()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    httpd.client = LoginClient(httpd.server_address[1])
    yield httpd
    httpd.is_running = False
    thread.join(timeout=5)
    httpd.server_close()
