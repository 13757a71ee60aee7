"""The login record, its validation, and the encrypted owner-only file it is kept in."""

from __future__ import annotations

import json
import stat

import pytest
from cryptography.fernet import Fernet, InvalidToken
from pydantic import ValidationError

from ovix_vantrel import authenticate
from ovix_vantrel.authenticate import AuthData

REQUIRED = {"accessToken": "a-SECRET", "uid": "u", "email": "e@example.invalid"}


def mode(path) -> int:
    return stat.S_IMODE(path.stat().st_mode)


def plaintext(key: bytes) -> dict:
    return json.loads(Fernet(key).decrypt(authenticate.STORE.read_bytes()))


@pytest.mark.parametrize("posted, failing", [
    ({**REQUIRED, "unknown": 1}, None),
    ({**REQUIRED, "displayName": None, "providerId": "google.com"}, None),
    ({"access_token": "a", "uid": "u", "email": "e"}, "accessToken"),
    ({**REQUIRED, "uid": 42}, "uid"),
    ({**REQUIRED, "email": True}, "email"),
    ({**REQUIRED, "refreshToken": ["r"]}, "refreshToken"),
    ({"uid": "u"}, "accessToken"),
])
def test_validation_takes_the_page_keys_and_strings_only(posted, failing):
    if failing is None:
        record = AuthData.model_validate(posted)
        assert record.access_token == "a-SECRET" and "unknown" not in record.model_dump()
        return
    with pytest.raises(ValidationError) as raised:
        AuthData.model_validate(posted)
    assert failing in {str(part) for error in raised.value.errors() for part in error["loc"]}


def test_plain_form_and_identity_use_field_names_and_the_identity_holds_no_token():
    record = AuthData.model_validate(REQUIRED)
    assert record.model_dump() == {"access_token": "a-SECRET", "uid": "u", "email": "e@example.invalid",
                                   "refresh_token": None, "display_name": None, "provider_id": None}
    assert record.identity() == {"uid": "u", "email": "e@example.invalid", "display_name": None,
                                 "provider_id": None}
    assert "SECRET" not in repr(record) and "SECRET" not in str(record)


def test_store_and_load_round_trip_in_an_owner_only_file(login_home):
    record = AuthData.model_validate(REQUIRED)
    record.store()
    assert AuthData.load() == record
    assert mode(authenticate.STORE) == mode(authenticate.KEY_FILE) == 0o600
    stored = plaintext(authenticate.KEY_FILE.read_bytes())
    assert list(stored) == ["accessToken", "uid", "email", "refreshToken", "displayName", "providerId"]
    assert stored["refreshToken"] is None
    assert b"a-SECRET" not in authenticate.STORE.read_bytes()


def test_store_replaces_a_readable_file_with_an_owner_only_one_through_a_rename(login_home):
    login_home.mkdir(parents=True)
    authenticate.STORE.write_text("old")
    authenticate.STORE.chmod(0o644)
    AuthData.model_validate(REQUIRED).store()
    assert mode(authenticate.STORE) == 0o600
    assert sorted(path.name for path in login_home.iterdir()) == ["session", "session.key"]


def test_load_without_a_file_gives_none_and_creates_nothing(login_home):
    assert AuthData.load() is None
    assert not login_home.exists()


def test_the_installation_key_is_made_once_and_kept(login_home):
    AuthData.model_validate(REQUIRED).store()
    key = authenticate.KEY_FILE.read_bytes()
    AuthData.model_validate({**REQUIRED, "uid": "v"}).store()
    assert authenticate.KEY_FILE.read_bytes() == key
    assert AuthData.load().uid == "v"


def test_a_configured_key_overrides_the_installation_key(login_home, monkeypatch):
    key = Fernet.generate_key()
    monkeypatch.setenv("OVIX_AUTH_KEY", key.decode())
    AuthData.model_validate(REQUIRED).store()
    assert plaintext(key)["uid"] == "u"
    assert not authenticate.KEY_FILE.exists()


def test_a_file_written_under_another_key_cannot_be_read(login_home, monkeypatch):
    AuthData.model_validate(REQUIRED).store()
    monkeypatch.setenv("OVIX_AUTH_KEY", Fernet.generate_key().decode())
    with pytest.raises(InvalidToken):
        AuthData.load()
    assert authenticate.STORE.exists()


def test_a_file_of_any_age_decrypts(login_home):
    AuthData.model_validate(REQUIRED).store()
    fernet = Fernet(authenticate.KEY_FILE.read_bytes())
    authenticate.STORE.write_bytes(fernet.encrypt_at_time(json.dumps(REQUIRED).encode(), 0))
    assert AuthData.load().uid == "u"


@pytest.mark.parametrize("configured", ["too-short", "x" * 44])
def test_an_invalid_configured_key_is_named(login_home, monkeypatch, configured):
    monkeypatch.setenv("OVIX_AUTH_KEY", configured)
    with pytest.raises(ValueError, match="OVIX_AUTH_KEY"):
        AuthData.model_validate(REQUIRED).store()
