"""A dashboard service of our own on 127.0.0.1, and a clean event cache for every test."""

from __future__ import annotations

import json
import threading
from collections import defaultdict, deque
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from ovix_vantrel.engine.db.db import get_session
from ovix_vantrel.engine.db.models import TelemetryEvent
from tests.engine.daemons.daemon_ports import reserved_port

LOGIN = "/api/login"
ACTIVITIES = "/api/activities"
ERRORS = "/api/daemon_errors"


def json_reply(status: int, body) -> tuple[int, bytes]:
    return status, json.dumps(body).encode()


class FakeDashboard:
    """Answers each path from a script of replies (then from its default) and records requests.

    A scripted reply is (status, body) or (status, body, headers)."""

    DEFAULTS = {
        LOGIN: json_reply(200, {"accessToken": "key-1"}),
        ACTIVITIES: json_reply(201, {"saved": True}),
        ERRORS: json_reply(200, {}),
    }

    def __init__(self) -> None:
        self._scripts: dict[str, deque] = defaultdict(deque)
        self.requests: list[tuple[str, dict, object]] = []
        # Called with the path before a request is answered, on the server's thread.
        self.on_request = None
        dashboard = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self) -> None:
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                dashboard.requests.append((self.path, dict(self.headers), json.loads(body or b"null")))
                if dashboard.on_request is not None:
                    dashboard.on_request(self.path)
                script = dashboard._scripts[self.path]
                default = dashboard.DEFAULTS.get(self.path, (404, b"{}"))
                status, reply, *headers = script.popleft() if script else default
                self.send_response(status)
                for name, value in (headers[0] if headers else {}).items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, format, *args) -> None:
                pass

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}"
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.05,), daemon=True)
        self._thread.start()

    def script(self, path: str, *replies: tuple[int, bytes]) -> None:
        self._scripts[path].extend(replies)

    def bodies(self, path: str) -> list:
        return [body for request_path, _, body in self.requests if request_path == path]

    def authorizations(self, path: str) -> list[str]:
        return [headers.get("Authorization") for request_path, headers, _ in self.requests
                if request_path == path]

    def close(self) -> None:
        self._server.shutdown()
        self._server.server_close()


@pytest.fixture
def dashboard(monkeypatch):
    service = FakeDashboard()
    monkeypatch.setenv("OVIX_DASHBOARD_URL", service.url)
    monkeypatch.setenv("OVIX_DASHBOARD_EMAIL", "service@example.invalid")
    monkeypatch.setenv("OVIX_DASHBOARD_PASSWORD", "service-password")
    yield service
    service.close()


@pytest.fixture
def elsewhere():
    """A second service, on another port of 127.0.0.1, that a redirect may name."""
    service = FakeDashboard()
    yield service
    service.close()


@pytest.fixture
def unreachable():
    """The address of a port held but never listened on, so a connection to it is refused. A port merely
    left closed may meanwhile be taken by another program of the machine, which the requests meant for
    nobody would then reach."""
    with reserved_port() as port:
        yield f"http://127.0.0.1:{port}"


@pytest.fixture
def unreachable_dashboard(monkeypatch, unreachable):
    """A dashboard address on which nothing listens."""
    monkeypatch.setenv("OVIX_DASHBOARD_URL", unreachable)
    monkeypatch.setenv("OVIX_DASHBOARD_EMAIL", "service@example.invalid")
    monkeypatch.setenv("OVIX_DASHBOARD_PASSWORD", "service-password")
    return unreachable


@pytest.fixture(autouse=True)
def empty_event_cache():
    session = get_session()
    session.query(TelemetryEvent).delete()
    session.commit()
    yield
    session = get_session()
    session.rollback()
    session.query(TelemetryEvent).delete()
    session.commit()


@pytest.fixture
def cached_rows():
    """Reads the event cache table as it is now."""
    def read() -> list[TelemetryEvent]:
        session = get_session()
        rows = session.query(TelemetryEvent).all()
        session.close()
        return rows

    return read
