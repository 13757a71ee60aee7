"""The pool needs the test-template record of the engine's test runner. Until that
module exists, a stand-in holding just the record's fields and validation is put in
its place for the duration of one test, and the pool module is loaded over it."""

from __future__ import annotations

import importlib
import json
import sys
import types
from enum import Enum
from pathlib import Path
from typing import Any, Optional

import pytest
from pydantic import BaseModel, ConfigDict, model_validator

from ovix_vantrel.engine.utils import OvixSemanticVersion

ENTITY_TEST_MODULE = "ovix_vantrel.engine.entities.test_config.entity_test"
POOL_MODULES = ("ovix_vantrel.engine.test_pool", "ovix_vantrel.engine.test_pool.config_test_pool")


def _stand_in_module() -> types.ModuleType:
    class Category(str, Enum):
        GENERAL = "general"
        GREAT_EXPECTATIONS = "great_expectations"
        DATA_PATTERNS = "data_patterns"
        DISTRIBUTION_DIFFERENCES = "distribution_differences"
        MIXED_DATATYPES = "mixed_datatypes"
        ANOMALY_DETECTION = "anomaly_detection"
        UNIVARIATE = "univariate"
        MODEL = "model"
        CATEGORICAL_DATA = "categorical_data"

    class FeatureType(str, Enum):
        CATEGORICAL = "categorical"
        NUMERICAL = "numerical"
        DATETIME = "datetime"

    class TestCondition(BaseModel):
        number_of_datasets_required: int
        number_of_models_required: int
        minimum_number_of_dataset_features: int
        minimum_number_of_dataset_id_features: int = 0
        requires_parents: bool = False

    class EntityTest(BaseModel):
        model_config = ConfigDict(extra="ignore")

        name: str
        alias: str = None  # type: ignore[assignment]
        category: Category
        parameters: dict[str, Any]
        number_of_datasets_required: int
        number_of_models_required: int
        description: str
        feature_type: list[FeatureType]
        version: OvixSemanticVersion
        active: bool
        metadata: dict[str, Any] = {}
        requires_dataset_features: bool = False
        condition: Optional[TestCondition] = None
        dsa_eligible: bool = True

        @model_validator(mode="after")
        def check_alias(self):
            if self.alias is None:
                self.alias = self.name
            return self

        def to_json(self) -> str:
            return json.dumps(self.model_dump(mode="json"))

        def __hash__(self) -> int:
            return hash(self.to_json())

        def __eq__(self, other: object) -> bool:
            if not isinstance(other, EntityTest):
                return False
            return (self.alias + str(self.version), self.parameters) == (
                other.alias + str(other.version),
                other.parameters,
            )

    module = types.ModuleType(ENTITY_TEST_MODULE)
    module.Category, module.FeatureType, module.TestCondition, module.EntityTest = (
        Category,
        FeatureType,
        TestCondition,
        EntityTest,
    )
    return module


def _real_record_exists() -> bool:
    # Other test folders may have put their own stand-in into sys.modules, so only
    # the file on disk tells whether the real record is there.
    import ovix_vantrel.engine.entities as entities

    return (Path(entities.__file__).parent / "test_config" / "entity_test.py").exists()


@pytest.fixture
def pool_module(monkeypatch):
    """The pool module, loaded afresh over the real template record when it exists."""
    for name in POOL_MODULES:
        monkeypatch.delitem(sys.modules, name, raising=False)
    if not _real_record_exists():
        package = types.ModuleType("ovix_vantrel.engine.entities.test_config")
        monkeypatch.setitem(sys.modules, package.__name__, package)
        monkeypatch.setitem(sys.modules, ENTITY_TEST_MODULE, _stand_in_module())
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
