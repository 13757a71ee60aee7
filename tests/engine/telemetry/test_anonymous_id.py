"""The anonymous id: an HMAC of the hardware address, or of an id kept for the installation."""

from __future__ import annotations

import hashlib
import hmac
import uuid
from pathlib import Path

import pytest

from ovix_vantrel.engine.telemetry import get_anonymous_user_id

KEY = "shipped-anonymous-key"


@pytest.fixture
def config_home(request, tmp_path, monkeypatch):
    """The configuration folder: the one XDG_CONFIG_HOME names, or, in a session without it, ~/.config."""
    monkeypatch.setenv("OVIX_ANONYMOUS_ID_KEY", KEY)
    if getattr(request, "param", "setting") == "home":
        monkeypatch.delenv("XDG_CONFIG_HOME", raising=False)
        monkeypatch.setenv("HOME", str(tmp_path))
        return tmp_path / ".config"
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "config"))
    return tmp_path / "config"


def id_file(config_home: Path) -> Path:
    return config_home / "ovix_vantrel" / "ovix-userid.txt"


def expected_id(message: bytes, key: str = KEY) -> uuid.UUID:
    return uuid.UUID(bytes=hmac.new(key.encode(), message, hashlib.sha256).digest()[:16])


@pytest.mark.parametrize("node", [0x001A2B3C4D5E, 0x020000000001])
def test_a_stable_hardware_address_is_hashed_and_no_file_is_written(config_home, monkeypatch, node):
    monkeypatch.setattr(uuid, "getnode", lambda: node)
    first = get_anonymous_user_id()
    assert first == expected_id(node.to_bytes(6, "big")) == get_anonymous_user_id()
    assert not id_file(config_home).exists()


@pytest.mark.parametrize("config_home", ["setting", "home"], indirect=True)
def test_a_random_looking_address_uses_the_installation_id(config_home, monkeypatch):
    monkeypatch.setattr(uuid, "getnode", lambda: 0x01005E000001)
    first = get_anonymous_user_id()
    stored = id_file(config_home).read_text()
    assert len(stored) == 36
    assert first == expected_id(uuid.UUID(stored).bytes) == get_anonymous_user_id()


@pytest.mark.parametrize("content, kept", [
    ("  0f0e0d0c-0b0a-4908-8706-050403020100 \n", True),
    ("not a uuid", False),
    ("", False),
])
def test_a_stored_id_is_read_trimmed_and_a_damaged_one_is_replaced(config_home, monkeypatch,
                                                                   content, kept):
    monkeypatch.setattr(uuid, "getnode", lambda: 0x01005E000001)
    path = id_file(config_home)
    path.parent.mkdir(parents=True)
    path.write_text(content)
    first = get_anonymous_user_id()
    stored = uuid.UUID(path.read_text().strip())
    assert (stored == uuid.UUID("0f0e0d0c-0b0a-4908-8706-050403020100")) is kept
    assert first == expected_id(stored.bytes) == get_anonymous_user_id()


def test_an_unstorable_installation_id_changes_from_call_to_call(tmp_path, monkeypatch):
    blocker = tmp_path / "not-a-folder"
    blocker.write_text("")
    monkeypatch.setenv("XDG_CONFIG_HOME", str(blocker))
    monkeypatch.setattr(uuid, "getnode", lambda: 0x01005E000001)
    assert get_anonymous_user_id() != get_anonymous_user_id()


def test_the_key_setting_decides_the_id(config_home, monkeypatch):
    monkeypatch.setattr(uuid, "getnode", lambda: 0x001A2B3C4D5E)
    with_key = get_anonymous_user_id()
    monkeypatch.delenv("OVIX_ANONYMOUS_ID_KEY")
    without_key = get_anonymous_user_id()
    assert with_key != without_key == expected_id(bytes.fromhex("001a2b3c4d5e"), key="")
