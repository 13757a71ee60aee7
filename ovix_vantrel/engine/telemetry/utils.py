"""The anonymous id of a host: the same UUID on every run, from which nothing can be read back.

The id is an HMAC of the host's hardware address, or, where that address is not a stable
one, of a random id kept for the installation. The HMAC key is the setting
``OVIX_ANONYMOUS_ID_KEY``; it is the same on every installation, so the id depends on the
host alone. While it is not configured the empty key is used, which keeps the id stable.
"""

from __future__ import annotations

import hashlib
import hmac
import os
import uuid
from pathlib import Path

from platformdirs import user_config_dir

from ovix_vantrel.core.private_files import write_private_file

APP_NAME = "ovix_vantrel"
APP_AUTHOR = "ovix"
FALLBACK_ID_FILE = "ovix-userid.txt"
ANONYMOUS_ID_KEY_VARIABLE = "OVIX_ANONYMOUS_ID_KEY"


def _get_stable_node() -> int | None:
    # The platform answers a random number with the multicast bit set when it finds no
    # hardware address; such a number changes from run to run.
    node = uuid.getnode()
    first_octet = (node >> 40) & 0xFF
    if first_octet & 1:
        return None
    return node


def _fallback_id_path() -> Path:
    return Path(user_config_dir(appname=APP_NAME, appauthor=APP_AUTHOR)) / FALLBACK_ID_FILE


def _get_or_create_fallback_id() -> uuid.UUID:
    path = _fallback_id_path()
    if path.exists():
        try:
            return uuid.UUID(path.read_text().strip())
        except ValueError:
            # A damaged file would fail every call for good; a fresh id replaces it.
            return _store_fresh_id(path, replace=True)
    return _store_fresh_id(path, replace=False)


def _store_fresh_id(path: Path, *, replace: bool) -> uuid.UUID:
    fresh = uuid.uuid4()
    try:
        path.parent.mkdir(parents=True, exist_ok=True)
        if not write_private_file(path, str(fresh).encode("ascii"), replace=replace):
            # Another process stored its id first: use that one, as every later run will.
            return uuid.UUID(path.read_text().strip())
    except (OSError, ValueError):
        pass  # unstorable: this call still gets an id, the next one draws another
    return fresh


def _anonymous_id_key() -> bytes:
    return os.environ.get(ANONYMOUS_ID_KEY_VARIABLE, "").encode("utf-8")


def get_anonymous_user_id() -> uuid.UUID:
    node = _get_stable_node()
    if node is None:
        message = _get_or_create_fallback_id().bytes
    else:
        message = node.to_bytes(6, "big")
    digest = hmac.new(_anonymous_id_key(), message, hashlib.sha256).digest()
    return uuid.UUID(bytes=digest[:16])
