"""Fixtures for the recommenders: real scanned states, a pool of chosen templates."""

from __future__ import annotations

import types

import pandas as pd
import pytest

from ovix_vantrel.engine.entities.scanner import DataframeState, ModelState
from ovix_vantrel.engine.entities.test_config import Category, EntityTest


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
