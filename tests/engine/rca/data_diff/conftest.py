"""Hand-made lineage: data states with values, names, lines and parent links, and model states."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

from ovix_vantrel.engine.entities.scanner import DataframeState, ModelState


class LazyStandIn(DataframeState):
    """A data state that reports lazy evaluation, as lazy frame states do."""

    @property
    def is_lazy(self) -> bool:
        return True


def data_state(name: str, value=None, *, line: int = 1, parents=(), lazy: bool = False) -> DataframeState:
    if value is None:
        value = pd.DataFrame({"x": np.arange(6, dtype=float) * line, "target": [0, 1] * 3})
    state_class = LazyStandIn if lazy else DataframeState
    state = state_class(line_no=line, value=value, names={name}, state_name=name)
    for parent in parents:
        state.parent.add(parent)
        parent.children.add(state)
    return state


def model_state(name: str = "model", **data) -> ModelState:
    return ModelState(line_no=99, value=LogisticRegression(), names={name}, state_name=name, **data)


@pytest.fixture
def make():
    from types import SimpleNamespace

    return SimpleNamespace(data=data_state, model=model_state)
