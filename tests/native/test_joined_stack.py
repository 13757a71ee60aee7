"""The tracer's joining of function stacks: what `FuncStack(head + tail)` gives, hash and all."""

from __future__ import annotations

import pickle

import pytest

from ovix_vantrel._native import trace
from ovix_vantrel.engine.entities.scanner.base_state_objects import FuncStack

DEEP = FuncStack(tuple(f"walk,{level:016x}" for level in range(3000)))


@pytest.mark.parametrize(
    ("head", "tail"),
    [
        (FuncStack(), FuncStack()),
        (FuncStack(("main",)), FuncStack()),
        (FuncStack(), ("main", "load,#")),
        (DEEP, FuncStack(("for row in rows:,#4", "walk,abc"))),
        (("main",), DEEP),
    ],
)
def test_a_joined_stack_is_the_stack_of_both_parts(head, tail):
    joined = trace.joined_stack(FuncStack, head, tail)
    expected = FuncStack(tuple(head) + tuple(tail))
    assert type(joined) is FuncStack
    assert joined == expected and hash(joined) == hash(expected)
    assert {joined: 1}[expected] == 1
    assert pickle.loads(pickle.dumps(joined)) == expected


@pytest.mark.parametrize(
    ("stack_type", "head", "tail", "named"),
    [
        (list, (), (), "stack_type"),
        (FuncStack, ["main"], (), "head and tail"),
        (FuncStack, (), "main", "head and tail"),
    ],
)
def test_joining_refuses_what_is_no_stack(stack_type, head, tail, named):
    with pytest.raises(TypeError, match=named):
        trace.joined_stack(stack_type, head, tail)
