"""RCA configurations: the graph rules with their messages, edge forms, overrides and the graph view."""

from __future__ import annotations

import pydantic
import pytest

from ovix_vantrel.engine.entities.rca_config import (
    LineageTransitionOption,
    OvixRCATransitionOptions,
    RCAConfig,
    RCARecommenderConfig,
    TransitionCondition,
)

SWITCH = {"switch_to_parent_context": True}


def config(graph, nodes=None, entry="A", **tests):
    nodes = nodes if nodes is not None else {label: ["t"] for edge in graph for label in edge[:2] if label != "T"}
    return {"tests": {"nodes": nodes, "config": {}, **tests}, "rca": {"graph": graph, "default_entrypoint": entry}}


@pytest.mark.parametrize("graph, nodes, entry, message", [
    ([["A"]], None, "A", "Invalid edge ['A']. A valid edge must be a tuple with at least 2 members."),
    ([["A"], ["B", "C"], ["C", "B"]], {"A": ["t"]}, "A",
     "Invalid edge ['A']. A valid edge must be a tuple with at least 2 members."),
    ([["A", "B"], ["B", "A"]], None, "A", "The RCA graph cannot contain cycles."),
    ([["A", "A", SWITCH], ["A", "B"], ["B", "A"]], None, "A", "The RCA graph cannot contain cycles."),
    ([["A", "T"], ["T", "A"]], {"A": ["t"]}, "A", "The RCA graph cannot contain cycles."),
    ([["A", "T"], ["T", "B"]], {"A": ["t"], "B": ["t"]}, "A",
     'The terminal node "T" canot be used as a non-terminal node.'),
    ([], {"A": ["t"]}, "A", "Empty DAG for RCA graph."),
    ([["A", "A"]], None, "A", "Self loops with no context switch ('A', 'A') are not allowed."),
    ([["A", "A", None]], None, "A", "Self loops with no context switch ('A', 'A') are not allowed."),
    ([["A", "B"]], None, "T", 'Unknown default entry point "T" for RCA graph.'),
    ([["A", "B"]], {"A": ["t"], "B": ["t"], "T": ["t"]}, "A",
     'The label "T" is reserved and cannot be used as a test node label.'),
    ([["A", "B"]], {"A": ["t"], "B": []}, "A", 'The label "B" has no tests associated with it.'),
    ([["A", "B"]], {"A": ["t"], "B": ["t", "  "]}, "A", 'Empty string test found for node "B"'),
    ([["A", "B"]], {"A": ["t"]}, "A", 'Unable to find node "B" in test nodes.'),
])
def test_broken_plans_are_refused_with_their_message(graph, nodes, entry, message):
    with pytest.raises(pydantic.ValidationError) as caught:
        RCAConfig.model_validate(config(graph, nodes, entry))
    assert message in str(caught.value)
    if "cycle" in message:
        assert 'Found one cycle for the nodes "[' in str(caught.value)


@pytest.mark.parametrize("edge, expected", [
    (["A", "B"], OvixRCATransitionOptions()),
    (["A", "B", True], OvixRCATransitionOptions(condition="failure")),
    (["A", "B", False], OvixRCATransitionOptions(condition="success")),
    (["A", "B", True, "dropped"], OvixRCATransitionOptions(condition="failure")),
    (["A", "B", None], None),
    (["A", "B", {"condition": "failure", "switch_to_parent_context": True, "unknown": 1}],
     OvixRCATransitionOptions(condition="failure", switch_to_parent_context=True)),
])
def test_edge_forms_and_the_terminal_edge_added_once(edge, expected):
    built = RCAConfig.model_validate(config([edge]))
    assert built.rca.graph == [("A", "B", expected), ("B", "T", None)]
    again = RCAConfig.model_validate_json(built.model_dump_json())
    assert again.rca.graph == built.rca.graph
    view = built.rca_networkx_graph
    assert view.edges["A", "B"]["condition"] == (expected or OvixRCATransitionOptions()).condition
    assert view is not built.rca_networkx_graph


@pytest.mark.parametrize("options", [{"lineage_transition_option": "base"}, {"condition": "FAILURE"}, "x", 1])
def test_bad_options_are_refused(options):
    with pytest.raises(pydantic.ValidationError):
        RCAConfig.model_validate(config([["A", "B", options]]))


def test_graphs_that_need_no_completion_and_valid_self_loops():
    assert RCAConfig.model_validate(config([["A", "T"]])).rca.graph == [("A", "T", OvixRCATransitionOptions())]
    looped = RCAConfig.model_validate(config([["A", "A", SWITCH], ["A", "B"]]))
    assert [edge[:2] for edge in looped.rca.graph] == [("A", "A"), ("A", "B"), ("B", "T")]
    only_target = RCAConfig.model_validate(config([["A", "B"]], entry="B"))
    assert only_target.rca.default_entrypoint == "B"
    view = RCAConfig.model_validate(config([["A", "B", True], ["A", "B", False]])).rca_networkx_graph
    assert view.edges["A", "B"]["condition"] == TransitionCondition.success
    assert TransitionCondition.failure == "failure" and LineageTransitionOption.BASE_LABEL == "BASE_LABEL"


def test_config_is_required_and_versions_must_be_full():
    with pytest.raises(pydantic.ValidationError):
        RCAConfig.model_validate({"tests": {"nodes": {"A": ["t"]}}, "rca": {"graph": [["A", "T"]],
                                                                              "default_entrypoint": "A"}})
    plan = config([["A", "T"]])
    with pytest.raises(pydantic.ValidationError):
        RCARecommenderConfig.model_validate({"test_name": "t", "test_version": "1.0", "rca_config": plan})
    assert str(RCARecommenderConfig.model_validate({"test_name": "t", "test_version": "1.0.0",
                                                    "rca_config": plan}).test_version) == "1.0.0"


OVERRIDES = {"A": {"t": {"threshold": "threshold", "added": "window"}, "missing": {"x": "threshold"}},
             "Z": {"t": {"threshold": "threshold"}}}


@pytest.mark.parametrize("parameters, expected", [
    ({"threshold": 0.3}, {"threshold": 0.3}),
    ({}, {"threshold": 0.1}),
    ({"threshold": 0.3, "window": [1, 2]}, {"threshold": 0.3, "added": [1, 2]}),
])
def test_overrides_bind_the_triggering_parameters(parameters, expected):
    plan = RCAConfig.model_validate(config([["A", "T"]], config={"A": {"t": {"threshold": 0.1}}},
                                           config_overrides=OVERRIDES))
    plan.apply_test_overrides(parameters)
    assert plan.tests.config == {"A": {"t": expected}}
    if "window" in parameters:
        parameters["window"].append(3)
        assert plan.tests.config["A"]["t"]["added"] == [1, 2]


def test_without_overrides_nothing_changes_and_a_second_binding_overwrites_only_its_matches():
    plain = RCAConfig.model_validate(config([["A", "T"]], config={"A": {"t": {"threshold": 0.1}}}))
    plain.apply_test_overrides({"threshold": 9})
    assert plain.tests.config == {"A": {"t": {"threshold": 0.1}}}
    plan = RCAConfig.model_validate(config([["A", "T"]], config={"A": {"t": {}}}, config_overrides=OVERRIDES))
    plan.apply_test_overrides({"threshold": 1, "window": 2})
    plan.apply_test_overrides({"threshold": 5})
    assert plan.tests.config == {"A": {"t": {"threshold": 5, "added": 2}}}
