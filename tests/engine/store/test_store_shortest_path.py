from __future__ import annotations

import pytest


@pytest.fixture
def graph(store, make):
    """Build a lineage from "P>C" pairs (P is a parent of C) and store every state."""

    def build(spec: str, models: str = ""):
        states = {}

        def state(label):
            if label not in states:
                states[label] = make.model(label) if label in models else make.frame(label)
            return states[label]

        for edge in spec.split():
            parent, child = edge.split(">")
            make.link(state(parent), state(child))
        make.fill(store, *states.values())
        return states

    return build


@pytest.mark.parametrize(
    ("spec", "models", "start", "goal", "expected"),
    [
        ("P>A A>C", "", "C", "P", ["C", "A", "P"]),
        ("P>C", "", "C", "P", ["C", "P"]),
        ("P>C", "", "P", "C", []),  # descendants are never reached
        ("P>A A>B B>C P>C", "", "C", "P", ["C", "P"]),  # the shorter of two routes
        ("P>M M>C", "M", "C", "P", []),  # a model state is no step of a data path
        ("P>A A>B B>A A>C", "", "C", "P", ["C", "A", "P"]),  # a loop ends
        ("X>C", "", "C", "C", ["C"]),
    ],
)
def test_shortest_path(store, graph, spec, models, start, goal, expected):
    states = graph(spec, models)
    path = store.get_shortest_path(states[goal], states[start])
    assert path == [states[label] for label in expected]


def test_diamond_gives_one_of_the_two_routes(store, graph):
    states = graph("P>A P>B A>C B>C")
    path = store.get_shortest_path(states["P"], states["C"])
    assert len(path) == 3 and path[0] is states["C"] and path[2] is states["P"]
    assert path[1] in (states["A"], states["B"])


def test_unstored_states(store, make):
    parent, child = make.frame("p"), make.frame("c")
    make.link(parent, child)
    assert store.get_shortest_path(parent, child) == []
    assert store.get_shortest_path(parent, parent) == [parent]
    store.add_result(child)
    assert store.get_shortest_path(parent, child) == []
