from __future__ import annotations

import pandas as pd
import pytest

from ovix_vantrel.engine.entities.scanner import DataframeState, ModelState
from ovix_vantrel.engine.entities.scanner.base_state_objects import get_redundant_ancestors


def labels(states, graph) -> set[str]:
    by_identity = {state: label for label, state in graph.items()}
    return {by_identity[state] for state in states}


def test_ancestor_depths_take_the_shortest_path(lineage):
    graph = lineage("R>A A>T R>T")
    depths = graph["T"]._get_ancestors()
    assert {label: depths[graph[label]] for label in ("A", "R")} == {"A": 1, "R": 1}
    assert graph["R"]._get_ancestors() == {}


def test_ancestor_walk_never_counts_the_state_itself_on_a_cycle(lineage):
    graph = lineage("A>B B>A")
    assert labels(graph["A"]._get_ancestors(), graph) == {"B"}


@pytest.mark.parametrize(
    ("spec", "left", "right", "expected"),
    [
        ("R>D D>T D>V", "T", "V", {"D"}),
        ("D>A D>B A>T B>V", "T", "V", {"D"}),
        ("R1>T R1>V R2>T R2>V", "T", "V", {"R1", "R2"}),
        ("D>V V>T", "T", "V", {"D"}),  # V is T's ancestor yet never returned
        ("T V", "T", "V", set()),
        ("A>T B>V", "T", "V", set()),
    ],
)
def test_lowest_common_ancestors(lineage, spec, left, right, expected):
    graph = lineage(spec)
    result = graph[left].get_lowest_common_ancestor_states(comparison_state=graph[right])
    assert labels(result, graph) == expected


def test_lowest_common_ancestor_of_a_state_with_itself_is_the_state():
    frame = pd.DataFrame({"a": [1]})
    state = DataframeState(line_no=1, value=frame)
    same_identity = DataframeState(line_no=9, value=frame)
    assert state.get_lowest_common_ancestor_states(comparison_state=same_identity) == {state}


@pytest.mark.parametrize(
    ("spec", "members", "expected"),
    [
        ("A B", set(), set()),
        ("A>B", {"A", "B"}, {"A"}),
        ("A>B B>C", {"A", "C"}, {"A"}),  # through a state outside the set
        ("A B", {"A", "B"}, set()),
        ("A>B B>A", {"A"}, {"A"}),  # on a cycle through itself
    ],
)
def test_redundant_ancestors(lineage, spec, members, expected):
    graph = lineage(spec)
    result = get_redundant_ancestors(ancestors={graph[label] for label in members})
    assert labels(result, graph) == expected


@pytest.mark.parametrize(
    ("candidate", "expected"),
    [("T", False), ("P", True), ("G", True), ("C", False), ("U", False)],
)
def test_is_descendent_only_looks_up(lineage, candidate, expected):
    graph = lineage("G>P P>T T>C U")
    assert graph["T"].is_descendent(graph[candidate]) is expected


@pytest.mark.parametrize(
    ("spec", "parent", "expected"),
    [
        ("A>B B>C", "C", set()),  # the state itself
        ("A>C", "A", set()),  # a direct parent
        ("A>B B>C", "A", {"B"}),
        ("A>B B>C X>C", "A", {"B"}),  # a side branch is walked, then dropped
        ("A>B1 A>B2 B1>C B2>C", "A", {"B1", "B2"}),
        ("A>B B>C U", "U", set()),  # not an ancestor
        ("Z>A A>B B>C", "A", {"B"}),  # nothing above the parent is collected
    ],
)
def test_states_between(lineage, spec, parent, expected):
    graph = lineage(spec)
    assert labels(graph["C"].get_all_states_between(parent_state=graph[parent]), graph) == expected


def test_states_between_may_be_of_any_kind(lineage):
    graph = lineage("A C")

    class Estimator:
        def fit(self, x, y): ...
        def predict(self, x): ...

    model = ModelState(line_no=1, value=Estimator(), names={"model"}, parent={graph["A"]})
    graph["C"].parent.add(model)
    assert graph["C"].get_all_states_between(parent_state=graph["A"]) == {model}


def test_lineage_graph_of_a_diamond_has_each_state_and_link_once(lineage):
    graph = lineage("D>A D>B A>T B>T")
    nodes, edges = set(), set()
    graph["T"]._build_lineage_graph(nodes, edges)
    assert labels(nodes, graph) == {"D", "A", "B", "T"}
    assert {(labels({c}, graph).pop(), labels({p}, graph).pop()) for c, p in edges} == {
        ("T", "A"),
        ("T", "B"),
        ("A", "D"),
        ("B", "D"),
    }


def test_lineage_graph_adds_to_what_the_sets_hold(lineage):
    graph = lineage("T U")
    nodes, edges = {graph["U"]}, set()
    graph["T"]._build_lineage_graph(nodes, edges)
    assert labels(nodes, graph) == {"T", "U"} and edges == set()


def test_splice_adopts_the_named_states_above_a_nameless_parent(lineage):
    graph = lineage("G>S _P>S G2>_P")
    g2_children_before = set(graph["G2"].children)

    adopted = type(graph["S"])._remove_nameless_parent_states(graph["S"])

    assert labels(adopted, graph) == {"G", "G2"}
    assert labels(graph["S"].parent, graph) == {"G", "G2"}
    assert graph["S"] not in graph["_P"].children
    assert labels(graph["_P"].parent, graph) == {"G2"}
    assert graph["G2"].children == g2_children_before


def test_splice_rewires_every_nameless_state_of_a_chain(lineage):
    graph = lineage("G>_P2 _P2>_P1 _P1>S")
    graph["S"].remove_nameless_parent_states()
    for label in ("S", "_P1", "_P2"):
        assert labels(graph[label].parent, graph) == {"G"}
    assert labels(graph["G"].children, graph) == {"_P2"}


@pytest.mark.parametrize(
    ("spec", "expected_parents"),
    [
        ("_P>S", set()),  # nothing named above: the link just goes
        ("A>S B>S", {"A", "B"}),  # all named: unchanged
        ("_Q>A A>S", {"A"}),  # named parents of their own nameless ones: unchanged
        ("_P>S _P>_P G>_P", {"G"}),  # a nameless state that is its own parent
        ("_P>S _Q>_P _P>_Q G>_Q", {"G"}),  # nameless states on a cycle
    ],
)
def test_splice_edge_shapes(lineage, spec, expected_parents):
    graph = lineage(spec)
    graph["S"].remove_nameless_parent_states()
    assert labels(graph["S"].parent, graph) == expected_parents


def test_second_splice_changes_nothing(lineage):
    graph = lineage("G>S _P>S G2>_P")
    graph["S"].remove_nameless_parent_states()
    before = {label: set(state.parent) for label, state in graph.items()}
    graph["S"].remove_nameless_parent_states()
    assert {label: set(state.parent) for label, state in graph.items()} == before


def test_splice_goes_through_nameless_states_of_any_kind(lineage):
    graph = lineage("G S")

    class Estimator:
        def fit(self, x, y): ...
        def predict(self, x): ...

    model = ModelState(line_no=1, value=Estimator(), parent={graph["G"]})
    graph["S"].parent.add(model)
    graph["S"].remove_nameless_parent_states()
    assert labels(graph["S"].parent, graph) == {"G"}


def test_splice_of_a_long_nameless_chain_does_not_exhaust_the_stack(lineage):
    spec = " ".join(["G>_0"] + [f"_{n}>_{n + 1}" for n in range(3000)] + ["_3000>S"])
    graph = lineage(spec)
    graph["S"].remove_nameless_parent_states()
    assert labels(graph["S"].parent, graph) == {"G"}
