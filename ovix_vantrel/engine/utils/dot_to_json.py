"""Lineage graphs as the Graphviz-style JSON the IDE draws, written straight from
the graph in memory so that no Graphviz installation is needed.

It also writes one scan's lineage as DOT and as JSON files for the developers' command; it is
handed the scan's results and never runs a scan itself, so that the scanner, which draws its
graphs with this module, is not imported back from here.
"""

from __future__ import annotations

import itertools
import json
import os
import tempfile
from collections.abc import Iterator, Mapping
from typing import TYPE_CHECKING, Any, NewType, Optional, TypedDict, Union

import pydot

if TYPE_CHECKING:
    from ovix_vantrel.engine.interfaces.scanner import AbstractCodeScannerResult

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


def write_lineage_files(scan_result: AbstractCodeScannerResult, script: str) -> Iterator[str]:
    """Write the full lineage of ``scan_result`` (the scan of ``script``) as DOT and as JSON, and
    give each file's path as soon as it is written.

    Each call writes into a folder of its own that only the user can enter: the temporary folder
    is shared, so fixed names there could be overwritten by another run or planted as links by
    another user.
    """
    dot_text = scan_result.create_full_lineage_graph(graph_format="dot")
    folder = tempfile.mkdtemp(prefix=OUTPUT_FOLDER_PREFIX)
    yield _write_output(folder, DOT_OUTPUT, dot_text)
    graphs = pydot.graph_from_dot_data(dot_text)
    if not graphs:
        raise ValueError(f"The lineage DOT text of {script} does not parse")
    yield _write_output(folder, JSON_OUTPUT, generate_json_lineage(graphs[0]))
