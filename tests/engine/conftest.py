"""An engine database of its own for every test: a fresh file, engine, session registry and migration."""

from __future__ import annotations

import pytest

from ovix_vantrel.engine.db import db


@pytest.fixture
def engine_db(tmp_path, monkeypatch):
    monkeypatch.setattr(db, "_dsn", f"sqlite:///{tmp_path / 'engine.db'}")
    monkeypatch.setattr(db, "_engine", None)
    monkeypatch.setattr(db, "_scoped_session", None)
    monkeypatch.setattr(db, "__migrated", False)
    yield db
    if db._scoped_session is not None:
        db._scoped_session.remove()
    if db._engine is not None:
        db._engine.dispose()
