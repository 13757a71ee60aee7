from __future__ import annotations

import pandas as pd
import pytest

MAIN, F, FG = ("main",), ("main", "f,1"), ("main", "f,1", "g,2")


@pytest.fixture
def shared_frame():
    return pd.DataFrame({"a": [1, 2, 3]})


def test_identity_lookups_over_three_stacks(store, make, shared_frame):
    states = make.fill(
        store,
        make.frame("df", value=shared_frame, stack=F),
        make.frame("df", value=shared_frame, stack=MAIN),
        make.frame("df", value=shared_frame, stack=FG),
    )
    object_id = id(shared_frame)
    assert store.get_state_by_object_id(object_id) is states[0]
    assert store.get_states_by_object_id(object_id) == list(states)
    assert store.get_state_by_id_and_func_stack(object_id, MAIN) is states[1]
    assert store.get_dataframe_state_by_object_id(object_id) is states[0]
    assert store.get_model_state_by_object_id(object_id) is None


def test_exact_lookup_has_no_prefix_fallback(store, make, shared_frame):
    store.add_result(make.frame("df", value=shared_frame, stack=F))
    assert store.get_state_by_id_and_func_stack(id(shared_frame), MAIN) is None


@pytest.mark.parametrize("kind", ["agent", "value"])
def test_kind_restricted_identity_lookups(store, make, kind):
    state = getattr(make, kind)("x")
    store.add_result(state)
    assert store.get_state_by_object_id(state.object_id) is state
    assert store.get_dataframe_state_by_object_id(state.object_id) is None
    assert store.get_model_state_by_object_id(state.object_id) is None


def test_unknown_identity(store):
    assert store.get_state_by_object_id(1) is None
    assert store.get_states_by_object_id(1) == []
    assert store.get_dataframe_state_by_object_id(1) is None
    assert store.get_model_state_by_object_id(1) is None
    assert store.get_last_state_from_func_name("f") is None


@pytest.mark.parametrize(
    ("query", "expected"),
    [
        ("load", "newest"),  # the newest state with an entry of load
        ("load_a", "longer_name"),
        ("clea", "first"),  # a name matches longer function names that begin with it
        ("", "newest"),  # empty name: the newest state with any entry
        ("nothing", None),
    ],
)
def test_last_state_from_func_name(store, make, query, expected):
    states = {
        "first": make.frame("a", stack=("main", "cleanup,7")),
        "longer_name": make.frame("c", stack=("load_all,3",)),
        "newest": make.frame("b", stack=("main", "load,9")),
        "no_stack": make.frame("d", stack=()),
    }
    make.fill(store, *states.values())
    found = store.get_last_state_from_func_name(query)
    assert found is (states[expected] if expected else None)


def test_best_state_prefers_the_deepest_enclosing_scope(store, make, shared_frame):
    outer, inner = make.fill(
        store, make.frame("df", value=shared_frame, stack=MAIN), make.frame("df", value=shared_frame, stack=F)
    )
    object_id = id(shared_frame)
    assert store.get_best_state_by_id_and_func_stack(object_id, FG) is inner
    assert store.get_dataframe_by_id_and_func_stack(object_id, FG) is inner
    assert store.get_parent_or_existing_state(value=shared_frame, func_stack=FG) is inner
    assert store.get_best_state_by_id_and_func_stack(object_id, F) is inner
    assert store.get_best_state_by_id_and_func_stack(object_id, ()) is outer  # fallback: shallowest


def test_unrelated_scope_only(store, make, shared_frame):
    other = make.frame("df", value=shared_frame, stack=("main", "h,4"))
    store.add_result(other)
    assert store.get_best_state_by_id_and_func_stack(id(shared_frame), F) is other
    assert store.get_parent_or_existing_state(value=shared_frame, func_stack=F) is None


def test_text_prefix_against_entry_prefix(store, make, shared_frame):
    state = make.frame("df", value=shared_frame, stack=("load", "clean"))
    store.add_result(state)
    query = ("load", "cleanup")
    assert store.get_best_state_by_id_and_func_stack(id(shared_frame), query) is state
    assert store.get_parent_or_existing_state(value=shared_frame, func_stack=query) is None


@pytest.mark.parametrize(
    ("stacks", "query", "expected_index"),
    [
        ([("a", "b"), ("a", "bc")], ("a", "bcd"), 0),  # equal depth: first registered
        ([("x",), ("y",)], ("z",), 0),  # fallback tie: first registered
        ([("a",), ("a", "b"), ("q", "r", "s")], ("a", "b", "c"), 1),
    ],
)
def test_best_state_ties(store, make, shared_frame, stacks, query, expected_index):
    states = make.fill(store, *[make.frame("df", value=shared_frame, stack=stack) for stack in stacks])
    assert store.get_best_state_by_id_and_func_stack(id(shared_frame), query) is states[expected_index]


def test_kind_restricted_resolution_ignores_other_kinds(store, make):
    model = make.model("clf", stack=MAIN)
    store.add_result(model)
    object_id = model.object_id
    assert store.get_best_state_by_id_and_func_stack(object_id, MAIN) is model
    assert store.get_dataframe_by_id_and_func_stack(object_id, MAIN) is None
    assert store.get_agent_by_id_and_func_stack(object_id, MAIN) is None


def test_agent_resolution(store, make):
    agent = make.agent("agent", stack=MAIN)
    store.add_result(agent)
    assert store.get_agent_by_id_and_func_stack(agent.object_id, F) is agent


def test_nothing_stored_for_the_object(store, shared_frame):
    object_id = id(shared_frame)
    assert store.get_best_state_by_id_and_func_stack(object_id, MAIN) is None
    assert store.get_dataframe_by_id_and_func_stack(object_id, MAIN) is None
    assert store.get_agent_by_id_and_func_stack(object_id, MAIN) is None
    assert store.get_parent_or_existing_state(value=shared_frame, func_stack=MAIN) is None


def test_name_lookups(store, make):
    early, late, model = make.fill(
        store, make.frame("df", line=4), make.frame("df", "raw", line=9), make.model("clf", line=5)
    )
    assert store.get_dataframe_state("df") is early
    assert store.get_dataframe_state("df", 9) is late
    assert store.get_dataframe_state("df", 12) is None
    assert store.get_dataframe_state("df", 0) is early
    assert store.get_dataframe_state("raw") is late
    assert store.get_dataframe_state("clf") is None
    assert store.get_model_state("clf") is model


def test_listings(store, make):
    a, m1, b, m2, agent, value, nameless = make.fill(
        store,
        make.frame("df"),
        make.model("m1"),
        make.frame("df", "raw"),
        make.model("m2"),
        make.agent("bot"),
        make.value("answer"),
        make.frame(),
    )
    assert sorted(store.list_dataframes()) == ["df", "raw"]
    assert sorted(store.list_models()) == ["m1", "m2"]
    assert store.list_agents() == ["bot"]
    assert store.get_models() == [m1, m2]
    assert store.get_dataframes() == [a, b, nameless]
    assert store.get_agent_states() == [agent]
    assert store.get_unstructured_states() == [value]
    assert store.get_agent_state("bot") is agent


def test_empty_store_listings(store):
    assert store.list_dataframes() == store.list_models() == store.list_agents() == []
    assert store.get_models() == store.get_dataframes() == []
    assert store.get_model_state("x") is store.get_dataframe_state("x") is store.get_agent_state("x") is None


@pytest.mark.parametrize(
    ("stacks", "nameless", "query", "enclosing", "deeper"),
    [
        # A recursion's states, one per level: the level above the query encloses it, the level below is deeper.
        ([MAIN, F, FG, FG + ("f,3",)], (), FG, 2, 3),
        ([MAIN, F, FG, FG + ("f,3",)], (2,), FG, 1, 3),  # a removed state is found no more
        ([F, ("main", "f,9"), FG], (), FG, 2, None),
        ([("main", "f,9"), F, FG + ("h,1",), FG + ("g,1",)], (), ("main", "f,1", "x"), 1, None),
        ([MAIN, ("main", "g,1"), ("main", "g,2")], (), MAIN, 0, 1),  # equal depths: the first registered
        ([(), ("a",), MAIN], (), (), 0, 0),  # an empty stack is one scope deeper than itself
    ],
)
def test_enclosing_and_deeper_states_of_one_object(store, make, shared_frame, stacks, nameless, query, enclosing,
                                                   deeper):
    states = make.fill(store, *[make.frame("df", value=shared_frame, stack=stack) for stack in stacks])
    for index in nameless:
        states[index].names.clear()
    store.remove_nameless_states()
    expected = {None: None, **dict(enumerate(states))}
    assert store.get_parent_or_existing_state(value=shared_frame, func_stack=query) is expected[enclosing]
    assert store.get_state_one_scope_deeper(id(shared_frame), query) is expected[deeper]
