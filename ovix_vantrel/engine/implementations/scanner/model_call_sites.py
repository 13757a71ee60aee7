"""Where a model method was called from: the user's statement around a hooked call and the expressions it passed.

It records nothing of its own; it reads frames and statements and finds or makes the states of the data
and models a call names, which it adds to the scan's results. It may not decide what a call attaches to
the model (`model_handlers`) nor which data are its labels (`prediction_labels`)."""

from __future__ import annotations

import inspect
import logging
from collections.abc import Callable, Iterable
from types import FrameType
from typing import Any, Optional

from astroid import nodes

from ovix_vantrel.engine.entities.scanner import AbstractDataState, DataStateFactory, FunctionMapping, ModelState
from ovix_vantrel.engine.implementations.scanner.ast_parser import instruction_span, part_at
from ovix_vantrel.engine.implementations.scanner.frame_utils import FrameUtils

logger = logging.getLogger(__name__)


# Decorators wrap estimator methods (`fit` behind a context wrapper); the user's statement is a few
# frames up, through frames that all work on the same model.
_MAX_WRAPPER_FRAMES = 4


StatementOf = Callable[[FrameType], Optional[nodes.NodeNG]]


def _is_data(value: Any) -> bool:
    return value is not None and isinstance(value, tuple(DataStateFactory.registered_types()))


# What the methods of the models call the data they are given: scikit-learn's `X`, a booster's
# `data`, a statistical model's `exog`.
_DATA_PARAMETERS = ("X", "x", "data", "exog")


def data_shape(state: AbstractDataState) -> tuple[int, int] | None:
    try:
        return len(state), len(state.features)
    except Exception:  # a lazy or exotic frame that cannot tell its shape cheaply
        return None


def _same_values(first: AbstractDataState, second: AbstractDataState) -> bool:
    """Whether two data states of one shape hold the same values, whatever their containers."""
    import numpy as np

    try:
        return bool(np.array_equal(np.asarray(first.value), np.asarray(second.value), equal_nan=True))
    except (TypeError, ValueError):  # values of no numeric kind compare without the missing ones
        try:
            return bool(np.array_equal(np.asarray(first.value), np.asarray(second.value)))
        except Exception:  # a frame library that cannot give its values as one array
            return False
    except Exception:
        return False


def learnt_without_labels(model_state: ModelState) -> bool:
    """Whether the script fitted the model on features alone (a detector, a clustering): labels it
    never saw are nothing its predictions can be measured against."""
    return model_state.training_dataset is not None and model_state.training_labels is None


def _rows(state: AbstractDataState) -> int | None:
    shape = data_shape(state)
    return None if shape is None else shape[0]


def _calling_statement(frame: FrameType, statement_of: StatementOf | None
                       ) -> tuple[FrameType, nodes.NodeNG] | None:
    """The user's frame that called the hooked method and its statement there; None when the
    method was called from library code (an estimator fitting its own parts)."""
    if statement_of is None:
        return None
    model = frame.f_locals.get("self")
    caller = frame.f_back
    for _ in range(_MAX_WRAPPER_FRAMES):
        if caller is None:
            return None
        statement = statement_of(caller)
        if statement is not None:
            return caller, statement
        if not _works_on(caller, model):
            return None
        caller = caller.f_back
    return None


def _works_on(frame: FrameType, model: Any) -> bool:
    """Whether the frame's call was given the model first: as its first parameter (a method of a base
    class), or as the first of the arguments a decorator's wrapper takes as they come
    (`def inner_f(*args, **kwargs)` of xgboost's estimators) and hands on, by position or by name."""
    code = frame.f_code
    frame_locals = frame.f_locals
    if code.co_argcount and frame_locals.get(code.co_varnames[0]) is model:
        return True
    extra = code.co_argcount + code.co_kwonlyargcount
    if code.co_flags & inspect.CO_VARARGS:
        passed = frame_locals.get(code.co_varnames[extra])
        if isinstance(passed, tuple) and passed and passed[0] is model:
            return True
        extra += 1
    if code.co_flags & inspect.CO_VARKEYWORDS:
        named = frame_locals.get(code.co_varnames[extra])
        return isinstance(named, dict) and named.get("self") is model
    return False


def _method_call(statement: nodes.NodeNG, method: str, line: int,
                 span: tuple[int, int, int, int] | None = None) -> nodes.Call | None:
    """The call of `.method(...)` in the statement that the caller is running (its instruction's
    `span`): of two models called on one line (`print(a.score(X, y), b.score(X, y))`), the one
    whose method this is; without positions, the innermost call that spans `line`."""
    calls = [call for call in statement.nodes_of_class(nodes.Call)
             if isinstance(call.func, nodes.Attribute) and call.func.attrname == method
             and (call.lineno or 0) <= line <= (call.end_lineno or call.lineno or 0)]
    if not calls:
        return None
    calls.sort(key=lambda call: ((call.end_lineno or 0) - (call.lineno or 0),
                                 (call.end_col_offset or 0) - (call.col_offset or 0)))
    return part_at(calls, span) or calls[0]


def _argument_expressions(frame: FrameType, call: nodes.Call) -> dict[str, nodes.NodeNG]:
    """The expressions the call passes, by the hooked method's parameter names."""
    code = frame.f_code
    parameters = code.co_varnames[1:code.co_argcount]
    bound: dict[str, nodes.NodeNG] = {}
    for name, argument in zip(parameters, call.args or ()):
        if isinstance(argument, nodes.Starred):
            break
        bound[name] = argument
    for keyword in call.keywords or ():
        if keyword.arg is not None:
            bound[keyword.arg] = keyword.value
    return bound


def owned_model_state(owner: ModelState, model: Any, name: str, line: int,
                      func_stack: tuple[str, ...]) -> ModelState:
    """A state for a model that the model of `owner` holds as an attribute (`grid.best_estimator_`),
    named `name`: its owner fitted it on the owner's training data."""
    return ModelState(names={name}, state_name=name, line_no=line, value=model, func_stack=func_stack,
                      training_dataset=owner.training_dataset, training_labels=owner.training_labels)


class _CallSite:
    """Where the user's statement called a hooked model method: its line and the expressions it
    passed; an empty site when the call came from library code."""

    def __init__(self, frame: FrameType, statement_of: StatementOf | None) -> None:
        self.line = frame.f_lineno
        self.caller: FrameType | None = None
        self.call: nodes.Call | None = None
        self.expressions: dict[str, nodes.NodeNG] = {}
        found = _calling_statement(frame, statement_of)
        if found is None:
            return
        self.caller, statement = found
        self.line = self.caller.f_lineno
        self.call = _method_call(statement, frame.f_code.co_name, self.line, instruction_span(self.caller))
        if self.call is not None:
            self.expressions = _argument_expressions(frame, self.call)

    def name_of(self, expression: nodes.NodeNG | None, *kinds: type) -> str | None:
        """The expression's text as the name the statement gives the object, or None: a bare
        parameter of the calling function (`def evaluate(model, X, y)`) only stands for what its
        caller passed, which its caller's name says better."""
        if expression is None or not isinstance(expression, kinds):
            return None
        if isinstance(expression, nodes.Name) and self.caller is not None:
            code = self.caller.f_code
            if expression.name in code.co_varnames[:code.co_argcount + code.co_kwonlyargcount]:
                return None
        return expression.as_string()

    @property
    def model_text(self) -> str | None:
        """What the statement called the model by: a variable, an attribute or an entry
        (`lin_c`, `self.model`, `models[name]`); not a constructor (`Ridge().fit(...)`)."""
        receiver = self.call.func.expr if self.call is not None else None
        return self.name_of(receiver, nodes.Name, nodes.Attribute, nodes.Subscript)

    def written(self, *parameters: str) -> str | None:
        """The expression the statement passed for the first of `parameters` it passed."""
        expression = next((self.expressions[name] for name in parameters if name in self.expressions), None)
        return self.name_of(expression, nodes.NodeNG)

    def note(self, model_state: ModelState, data: AbstractDataState, *parameters: str) -> None:
        """Tell the model what the statement called it and `data` by (`parameters` empty: the data
        was not passed, only the model's name is known)."""
        model_state.note_written(data, self.model_text, self.written(*parameters) if parameters else None)

    def attribute_model(self, model: Any, scan_results) -> ModelState | None:
        """A state for a model the script reaches as an attribute of a model it holds
        (`grid.best_estimator_.score(...)`), named after that expression, or holds as one of the
        fitted parts of such a model (`member` of `vote.named_estimators_.items()`), named as the
        call wrote it; it was fitted by its owner on the owner's training data. None for any
        other call."""
        receiver = self.call.func.expr if self.call is not None else None
        owner, text = None, None
        if isinstance(receiver, nodes.Attribute) and isinstance(receiver.expr, nodes.Name):
            owner = scan_results.get_model_state_by_object_id(id(self._read(receiver.expr.name)))
            text = receiver.as_string()
        if owner is None and self.caller is not None:
            owner, path = _fitted_owner(model, scan_results)
            text = self.model_text or path
        if owner is None or owner.value is model:
            return None
        state = owned_model_state(owner, model, text, self.line, owner.func_stack)
        # Where the script reached it: a loop that takes each member in turn tells them apart.
        if self.call is not None:
            state.node = self.call.statement()
        scan_results.add_result(state)
        return state

    def held_model(self, model: Any, scan_results) -> ModelState | None:
        """`attribute_model`, else a state for a model the script calls by a name of its own that no
        state holds yet: one a library handed back inside a container the scan does not look into
        (the estimators of `cross_validate(..., return_estimator=True)`, each taken in a loop). It was
        fitted on rows the script never names: its tests are those of the data it is given."""
        state = self.attribute_model(model, scan_results)
        if state is not None or self.call is None or not isinstance(self.call.func.expr, nodes.Name):
            return state
        text = self.model_text
        if text is None:
            return None
        state = ModelState(names={text}, state_name=text, line_no=self.line, value=model)
        state.node = self.call.statement()
        scan_results.add_result(state)
        return state

    def _read(self, name: str) -> Any:
        frame_locals = self.caller.f_locals
        if name in frame_locals:
            return frame_locals[name]
        return self.caller.f_globals.get(name)

    def data_state(self, scan_results, value: Any, *parameters: str,
                   expression: nodes.NodeNG | None = None) -> AbstractDataState:
        """The state of data passed to the call (or, given `expression`, of that expression of the
        statement). Data that no variable holds (`df[features]`, `X.values`) is a state of its own,
        named after the expression that made it, whose parents are the data states the expression
        reads."""
        state = scan_results.get_or_add_state_from_dataframe(value, self.line)
        if state.source_file is None and self.caller is not None:
            state.source_file = FrameUtils.get_filename_from_frame(self.caller)
        if expression is None:
            expression = next((self.expressions[name] for name in parameters if name in self.expressions), None)
        if state.names or expression is None or self.caller is None:
            return state
        read = {node.name for node in expression.nodes_of_class(nodes.Name)}
        expression_parents = set()
        for name in sorted(read):
            parent = scan_results.get_dataframe_state_by_object_id(id(self._read(name)))
            if parent is None or parent is state:
                continue
            expression_parents.add(parent)
            state.parent.add(parent)
            parent.children.add(state)
        shape = data_shape(state)
        if any(parent.names and data_shape(parent) == shape and _same_values(parent, state)
               for parent in expression_parents):
            # The same data in another container (`X.to_numpy()`): the named data it came from
            # stands in for it once the scan ends. Data worked on (a scaler's output) is what the
            # model really got, and is a state of its own.
            return state
        # Named after its own expression, it derives from what that expression reads, not from
        # everything the statement around it reads (the labels passed beside it).
        for parent in [parent for parent in state.parent if parent not in expression_parents]:
            state.parent.discard(parent)
            parent.children.discard(state)
        text = expression.as_string()
        state.names.add(text)
        state.state_name = state.state_name or text
        state.line_no = self.line
        if state.parent:
            state.parent_func_mapping = FunctionMapping(
                function_name="Assign", function_arguments={parent.state_id for parent in state.parent})
        return state


def _fitted_parts(owner: Any) -> Iterable[tuple[str, Any]]:
    """The fitted models an estimator holds, with the expression that reaches each from it: its
    public attributes whose names end in "_" (`best_estimator_`), and the items of those that are
    lists, tuples or mappings (`estimators_[0]`, `named_estimators_['tree']`)."""
    for attribute, value in list(getattr(owner, "__dict__", {}).items()):
        if attribute.startswith("_") or not attribute.endswith("_"):
            continue
        yield f".{attribute}", value
        if isinstance(value, (list, tuple)):
            yield from ((f".{attribute}[{index}]", item) for index, item in enumerate(value))
        elif isinstance(value, dict):
            yield from ((f".{attribute}[{key!r}]", item) for key, item in list(value.items()))


def _fitted_owner(model: Any, scan_results) -> tuple[ModelState | None, str | None]:
    """The state of a model of the script that holds `model` as one of its fitted parts, and the
    expression that reaches it from there."""
    for owner in scan_results.get_models():
        if owner.value is model or owner.training_dataset is None:
            continue
        path = next((path for path, part in _fitted_parts(owner.value) if part is model), None)
        if path is not None:
            return owner, f"{_shown_model_name(owner)}{path}"
    return None, None


def _shown_model_name(state: ModelState) -> str:
    return state.state_name or min(state.names, default=type(state.value).__name__)

