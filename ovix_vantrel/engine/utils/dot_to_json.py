"""Lineage graphs as the Graphviz-style JSON the IDE draws, written straight from
the graph in memory so that no Graphviz installation is needed.

Run as a program, it scans one script and writes its lineage as DOT and as JSON into a new
private folder of the temporary folder, whose path it prints.
"""

from __future__ import annotations

import itertools
import json
import os
import sys
import tempfile
from collections.abc import Iterator, Mapping
from typing import Any, NewType, Optional, TypedDict, Union

import pydot

NodeName = NewType("NodeName", str)

GraphElement = Union[pydot.Dot, pydot.Subgraph, pydot.Node]
Graph = Union[pydot.Dot, pydot.Subgraph]

_GVID = "_gvid"

DOT_OUTPUT = "dot_to_json.dot"
JSON_OUTPUT = "dot_to_json.json"
OUTPUT_FOLDER_PREFIX = "dot_to_json-"


class NodeDict(TypedDict, total=False):
    _gvid: int
    name: NodeName
    nodes: Optional[list[int]]


class EdgeDict(TypedDict, total=False):
    _gvid: int
    tail: int
    head: int


def unquote(text: Any) -> Any:
    """Drop one pair of surrounding double quotes, as DOT spells names that need them."""
    if isinstance(text, str) and text.startswith('"') and text.endswith('"'):
        return text[1:-1]
    return text


def unquoted_attrs(node_attrs: Mapping[Any, Any]) -> dict[Any, Any]:
    return {unquote(key): unquote(value) for key, value in node_attrs.items()}


def get_node_name(node: GraphElement) -> NodeName:
    return NodeName(unquote(node.get_name()))


def _new_counter(gvid_counter: Iterator[int] | None) -> Iterator[int]:
    return itertools.count() if gvid_counter is None else gvid_counter


def set_node_gvids(dot_lineage: Graph, gvid_counter: Iterator[int] | None = None) -> None:
    """Number the graph's subgraphs (each followed by its content), then its nodes."""
    counter = _new_counter(gvid_counter)
    current = dot_lineage.get(_GVID)
    if current is None or current == 0 or current == "":
        dot_lineage.set(_GVID, next(counter))
    for subgraph in dot_lineage.get_subgraph_list():
        subgraph.set(_GVID, next(counter))
        set_node_gvids(subgraph, counter)
    for node in dot_lineage.get_node_list():
        node.set(_GVID, next(counter))


def set_edge_gvids(dot_lineage: Graph, gvid_counter: Iterator[int] | None = None) -> None:
    """Number the edges of the subgraphs first, then the graph's own edges."""
    counter = _new_counter(gvid_counter)
    for subgraph in dot_lineage.get_subgraph_list():
        set_edge_gvids(subgraph, counter)
    for edge in dot_lineage.get_edge_list():
        edge.set(_GVID, next(counter))


def _generate_nodes_and_edges(
    dot_lineage: Graph, all_nodes_by_name: Mapping[str, pydot.Node]
) -> tuple[list[dict[str, Any]], list[dict[str, Any]], list[dict[str, Any]]]:
    """All objects under the graph, all edges under it, and its direct children."""

    def make_node(element: GraphElement) -> dict[str, Any]:
        node_dict = unquoted_attrs(element.get_attributes())
        node_dict["name"] = get_node_name(element)
        return node_dict

    def make_edge(edge: pydot.Edge) -> dict[str, Any]:
        edge_dict = unquoted_attrs(edge.get_attributes())
        edge_dict["tail"] = all_nodes_by_name[edge.get_source()].get(_GVID)
        edge_dict["head"] = all_nodes_by_name[edge.get_destination()].get(_GVID)
        return edge_dict

    nodes: list[dict[str, Any]] = []
    edges: list[dict[str, Any]] = []
    direct_child_nodes: list[dict[str, Any]] = []
    for subgraph in dot_lineage.get_subgraph_list():
        subgraph_dict = make_node(subgraph)
        nodes.append(subgraph_dict)
        direct_child_nodes.append(subgraph_dict)
        sub_nodes, sub_edges, sub_children = _generate_nodes_and_edges(subgraph, all_nodes_by_name)
        subgraph_dict["nodes"] = [child[_GVID] for child in sub_children]
        nodes.extend(sub_nodes)
        edges.extend(sub_edges)
    for node in dot_lineage.get_node_list():
        node_dict = make_node(node)
        nodes.append(node_dict)
        direct_child_nodes.append(node_dict)
    for edge in dot_lineage.get_edge_list():
        edges.append(make_edge(edge))
    return nodes, edges, direct_child_nodes


def generate_json_lineage(dot_lineage: pydot.Dot, indent: int | None = None) -> str:
    """The JSON text {"objects": [...], "edges": [...]} of a whole lineage graph.

    Leaves the "_gvid" numbers stored on the graph's elements.
    """
    nodes_by_name: dict[str, pydot.Node] = {}

    def _enumerate_node_names(graph: Graph) -> None:
        for node in graph.get_node_list():
            name = node.get_name()
            if name in nodes_by_name:
                # Edges refer to nodes by name, so a name must be unique across clusters.
                raise AssertionError()
            nodes_by_name[name] = node
        for subgraph in graph.get_subgraph_list():
            _enumerate_node_names(subgraph)

    set_node_gvids(dot_lineage)
    set_edge_gvids(dot_lineage)
    _enumerate_node_names(dot_lineage)
    objects, edges, _ = _generate_nodes_and_edges(dot_lineage, nodes_by_name)
    return json.dumps({"objects": objects, "edges": edges}, indent=indent)


def _write_output(folder: str, name: str, text: str) -> str:
    path = os.path.join(folder, name)
    with open(path, "x", encoding="utf-8") as handle:
        handle.write(text)
    return path


def main(argv: list[str]) -> int:
    """Scan the script named by ``argv[1]`` and write its lineage as DOT and as JSON.

    Each run writes into a folder of its own that only the user can enter: the temporary folder
    is shared, so fixed names there could be overwritten by another run or planted as links by
    another user.
    """
    if len(argv) < 2:
        print(f"Usage: {argv[0]} script.py", file=sys.stderr)
        return 1
    from ovix_vantrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner

    script_path = os.path.abspath(argv[1])
    with open(script_path) as handle:
        code = handle.read()
    os.chdir(os.path.dirname(script_path))
    scan_result = DebuggerCodeScanner().scan_code(code, scan_globals={"__file__": script_path})
    dot_text = scan_result.create_full_lineage_graph(graph_format="dot")
    folder = tempfile.mkdtemp(prefix=OUTPUT_FOLDER_PREFIX)
    print(_write_output(folder, DOT_OUTPUT, dot_text))
    graphs = pydot.graph_from_dot_data(dot_text)
    if not graphs:
        raise ValueError(f"The lineage DOT text of {argv[1]} does not parse")
    print(_write_output(folder, JSON_OUTPUT, generate_json_lineage(graphs[0])))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
