"""The local login server: its replies, and the checks that keep other pages and hosts out."""

from __future__ import annotations

import http.client
import json
import re
import select
import selectors
import socket
import threading
import time

import pytest

from ovix_vantrel import authenticate
from ovix_vantrel.authenticate import AuthData, OvixAuthRequestHandler, OvixAuthServer

RECORD = {"accessToken": "access-SECRET", "uid": "uid-1", "email": "ada@example.invalid"}


def test_the_page_is_served_with_this_logins_state_and_its_headers(server, monkeypatch):
    monkeypatch.setenv("OVIX_IDENTITY_URL", "https://identity.example.invalid/</script>")
    connection = http.client.HTTPConnection("127.0.0.1", server.server_address[1], timeout=120)
    connection.request("GET", "/")
    response = connection.getresponse()
    page = response.read()
    connection.close()
    assert response.status == 200
    assert response.getheader("Content-Type") == "text/html; charset=utf-8"
    assert response.getheader("Content-length") == str(len(page))
    config = json.loads(re.search(rb'id="login-config">(.*?)</script>', page).group(1))
    assert config["state"] == server.login_state
    assert config["identityUrl"] == "https://identity.example.invalid/</script>"
    assert page.count(b"</script>") == 2  # the configured text could not close the element


def valid_body(server, padding: int = 0) -> bytes:
    return json.dumps({**RECORD, "state": server.login_state}).encode() + b" " * padding


@pytest.mark.parametrize("method, path, body, length, status, reason", [
    ("GET", "/index.html", None, None, 404, "Not Found"),
    ("GET", "/?next=x", None, None, 404, "Not Found"),
    ("POST", "/", b"{}", None, 404, "Not Found"),
    ("POST", "/auth?x=1", b"{}", None, 404, "Not Found"),
    ("POST", "/auth", None, None, 400, "Empty Payload"),
    ("POST", "/auth", None, "", 400, "Empty Payload"),
    ("POST", "/auth", None, "0", 400, "Empty Payload"),
    ("POST", "/auth", None, "-5", 400, "Empty Payload"),
    ("POST", "/auth", b"{}", "abc", 400, "Invalid Content-Length"),
    ("POST", "/auth", None, "10001", 413, "Payload Too Large"),  # refused before any body byte
    ("POST", "/auth", b"{not json", None, 400, "Invalid JSON"),
    ("POST", "/auth", b'"\xff\xfe"', None, 400, "Invalid JSON"),
    ("POST", "/auth", b"[" * 4000 + b"]" * 4000, None, 400, "Invalid JSON"),
    ("POST", "/auth", b'{"state": ' + b"[" * 4000 + b"]" * 4000 + b"}", None, 400, "Invalid JSON"),
    ("POST", "/auth", b"[]", None, 400, "Invalid data: "),
    ("POST", "/auth", b'"text"', None, 400, "Invalid data: "),
    ("POST", "/auth", b'{"state": "\\ud800"}', None, 400, "Invalid login state: not text"),
    ("POST", "/auth", b'{"state": "a\\udfff"}', None, 400, "Invalid login state: not text"),
    ("POST", "/auth", b'{"state": 5}', None, 400, "Invalid login state: not text"),
    ("POST", "/auth", b'{"state": ["x"]}', None, 400, "Invalid login state: not text"),
])
def test_refused_requests_get_their_reply_and_the_server_goes_on(server, method, path, body, length,
                                                                  status, reason):
    reply_status, reply_reason, _ = server.client.request(method, path, body, length=length)
    assert (reply_status, reply_reason[:len(reason)]) == (status, reason)
    assert server.is_running and server.auth_data is None
    assert server.client.request("POST", "/auth", valid_body(server))[:2] == (200, "OK")


def test_an_invalid_record_names_the_fields_but_not_the_values(server):
    body = json.dumps({"state": server.login_state, "accessToken": "access-SECRET", "uid": 42}).encode()
    status, reason, _ = server.client.request("POST", "/auth", body)
    assert status == 400
    assert reason.startswith("Invalid data: ") and "uid" in reason and "email" in reason
    assert "SECRET" not in reason and "42" not in reason


def test_a_valid_login_is_stored_before_it_is_answered(server):
    status, _, body = server.client.request("POST", "/auth", valid_body(server, padding=0))
    assert (status, body) == (200, b"Authenticated.")
    assert server.auth_data == AuthData.model_validate(RECORD)
    assert not server.is_running
    assert AuthData.load() == server.auth_data


def test_a_body_of_exactly_the_limit_is_taken(server):
    body = valid_body(server)
    body += b" " * (10000 - len(body))
    assert server.client.request("POST", "/auth", body)[0] == 200


@pytest.mark.parametrize("change", [
    {"state": None},
    {"state": "guessed"},
    {"Origin": "https://evil.example"},
    {"Origin": "http://127.0.0.1:1"},
    {"Origin": None},
    {"Host": "rebound.example:6060"},
])
def test_a_post_without_this_logins_state_or_from_elsewhere_plants_no_login(server, change):
    record = {**RECORD, "state": server.login_state}
    headers = {}
    for name, value in change.items():
        if name == "state":
            record.pop("state") if value is None else record.update(state=value)
        else:
            headers[name] = value
    status, _, _ = server.client.request("POST", "/auth", json.dumps(record).encode(), headers)
    assert status == 403
    assert server.is_running and server.auth_data is None
    assert not authenticate.STORE.exists()


def test_the_page_is_refused_to_a_foreign_host_name(server):
    assert server.client.request("GET", "/", headers={"Host": "rebound.example"})[0] == 403


def test_a_login_that_cannot_be_stored_is_not_confirmed(server, monkeypatch):
    def failing_store(self):
        raise OSError("disk full")

    with monkeypatch.context() as patch:
        patch.setattr(AuthData, "store", failing_store)
        status, _, body = server.client.request("POST", "/auth", valid_body(server))
    assert status == 500 and b"Authenticated." not in body
    assert server.is_running and server.auth_data is None
    assert server.client.request("POST", "/auth", valid_body(server))[0] == 200


def test_each_server_has_its_own_state_and_waits_at_most_a_second():
    first = OvixAuthServer(("127.0.0.1", 0), OvixAuthRequestHandler)
    second = OvixAuthServer(("127.0.0.1", 0), OvixAuthRequestHandler, bind_and_activate=False)
    try:
        assert first.login_state != second.login_state and len(first.login_state) >= 32
        assert first.socket.gettimeout() == 1.0 and first.allow_reuse_address
        first.handle_request()  # nobody connects: returns after the time-out
        assert first.is_running
    finally:
        first.server_close()
        second.server_close()


def _connect(port: int) -> socket.socket:
    return socket.create_connection(("127.0.0.1", port), timeout=120)


def _open_connections(port: int, count: int, seconds: float = 60.0) -> list[socket.socket]:
    """`count` connections that send nothing, started together and given `seconds` to be set up."""
    opened = []
    for _ in range(count):
        connection = socket.socket()
        connection.setblocking(False)
        connection.connect_ex(("127.0.0.1", port))
        opened.append(connection)
    pending, bound = opened, time.monotonic() + seconds
    while pending and time.monotonic() < bound:
        _, writable, _ = select.select([], pending, [], bound - time.monotonic())
        pending = [connection for connection in pending if connection not in writable]
    return opened


def test_a_request_is_answered_while_many_clients_hold_connections_open(server):
    held = _open_connections(server.server_address[1], 200)
    try:
        held[0].send(b"GET / HTTP/1.1\r\nHo")  # a request begun and never finished
        assert server.client.request("GET", "/")[0] == 200
        assert server.client.request("POST", "/auth", valid_body(server))[:2] == (200, "OK")
    finally:
        for connection in held:
            connection.close()


def test_a_client_trickling_its_request_is_cut_off_at_the_deadline(server):
    server.request_deadline = 1.0
    request = b"GET / HTTP/1.1\r\nX-Slow: " + b"a" * 10_000
    sent = 0
    closed = False
    bound = time.monotonic() + 120
    with _connect(server.server_address[1]) as connection:
        connection.settimeout(0.25)  # one byte each quarter second, each well within a read time-out
        while not closed and time.monotonic() < bound:
            try:
                connection.sendall(request[sent:sent + 1])
                sent += 1
                closed = connection.recv(1024) == b""
            except TimeoutError:
                continue
            except (BrokenPipeError, ConnectionResetError):
                closed = True
    assert closed
    assert server.is_running
    assert server.client.request("GET", "/")[0] == 200


class ReconnectingFlood:
    """Clients that connect, send their first bytes (maybe none) and stall, and connect again as
    soon as the server closes them."""

    def __init__(self, port: int, clients: int, first_bytes: bytes = b"") -> None:
        self.port = port
        self.clients = clients
        self.first_bytes = first_bytes
        self.reconnects = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self) -> ReconnectingFlood:
        self._thread.start()
        return self

    def __exit__(self, *exc_info) -> None:
        self._stop.set()
        self._thread.join(timeout=60)

    def _connect(self, selector: selectors.BaseSelector) -> None:
        connection = socket.socket()
        connection.setblocking(False)
        connection.connect_ex(("127.0.0.1", self.port))
        selector.register(connection, selectors.EVENT_WRITE if self.first_bytes else selectors.EVENT_READ)

    def _run(self) -> None:
        with selectors.DefaultSelector() as selector:
            for _ in range(self.clients):
                self._connect(selector)
            while not self._stop.is_set():
                for key, events in selector.select(timeout=0.1):
                    if events & selectors.EVENT_WRITE:
                        # Connected: the first bytes go, and then nothing more.
                        try:
                            key.fileobj.send(self.first_bytes)
                            selector.modify(key.fileobj, selectors.EVENT_READ)
                            continue
                        except OSError:
                            pass
                    # Readable means closed (or refused): nothing else ever comes on it.
                    selector.unregister(key.fileobj)
                    key.fileobj.close()
                    self._connect(selector)
                    self.reconnects += 1
            for key in list(selector.get_map().values()):
                key.fileobj.close()


@pytest.mark.parametrize("first_bytes", [
    b"",                          # silent clients
    b"G",                         # one byte each
    b"GET / HTTP/1.1\r\nHost: ",  # a request line and half a header each
])
def test_requests_are_answered_under_a_flood_of_reconnecting_stalled_clients(server, first_bytes):
    answered = []
    with ReconnectingFlood(server.server_address[1], server.max_connections + 44, first_bytes) as flood:
        # Every place is taken before the first request comes.
        bound = time.monotonic() + 120
        while flood.reconnects < 50 and time.monotonic() < bound:
            time.sleep(0.1)
        for _ in range(10):
            try:
                answered.append(server.client.request("GET", "/")[0])
            except (ConnectionError, http.client.HTTPException) as error:
                answered.append(type(error).__name__)
        answered.append(server.client.request("POST", "/auth", valid_body(server))[0])
    assert flood.reconnects >= 50
    assert answered == [200] * 11


@pytest.mark.parametrize("first_bytes", [
    b"",
    b"G",
    b"GET / HTTP/1.1\r\n",
    b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: aaaa",
])
def test_a_client_that_stalls_before_its_headers_end_is_closed_at_the_short_header_deadline(server, first_bytes):
    server.header_deadline, server.request_deadline = 0.5, 600.0
    with _connect(server.server_address[1]) as stalled:
        stalled.sendall(first_bytes)
        stalled.settimeout(60)  # far below the whole request's deadline
        assert stalled.recv(1024) == b""
    assert server.is_running


def test_a_post_whose_headers_came_in_time_has_the_whole_requests_deadline_for_its_body(server):
    server.header_deadline, server.request_deadline = 0.5, 600.0
    body = valid_body(server)
    port = server.server_address[1]
    with _connect(port) as slow:
        slow.sendall(f"POST /auth HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nOrigin: http://127.0.0.1:{port}\r\n"
                     f"Content-Length: {len(body)}\r\n\r\n".encode())
        slow.settimeout(2)  # well past the header deadline
        with pytest.raises(TimeoutError):
            slow.recv(1024)
        slow.sendall(body)
        slow.settimeout(60)
        assert slow.recv(1024).startswith(b"HTTP/1.0 200 ")
