"""Growth of the trees whose every node is itself a tree, without nesting interpreter calls.

Constructing such a root grows the whole tree: a node scores itself, finds its split and makes its
children, each child complete (its whole subtree) before its next sibling is made. Doing that by
nested constructor calls would exhaust the interpreter's stack on a deep tree, so the growth of a
node is a generator that yields each child still to be grown, and one loop drives the generators
with an explicit stack in exactly the nested order. A node constructed while a loop is running
leaves its growth to that loop.
"""

from __future__ import annotations

import threading
from typing import Any, Iterator

_state = threading.local()


def growing() -> bool:
    """Whether a growth loop runs on this thread (a node made now is grown by it)."""
    return getattr(_state, "depth", 0) > 0


def grow(root: Any) -> None:
    """Grow ``root`` and every descendant through their ``grow_steps`` generators, depth first."""
    _state.depth = getattr(_state, "depth", 0) + 1
    try:
        stack = [root.grow_steps()]
        while stack:
            try:
                child = next(stack[-1])
            except StopIteration:
                stack.pop()
                continue
            stack.append(child.grow_steps())
    finally:
        _state.depth -= 1


def grow_or_defer(node: Any) -> None:
    """Grow a node just constructed with build set: now when it is a root, else by the running loop."""
    if growing():
        node.pending_growth = True
    else:
        grow(node)


def children_to_grow(node: Any, child: Any) -> Iterator[Any]:
    """Yields the child when its growth was left to the loop."""
    if getattr(child, "pending_growth", False):
        child.pending_growth = False
        yield child
