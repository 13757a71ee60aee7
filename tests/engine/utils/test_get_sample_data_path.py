from __future__ import annotations

import os
import sys
import types

import pytest

from ovix_vantrel.engine.utils.get_sample_data_path import _get_sample_data_path


@pytest.fixture
def engine_file(monkeypatch):
    def place(path):
        fake = types.ModuleType("ovix_vantrel.engine")
        if path is not None:
            fake.__file__ = path
        monkeypatch.setitem(sys.modules, "ovix_vantrel.engine", fake)

    return place


@pytest.mark.parametrize(
    ("path", "folder", "expected"),
    [
        ("/pkg/ovix_vantrel/engine/__init__.py", None, "/pkg/ovix_vantrel/engine/sample_data"),
        ("/pkg/ovix_vantrel/engine/__init__.py", "engine/db/migrations", "/pkg/ovix_vantrel/engine/engine/db/migrations"),
        ("/site/ovix_vantrel.cpython-311.so", "sample_data", "/site/ovix_vantrel/sample_data"),
    ],
)
def test_folder_beside_the_engine_package(engine_file, path, folder, expected):
    engine_file(path)
    result = _get_sample_data_path() if folder is None else _get_sample_data_path(folder)
    assert os.path.normpath(result) == os.path.normpath(expected)


def test_engine_package_without_a_file(engine_file):
    engine_file(None)
    with pytest.raises(ValueError, match='Unable to find source for module "ovix_vantrel".'):
        _get_sample_data_path()


def test_real_package_path_is_absolute():
    assert os.path.isabs(_get_sample_data_path()) and _get_sample_data_path().endswith("sample_data")
