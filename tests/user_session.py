"""The folder settings the suite sets for every test (tests/conftest.py), and what a user's login session,
which may lack any of them, makes of them."""

from __future__ import annotations

from pathlib import Path
from typing import Dict

USER_FOLDERS = ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME")
# Each setting missing in turn, then all of them.
MISSING = [*USER_FOLDERS, "all"]
# Where each folder is when its setting is missing, below the home folder.
DEFAULTS = {"XDG_DATA_HOME": ".local/share", "XDG_CONFIG_HOME": ".config", "XDG_CACHE_HOME": ".cache",
            "XDG_STATE_HOME": ".local/state"}


def folder_settings(tmp_path: Path, missing: str) -> Dict[str, str]:
    """The folder settings a session has with ``missing`` (a setting, or "all") left out."""
    return {name: str(tmp_path / name.lower()) for name in USER_FOLDERS if missing not in (name, "all")}


def user_folder(name: str, settings: Dict[str, str], home: Path) -> Path:
    """The folder the setting ``name`` chooses in a session of ``settings``, or its default below ``home``."""
    return Path(settings[name]) if name in settings else home / DEFAULTS[name]
