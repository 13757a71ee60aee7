"""Statements that change data a variable holds without binding the variable again.

`df["ratio"] = df["a"] / df["b"]`, `df.loc[mask, "spend"] = 0`, `df.fillna(0, inplace=True)` and
`df.pop("id")` leave `df` holding the same object: no value comes back from a call to be recorded,
yet the data is another from that line on. Each such statement is a step of the data's lineage,
found here from the syntax alone; whether a name it edits holds data is for the scan to see.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Iterator

from astroid import nodes

# Methods of data objects that change the object itself: pandas' `update`, `insert` and `pop`,
# numpy's `fill`, `sort`, `resize`, `put` and `partition`. Called on anything else (a dict's
# `update`, a list's `sort`) the scan finds no data under the name and records nothing.
EDITING_METHODS = frozenset({"update", "insert", "pop", "fill", "sort", "resize", "put", "partition"})
# Names whose attributes a class's own code sets: never data.
OWNER_NAMES = frozenset({"self", "cls"})
_TARGET_CONTAINERS = (nodes.Tuple, nodes.List)
_REACHED_THROUGH = (nodes.Subscript, nodes.Attribute, nodes.AssignAttr, nodes.DelAttr)


@dataclass(frozen=True)
class InPlaceEdit:
    """One statement that edits data in place: the names of the variables whose data it changes
    (in the order written), the names the values written are read from, and the text the step
    is labelled with in the lineage."""

    statement: nodes.NodeNG
    edited: tuple[str, ...]
    readers: tuple[str, ...]
    label: str

    @property
    def first_line(self) -> int:
        return self.statement.lineno

    @property
    def last_line(self) -> int:
        return self.statement.end_lineno or self.statement.lineno


def _flat_targets(targets: list[nodes.NodeNG]) -> Iterator[nodes.NodeNG]:
    pending = list(reversed(targets))
    while pending:
        target = pending.pop()
        if isinstance(target, _TARGET_CONTAINERS):
            pending.extend(reversed(target.elts))
        elif isinstance(target, nodes.Starred):
            pending.append(target.value)
        else:
            yield target


def _edited_variable(target: nodes.NodeNG) -> str | None:
    """The variable whose data an item or attribute target writes into (`df` of `df.loc[m, "a"]`,
    of `df["a"]` and of `df.columns`); None for a plain name, which binds instead."""
    if not isinstance(target, (nodes.Subscript, nodes.AssignAttr, nodes.DelAttr)):
        return None
    base = target
    while isinstance(base, _REACHED_THROUGH):
        base = base.value if isinstance(base, nodes.Subscript) else base.expr
    if not isinstance(base, nodes.Name):
        return None
    if not isinstance(target, nodes.Subscript) and base is target.expr and base.name in OWNER_NAMES:
        return None
    if base.name in OWNER_NAMES and isinstance(base.parent, nodes.Attribute) and base.parent is not target:
        # `self.frame.loc[m, "b"] = ...`: the data an object holds, edited in one of its methods.
        return f"{base.name}.{base.parent.attrname}"
    entry = base.parent
    if isinstance(entry, nodes.Subscript) and entry is not target and isinstance(entry.slice, nodes.Const):
        # `frames["b"].loc[m, "x"] = ...`: an entry of a dict of frames, or a column of a frame,
        # which the scan tells apart by what the name holds.
        return f"{base.name}[{entry.slice.value!r}]"
    return base.name


def _edits_itself(call: nodes.Call) -> str | None:
    """The variable a method call changes in place (`df.drop(columns=c, inplace=True)`,
    `df.update(other)`), or None."""
    function = call.func
    if not isinstance(function, nodes.Attribute):
        return None
    subject = function.expr
    if isinstance(subject, nodes.Attribute) and isinstance(subject.expr, nodes.Name) \
            and subject.expr.name in OWNER_NAMES:
        edited = f"{subject.expr.name}.{subject.attrname}"  # `self.frame.fillna(0, inplace=True)`
    elif isinstance(subject, nodes.Name):
        edited = subject.name
    else:
        return None
    in_place = any(keyword.arg == "inplace" and isinstance(keyword.value, nodes.Const) and keyword.value.value is True
                   for keyword in call.keywords or ())
    return edited if in_place or function.attrname in EDITING_METHODS else None


def _names_read(expressions: list[nodes.NodeNG], left_out: set[str]) -> tuple[str, ...]:
    names: dict[str, None] = {}
    for expression in expressions:
        for name in expression.nodes_of_class(nodes.Name):
            if name.name not in left_out:
                names[name.name] = None
    return tuple(names)


def _label(node: nodes.NodeNG) -> str:
    text = node.as_string()
    cut = text.find("(")
    return text if cut < 0 else text[:cut]


def in_place_edit(statement: nodes.NodeNG) -> InPlaceEdit | None:
    """The edit in place a statement makes, or None for a statement that makes none."""
    targets: list[nodes.NodeNG] = []
    values: list[nodes.NodeNG] = []
    if isinstance(statement, nodes.Assign):
        targets, values = list(_flat_targets(statement.targets)), [statement.value]
    elif isinstance(statement, nodes.AugAssign):
        targets, values = [statement.target], [statement.value]
    elif isinstance(statement, nodes.Delete):
        targets = list(_flat_targets(statement.targets))
    elif not isinstance(statement, nodes.Expr):
        return None
    edited: dict[str, nodes.NodeNG] = {}
    for target in targets:
        name = _edited_variable(target)
        if name is not None:
            edited.setdefault(name, target)
    searched = list(values) if values else ([statement.value] if isinstance(statement, nodes.Expr) else [])
    for expression in searched:
        for call in expression.nodes_of_class(nodes.Call):
            name = _edits_itself(call)
            if name is not None:
                edited.setdefault(name, call)
                values.extend([*call.args, *(keyword.value for keyword in call.keywords or ())])
    if not edited:
        return None
    first = next(iter(edited.values()))
    return InPlaceEdit(statement=statement, edited=tuple(edited), readers=_names_read(values, set(edited)),
                       label=_label(first))
