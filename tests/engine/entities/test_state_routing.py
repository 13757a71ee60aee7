"""Each kind of object a script produces ends up as the right state, the way the scanner asks for it."""

from __future__ import annotations

import numpy as np
import pandas as pd
import polars as pl
import pytest
from pydantic_ai import Agent
from pydantic_ai.models.test import TestModel
from sklearn.linear_model import LogisticRegression

from ovix_vantrel.engine.entities.scanner import (
    AgentStateFactory,
    ClassifierProtocol,
    DataframeState,
    DataStateFactory,
    ModelState,
)
from ovix_vantrel.engine.entities.scanner import agentstate_objects, datastate_objects


def state_for(value):
    """Data states first, then agents, then anything with fit and predict."""
    if DataStateFactory.in_registry(value):
        return DataStateFactory.create_datastate(line_no=1, value=value)
    if AgentStateFactory.in_registry(value):
        return AgentStateFactory.create_agentstate(line_no=1, value=value)
    if isinstance(value, ClassifierProtocol):
        return ModelState(line_no=1, value=value)
    return None


@pytest.mark.parametrize(
    ("make_value", "expected"),
    [
        (lambda: pd.DataFrame({"a": [1, 2]}), DataframeState),
        (lambda: np.zeros((2, 2)), datastate_objects.NumpyArrayState),
        (lambda: pl.DataFrame({"a": [1, 2]}), datastate_objects.PolarsDataFrameState),
        (lambda: pl.DataFrame({"a": [1]}).lazy(), datastate_objects.PolarsLazyDataFrameState),
        (lambda: LogisticRegression(), ModelState),
        (lambda: Agent(TestModel()), agentstate_objects.PydanticAgentState),
        (lambda: 42, type(None)),
    ],
)
def test_objects_become_the_right_state(make_value, expected):
    value = make_value()
    state = state_for(value)
    assert type(state) is expected
    if state is not None:
        assert state.value is value


def test_spark_frame_becomes_a_spark_state(spark):
    frame = spark.createDataFrame([(1,)], ["a"])
    assert type(state_for(frame)) is datastate_objects.SparkDataFrameState


def test_a_fitted_estimator_summary_names_its_data():
    features = pd.DataFrame({"x": np.arange(30) % 3})
    labels = pd.Series(np.arange(30) % 2, name="y")
    estimator = LogisticRegression().fit(features, labels)
    model = state_for(estimator)
    model.training_dataset = state_for(features)
    model.training_labels = state_for(labels)
    summary = model.metadata_json()
    assert summary["model"] == "LogisticRegression()"
    assert summary["training_dataset"] == {
        "features": str(model.training_dataset.state_id), "labels": str(model.training_labels.state_id),
    }
