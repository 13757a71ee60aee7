"""The lineage graph of a set of scanned states, as DOT text or as lineage JSON.

States become circle nodes inside nested clusters that follow their function
stacks; the call that produced a state becomes a diamond with edges from the
state's parents, or, when that call has a cluster of its own, one edge leaving
the cluster.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import TYPE_CHECKING, Any, Optional, Union

import astroid
import pydot

from ovix_vantrel.engine.utils.dot_to_json import generate_json_lineage

if TYPE_CHECKING:
    from ovix_vantrel.engine.entities.scanner import FunctionMapping, State

Graph = Union[pydot.Dot, pydot.Subgraph]

STATE_FILLCOLOR = "#FFE18E"
FUNCTION_FILLCOLOR = "#46A0FF"
CLUSTER_BGCOLOR = "#50E6FF"
FONTSIZE = 12
CLUSTER_PREFIX = "cluster_"
TOP_LEVEL_ENTRY = "main"
LINEAGE_FORMATS = ("dot", "json")
MAX_REPEAT_MARKS = 3
_DEFINITIONS = (astroid.nodes.FunctionDef, astroid.nodes.AsyncFunctionDef, astroid.nodes.Lambda)


def _read_in(expression: astroid.nodes.NodeNG, state: State) -> astroid.nodes.NodeNG:
    """The part of `expression` that the state is named after, where the state is a part of it:
    data a statement only hands on to a call (`raw.data` in `lr.fit(raw.data, raw.target)`) came
    from that part, not from the call. Otherwise `expression` itself."""
    name = state.state_name
    if not name or expression.as_string() == name:
        return expression
    parts = (astroid.nodes.Attribute, astroid.nodes.Call, astroid.nodes.Subscript)
    return next((node for node in expression.nodes_of_class(parts) if node.as_string() == name), expression)


def format_func_name(node: astroid.nodes.NodeNG) -> str:
    """The node's source text up to its first "(": what a call calls, without arguments."""
    return node.as_string().split("(", 1)[0]


def _node_name(state: State) -> str:
    return "node_" + state.state_id.hex


def _anonymous_name(state: State) -> str:
    from ovix_vantrel.engine.entities.scanner import (
        AbstractAgentState,
        AbstractDataState,
        UnstructuredState,
    )

    if isinstance(state, AbstractDataState):
        return "AnonymousDFState"
    if isinstance(state, AbstractAgentState):
        return "AnonymousAgentState"
    if isinstance(state, UnstructuredState):
        return "AnonymousUnstructuredState"
    return "AnonymousState"


def state_get_name(state: State) -> str:
    """The name shown for a state.

    Where several parents or names qualify, the smallest name is taken so that the
    same scan always draws the same labels.
    """
    if state.state_name:
        return state.state_name
    if state.parent:
        parent_names = [parent.state_name for parent in state.parent if parent.state_name]
        shared = [name for name in parent_names if name in state.names]
        if shared:
            return min(shared)
        if state.names:
            return min(state.names)
        if parent_names:
            return min(parent_names)
    return _anonymous_name(state)


def state_to_node(
    state: State,
    shape: str = "circle",
    style: str = "filled",
    fillcolor: str = STATE_FILLCOLOR,
    fontsize: int = FONTSIZE,
) -> pydot.Node:
    return pydot.Node(
        _node_name(state), style=style, fillcolor=fillcolor, shape=shape, fontsize=fontsize
    )


def _function_node(name: str, label: str) -> pydot.Node:
    return pydot.Node(
        name,
        style="filled",
        fillcolor=FUNCTION_FILLCOLOR,
        shape="diamond",
        label=label,
        fontsize=FONTSIZE,
    )


def _mapping_node(mapping: FunctionMapping) -> pydot.Node:
    return _function_node(f"{mapping.function_name},{mapping.function_id}", mapping.function_name)


def state_get_parent_func_nodes(
    state: State, restricted_parent_subset: Optional[Iterable[State]] = None
) -> list[tuple[pydot.Node, pydot.Edge]]:
    """One (function node, parent edge) pair per drawn parent; every pair holds the
    same function node. Empty without a producing call.
    """
    if state.parent_func_mapping is None:
        return []
    func_node = _mapping_node(state.parent_func_mapping)
    # Parents are a set ordered by object identity; drawing them in source order keeps
    # the edge list, and so the JSON numbering, the same from one scan to the next.
    parents = sorted(state.parent, key=lambda parent: (parent.line_no, parent.state_name or "", min(parent.names, default="")))
    return [
        (func_node, pydot.Edge(_node_name(parent), func_node.get_name()))
        for parent in parents
        if restricted_parent_subset is None or parent in restricted_parent_subset
    ]


def add_edge_to_lineage(dot_lineage: Graph, edge_to_add: pydot.Edge) -> None:
    """Add the edge unless the graph already holds one between the same two names."""
    # Looked up by its two ends, as the graph files it: a walk of the edge list would make a
    # lineage of many rebindings cost the square of its edges.
    if dot_lineage.get_edge(edge_to_add.get_source(), edge_to_add.get_destination()):
        return
    dot_lineage.add_edge(edge_to_add)


def _entry_label(func_name: str) -> str:
    # Stack entries end in ",<frame id>"; the label shows the function without it.
    return func_name.rsplit(",", 1)[0] if "," in func_name else func_name


def add_func_cluster(graph: Graph, func_name: str) -> None:
    graph.add_subgraph(
        pydot.Subgraph(
            CLUSTER_PREFIX + func_name,
            graph_type="digraph",
            label=_entry_label(func_name),
            bgcolor=CLUSTER_BGCOLOR,
        )
    )


def find_subgraph(graph: Graph, graph_name: str) -> Optional[pydot.Subgraph]:
    """First subgraph below ``graph`` of that name, depth-first in pre-order."""
    for subgraph in graph.get_subgraph_list():
        if subgraph.get_name() == graph_name:
            return subgraph
        found = find_subgraph(subgraph, graph_name)
        if found is not None:
            return found
    return None


def _last_state_node(cluster: pydot.Subgraph) -> Optional[pydot.Node]:
    """The cluster's last state node, or, when it holds only nested clusters, the
    last state node found inside them, so that a cluster edge always ends at a node.
    """
    own = [node for node in cluster.get_node_list() if node.get("shape") == "circle"]
    if own:
        return own[-1]
    for subgraph in reversed(cluster.get_subgraph_list()):
        found = _last_state_node(subgraph)
        if found is not None:
            return found
    return None


def rebound_label(name: str, count: int) -> str:
    """The label of the value a name took at its `count`-th rebinding (0: its first value)."""
    # A few repeats show as marks; beyond them the count is written out, or a frame rebound
    # thousands of times would be labelled with thousands of marks (a lineage growing with the
    # square of the rebindings).
    return name + ("`" * count if count <= MAX_REPEAT_MARKS else f"`{count}")


def lineage_labels(states: Iterable[State]) -> dict[State, str]:
    """Each state's label as the full lineage draws it, for states given in registration order:
    a value a name was bound to again is told apart from the earlier ones by its marks."""
    counts: dict[str, int] = {}
    labels: dict[State, str] = {}
    for state in dict.fromkeys(states):
        name = state_get_name(state)
        labels[state] = rebound_label(name, counts.get(name, 0))
        counts[name] = counts.get(name, 0) + 1
    return labels


class _LineageBuilder:
    """State of one graph build: the clusters made so far, the label counts, and the
    function nodes already placed (one node per name across the whole graph).
    """

    def __init__(self, states: dict[State, None]) -> None:
        self.states = states
        self.root = pydot.Dot("full-lineage", graph_type="digraph", compound="true")
        self.graph_list: list[str] = []
        # The clusters by name and the first of each label, in the order they were made: what the
        # placing of every state asks, which a walk of the list would make grow with the clusters.
        self.clusters: dict[str, pydot.Subgraph] = {}
        self.cluster_by_label: dict[str, str] = {}
        # A loop's entry names its header and line, not the call it runs in: the same loop inside
        # two calls of one function is two clusters, and every cluster needs a name of its own.
        # A cluster is known by its enclosing cluster (None: the top level) and its entry, which
        # names its whole path; the graph reached by a whole stack is kept per stack, so that a
        # stack one entry deeper than one already placed (a recursion) takes one step.
        self.cluster_by_step: dict[tuple[Optional[str], str], str] = {}
        self.graph_by_stack: dict[tuple[str, ...], tuple[Graph, Optional[str]]] = {}
        self.df_counter: dict[str, int] = {}
        self.function_node_names: set[str] = set()

    def build(self) -> pydot.Dot:
        for state in self.states:
            self._place(state)
        return self.root

    def _label(self, state: State) -> str:
        name = state_get_name(state)
        # Counted across the whole graph, not per function: a helper's return bound to the name of
        # the frame it was given (`loans = clean(loans)`) is drawn apart from that frame.
        count = self.df_counter.get(name, 0)
        self.df_counter[name] = count + 1
        return rebound_label(name, count)

    def _graph_for_stack(self, func_stack: tuple[str, ...]) -> Graph:
        if len(func_stack) <= 1:
            return self.root
        return self._walk_stack(func_stack)[0]

    def _walk_stack(self, func_stack: tuple[str, ...]) -> tuple[Graph, Optional[str]]:
        """The graph (and its cluster's name) that the stack's entries lead to from the top level,
        making the clusters that are missing."""
        known = self.graph_by_stack.get(func_stack)
        if known is not None:
            return known
        outer = self.graph_by_stack.get(func_stack[:-1]) if func_stack else None
        if outer is not None:
            walked, entries = outer, func_stack[-1:]
        else:
            walked, entries = (self.root, None), func_stack
        for entry in entries:
            walked = self._step_into(walked, entry)
        self.graph_by_stack[func_stack] = walked
        return walked

    def _step_into(self, walked: tuple[Graph, Optional[str]], entry: str) -> tuple[Graph, Optional[str]]:
        func_graph, cluster_name = walked
        if entry == TOP_LEVEL_ENTRY:
            return walked
        step = (cluster_name, entry)
        inner_name = self.cluster_by_step.get(step)
        if inner_name is None:
            cluster_entry = self._unused_cluster_entry(entry)
            inner_name = CLUSTER_PREFIX + cluster_entry
            add_func_cluster(func_graph, cluster_entry)
            self.graph_list.append(inner_name)
            self.clusters[inner_name] = func_graph.get_subgraph(inner_name)[0]
            self.cluster_by_label.setdefault(_entry_label(inner_name), inner_name)
            self.cluster_by_step[step] = inner_name
        return self.clusters[inner_name], inner_name

    def _unused_cluster_entry(self, entry: str) -> str:
        # The mark goes after the entry's last comma, which the label leaves out.
        mark = "@" if "," in entry else ",@"
        candidate, repeat = entry, 1
        while CLUSTER_PREFIX + candidate in self.clusters:
            repeat += 1
            candidate = f"{entry}{mark}{repeat}"
        return candidate

    def _add_function_node(self, func_graph: Graph, func_node: pydot.Node) -> None:
        # A call shared by states of different clusters is drawn once; the lineage
        # JSON needs every node name exactly once.
        if func_node.get_name() in self.function_node_names:
            return
        func_graph.add_node(func_node)
        self.function_node_names.add(func_node.get_name())

    def _place(self, state: State) -> None:
        label = self._label(state)
        func_graph = self._graph_for_stack(tuple(state.func_stack))
        state_node = state_to_node(state)
        state_node.set_label(label)
        func_graph.add_node(state_node)
        state_node_name = state_node.get_name()

        pairs = state_get_parent_func_nodes(state, self.states)
        if not pairs:
            # A parameter a library handed over (a transformer's fit in a pipeline) has the function's
            # definition as its statement: no call of the script made it.
            if state.node is not None and not isinstance(state.node, _DEFINITIONS):
                self._draw_own_statement(state, func_graph, state_node_name)
            return
        for func_node, parent_edge in pairs:
            if self._draw_cluster_edge(func_node, func_graph, state_node_name):
                continue
            self._add_function_node(func_graph, func_node)
            add_edge_to_lineage(self.root, parent_edge)
            add_edge_to_lineage(self.root, pydot.Edge(func_node.get_name(), state_node_name))

    def _draw_own_statement(self, state: State, func_graph: Graph, state_node_name: str) -> None:
        source = state.node
        if isinstance(source, astroid.nodes.Assign):
            # A statement that assigns the state made it, whatever of its own name its value reads.
            made_here = any(target.as_string() == state.state_name for target in source.targets)
            expression = source.value if made_here else _read_in(source.value, state)
        else:
            expression = _read_in(source, state)
        func_text = format_func_name(expression)
        func_node = _function_node(f"{func_text},{state.state_id}", func_text)
        self._add_function_node(func_graph, func_node)
        add_edge_to_lineage(self.root, pydot.Edge(func_node.get_name(), state_node_name))

    def _draw_cluster_edge(self, func_node: pydot.Node, func_graph: Graph, state_node_name: str) -> bool:
        """Link the state to the cluster of the user function that produced it, if
        that cluster exists already. Gives whether the pair is settled.
        """
        cluster_name = self.cluster_by_label.get(CLUSTER_PREFIX + func_node.get("label"))
        if cluster_name is None:
            return False
        cluster = self.clusters[cluster_name]
        tail = _last_state_node(cluster)
        if tail is None:
            return False
        add_edge_to_lineage(func_graph, pydot.Edge(tail.get_name(), state_node_name, ltail=cluster_name))
        return True


def create_lineage_graph_from_nodes(
    states_in_lineage: Iterable[State], lineage_format: str = "dot"
) -> str:
    """The lineage graph of the given states as "dot" text or "json" text.

    States are placed in the order given, so passing them in registration order
    gives the same graph for the same scan.
    """
    states = dict.fromkeys(states_in_lineage)
    root = _LineageBuilder(states).build()
    if lineage_format == "dot":
        return root.to_string()
    if lineage_format == "json":
        return generate_json_lineage(root)
    raise ValueError(f"Invalid format: {lineage_format}")


_AGGREGATING_METHODS = frozenset({"agg", "aggregate"})
# Calls whose rows are groups of the rows they read, unless a `transform` hands the groups' values
# back to each row.
_GROUPING_METHODS = frozenset({"groupby", "resample", "pivot", "pivot_table", "crosstab", "agg", "aggregate"})
# Methods of a grouping that give rows of the data they read, not one row per group.
_ROW_KEEPING_METHODS = frozenset({"transform", "sample", "head", "tail", "nth", "filter", "cumsum", "cumcount",
                                  "cumprod", "cummax", "cummin", "rank", "shift", "diff", "ffill", "bfill", "fillna",
                                  "pct_change"})
# A merge or join gives its rows in the order of the keys of one side: the other side's rows come in
# another order.
_REORDERING_METHODS = frozenset({"sort_values", "sort_index", "sample", "shuffle", "permutation", "merge",
                                 "join"})
_ITERATIONS = (astroid.nodes.For, astroid.nodes.Comprehension)


def _method_name(call: astroid.nodes.Call) -> str:
    return call.func.attrname if isinstance(call.func, astroid.nodes.Attribute) else getattr(call.func, "name", "")


def _calls(state: State) -> list[astroid.nodes.Call]:
    """The calls of the statement that made `state`; of a `for` statement, those of what it iterates
    over, for its body's statements make states of their own."""
    statement = getattr(state, "node", None)
    if statement is None:
        return []
    if isinstance(statement, astroid.nodes.For):
        statement = statement.iter
    return list(statement.nodes_of_class(astroid.nodes.Call))


def _called_methods(state: State) -> set[str]:
    return {_method_name(call) for call in _calls(state)}


def _iterated(call: astroid.nodes.Call, statement: Any) -> bool:
    """Whether `call` is part of what a loop or a comprehension iterates over, within `statement`."""
    node = call
    while node is not None and node is not statement:
        parent = node.parent
        if isinstance(parent, _ITERATIONS) and node is parent.iter:
            return True
        node = parent
    return isinstance(statement, astroid.nodes.For)


# The calls that make a grouping whose own methods may hand back rows rather than groups.
_GROUPINGS = frozenset({"groupby", "resample"})


def _on_grouping(call: astroid.nodes.Call) -> bool:
    """Whether `call` is a method of a grouping itself (`frame.groupby(key).shift()`, or of one of its
    columns, `frame.groupby(key)["x"].transform(...)`), not of what an aggregation gave
    (`frame.groupby(key).mean().fillna(0)` still has a row per group)."""
    if not isinstance(call.func, astroid.nodes.Attribute):
        return False
    receiver = call.func.expr
    while isinstance(receiver, (astroid.nodes.Subscript, astroid.nodes.Attribute)):
        receiver = receiver.value if isinstance(receiver, astroid.nodes.Subscript) else receiver.expr
    return isinstance(receiver, astroid.nodes.Call) and _method_name(receiver) in _GROUPINGS


def groups_rows(state: State) -> bool:
    """Whether the statement that made `state` aggregates: its rows are groups of the rows it read.
    The pieces a loop takes of a grouping one by one are rows of the data grouped."""
    statement = getattr(state, "node", None)
    calls = [call for call in _calls(state) if not _iterated(call, statement)]
    grouping = any(_method_name(call) in _GROUPING_METHODS for call in calls)
    return grouping and not any(_method_name(call) in _ROW_KEEPING_METHODS and _on_grouping(call) for call in calls)


def applies_to_groups(state: State) -> bool:
    """Whether the statement that made `state` applies a function to each group of a grouping
    (`frame.groupby(key).apply(fix)`), which may hand back the groups' rows rather than a row per group."""
    statement = getattr(state, "node", None)
    return any(_method_name(call) == "apply" and _on_grouping(call)
               for call in _calls(state) if not _iterated(call, statement))


def reorders_rows(state: State) -> bool:
    """Whether the statement that made `state` may put rows in another order (a sort, a sample, a merge)."""
    return bool(_called_methods(state) & _REORDERING_METHODS)


def _selected_column(expression: astroid.nodes.NodeNG) -> Optional[str]:
    """The one column `frame.groupby(key)["amount"]` selects before an aggregation; None otherwise."""
    if isinstance(expression, astroid.nodes.Subscript) and isinstance(expression.slice, astroid.nodes.Const) \
            and isinstance(expression.slice.value, str):
        return expression.slice.value
    return None


def _selected_column_of_pair(value: astroid.nodes.NodeNG) -> Optional[str]:
    """The column of a named aggregation's (column, function) pair; None for a function alone."""
    if isinstance(value, astroid.nodes.Tuple) and value.elts:
        first = value.elts[0]
        if isinstance(first, astroid.nodes.Const) and isinstance(first.value, str):
            return first.value
    return None


def aggregated_sources(state: State) -> dict[str, str]:
    """The columns the statement that made `state` computes by named aggregation, each with the
    column it is computed from: `agg(total="sum")` after `["amount"]`, or `agg(total=("amount", "sum"))`."""
    statement = getattr(state, "node", None)
    if statement is None:
        return {}
    sources: dict[str, str] = {}
    for call in statement.nodes_of_class(astroid.nodes.Call):
        function = call.func
        if not isinstance(function, astroid.nodes.Attribute) or function.attrname not in _AGGREGATING_METHODS:
            continue
        selected = _selected_column(function.expr)
        for keyword in call.keywords or ():
            named = _selected_column_of_pair(keyword.value)
            if named is not None:
                sources[keyword.arg] = named
            elif keyword.arg is not None and selected is not None:
                sources[keyword.arg] = selected
    return sources


def source_feature(state: State, parent: State, feature: str) -> str:
    """The feature of `parent` that `feature` of `state` comes from: the same name, or for a column
    an aggregation computed, the column it was computed from."""
    if feature in parent.features:
        return feature
    aggregated = aggregated_sources(state)
    if feature in aggregated:
        return aggregated[feature]
    return _column_by_position(state, parent, feature) or feature


def _column_by_position(state: State, parent: State, feature: str) -> Optional[str]:
    """The parent's column in the place of `feature`, for an array that numbers its columns and was
    made of data of as many columns (rows of a scaler's output): its "col2" is the parent's second."""
    numbered = getattr(state, "generated_features", False) and getattr(state, "given_names", None) is None
    if not numbered:
        return None
    features, parent_features = list(state.features), list(parent.features)
    if len(features) != len(parent_features) or feature not in features:
        return None
    return str(parent_features[features.index(feature)])
