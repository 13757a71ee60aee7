from __future__ import annotations

import logging

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.engine.entities.scanner import AgentStateFactory, DataframeState, DataStateFactory
from ovix_vantrel.engine.entities.scanner.base_state_objects import AbstractDataState


class _Minimal(AbstractDataState):
    features = property(lambda self: ["x"])
    dataframe = property(lambda self: pd.DataFrame({"x": [1]}))

    def __len__(self) -> int:
        return 1


class StateA(_Minimal):
    pass


class StateB(_Minimal):
    pass


class Base:
    pass


class Derived(Base):
    pass


@pytest.fixture
def empty_registry(monkeypatch):
    """The data-state registry emptied for one test, restored afterwards; the libraries it would
    register once loaded stay for the real registry."""
    monkeypatch.setattr(DataStateFactory, "registry", {})
    monkeypatch.setattr(DataStateFactory, "_pending", [])
    return DataStateFactory


def test_an_empty_registry_makes_nothing(empty_registry, caplog):
    assert empty_registry.registered_types() == []
    assert empty_registry.in_registry(pd.DataFrame()) is False
    with caplog.at_level(logging.WARNING):
        assert empty_registry.create_datastate(line_no=1, value=pd.DataFrame()) is None
    assert "does not exist in the registry" in caplog.text


def test_registering_a_type_again_replaces_its_class_in_place(empty_registry, caplog):
    assert empty_registry.register(pd.DataFrame)(StateA) is StateA
    empty_registry.register(np.ndarray)(StateA)
    with caplog.at_level(logging.WARNING, logger="ovix_vantrel.engine.entities.scanner.datastate_factory"):
        empty_registry.register(pd.DataFrame)(StateB)
    assert caplog.messages == [
        f"Registered class for {pd.DataFrame} already exists. Replacing it with {StateB}"
    ]
    assert empty_registry.registered_types() == [pd.DataFrame, np.ndarray]
    assert type(empty_registry.create_datastate(line_no=1, value=pd.DataFrame())) is StateB
    assert type(empty_registry.create_datastate(line_no=1, value=np.zeros(2))) is StateA


@pytest.mark.parametrize(
    ("registrations", "expected"),
    [
        ([(Base, StateA), (Derived, StateB)], StateA),  # a base registered first shadows its subclass
        ([(Derived, StateB), (Base, StateA)], StateB),  # registered before its base, the subclass wins
    ],
)
def test_the_earliest_matching_type_chooses_the_class(empty_registry, registrations, expected):
    for atype, state_class in registrations:
        empty_registry.register(atype)(state_class)
    assert type(empty_registry.create_datastate(line_no=1, value=Derived())) is expected


def test_registered_types_is_a_copy(empty_registry):
    empty_registry.register(Base)(StateA)
    listed = empty_registry.registered_types()
    listed.clear()
    assert empty_registry.registered_types() == [Base]


@pytest.mark.parametrize(
    ("factory", "create", "prefix"),
    [
        (DataStateFactory, "create_datastate", "Datastate for "),
        (AgentStateFactory, "create_agentstate", "Agent state for "),
    ],
)
def test_an_unregistered_value_gives_none_and_a_warning(caplog, factory, create, prefix):
    with caplog.at_level(logging.WARNING):
        assert getattr(factory, create)(line_no=1, value=5) is None
    assert caplog.messages == [prefix + "<class 'int'> does not exist in the registry"]


@pytest.mark.parametrize(("factory", "create"), [(DataStateFactory, "create_datastate"), (AgentStateFactory, "create_agentstate")])
def test_creation_without_a_value_is_a_key_error(caplog, factory, create):
    with caplog.at_level(logging.DEBUG), pytest.raises(KeyError, match="value"):
        getattr(factory, create)(line_no=1)
    assert caplog.records == []


def test_a_subclass_of_a_registered_type_gets_its_class():
    class MyFrame(pd.DataFrame):
        pass

    assert type(DataStateFactory.create_datastate(line_no=1, value=MyFrame({"a": [1]}))) is DataframeState


def test_keyword_arguments_reach_the_state_unchanged():
    import uuid

    state_id = uuid.uuid4()
    frame = pd.DataFrame({"a": [1]})
    state = DataStateFactory.create_datastate(
        state_id=state_id, names={"df"}, state_name="df", line_no=3, value=frame, func_stack=("main",)
    )
    assert (state.state_id, state.names, state.state_name, state.line_no, state.func_stack) == (
        state_id, {"df"}, "df", 3, ("main",),
    )
    assert state.value is frame
