"""Small hand-made states for the scan result store: frames, models, agents and values
with the names, lines, stacks and lineage links a scan would give them."""

from __future__ import annotations

from typing import Any

import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

from ovix_vantrel.engine.entities.scanner import (
    AbstractAgentState,
    DataframeState,
    ModelState,
    State,
    UnstructuredState,
)


class FakeAgentState(AbstractAgentState[Any]):
    """An agent state over a plain object, so no LLM library is needed."""

    @property
    def system_prompt(self) -> Any:
        return None

    @property
    def tools(self) -> Any:
        return None

    @property
    def model(self) -> Any:
        return None


def frame_state(
    *names: str,
    line: int = 1,
    stack: tuple[str, ...] = ("main",),
    rows: int = 3,
    columns: tuple[str, ...] = ("a",),
    value: Any = None,
    state_name: str | None = None,
) -> DataframeState:
    if value is None:
        value = pd.DataFrame({column: range(rows) for column in columns})
    return DataframeState(
        line_no=line,
        value=value,
        names=set(names),
        func_stack=stack,
        state_name=state_name if state_name is not None else (names[0] if names else None),
    )


def model_state(*names: str, value: Any = None, line: int = 1, stack: tuple[str, ...] = ("main",)) -> ModelState:
    return ModelState(
        line_no=line,
        value=LogisticRegression() if value is None else value,
        names=set(names),
        func_stack=stack,
        state_name=names[0] if names else None,
    )


def agent_state(*names: str, line: int = 1, stack: tuple[str, ...] = ("main",)) -> FakeAgentState:
    return FakeAgentState(line_no=line, value=object(), names=set(names), func_stack=stack)


def value_state(*names: str, line: int = 1, stack: tuple[str, ...] = ("main",)) -> UnstructuredState:
    return UnstructuredState(line_no=line, value=object(), names=set(names), func_stack=stack)


def link(parent: State, child: State) -> None:
    child.parent.add(parent)
    parent.children.add(child)


@pytest.fixture
def store():
    from ovix_vantrel.engine.implementations.scanner.scan_results import CodeScannerResult

    return CodeScannerResult()


def fill(store, *states: State):
    for state in states:
        store.add_result(state)
    return states


@pytest.fixture
def make():
    """The state builders above, for test modules (which cannot import this file)."""
    from types import SimpleNamespace

    return SimpleNamespace(
        frame=frame_state, model=model_state, agent=agent_state, value=value_state, link=link, fill=fill
    )
