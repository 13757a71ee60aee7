"""Fixtures that load the test-template pool over a folder of the test's own."""

from __future__ import annotations

import importlib
import json
import sys
from typing import Any, Optional

import pytest

POOL_MODULES = ("ovix_vantrel.engine.test_pool", "ovix_vantrel.engine.test_pool.config_test_pool")


@pytest.fixture
def pool_module(monkeypatch):
    """The pool module, loaded afresh so that no test sees another's folder or cache."""
    for name in POOL_MODULES:
        monkeypatch.delitem(sys.modules, name, raising=False)
    yield importlib.import_module(POOL_MODULES[1])
    for name in POOL_MODULES:
        sys.modules.pop(name, None)


@pytest.fixture
def config_folder(pool_module, tmp_path, monkeypatch):
    """An empty pool folder in place of the packaged one."""
    folder = tmp_path / "config"
    folder.mkdir()
    monkeypatch.setattr(pool_module, "CONFIG_FOLDER", folder)
    return folder


def template(**overrides: Any) -> dict[str, Any]:
    base = {
        "name": "scan_missing_data",
        "category": "general",
        "parameters": {"dataset": None},
        "number_of_datasets_required": 1,
        "number_of_models_required": 0,
        "description": "missing values",
        "feature_type": [],
        "version": "2.0.0",
        "active": True,
    }
    base.update(overrides)
    return base


@pytest.fixture
def write_pool(config_folder):
    def write(file_name: str, *templates: dict[str, Any], raw: Optional[str] = None) -> None:
        text = raw if raw is not None else json.dumps({"tests": list(templates)})
        (config_folder / file_name).write_text(text)

    write.template = template
    return write
