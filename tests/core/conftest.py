"""A fresh library database per test, for every test that records through it."""

from __future__ import annotations

import pytest


@pytest.fixture
def session_module(tmp_path, monkeypatch):
    """The session module pointed at an empty SQLite file, not yet migrated."""
    from ovix_vantrel.core.db.models import session as session_module

    monkeypatch.setattr(session_module, "_dsn", f"sqlite:///{tmp_path / 'library.db'}")
    monkeypatch.setattr(session_module, "_engine", None)
    monkeypatch.setattr(session_module, "_Session", None)
    monkeypatch.setattr(session_module, "__migrated", False)
    yield session_module
    if session_module._Session is not None:
        session_module._Session.remove()
    if session_module._engine is not None:
        session_module._engine.dispose()


@pytest.fixture
def db(session_module):
    """A migrated, empty library database; yields the session registry."""
    return session_module.get_session()
