"""The tracer's joining of function stacks: what `FuncStack(head + tail)` gives, hash and all."""

from __future__ import annotations

import pickle
import types

import pytest

from ovix_vantrel._native import trace
from ovix_vantrel.engine.entities.scanner import base_state_objects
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


def _hashed(stack: FuncStack) -> FuncStack:
    hash(stack)
    return stack


@pytest.mark.parametrize(
    ("head", "tail"),
    [
        (_hashed(FuncStack()), ()),
        (_hashed(FuncStack()), ("main",)),
        (_hashed(FuncStack(("main",))), ("for row in rows:,#4", "walk,abc")),
        (_hashed(FuncStack(DEEP[:1500])), ("walk,0000000000000bb8",)),
        # Entries other than texts hash as the tuple hash folds them, negative ones too.
        (_hashed(FuncStack((-1, -2, 2**61, "main"))), (0, -(2**62), 3.5)),
    ],
)
def test_a_stack_joined_from_a_hashed_head_keeps_the_hash_of_its_entries(head, tail):
    joined = trace.joined_stack(FuncStack, head, tail)
    # Kept before any lookup asks for it, and the very value the tuple hash gives.
    assert joined.__dict__["hash"] == tuple.__hash__(joined) == hash(tuple(head) + tuple(tail))
    assert hash(joined) == hash(tuple(joined))


@pytest.mark.parametrize(
    ("head", "tail"),
    [
        (FuncStack(("main",)), ("walk,abc",)),  # a head not hashed yet
        (("main",), ("walk,abc",)),  # a plain tuple, which keeps nothing
        (_hashed(FuncStack(("main",))), (["unhashable"],)),
    ],
)
def test_a_stack_without_a_kept_head_hash_works_its_own_out_when_asked(head, tail):
    joined = trace.joined_stack(FuncStack, head, tail)
    assert "hash" not in joined.__dict__
    try:
        expected = hash(tuple(head) + tuple(tail))
    except TypeError:
        with pytest.raises(TypeError):
            hash(joined)
        return
    assert hash(joined) == expected and joined.__dict__["hash"] == expected


class _PlainStack(base_state_objects._PlainKeptHashTuple):
    """The stack type as it is where the compiled core is missing."""


@pytest.mark.parametrize(
    "entries",
    [
        (),
        ("main",),
        tuple(DEEP),
        (-1, -2, 2**61, "main"),  # the tuple hash folds -1 like any other entry's hash
        ("main", ["unhashable"]),
    ],
)
@pytest.mark.parametrize("kept_first", [False, True])
def test_the_stack_hash_slot_gives_what_the_python_hash_gives(entries, kept_first):
    native, plain = FuncStack(entries), _PlainStack(entries)
    try:
        expected = hash(tuple(entries))
    except TypeError:
        for stack in (native, plain):
            with pytest.raises(TypeError):
                hash(stack)
            assert "hash" not in stack.__dict__
        return
    if kept_first:  # a hash kept by a join is read, not worked out again
        native.__dict__["hash"] = plain.__dict__["hash"] = expected
    assert hash(native) == hash(plain) == expected
    assert native.__dict__ == plain.__dict__ == {"hash": expected}
    assert {tuple(entries): 1}[native] == 1 and native == plain == tuple(entries)


def test_a_lookup_by_a_stack_runs_no_python():
    assert not isinstance(FuncStack.__hash__, types.FunctionType)
    assert hash(FuncStack(("main", "walk,abc"))) == hash(("main", "walk,abc"))
