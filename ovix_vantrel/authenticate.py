"""Sign-in to the hosted identity service, and the login kept between runs.

The IDE cannot show the identity service's sign-in pages itself, so the login page is served
by a small HTTP server on 127.0.0.1 and opened in the user's browser. The page signs the user
in and posts the user record back to the server, which stores it encrypted in the user data
folder. `authenticate` never waits for the user: the caller polls `get_current_user`.

Anything on the machine can reach a loopback port, and any web page the user visits can make
the browser post to it. So each login has a random state that only the served page knows and
the post must carry, the Host and Origin of a request must name the local host, and bodies
over 10000 bytes are refused unread. Each connection is served on its own thread and has a
deadline for its whole request, so a client that stalls or trickles cannot keep the page from
anyone else. Every client of a loopback port comes from the same address, so a flood of
connections cannot be told from the browser by where it comes from: a browser sends its request
line and headers at once, so a connection gets a short deadline for them, and when all places are
taken a newcomer takes the place of the longest-waiting connection whose request is not yet read.
"""

from __future__ import annotations

import contextlib
import errno
import hmac
import importlib.resources
import io
import json
import logging
import os
import secrets
import socket
import socketserver
import threading
import time
import webbrowser
from http.server import BaseHTTPRequestHandler
from pathlib import Path
from typing import Any, Callable, Optional

from cryptography.fernet import Fernet
from platformdirs import user_data_dir
from pydantic import BaseModel, ConfigDict, Field, ValidationError

from ovix_vantrel.core.private_files import write_private_file
from ovix_vantrel.validation import validation_failure_text

logger = logging.getLogger(__name__)

APP_NAME = "ovix_vantrel"
APP_AUTHOR = "ovix"
STORE: Path = Path(user_data_dir(appname=APP_NAME, appauthor=APP_AUTHOR)) / "session"
# The login file's key, generated once per installation unless the setting names one.
KEY_FILE: Path = STORE.with_name("session.key")
AUTH_KEY_VARIABLE = "OVIX_AUTH_KEY"
AUTH_PORT_VARIABLE = "OVIX_AUTH_PORT"
IDENTITY_URL_VARIABLE = "OVIX_IDENTITY_URL"
IDENTITY_API_KEY_VARIABLE = "OVIX_IDENTITY_API_KEY"

MAX_PAYLOAD_BYTES = 10000
LOGIN_PAGE_PACKAGE = "ovix_vantrel.data.auth"
LOGIN_PAGE_FILE = "index.html"
LOGIN_CONFIG_PLACEHOLDER = b"__OVIX_LOGIN_CONFIG__"
PORT_IN_USE_MESSAGE = "Port {port} is already in use. Please close any existing auth servers."
AUTHENTICATED = b"Authenticated."


class AuthenticationError(Exception):
    """The login could not be started; the text says why and may be shown to the user."""


# --------------------------------------------------------------------------- the login record

class AuthData(BaseModel):
    """The signed-in user, as the login page posts it."""

    # Keys exactly as the page sends them; values must already be strings.
    model_config = ConfigDict(strict=True, extra="ignore", validate_by_name=False,
                              validate_by_alias=True)

    access_token: str = Field(alias="accessToken", repr=False)
    uid: str
    email: str
    refresh_token: Optional[str] = Field(default=None, alias="refreshToken", repr=False)
    display_name: Optional[str] = Field(default=None, alias="displayName")
    provider_id: Optional[str] = Field(default=None, alias="providerId")

    def identity(self) -> dict[str, Any]:
        """Who is signed in, without the tokens: what may be shown or published."""
        return self.model_dump(include={"uid", "email", "display_name", "provider_id"})

    def store(self) -> None:
        STORE.parent.mkdir(parents=True, exist_ok=True)
        token = _fernet().encrypt(self.model_dump_json(by_alias=True).encode("utf-8"))
        write_private_file(STORE, token)

    @classmethod
    def load(cls) -> AuthData | None:
        if not STORE.exists():
            return None
        token = STORE.read_bytes()
        return cls.model_validate_json(_fernet().decrypt(token))


def _fernet() -> Fernet:
    configured = os.environ.get(AUTH_KEY_VARIABLE)
    key = configured.encode("ascii") if configured else _installation_key()
    try:
        return Fernet(key)
    except ValueError as error:
        source = AUTH_KEY_VARIABLE if configured else str(KEY_FILE)
        raise ValueError(f"The login key in {source} is not a valid key: "
                         "it must be 32 url-safe base64-encoded bytes") from error


def _installation_key() -> bytes:
    if not KEY_FILE.exists():
        KEY_FILE.parent.mkdir(parents=True, exist_ok=True)
        # Two processes may get here at once; both end up with the key stored first.
        write_private_file(KEY_FILE, Fernet.generate_key(), replace=False)
    return KEY_FILE.read_bytes().strip()


# --------------------------------------------------------------------------- the login server

def _login_page(state: str) -> bytes:
    page = importlib.resources.files(LOGIN_PAGE_PACKAGE).joinpath(LOGIN_PAGE_FILE).read_bytes()
    config = json.dumps({
        "state": state,
        "identityUrl": os.environ.get(IDENTITY_URL_VARIABLE) or None,
        "identityApiKey": os.environ.get(IDENTITY_API_KEY_VARIABLE) or None,
    })
    # The configuration sits in a script element: nothing in it may close that element.
    for character, escape in (("&", "\\u0026"), ("<", "\\u003c"), (">", "\\u003e")):
        config = config.replace(character, escape)
    return page.replace(LOGIN_CONFIG_PLACEHOLDER, config.encode("ascii"))


def _is_text(value: Any) -> bool:
    """A JSON string that is text: a lone surrogate, which JSON can spell, is none."""
    if not isinstance(value, str):
        return False
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


class _DeadlineReader(io.RawIOBase):
    """Reads a connection until one deadline for the whole request, and a shorter one for its
    request line and headers; a per-read time-out alone would let a client sending a byte now and
    then hold its connection for good."""

    def __init__(self, connection: socket.socket, seconds: float, header_seconds: float) -> None:
        super().__init__()
        self._connection = connection
        started = time.monotonic()
        self._request_deadline = started + seconds
        self._deadline = started + min(header_seconds, seconds)

    def headers_received(self) -> None:
        """The request line and headers are in: the rest has until the whole request's deadline."""
        self._deadline = self._request_deadline

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        remaining = self._deadline - time.monotonic()
        if remaining <= 0:
            raise TimeoutError("the request took longer than its deadline")
        self._connection.settimeout(remaining)
        return self._connection.recv_into(buffer)


class OvixAuthServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    """Serves the login page and takes one valid login post; each connection on its own thread."""

    allow_reuse_address = True
    daemon_threads = True
    # Closing the server never waits for connections still being read: their deadline ends them.
    block_on_close = False
    request_queue_size = 128
    # Connections beyond this many at once are not given a thread each.
    max_connections = 256
    # Seconds one connection has to deliver its whole request, and its request line and headers.
    request_deadline = 10.0
    header_deadline = 2.0

    def __init__(self, server_address: tuple[str, int], RequestHandlerClass: Any,
                 bind_and_activate: bool = True) -> None:
        super().__init__(server_address, RequestHandlerClass, bind_and_activate)
        self.is_running = True
        self.auth_data: AuthData | None = None
        # Only the served page knows it; a post from anywhere else cannot carry it.
        self.login_state = secrets.token_urlsafe(32)
        self.socket.settimeout(1.0)
        # Each open connection, oldest first, and whether its whole request has been read.
        self._connections: dict[socket.socket, bool] = {}
        self._connections_lock = threading.Lock()

    def process_request(self, request: Any, client_address: Any) -> None:
        with self._connections_lock:
            unread = self._give_up_unread_connection() if len(self._connections) >= self.max_connections else None
            accepted = len(self._connections) < self.max_connections
            if accepted:
                self._connections[request] = False
        if unread is not None:
            # Its thread then reads the end of the stream and finishes.
            with contextlib.suppress(OSError):
                unread.shutdown(socket.SHUT_RDWR)
        if not accepted:
            self.shutdown_request(request)
            return
        try:
            super().process_request(request, client_address)
        except BaseException:
            self._connection_ended(request)
            raise

    def process_request_thread(self, request: Any, client_address: Any) -> None:
        try:
            super().process_request_thread(request, client_address)
        finally:
            self._connection_ended(request)

    def _give_up_unread_connection(self) -> socket.socket | None:
        """The longest-open connection whose request is not yet read, no longer counted; None if
        every connection is being answered. Called with the lock held."""
        unread = next((connection for connection, read in self._connections.items() if not read), None)
        if unread is not None:
            del self._connections[unread]
        return unread

    def request_read(self, request: socket.socket) -> None:
        """The connection's whole request is in: it is no longer the one to make room."""
        with self._connections_lock:
            if request in self._connections:
                self._connections[request] = True

    def _connection_ended(self, request: socket.socket) -> None:
        with self._connections_lock:
            self._connections.pop(request, None)

    def handle_error(self, request: Any, client_address: Any) -> None:
        # A client that hangs up mid-request is no fault of the server's; nothing is printed.
        logger.debug("Login connection ended early", exc_info=True)

    def shutdown_after_auth(self, auth_data: AuthData | None) -> None:
        self.auth_data = auth_data
        self.is_running = False


class OvixAuthRequestHandler(BaseHTTPRequestHandler):
    server: OvixAuthServer
    timeout = 10

    def setup(self) -> None:
        super().setup()
        self.rfile.close()
        self._reader = _DeadlineReader(self.connection, self.server.request_deadline, self.server.header_deadline)
        self.rfile = io.BufferedReader(self._reader)

    def parse_request(self) -> bool:
        parsed = super().parse_request()
        if parsed:
            self._reader.headers_received()
            # Only a login post has a body to read.
            if self.command != "POST":
                self.server.request_read(self.request)
        return parsed

    def do_GET(self) -> None:
        if not self._admitted("/", origin_required=False):
            return
        page = _login_page(self.server.login_state)
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-length", str(len(page)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(page)

    def do_POST(self) -> None:
        if not self._admitted("/auth", origin_required=True):
            return
        try:
            length = int(self.headers.get("content-length") or 0)
        except ValueError:
            self.send_error(400, "Invalid Content-Length")
            return
        if length <= 0:
            self.send_error(400, "Empty Payload")
            return
        if length > MAX_PAYLOAD_BYTES:
            self.send_error(413, "Payload Too Large")
            return
        body = self.rfile.read(length)
        self.server.request_read(self.request)
        try:
            payload = json.loads(body.decode("utf-8"))
        except (ValueError, RecursionError):  # UnicodeDecodeError included; nesting too deep
            self.send_error(400, "Invalid JSON")
            return
        state = payload.get("state") if isinstance(payload, dict) else None
        if state is not None and not _is_text(state):
            self.send_error(400, "Invalid login state: not text")
            return
        if isinstance(payload, dict) and not self._carries_login_state(payload):
            self.send_error(403, "Invalid login state")
            return
        try:
            auth_data = AuthData.model_validate(payload)
        except ValidationError as error:
            self.send_error(400, f"Invalid data: {validation_failure_text(error)}")
            return
        # The page may say "Authenticated." only once the login is really kept.
        try:
            auth_data.store()
        except Exception as error:
            logger.error("Unable to store the login: %s", type(error).__name__)
            self.send_error(500, "Unable to store the login")
            return
        self.send_response(200)
        self.end_headers()
        self.wfile.write(AUTHENTICATED)
        self.server.shutdown_after_auth(auth_data)

    def _admitted(self, path: str, *, origin_required: bool) -> bool:
        """Whether the request is for `path` and comes from the local login page; otherwise
        the refusal has been sent."""
        if self.path != path:
            self.send_error(404)
            return False
        return self._from_local_page(origin_required=origin_required)

    def _from_local_page(self, *, origin_required: bool) -> bool:
        # Host defeats a foreign name resolved to 127.0.0.1; Origin defeats other web pages.
        port = self.server.server_address[1]
        local_hosts = {f"127.0.0.1:{port}", f"localhost:{port}"}
        origin = self.headers.get("Origin")
        host_ok = self.headers.get("Host") in local_hosts
        if origin is None:
            origin_ok = not origin_required
        else:
            origin_ok = origin in {f"http://{host}" for host in local_hosts}
        if host_ok and origin_ok:
            return True
        self.send_error(403, "Not from the local login page")
        return False

    def _carries_login_state(self, payload: dict) -> bool:
        state = payload.get("state")
        return isinstance(state, str) and hmac.compare_digest(
            state.encode("utf-8"), self.server.login_state.encode("ascii"))

    def log_request(self, code: int | str = "-", size: int | str = "-") -> None:
        pass

    def log_error(self, format: str, *args: Any) -> None:  # noqa: A002 - the base's name
        pass


# --------------------------------------------------------------------------- the login flow

def _configured_port() -> int:
    return int(os.environ.get(AUTH_PORT_VARIABLE) or 6060)


class AuthenticationThread(threading.Thread):
    """Owns one login server: binds it, serves until a login arrives, then ends."""

    PORT = _configured_port()
    ADDRESS = "127.0.0.1"
    URL = f"http://{ADDRESS}:{PORT}/"

    def __init__(self) -> None:
        super().__init__(daemon=True, name="ovix-login")
        self.httpd = OvixAuthServer((self.ADDRESS, self.PORT), OvixAuthRequestHandler,
                                    bind_and_activate=False)
        self._bound = False

    def bind(self) -> None:
        """Bind and listen. A port in use is logged and raised as `AuthenticationError`."""
        try:
            self.httpd.server_bind()
            self.httpd.server_activate()
        except OSError as error:
            self.httpd.server_close()
            if error.errno == errno.EADDRINUSE:
                message = PORT_IN_USE_MESSAGE.format(port=self.PORT)
                logger.error(message)
                raise AuthenticationError(message) from error
            raise
        self._bound = True

    def run(self) -> None:
        try:
            if not self._bound:
                self.bind()
            while self.httpd.is_running:
                self.httpd.handle_request()
        except AuthenticationError:
            return
        finally:
            self.httpd.server_close()
        if self.httpd.auth_data is not None:
            get_current_user.cache_clear()

    def stop(self) -> None:
        self.httpd.is_running = False


class _CurrentUser:
    """`get_current_user`: the stored login, read once and kept until a clear.

    A load that started before a clear must not keep its (older) answer; a generation count
    tells the two apart.
    """

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._generation = 0
        self._filled = False
        self._user: AuthData | None = None

    def __call__(self) -> AuthData | None:
        with self._lock:
            if self._filled:
                return self._user
            generation = self._generation
        user = AuthData.load()
        with self._lock:
            if generation == self._generation:
                self._filled, self._user = True, user
        return user

    def cache_clear(self) -> None:
        with self._lock:
            self._generation += 1
            self._filled, self._user = False, None


get_current_user = _CurrentUser()
_authentication_thread: AuthenticationThread | None = None


def open_browser(url: str) -> None:
    try:
        webbrowser.open_new(url)
    except Exception as error:  # the page can still be opened by hand
        logger.debug("Unable to open the browser: %s", error)


def authenticate() -> AuthData | None:
    """The signed-in user, or None after starting (or reusing) a login in the browser.

    Raises `AuthenticationError` when the login server cannot listen: the browser is then not
    sent to whatever holds the port.
    """
    global _authentication_thread
    user = get_current_user()
    if user is not None:
        return user
    if _authentication_thread is None or not _authentication_thread.is_alive():
        if _authentication_thread is not None:
            _authentication_thread.httpd.server_close()
        thread = AuthenticationThread()
        thread.bind()
        _authentication_thread = thread
        thread.start()
    open_browser(AuthenticationThread.URL)
    return None


def login_in_progress() -> bool:
    """Whether a login server is waiting for the page to post a login."""
    return _authentication_thread is not None and _authentication_thread.is_alive()


def logout() -> None:
    if STORE.is_file():
        STORE.unlink()
    get_current_user.cache_clear()
