from __future__ import annotations

import json

import astroid
import pydot
import pytest

from ovix_vantrel.engine.entities.scanner import FunctionMapping
from ovix_vantrel.engine.utils import create_lineage_graph_from_nodes
from ovix_vantrel.engine.utils.lineage_utils import (
    add_edge_to_lineage,
    add_func_cluster,
    find_subgraph,
    format_func_name,
    groups_rows,
    state_get_name,
    state_get_parent_func_nodes,
    state_to_node,
)

MAIN, IN_F = ("main",), ("main", "f,1a2b")


def objects_by_name(lineage_json: str) -> dict[str, dict]:
    return {obj["name"]: obj for obj in json.loads(lineage_json)["objects"]}


def check_edge_ends(lineage_json: str) -> dict:
    lineage = json.loads(lineage_json)
    gvids = {obj["_gvid"] for obj in lineage["objects"]}
    assert all(edge["tail"] in gvids and edge["head"] in gvids for edge in lineage["edges"])
    return lineage


def test_state_node(make):
    state = make.frame("df")
    node = state_to_node(state, shape="box")
    assert node.get_name() == "node_" + state.state_id.hex and len(node.get_name()) == 37
    assert list(node.get_attributes()) == ["style", "fillcolor", "shape", "fontsize"]
    assert node.get("shape") == "box" and state_to_node(state).get("fontsize") == 12


@pytest.mark.parametrize(
    ("source", "expected"),
    [("clean(df)", "clean"), ("pd.read_csv(path).dropna()", "pd.read_csv"), ("df", "df"), ("(a + b).sum()", "")],
)
def test_format_func_name(source, expected):
    assert format_func_name(astroid.extract_node(source)) == expected


def test_displayed_names(make):
    parent = make.frame("data")
    named = make.frame("result", state_name="result")
    make.link(parent, named)
    assert state_get_name(named) == "result"

    both = make.frame("df", "data", state_name="")
    make.link(parent, both)
    assert state_get_name(both) == "data"

    unmatched = make.frame("df", "x", state_name="")
    make.link(make.frame("other"), unmatched)
    assert state_get_name(unmatched) == "df"

    assert state_get_name(make.frame("df", state_name="")) == "AnonymousDFState"
    assert state_get_name(make.agent()) == "AnonymousAgentState"
    assert state_get_name(make.value()) == "AnonymousUnstructuredState"
    assert state_get_name(make.model()) == "AnonymousState"


def test_parent_function_pairs(make):
    child = make.frame("child")
    parents = [make.frame(f"p{i}") for i in range(3)]
    for parent in parents:
        make.link(parent, child)
    assert state_get_parent_func_nodes(child) == []

    child.parent_func_mapping = FunctionMapping(function_name="merge")
    pairs = state_get_parent_func_nodes(child, set(parents[:2]))
    assert len(pairs) == 2 and pairs[0][0] is pairs[1][0]
    assert {edge.get_source() for _, edge in pairs} == {"node_" + p.state_id.hex for p in parents[:2]}
    assert pairs[0][0].get_name() == f"merge,{child.parent_func_mapping.function_id}"
    assert len(state_get_parent_func_nodes(child, None)) == 3


def test_parent_edges_follow_source_order_whatever_the_set_order(make):
    child = make.frame("child", line=20)
    lines = [7, 3, 12, 1, 9, 5, 15, 2]
    parents = {line: make.frame(f"p{line}", line=line) for line in lines}
    for parent in parents.values():
        make.link(parent, child)
    child.parent_func_mapping = FunctionMapping(function_name="concat")
    sources = [edge.get_source() for _, edge in state_get_parent_func_nodes(child)]
    assert sources == ["node_" + parents[line].state_id.hex for line in sorted(lines)]


def test_edges_are_added_once_per_graph():
    root = pydot.Dot("g", graph_type="digraph")
    add_edge_to_lineage(root, pydot.Edge("a", "b"))
    add_edge_to_lineage(root, pydot.Edge("a", "b", ltail="x"))
    assert len(root.get_edge_list()) == 1 and root.get_edge_list()[0].get("ltail") is None
    cluster = pydot.Subgraph("cluster_c")
    root.add_subgraph(cluster)
    add_edge_to_lineage(cluster, pydot.Edge("a", "b"))
    assert len(cluster.get_edge_list()) == 1


@pytest.mark.parametrize(
    ("entry", "label"), [("f,1a2b", "f"), ("a,b,c", "a,b"), ("f,", "f"), (",x", ""), ("main", "main")]
)
def test_cluster_label(entry, label):
    root = pydot.Dot("g", graph_type="digraph")
    add_func_cluster(root, entry)
    cluster = root.get_subgraph_list()[-1]
    assert cluster.get_name() == "cluster_" + entry
    assert cluster.get_attributes() == {"label": label, "bgcolor": "#50E6FF"}


def test_find_subgraph_depth_first():
    root = pydot.Dot("root", graph_type="digraph")
    first, second = pydot.Subgraph("cluster_a"), pydot.Subgraph("cluster_b")
    root.add_subgraph(first)
    root.add_subgraph(second)
    deep, twin = pydot.Subgraph("cluster_x"), pydot.Subgraph("cluster_x")
    second.add_subgraph(deep)
    root.add_subgraph(twin)
    # pydot hands out new wrappers around the same element: compare what they wrap.
    assert find_subgraph(root, "cluster_x").obj_dict is deep.obj_dict
    assert find_subgraph(root, "root") is None


@pytest.mark.parametrize("fmt", ["dot", "json"])
def test_empty_graph(fmt):
    text = create_lineage_graph_from_nodes(set(), fmt)
    if fmt == "dot":
        graph = pydot.graph_from_dot_data(text)[0]
        assert graph.get_name() == '"full-lineage"' and graph.get("compound") == "true"
        assert graph.get_node_list() == [] and graph.get_subgraph_list() == []
    else:
        assert text == '{"objects": [], "edges": []}'


@pytest.mark.parametrize(("repeats", "expected"), [
    (3, ["df", "df`", "df``", "df```"]),
    # Beyond three marks the count is written: a label's length no longer grows with the repeats.
    (6, ["df", "df`", "df``", "df```", "df`4", "df`5", "df`6"]),
])
def test_repeated_labels_count_across_the_whole_graph(make, repeats, expected):
    # The last is of the same name inside a function (a helper's return bound to the name of the
    # frame it was given): it is drawn apart from the others too.
    states = [make.frame("df") for _ in range(repeats)] + [make.frame("df", stack=IN_F)]
    objects = objects_by_name(create_lineage_graph_from_nodes(states, "json"))
    labels = [objects["node_" + state.state_id.hex]["label"] for state in states]
    assert labels == expected


def test_nested_clusters_numbering_and_reuse(make):
    loop_stack = IN_F + ("for row in rows:,#12",)
    first, second, top = make.frame("x", stack=loop_stack), make.frame("y", stack=loop_stack), make.frame("z")
    single_entry = make.frame("w", stack=("g,9",))
    lineage = check_edge_ends(create_lineage_graph_from_nodes([first, second, top, single_entry], "json"))
    assert [(obj["name"], obj["_gvid"]) for obj in lineage["objects"]] == [
        ("cluster_f,1a2b", 1),
        ("cluster_for row in rows:,#12", 2),
        ("node_" + first.state_id.hex, 3),
        ("node_" + second.state_id.hex, 4),
        ("node_" + top.state_id.hex, 5),
        ("node_" + single_entry.state_id.hex, 6),
    ]
    outer, loop = lineage["objects"][0], lineage["objects"][1]
    assert (outer["label"], outer["nodes"]) == ("f", [2])
    assert (loop["label"], loop["nodes"]) == ("for row in rows:", [3, 4])


def test_own_statement_diamond(make):
    state = make.frame("df")
    state.node = astroid.extract_node("df = pd.read_csv(path)")
    augmented = make.frame("total")
    augmented.node = astroid.extract_node("total += compute(x)")
    lineage = check_edge_ends(create_lineage_graph_from_nodes([state, augmented], "json"))
    diamonds = [obj for obj in lineage["objects"] if obj.get("shape") == "diamond"]
    assert [d["label"] for d in diamonds] == ["pd.read_csv", "total += compute"]
    assert diamonds[0]["name"] == f"pd.read_csv,{state.state_id}"
    assert len(lineage["edges"]) == 2


@pytest.mark.parametrize("definition", [
    "def fit(self, X, y=None):\n    return self",
    "@staticmethod\ndef transform(X):\n    return X / 2",
    "async def load(frame):\n    return frame",
])
def test_a_parameter_a_library_handed_over_is_drawn_without_a_call(make, definition):
    # A method of the script that a library calls (a transformer's fit inside a pipeline) gets data the
    # scan never saw made: no statement of the script made it, and its definition is no call.
    state = make.frame("X")
    state.node = astroid.parse(definition).body[0]
    lineage = check_edge_ends(create_lineage_graph_from_nodes([state], "json"))
    assert [obj["label"] for obj in lineage["objects"]] == ["X"]
    assert lineage["edges"] == []


@pytest.mark.parametrize(("statement", "state_name", "label"), [
    ("lr.fit(raw.data, raw.target)", "raw.data", "raw.data"),
    ("tree = DecisionTreeClassifier().fit(raw.data, raw.target)", "raw.target", "raw.target"),
    ("model.fit(np.random.rand(10, 2), y)", "np.random.rand(10, 2)", "np.random.rand"),
    ("X = raw.data", "X", "raw.data"),
    ("self.data = self.data.dropna()", "self.data", "self.data.dropna"),
])
def test_data_read_inside_a_call_is_drawn_from_its_read_not_from_the_call(make, statement, state_name, label):
    # Data a statement only hands to a call (`lr.fit(raw.data, ...)`) was not made by that call: the
    # diamond drawn above it names the expression that gave it.
    state = make.frame(state_name)
    state.state_name = state_name
    state.node = astroid.parse(statement).body[0]
    lineage = check_edge_ends(create_lineage_graph_from_nodes([state], "json"))
    assert [obj["label"] for obj in lineage["objects"] if obj.get("shape") == "diamond"] == [label]


def test_producing_call_diamond_and_shared_mapping(make):
    left, right, outside = make.frame("left"), make.frame("right"), make.frame("outside")
    merged, merged_again = make.frame("merged"), make.frame("merged2")
    mapping = FunctionMapping(function_name="pd.merge")
    for child in (merged, merged_again):
        child.parent_func_mapping = mapping
        for parent in (left, right, outside):
            make.link(parent, child)
    lineage = check_edge_ends(create_lineage_graph_from_nodes([left, right, merged, merged_again], "json"))
    diamonds = [obj for obj in lineage["objects"] if obj.get("shape") == "diamond"]
    assert len(diamonds) == 1 and diamonds[0]["label"] == "pd.merge"
    # two parent edges (shared) and one result edge per state
    assert len(lineage["edges"]) == 4


def test_shared_mapping_across_clusters_is_drawn_once(make):
    parent = make.frame("raw")
    mapping = FunctionMapping(function_name="transform")
    in_g, in_h = make.frame("a", stack=("main", "g,1")), make.frame("b", stack=("main", "h,2"))
    for child in (in_g, in_h):
        child.parent_func_mapping = mapping
        make.link(parent, child)
    lineage = check_edge_ends(create_lineage_graph_from_nodes([parent, in_g, in_h], "json"))
    assert sum(obj.get("shape") == "diamond" for obj in lineage["objects"]) == 1


def _call_into(make):
    """A frame passed to the user function clean, and the frame clean returned."""
    caller_input = make.frame("df")
    result = make.frame("out")
    result.parent_func_mapping = FunctionMapping(function_name="clean")
    make.link(caller_input, result)
    return caller_input, result


def test_call_into_a_user_function_leaves_its_cluster(make):
    inside = make.frame("inner", stack=("main", "clean,77"))
    caller_input, result = _call_into(make)
    lineage = check_edge_ends(create_lineage_graph_from_nodes([inside, caller_input, result], "json"))
    objects = {obj["name"]: obj for obj in lineage["objects"]}
    assert not any(obj.get("shape") == "diamond" for obj in lineage["objects"])
    (edge,) = lineage["edges"]
    assert edge["ltail"] == "cluster_clean,77"
    assert edge["tail"] == objects["node_" + inside.state_id.hex]["_gvid"]
    assert edge["head"] == objects["node_" + result.state_id.hex]["_gvid"]


def test_cluster_created_later_gives_a_diamond(make):
    inside = make.frame("inner", stack=("main", "clean,77"))
    caller_input, result = _call_into(make)
    lineage = check_edge_ends(create_lineage_graph_from_nodes([caller_input, result, inside], "json"))
    assert sum(obj.get("shape") == "diamond" for obj in lineage["objects"]) == 1


def test_cluster_with_only_nested_clusters_gives_a_node_tail(make):
    deep = make.frame("inner", stack=("main", "clean,77", "for x in y:,#5"))
    caller_input, result = _call_into(make)
    lineage = check_edge_ends(create_lineage_graph_from_nodes([deep, caller_input, result], "json"))
    objects = {obj["name"]: obj for obj in lineage["objects"]}
    (edge,) = lineage["edges"]
    assert edge["ltail"] == "cluster_clean,77"
    assert edge["tail"] == objects["node_" + deep.state_id.hex]["_gvid"]


@pytest.mark.parametrize("fmt", ["JSON", "svg", ""])
def test_unknown_format(make, fmt):
    with pytest.raises(ValueError, match=f"Invalid format: {fmt}"):
        create_lineage_graph_from_nodes([make.frame("df")], fmt)


def test_full_lineage_graph_of_the_store(store, make):
    frame, model, agent, value = make.fill(
        store, make.frame("df"), make.model("clf"), make.agent("bot"), make.value("answer")
    )
    dot_text = store.create_full_lineage_graph()
    assert dot_text.startswith('digraph "full-lineage"')
    names = set(objects_by_name(store.create_full_lineage_graph("json")))
    assert names == {"node_" + s.state_id.hex for s in (frame, agent, value)}
    with pytest.raises(ValueError, match="Invalid format: JSON"):
        store.create_full_lineage_graph("JSON")


@pytest.mark.parametrize(("statement", "grouped"), [
    ("out = df.groupby('k').mean()", True),
    ("out = df.groupby('k').mean().fillna(0)", True),
    ("out = df.groupby('k').agg('sum').x.shift(1)", True),
    ("out = df.groupby('k').shift(1)", False),
    ("out = df.groupby('k')['x'].transform('mean')", False),
    ("out = df.groupby('k').x.cumsum()", False),
    ("out = df.groupby('k').filter(lambda piece: len(piece) > 2)", False),
    ("out = df.fillna(0)", False),
])
def test_a_grouping_gives_rows_only_through_its_own_row_keeping_methods(statement, grouped):
    state = type("Made", (), {"node": astroid.extract_node(statement)})()
    assert groups_rows(state) is grouped
