from __future__ import annotations

import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression


def test_remove_nameless_states_unlinks_from_parents(store, make):
    parent, nameless, model, agent = make.fill(store, make.frame("raw"), make.frame(), make.model(), make.agent())
    make.link(parent, nameless)

    store.remove_nameless_states()

    assert store.values == [parent, model, agent]
    assert nameless not in parent.children
    assert store.get_state_by_object_id(nameless.object_id) is None


class StaticPredict:
    def fit(self, x, y):
        return self

    predict = staticmethod(lambda x: x)


@pytest.mark.parametrize(
    ("value", "kept"),
    [(LogisticRegression(), True), (LogisticRegression, False), (StaticPredict(), False)],
    ids=["instance", "class", "unbound-predict"],
)
def test_remove_invalid_modelstates(store, make, value, kept):
    before, model, after = make.fill(store, make.frame("a"), make.model("clf", value=value), make.agent("bot"))
    store.remove_invalid_modelstates()
    assert store.values == ([before, model, after] if kept else [before, after])
    assert (store.get_model_state_by_object_id(model.object_id) is model) is kept


def test_loop_vars_empty_set_changes_nothing(store, make):
    states = make.fill(store, make.frame("b", line=2), make.frame("a", line=1))
    store.clean_up_loop_vars(set())
    assert store.values == list(states)


def test_loop_iterations_merge_into_the_first(store, make):
    unrelated = make.frame("df", line=3)  # loaded before the loop: must survive
    d1, d2, d3 = (make.frame("df", line=10) for _ in range(3))
    source = make.frame("source", line=8)
    e = make.frame("e", line=11)
    make.link(d2, e)
    make.link(source, d3)
    make.fill(store, unrelated, source, d1, d2, d3, e)

    store.clean_up_loop_vars({("df", 10)})

    assert store.values == [unrelated, source, d1, e]
    assert e.parent == {d1} and e in d1.children
    assert source in d1.parent and d1 in source.children and d3 not in source.children
    assert store.get_state_by_object_id(d2.object_id) is None


def test_loop_variable_without_iterations_changes_nothing(store, make):
    states = make.fill(store, make.frame("df", line=3), make.frame("x", line=10))
    store.clean_up_loop_vars({("df", 10)})
    assert store.values == list(states)


def test_one_loop_header_with_two_variables(store, make):
    i1, i2 = make.frame("i", line=10), make.frame("i", line=10)
    row1, row2 = make.frame("row", line=10), make.frame("row", line=10)
    other_i = make.frame("i", line=30)
    other_line_10 = make.frame("total", line=10)
    make.fill(store, i1, row1, other_line_10, i2, row2, other_i)

    store.clean_up_loop_vars({("i", 10), ("row", 10)})

    assert store.values == [i1, row1, other_line_10, other_i]


def test_two_loops_on_different_lines(store, make):
    a_iterations = [make.frame("a", line=10) for _ in range(3)]
    b_iterations = [make.frame("b", line=20) for _ in range(3)]
    children = [make.frame(f"child{i}", line=30 + i) for i in range(4)]
    for iteration, child in zip(a_iterations[1:] + b_iterations[1:], children):
        make.link(iteration, child)
    make.fill(store, *a_iterations, *b_iterations, *children)

    store.clean_up_loop_vars({("a", 10), ("b", 20)})

    assert store.values == [a_iterations[0], b_iterations[0], *children]
    assert [child.parent for child in children] == [{a_iterations[0]}] * 2 + [{b_iterations[0]}] * 2


def _pieces(table: pd.DataFrame, key: str) -> list[pd.DataFrame]:
    return [piece for _, piece in table.groupby(key)]


TABLE = pd.DataFrame({"region": ["n", "s", "n", "e", "s", "e"], "spend": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]})


@pytest.mark.parametrize("values, rows", [
    # Pieces of one table: the one state holds the rows of them all, in iteration order.
    (_pieces(TABLE, "region"), [3, 5, 0, 2, 1, 4]),
    # Rows that are not pieces of one table (the same labels twice, other columns) keep the first.
    ([TABLE, TABLE], list(range(6))),
    ([TABLE, TABLE[["spend"]]], list(range(6))),
], ids=["group-pieces", "same-labels", "other-columns"])
def test_a_loop_variable_over_pieces_of_one_table_holds_their_rows(store, make, values, rows):
    iterations = [make.frame("piece", line=10, value=value) for value in values]
    make.fill(store, *iterations)

    store.clean_up_loop_vars({("piece", 10)})

    (kept,) = store.values
    assert kept.value.index.tolist() == rows
    assert store.get_state_by_object_id(kept.object_id) is kept


def test_a_child_linked_past_a_nameless_step_is_re_pointed_to_the_kept_iteration(store, make):
    first, second = (make.frame("piece", line=10, value=value) for value in _pieces(TABLE, "region")[:2])
    edited = make.frame("edited", line=12)
    # What the splice of a nameless parent leaves: the child names the iteration, which does not
    # list the child among its children.
    edited.parent.add(second)
    make.fill(store, first, second, edited)

    store.clean_up_loop_vars({("piece", 10)})

    assert edited.parent == {first} and edited in first.children
