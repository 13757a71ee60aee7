from __future__ import annotations

import json

import pydot
import pytest

from ovix_vantrel.engine.utils.dot_to_json import generate_json_lineage, unquote, unquoted_attrs


@pytest.fixture
def nested_graph() -> pydot.Dot:
    """Root holds cluster P and node c; P holds cluster Q and node a; Q holds node b."""
    root = pydot.Dot("g", graph_type="digraph")
    p = pydot.Subgraph("cluster_P", label="P")
    q = pydot.Subgraph("cluster_Q")
    root.add_subgraph(p)
    p.add_subgraph(q)
    q.add_node(pydot.Node("b"))
    p.add_node(pydot.Node("a"))
    root.add_node(pydot.Node("c", style="filled", fillcolor="#FFE18E", shape="circle", fontsize=12))
    q.add_edge(pydot.Edge("b", "b", name="e1"))
    p.add_edge(pydot.Edge("a", "b", name="e2"))
    root.add_edge(pydot.Edge("a", "c", name="e3"))
    root.add_edge(pydot.Edge("c", "a", ltail="cluster_P"))
    return root


def test_nested_numbering(nested_graph):
    lineage = json.loads(generate_json_lineage(nested_graph))

    assert [(o["name"], o["_gvid"]) for o in lineage["objects"]] == [
        ("cluster_P", 1), ("cluster_Q", 2), ("b", 3), ("a", 4), ("c", 5)
    ]
    assert lineage["objects"][0]["nodes"] == [2, 4]
    assert lineage["objects"][1]["nodes"] == [3]
    assert "nodes" not in lineage["objects"][2]
    assert [(e.get("name"), e["_gvid"], e["tail"], e["head"]) for e in lineage["edges"]] == [
        ("e1", 0, 3, 3), ("e2", 1, 4, 3), ("e3", 2, 4, 5), (None, 3, 5, 4)
    ]
    assert nested_graph.get("_gvid") == 0


def test_key_order_of_objects_and_edges(nested_graph):
    lineage = json.loads(generate_json_lineage(nested_graph))
    node_c = lineage["objects"][4]
    assert list(node_c) == ["style", "fillcolor", "shape", "fontsize", "_gvid", "name"]
    assert node_c["fontsize"] == 12
    assert list(lineage["edges"][3]) == ["ltail", "_gvid", "tail", "head"]
    assert lineage["edges"][3]["ltail"] == "cluster_P"


def test_layout_of_the_text(nested_graph):
    one_line = generate_json_lineage(nested_graph)
    assert "\n" not in one_line and one_line.startswith('{"objects": [{"label": "P", "_gvid": 1')
    assert generate_json_lineage(nested_graph) == one_line  # the root's 0 counts as missing
    indented = generate_json_lineage(nested_graph, indent=2)
    assert indented.startswith('{\n  "objects": [\n    {\n      "label": "P",')


def test_empty_graph_and_empty_cluster():
    root = pydot.Dot("g", graph_type="digraph")
    assert generate_json_lineage(root) == '{"objects": [], "edges": []}'
    root.add_subgraph(pydot.Subgraph("cluster_empty"))
    assert json.loads(generate_json_lineage(root))["objects"] == [{"_gvid": 1, "name": "cluster_empty", "nodes": []}]


def test_names_are_written_in_ascii():
    root = pydot.Dot("g", graph_type="digraph")
    root.add_node(pydot.Node("café<x>"))
    text = generate_json_lineage(root)
    assert "caf\\u00e9<x>" in text and text.isascii()


@pytest.mark.parametrize("where", ["same graph", "two clusters"])
def test_duplicate_node_name_fails(where):
    root = pydot.Dot("g", graph_type="digraph")
    root.add_node(pydot.Node("n"))
    target = root
    if where == "two clusters":
        target = pydot.Subgraph("cluster_x")
        root.add_subgraph(target)
    target.add_node(pydot.Node("n"))
    with pytest.raises(AssertionError):
        generate_json_lineage(root)


def test_edge_to_a_cluster_name_fails():
    root = pydot.Dot("g", graph_type="digraph")
    root.add_subgraph(pydot.Subgraph("cluster_x"))
    root.add_node(pydot.Node("n"))
    root.add_edge(pydot.Edge("cluster_x", "n"))
    with pytest.raises(KeyError, match="cluster_x"):
        generate_json_lineage(root)


def test_graph_parsed_back_from_dot_loses_its_quotes(nested_graph):
    nested_graph.get_node("c")[0].set("label", "df`")
    parsed = pydot.graph_from_dot_data(nested_graph.to_string())[0]
    lineage = json.loads(generate_json_lineage(parsed))
    assert [o["name"] for o in lineage["objects"]] == ["cluster_P", "cluster_Q", "b", "a", "c"]
    assert lineage["objects"][4]["label"] == "df`"
    assert lineage["objects"][4]["fontsize"] == "12"


@pytest.mark.parametrize(
    ("value", "expected"),
    [('"test"', "test"), (12, 12), ('"', ""), ('""', ""), ('"open', '"open'), ('close"', 'close"'),
     ('"a\\"b"', 'a\\"b'), (None, None)],
)
def test_unquote(value, expected):
    assert unquote(value) == expected


def test_unquoted_attrs_merges_keys_equal_after_unquoting():
    attrs = unquoted_attrs({'"color"': '"#101010"', "number": 10, "color": "red"})
    assert attrs == {"color": "red", "number": 10}
    assert list(attrs) == ["color", "number"]
