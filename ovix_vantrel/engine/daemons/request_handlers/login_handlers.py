"""The login actions: start the browser login, tell who is signed in, log out.

Any local process may subscribe to the daemon's replies, so a reply names the user (uid,
e-mail, display name, provider) and never carries a token.
"""

from __future__ import annotations

from ovix_vantrel import authenticate as login
from ovix_vantrel.authenticate import AuthData, AuthenticationError
from ovix_vantrel.engine.daemons.utils import DaemonContext, SendJsonProtocol, output, publish_json

LOGIN_ENDED_MESSAGE = "The login ended without a signed-in user."


def _publish_user(user: AuthData | None, publisher_socket: SendJsonProtocol) -> None:
    publish_json({"type": "authenticated", "user": None if user is None else user.identity()},
                 publisher_socket)


def _publish_failure(error: Exception, publisher_socket: SendJsonProtocol) -> None:
    message = _failure_text(error)
    output(f"Exception: {message}")
    publish_json({"type": "authentication_failure", "result": message}, publisher_socket)


def _failure_text(error: Exception) -> str:
    if isinstance(error, AuthenticationError):
        return str(error)
    # Other texts may quote what the login file holds; the error's kind is enough.
    return f"The stored login cannot be used ({type(error).__name__}); log out to sign in again."


def await_user_login(context: DaemonContext) -> None:
    """Polling callback: reports the login once it has arrived, or that the login ended."""
    try:
        # Asked before the user: a login server that has ended has stored its login already.
        still_waiting = login.login_in_progress()
        user = login.get_current_user()
    except Exception as error:
        context.remove_polling_callback(await_user_login)
        _publish_failure(error, context.publisher)
        return
    if user is not None:
        context.remove_polling_callback(await_user_login)
        _publish_user(user, context.publisher)
    elif not still_waiting:
        context.remove_polling_callback(await_user_login)
        _publish_failure(AuthenticationError(LOGIN_ENDED_MESSAGE), context.publisher)


def handle_authenticate(context: DaemonContext) -> None:
    try:
        user = login.authenticate()
    except Exception as error:
        _publish_failure(error, context.publisher)
        return
    if user is not None:
        _publish_user(user, context.publisher)
        return
    # One waiting callback serves any number of requests: the login is reported once.
    context.remove_polling_callback(await_user_login)
    context.add_polling_callback(await_user_login)


def handle_get_authentication_status(publisher_socket: SendJsonProtocol) -> None:
    try:
        user = login.get_current_user()
    except Exception as error:
        _publish_failure(error, publisher_socket)
        return
    _publish_user(user, publisher_socket)


def handle_logout(publisher_socket: SendJsonProtocol) -> None:
    login.logout()
    _publish_user(None, publisher_socket)
