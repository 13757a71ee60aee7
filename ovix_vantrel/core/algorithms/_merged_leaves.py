"""A grown tree's found segments as the fewest rules that cover them.

A tree splits one column at one threshold per node, so a segment bounded on one side by a column can
come out in slices of that column: the node splits at t and keeps its rows above t as a found leaf,
then its rows at most t split at t' < t and keep those above t' as a found leaf too. Both leaves lie on
the same side of a threshold of the same column: together they are the node's rows above t'. Merged,
the node splits at t' into its rows above t' (one found leaf) and its rows at most t' (the subtree
left); the node's own parent may then merge with it in turn. The mirror case (leaves at most t and
then at most t'' > t) merges the same way. Each merged leaf is scored afresh on its rows and kept only
where it is still a found segment.
"""

from __future__ import annotations

from typing import Any, Dict, List, Optional, Tuple

import numpy as np

from ovix_vantrel.core.algorithms import _segment_rules as rules
from ovix_vantrel.core.algorithms.abstract_decision_tree import TreeNode

# What a node records of the threshold it split at: (column, threshold).
Split = Tuple[Any, float]


def merge_found_leaves(tree: Any) -> int:
    """Merge the found leaves of ``tree`` (its nodes grown, each split node holding ``split``) that lie on
    one side of thresholds of one column in a chain of splits; relink and relist its nodes. Returns how
    many merges were made."""
    if len(tree.nodes) < 3:
        return 0
    children: Dict[int, List[TreeNode]] = {id(node): [tree.nodes[k] for k in node.child_indices] for node in tree.nodes}
    found = {id(node) for node in tree.nodes if node.isleaf() and tree.is_node_segment_valid(node)}
    merges = 0
    # The deepest nodes first, so a merge below is made before its parent is looked at; a merge can make
    # the parent's chain, so the walk goes on from the merged node upwards.
    parents = {id(child): node for node in tree.nodes for child in children[id(node)]}
    for node in sorted(tree.nodes, key=lambda n: -n.depth):
        current: Optional[TreeNode] = node
        while current is not None:
            changed = False
            while _merge_at(tree, current, children, found):
                merges += 1
                changed = True
            current = parents.get(id(current)) if changed else None
    if merges:
        _relist(tree, children)
    return merges


def _merge_at(tree: Any, node: TreeNode, children: Dict[int, List[TreeNode]], found: set) -> bool:
    kids = children.get(id(node), [])
    split: Optional[Split] = getattr(node, "split", None)
    if len(kids) != 2 or split is None:
        return False
    low, high = kids
    for leaf, inner, keep_low in ((high, low, True), (low, high, False)):
        # leaf: a found leaf on one side of the node's threshold; inner: the other side, split at another
        # threshold of the same column whose child on the leaf's side is a found leaf too.
        inner_split: Optional[Split] = getattr(inner, "split", None)
        inner_kids = children.get(id(inner), [])
        if id(leaf) not in found or inner_split is None or inner_split[0] != split[0] or len(inner_kids) != 2:
            continue
        inner_low, inner_high = inner_kids
        twin, rest = (inner_high, inner_low) if keep_low else (inner_low, inner_high)
        if id(twin) not in found:
            continue
        merged = _merged_leaf(tree, node, leaf, twin, split[0], inner_split[1], ">" if keep_low else "<=")
        if merged is None:
            continue
        children[id(merged)] = []
        found.add(id(merged))
        found.discard(id(leaf))
        found.discard(id(twin))
        children[id(node)] = [rest, merged] if keep_low else [merged, rest]
        node.split = (split[0], inner_split[1])
        return True
    return False


def _merged_leaf(tree: Any, node: TreeNode, leaf: TreeNode, twin: TreeNode, column: Any, threshold: float,
                 symbol: str) -> Optional[TreeNode]:
    rows = np.union1d(leaf.x_int_mask, twin.x_int_mask).astype(leaf.x_int_mask.dtype, copy=False)
    name = rules.conjunction((node.segment_name, rules.name_clause(column, symbol, tree.get_real_name(column, threshold))))
    merged = TreeNode.of_rows(rows, tree.number_of_samples, depth=node.depth + 1, segment_name=name)
    merged.score = tree.calculate_score(merged)
    if not tree.is_node_segment_valid(merged):
        return None
    merged.settle()
    return merged


def _relist(tree: Any, children: Dict[int, List[TreeNode]]) -> None:
    """The tree's node list rebuilt from the root in the order growth lists nodes, children relinked."""
    root = tree.nodes[0]
    for node in tree.nodes:
        node.child_indices = []
    nodes = [root]
    root.parent_index = -1
    positions = {id(root): 0}
    stack = [root]
    while stack:
        node = stack.pop()
        kids = children.get(id(node), [])
        if kids:
            rules.append_children(nodes, positions, node, kids)
            stack.extend(reversed(kids))
    tree.nodes = nodes
