"""Data a fitted transform (a scaler, an encoder) gave: which side of a comparison such data is on, and
whether the two sides' transforms were fitted alike.

Values a transform gave are on its scale, not on the scale of the data it was given: a comparison of
two data holds only where both went through as many transforms, and a walk up the lineage that steps
one side above its transform steps the other above its own with it. Two outputs of transforms fitted
on different data (`StandardScaler().fit_transform(test)` beside `scaler.transform(train)`) differ by
the refit itself: the refitted side made the difference, whatever the data above them hold."""

from __future__ import annotations

from typing import Any, Optional

from ovix_vantrel.engine.entities.scanner import AbstractDataState

_FITTING = frozenset({"fit_transform"})
_APPLYING = frozenset({"transform"})
# Receivers whose `.transform` is pandas' own (a function applied by group or window), not a fitted one.
_PANDAS_TRANSFORM_SOURCES = frozenset({"groupby", "resample", "rolling", "expanding", "ewm"})


def _receiver_chain(expr: Any) -> list[Any]:
    from astroid import nodes

    chain = []
    while True:
        chain.append(expr)
        if isinstance(expr, nodes.Call):
            expr = expr.func
        elif isinstance(expr, (nodes.Attribute, nodes.Subscript)):
            expr = expr.expr if isinstance(expr, nodes.Attribute) else expr.value
        else:
            return chain


def _is_pandas_transform(call: Any) -> bool:
    from astroid import nodes

    chain = _receiver_chain(call.func.expr)
    if any(isinstance(link, nodes.Attribute) and link.attrname in _PANDAS_TRANSFORM_SOURCES for link in chain):
        return True
    if isinstance(call.func.expr, nodes.Subscript):
        return True  # `frame["x"].transform(np.log)`: a column's own method
    first = call.args[0] if call.args else None
    # pandas' `.transform` takes a function or its name; a fitted transform takes data.
    return isinstance(first, (nodes.Lambda, nodes.Const)) or (
        isinstance(first, nodes.Attribute) and isinstance(first.expr, nodes.Name) and first.expr.name in ("np", "numpy"))


def transform_call(state: Any) -> Optional[Any]:
    """The call of a fitted transform the statement of `state` makes (wrapped or not:
    `pd.DataFrame(scaler.transform(X), columns=...)`); None for any other statement."""
    from astroid import nodes

    from ovix_vantrel.engine.implementations.scanner.labels import statement_calls

    if not isinstance(state, AbstractDataState) or state.node is None:
        return None
    for call in statement_calls(state.node):
        if isinstance(call.func, nodes.Attribute) and call.func.attrname in _FITTING | _APPLYING \
                and not _is_pandas_transform(call):
            return call
    return None


def _fit_of_name(name: str, before: Any) -> Optional[str]:
    """The data (as written) the object named `name` was last fitted on before the statement `before`."""
    from astroid import nodes

    found = None
    for call in before.root().nodes_of_class(nodes.Call):
        if not isinstance(call.func, nodes.Attribute) or call.func.attrname not in ("fit", "fit_transform") \
                or not call.args or call.lineno is None or call.lineno >= before.lineno:
            continue
        receiver, statement = call.func.expr, call.statement()
        named = isinstance(receiver, nodes.Name) and receiver.name == name
        bound = isinstance(statement, nodes.Assign) and any(
            isinstance(target, nodes.AssignName) and target.name == name for target in statement.targets)
        if (named or bound) and (found is None or call.lineno >= found[0]):
            found = (call.lineno, call.args[0].as_string())
    return None if found is None else found[1]


def fitted_on(state: Any) -> Optional[str]:
    """The data (as written) the transform of `state`'s statement was fitted on; None where unknown."""
    from astroid import nodes

    call = transform_call(state)
    if call is None:
        return None
    receiver = call.func.expr
    if call.func.attrname in _FITTING:
        return call.args[0].as_string() if call.args else None
    if isinstance(receiver, nodes.Call) and isinstance(receiver.func, nodes.Attribute) \
            and receiver.func.attrname == "fit" and receiver.args:
        return receiver.args[0].as_string()  # `MinMaxScaler().fit(X).transform(X)`
    if isinstance(receiver, nodes.Name):
        return _fit_of_name(receiver.name, state.node)
    return None


def _transformed(call: Any) -> Optional[str]:
    return call.args[0].as_string() if call.args else None


def transforms_above(state: Any) -> int:
    """How many transforms the values of `state` went through: its own statement's and its ancestors'."""
    if not isinstance(state, AbstractDataState):
        return 0
    return sum(1 for held in (state, *state._get_ancestors()) if transform_call(held) is not None)


def refitted_side(base: Any, comparison: Any) -> Optional[str]:
    """Of two outputs of transforms, the side ("dataset" or "comparison_dataset") whose transform was
    fitted on other data than the other's: the comparison part fitted on its own rows, or else the
    base. None where both went through one fit (`scaler.fit_transform(train)` beside
    `scaler.transform(test)`), where what a transform was fitted on is not known, or where either is
    no transform's output."""
    base_call, comparison_call = transform_call(base), transform_call(comparison)
    if base_call is None or comparison_call is None:
        return None
    base_fit, comparison_fit = fitted_on(base), fitted_on(comparison)
    if base_fit is None or comparison_fit is None or base_fit == comparison_fit:
        return None
    if comparison_fit == _transformed(comparison_call):
        return "comparison_dataset"
    return "dataset"


def data_parents_of(state: AbstractDataState) -> list[AbstractDataState]:
    return [parent for parent in state.parent if isinstance(parent, AbstractDataState)]


def above_its_transform(state: AbstractDataState, count: int) -> list[AbstractDataState]:
    """The data the nearest transform of `state` (its own statement's or an ancestor's) was given, where
    that leaves `count` transforms above: the step that crosses it on this side."""
    ancestors = state._get_ancestors()
    made = sorted((held for held in (state, *ancestors) if transform_call(held) is not None),
                  key=lambda held: (0 if held is state else ancestors[held], held.line_no))
    for transformed in made[:1]:
        return [parent for parent in data_parents_of(transformed) if transforms_above(parent) == count]
    return []
