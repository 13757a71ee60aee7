"""The login flow: one login thread at a time, the current-user cache, logout."""

from __future__ import annotations

import logging
import socket

import pytest
from cryptography.fernet import Fernet, InvalidToken

from ovix_vantrel import authenticate
from ovix_vantrel.authenticate import (
    AuthData,
    AuthenticationError,
    get_current_user,
    logout,
)

RECORD = {"accessToken": "access-SECRET", "uid": "uid-1", "email": "ada@example.invalid"}


def wait_for_login_thread() -> None:
    authenticate._authentication_thread.join(timeout=120)
    assert not authenticate._authentication_thread.is_alive()


def test_a_stored_login_is_returned_without_a_server_or_browser(browser, login_port):
    AuthData.model_validate(RECORD).store()
    assert authenticate.authenticate() == AuthData.model_validate(RECORD)
    assert authenticate._authentication_thread is None and browser == []


def test_without_a_login_one_server_starts_and_the_page_opens_each_time(browser, client):
    assert authenticate.authenticate() is None
    thread = authenticate._authentication_thread
    assert authenticate.authenticate() is None
    assert authenticate._authentication_thread is thread and thread.is_alive()
    assert browser == [f"http://127.0.0.1:{client.port}/"] * 2
    assert authenticate.login_in_progress()


def test_a_posted_login_becomes_the_current_user(browser, client):
    assert authenticate.authenticate() is None
    assert get_current_user() is None
    assert client.post_login(RECORD)[:3] == (200, "OK", b"Authenticated.")
    wait_for_login_thread()
    assert authenticate.STORE.is_file()
    assert get_current_user() == AuthData.model_validate(RECORD)
    assert not authenticate.login_in_progress()


def test_the_current_user_is_read_from_disk_once(monkeypatch):
    loads = []
    real_load = AuthData.load.__func__

    def counting_load(cls):
        loads.append(1)
        return real_load(cls)

    monkeypatch.setattr(AuthData, "load", classmethod(counting_load))
    assert [get_current_user() for _ in range(3)] == [None] * 3
    assert len(loads) == 1


def test_a_load_overlapping_a_clear_is_not_remembered(monkeypatch):
    real_load = AuthData.load.__func__

    def load_then_a_login_arrives(cls):
        result = real_load(cls)
        AuthData.model_validate(RECORD).store()
        get_current_user.cache_clear()
        return result

    with monkeypatch.context() as patch:
        patch.setattr(AuthData, "load", classmethod(load_then_a_login_arrives))
        assert get_current_user() is None
    assert get_current_user() == AuthData.model_validate(RECORD)


def test_logout_without_a_login_only_clears_the_cache():
    AuthData.model_validate(RECORD).store()
    assert get_current_user() is not None
    authenticate.STORE.unlink()
    logout()
    assert get_current_user() is None


def test_a_login_posted_after_logout_is_still_kept(browser, client):
    authenticate.authenticate()
    logout()
    assert client.post_login(RECORD)[0] == 200
    wait_for_login_thread()
    assert get_current_user() == AuthData.model_validate(RECORD)


def test_after_login_and_logout_a_new_login_binds_the_port_again(browser, client):
    authenticate.authenticate()
    client.post_login(RECORD)
    wait_for_login_thread()
    logout()
    assert authenticate.authenticate() is None
    assert authenticate.login_in_progress()
    assert client.post_login({**RECORD, "uid": "uid-2"})[0] == 200
    wait_for_login_thread()
    assert get_current_user().uid == "uid-2"


def test_a_port_in_use_is_reported_to_the_caller_and_no_page_is_opened(browser, login_port, caplog):
    holder = socket.create_server(("127.0.0.1", login_port))
    message = f"Port {login_port} is already in use. Please close any existing auth servers."
    with holder, caplog.at_level(logging.ERROR, logger=authenticate.__name__):
        with pytest.raises(AuthenticationError, match=message):
            authenticate.authenticate()
    assert caplog.messages == [message]
    assert browser == [] and not authenticate.login_in_progress()
    assert get_current_user() is None


def test_a_login_thread_started_on_a_taken_port_logs_and_ends(login_port, caplog):
    holder = socket.create_server(("127.0.0.1", login_port))
    with holder, caplog.at_level(logging.ERROR, logger=authenticate.__name__):
        thread = authenticate.AuthenticationThread()
        thread.start()
        thread.join(timeout=120)
    assert not thread.is_alive()
    assert len(caplog.messages) == 1 and "already in use" in caplog.messages[0]


def test_stop_ends_a_login_thread_without_storing_anything(login_port):
    thread = authenticate.AuthenticationThread()
    thread.start()
    thread.stop()
    thread.join(timeout=120)
    assert not thread.is_alive() and not authenticate.STORE.exists()


def test_a_file_under_another_key_fails_until_logout(browser, login_port, monkeypatch):
    monkeypatch.setenv("OVIX_AUTH_KEY", Fernet.generate_key().decode())
    AuthData.model_validate(RECORD).store()
    monkeypatch.setenv("OVIX_AUTH_KEY", Fernet.generate_key().decode())
    for _ in range(2):
        with pytest.raises(InvalidToken):
            authenticate.authenticate()
    logout()
    assert authenticate.authenticate() is None and len(browser) == 1
