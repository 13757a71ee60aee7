"""The engine's client of the dashboard service: log in, send usage events, send error reports.

The service's address and account are settings, read from the environment (which the daemon
fills from the user's ``.env`` file) when a request is made; none is built into the code.
Each call is one request; retries and what to do with a refusal are the caller's business.

Every request carries a secret (the account's password, a session key, the access token inside
events), so a redirect is followed only to the service's own origin: a redirect to another scheme,
host or port ends the call with the redirect as its reply, and nothing is sent there.
"""

from __future__ import annotations

import logging
import os
from typing import Any, Optional
from urllib.parse import urljoin, urlsplit

import requests

logger = logging.getLogger(__name__)

DASHBOARD_URL_VARIABLE = "OVIX_DASHBOARD_URL"
DASHBOARD_EMAIL_VARIABLE = "OVIX_DASHBOARD_EMAIL"
DASHBOARD_PASSWORD_VARIABLE = "OVIX_DASHBOARD_PASSWORD"

HTTP_OK = 200
SUCCESSFUL_RESPONSE_CODES = frozenset({200, 201})
# Seconds for connecting and for each wait for response data.
TIMEOUT = 5

LOGIN_PATH = "/api/login"
ACTIVITIES_PATH = "/api/activities"
DAEMON_ERRORS_PATH = "/api/daemon_errors"


class DashboardNotConfiguredError(RuntimeError):
    """A setting the dashboard client needs is not set."""

    def __init__(self, variable: str) -> None:
        super().__init__(f"The dashboard service is not configured: {variable} is not set")


def _setting(variable: str) -> str:
    value = os.environ.get(variable)
    if not value:
        raise DashboardNotConfiguredError(variable)
    return value


def dashboard_base_url() -> str:
    """The service's base URL, used as it is: a trailing "/" is not removed."""
    return _setting(DASHBOARD_URL_VARIABLE)


# The base URL as a module setting, None while unset. It has no stored value: the daemon loads the
# user's `.env` after this module, so every read looks at the environment as it is then.
DASHBOARD_BASE_URL: Optional[str]


def __getattr__(name: str) -> Any:
    if name == "DASHBOARD_BASE_URL":
        return os.environ.get(DASHBOARD_URL_VARIABLE) or None
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def dashboard_configured() -> bool:
    return bool(os.environ.get(DASHBOARD_URL_VARIABLE))


def _bearer(session_key: str | None) -> dict[str, str]:
    return {"Authorization": f"Bearer {session_key}"}


_DEFAULT_PORTS = {"http": 80, "https": 443}


def _origin(url: str) -> tuple[str, str, int | None]:
    parts = urlsplit(url)
    scheme = parts.scheme.lower()
    try:
        port = parts.port
    except ValueError:  # a port that is no number is no origin of ours
        port = -1
    return scheme, (parts.hostname or "").lower(), port if port is not None else _DEFAULT_PORTS.get(scheme)


class _SameOriginSession(requests.Session):
    """Follows a redirect only within the origin of the response that asked for it."""

    def get_redirect_target(self, resp: requests.Response) -> str | None:
        target = super().get_redirect_target(resp)
        if target is None or _origin(urljoin(resp.url, target)) == _origin(resp.url):
            return target
        logger.warning("The dashboard service answered %s with a redirect to another address; "
                       "it is not followed", urlsplit(resp.url).path)
        return None


def _post(url: str, payload: Any, headers: dict[str, str] | None = None) -> requests.Response:
    # A session per call: no connection is shared between calls.
    with _SameOriginSession() as session:
        return session.post(url, json=payload, headers=headers, timeout=TIMEOUT)


def login_to_dashboard(dashboard_url: str | None = None) -> str | None:
    """The session key of the service account, or None when the service refuses the login.

    A reply without "accessToken" and every transport failure raise.
    """
    base_url = dashboard_base_url() if dashboard_url is None else dashboard_url
    credentials = {"email": _setting(DASHBOARD_EMAIL_VARIABLE),
                   "password": _setting(DASHBOARD_PASSWORD_VARIABLE)}
    response = _post(base_url + LOGIN_PATH, credentials)
    if response.status_code != HTTP_OK:
        return None
    try:
        body = response.json()
    except ValueError:
        return None
    return body["accessToken"]


def send_user_telemetry_to_dashboard(metrics: Any, session_key: str | None) -> requests.Response:
    """Post one event object or a list of them; a status other than 200 or 201 raises HTTPError."""
    response = _post(dashboard_base_url() + ACTIVITIES_PATH, metrics, _bearer(session_key))
    if response.status_code not in SUCCESSFUL_RESPONSE_CODES:
        response.raise_for_status()
        # raise_for_status lets statuses below 400 through; they are refusals all the same.
        raise requests.HTTPError(f"{response.status_code} {response.reason}", response=response)
    return response


def send_error_to_dashboard(error_data: dict, session_key: str | None) -> requests.Response:
    """Post one error report and return the reply, whatever its status."""
    return _post(dashboard_base_url() + DAEMON_ERRORS_PATH, error_data, _bearer(session_key))
