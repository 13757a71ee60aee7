from __future__ import annotations

import pandas as pd
import pytest


def test_lineage_chain(store, make):
    a, b, c = make.fill(store, make.frame("a"), make.frame("b"), make.frame("c"))
    make.link(a, b)
    make.link(b, c)
    assert store.candidate_test_states == [a, c]
    assert store.debug_candidate_test_states == [c]


def test_isolated_state_and_agent_leaf(store, make):
    lonely, agent = make.fill(store, make.frame("lonely"), make.agent("bot"))
    assert store.candidate_test_states == [lonely, agent]
    assert store.debug_candidate_test_states == [lonely, agent]


@pytest.fixture
def modelled(store, make):
    """raw -> split -> {x_train, y_train, x_val, y_val, other}; x_* -> derived; model between."""
    states = {name: make.frame(name) for name in ["raw", "split", "x_train", "y_train", "x_val", "y_val", "mid"]}
    model = make.model("clf")
    upstream = make.frame("upstream")
    downstream = make.frame("downstream")
    make.link(states["raw"], states["split"])
    for name in ["x_train", "y_train", "x_val", "y_val", "mid"]:
        make.link(states["split"], states[name])
        make.link(states[name], downstream)
    make.link(upstream, model)
    make.link(model, downstream)
    model.training_dataset, model.training_labels = states["x_train"], states["y_train"]
    model.validation_dataset.append(states["x_val"])
    model.validation_labels.append(states["y_val"])
    make.fill(store, *states.values(), upstream, model, downstream)
    return states, model, upstream, downstream


def test_model_data_and_common_ancestors(store, modelled):
    states, model, upstream, downstream = modelled
    expected_debug = [states[n] for n in ["split", "x_train", "y_train", "x_val", "y_val"]] + [model, downstream]
    assert store.debug_candidate_test_states == expected_debug
    assert store.candidate_test_states == [states["raw"]] + expected_debug[:5] + [upstream, model, downstream]


def test_get_or_add_refuses_unregistered_types(store):
    with pytest.raises(ValueError) as caught:
        store.get_or_add_state_from_dataframe([1, 2], 7)
    assert str(caught.value) == "Dataset on line number: 7 is of unsupported data type: <class 'list'>"
    assert store.values == []


def test_get_or_add_registers_once(store):
    frame = pd.DataFrame({"a": [1, 2]})
    first = store.get_or_add_state_from_dataframe(frame, 4)
    second = store.get_or_add_state_from_dataframe(frame, 9)
    assert first is second and store.values == [first]
    assert first.line_no == 4 and first.func_stack == () and first.names == set()


def test_get_or_add_finds_a_state_of_a_nested_scope(store, make):
    nested = make.frame("df", stack=("main", "f,1"))
    store.add_result(nested)
    assert store.get_or_add_state_from_dataframe(nested.value, 3) is nested
    assert store.values == [nested]


def test_get_or_add_replaces_an_empty_stored_state(store, make):
    empty = make.frame("df", rows=0, stack=("main", "f,1"))
    store.add_result(empty)
    added = store.get_or_add_state_from_dataframe(empty.value, 3)
    assert added is not empty and store.values == [empty, added]


def _validated_model(make, rows=5):
    model = make.model("clf")
    model.validation_dataset.append(make.frame("x_val", rows=rows, columns=("a", "b")))
    return model


def test_validation_labels_guess(store, make):
    model = _validated_model(make)
    nameless, wide, named = make.fill(
        store, make.frame(rows=5), make.frame("wide", rows=5, columns=("a", "b")), make.frame("y_val", rows=5)
    )
    assert store.get_validation_dfstate(model) is named
    assert nameless.names == set()


def test_validation_labels_guess_takes_the_labels_of_the_validation_rows(store, make):
    # Two halves of one frame: the training target comes first and is just as long.
    model = make.model("clf")
    y_train, y_val = make.fill(store, make.frame("y_train", value=pd.DataFrame({"y": [0, 1]}, index=[0, 1])),
                               make.frame("y_val", value=pd.DataFrame({"y": [1, 0]}, index=[2, 3])))
    model.validation_dataset.append(make.frame("x_val", value=pd.DataFrame({"a": [1, 2], "b": [3, 4]}, index=[2, 3])))
    assert store.get_validation_dfstate(model) is y_val
    # Then the model predicts on its training half: the guess is for those rows.
    model.validation_dataset.append(make.frame("x_train", value=pd.DataFrame({"a": [5, 6], "b": [7, 8]})))
    assert store.get_validation_dfstate(model) is y_train


def test_the_data_a_models_input_was_made_of_is_no_guess_for_its_labels(store, make):
    model = make.model("clf")
    text = make.frame(rows=5, columns=("text",))
    words = make.frame("words_test", rows=5, columns=("bright", "calm"))
    words.parent.add(text)
    text.children.add(words)
    model.validation_dataset.append(words)
    make.fill(store, text, words)
    assert store.get_validation_dfstate(model) is None
    assert text.names == set()


def test_nameless_validation_labels_get_a_name_and_survive_cleanup(store, make):
    model = _validated_model(make)
    first, second, short = make.fill(store, make.frame(rows=5), make.frame(rows=5), make.frame(rows=4))
    guess = store.get_validation_dfstate(model)
    assert guess is first and first.names == {"validation_labels"}
    store.remove_nameless_states()
    assert first in store.values and second not in store.values


def test_validation_guess_needs_validation_data(store, make):
    store.add_result(make.frame("y", rows=5))
    assert store.get_validation_dfstate(make.model("clf")) is None
    assert store.get_validation_dfstate(_validated_model(make, rows=9)) is None
