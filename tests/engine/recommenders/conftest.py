"""Fixtures for the recommenders: real scanned-state classes, a pool of chosen templates.

The test-configuration records belong to another subsystem. While that module is absent
from the tree, a minimal stand-in with the same names and binding rules is installed for
these tests only; once the real module exists it is used instead.
"""

from __future__ import annotations

import copy
import importlib.machinery
import sys
import types
from enum import Enum
from typing import Any

import pandas as pd
import pytest
from pydantic import BaseModel

TEST_CONFIG = "ovix_vantrel.engine.entities.test_config"


def _install_test_config_stand_in() -> None:
    import ovix_vantrel.engine.entities as entities

    if TEST_CONFIG in sys.modules or importlib.machinery.PathFinder.find_spec(
            TEST_CONFIG, entities.__path__) is not None:
        return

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

    def describe(state):
        return {"names": list(state.names), "line_no": state.line_no, "state_id": str(state.state_id)}

    class EntityTest(BaseModel):
        name: str
        alias: str | None = None
        category: Category
        parameters: dict[str, Any]
        number_of_datasets_required: int
        number_of_models_required: int
        description: str
        feature_type: list[FeatureType]
        version: str
        active: bool
        metadata: dict[str, Any] = {}
        condition: TestCondition | None = None

        def model_post_init(self, context: Any) -> None:
            if self.alias is None:
                self.alias = self.name

        def __eq__(self, other: object) -> bool:
            return (isinstance(other, EntityTest) and f"{self.alias}{self.version}" == f"{other.alias}{other.version}"
                    and self.parameters == other.parameters)

        def __hash__(self) -> int:
            return hash(self.model_dump_json())

        def update_parameters(self, state, parameter_name: str) -> None:
            self.parameters[parameter_name] = state.object_id
            self.metadata.setdefault("parameters", {})[parameter_name] = describe(state)

        def create_entity(self, state, features):
            test = copy.deepcopy(self)
            if "dataset" in test.parameters:
                test.parameters["dataset"] = state.object_id
                test.parameters["features"] = features
                test.metadata = {"parameters": {"dataset": describe(state)}}
            return test

    module = types.ModuleType(TEST_CONFIG)
    for item in (Category, FeatureType, TestCondition, EntityTest):
        setattr(module, item.__name__, item)
    module.__path__ = []
    module.__spec__ = importlib.machinery.ModuleSpec(TEST_CONFIG, None, is_package=True)
    sys.modules[TEST_CONFIG] = module
    sys.modules[f"{TEST_CONFIG}.entity_test"] = module


_install_test_config_stand_in()

from ovix_vantrel.engine.entities.scanner import DataframeState, ModelState  # noqa: E402
from ovix_vantrel.engine.entities.test_config import Category, EntityTest  # noqa: E402


class Pool:
    """The pool's interface: a list of templates for every category."""

    def __init__(self, templates):
        self.lookup_dict = {category: [] for category in Category}
        for template in templates:
            self.lookup_dict[template.category].append(template)


def make_template(name, category, *, datasets=1, models=0, parameters=None, condition=None,
                  feature_type=(), metadata=None):
    fields = {"name": name, "category": category, "number_of_datasets_required": datasets,
              "number_of_models_required": models, "description": f"checks {name}",
              "feature_type": list(feature_type), "version": "2.0.0", "active": True,
              "parameters": {"dataset": None} if parameters is None else parameters,
              "condition": condition}
    if metadata is not None:
        fields["metadata"] = metadata
    return EntityTest.model_validate(fields)


def make_state(frame, name, line_no=1, parents=()):
    state = DataframeState(line_no=line_no, value=frame, names={name})
    for parent in parents:
        state.parent.add(parent)
        parent.children.add(state)
    return state


class Estimator:
    def fit(self, x, y):
        return self

    def predict(self, x):
        return x


def make_model(**data):
    model = ModelState(line_no=20, value=Estimator(), names={"model"})
    for key, value in data.items():
        setattr(model, key, value)
    return model


@pytest.fixture
def frame():
    return pd.DataFrame({"age": [31, 45, 27, 52], "city": ["Paris", "Lyon", "Paris", "Lyon"],
                         "plan": ["a", "b", "a", "b"]})


@pytest.fixture
def kit():
    """The helpers above, for test modules (which cannot import this conftest)."""
    return types.SimpleNamespace(Category=Category, EntityTest=EntityTest, Pool=Pool,
                                 template=make_template, state=make_state, model=make_model)
