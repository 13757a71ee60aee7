"""Helper functions for handling model-related operations in the scanner engine."""

from __future__ import annotations

import inspect
import itertools
import logging
from collections.abc import Callable, Iterable
from types import FrameType
from typing import Any, Optional

from astroid import nodes

from ovix_vantrel.engine.entities.scanner import (
    AbstractDataState,
    DataStateFactory,
    DataStateType,
    FunctionMapping,
    ModelState,
)
from ovix_vantrel.engine.implementations.scanner.frame_utils import FrameUtils
from ovix_vantrel.engine.implementations.scanner.labels import (
    PREDICTION_METHODS,
    VALIDATION_LABELS_NAME,
    is_label_like,
    statement_calls,
)

logger = logging.getLogger(__name__)

BINARY_PARAM_LENGTH = 2

# The methods that train a model on the data they are given; a call of one of them inside another
# on the same model (`Ridge.fit` calling `super().fit` with the arrays it made) is part of it.
FIT_METHODS = frozenset({"fit", "partial_fit"})
# The methods whose calls give a model data; one of them called inside another on the same model
# (`score` calling `predict`, a subclass's `score` calling its base's, an early-stopping `fit`
# scoring its held-out rows) is the outer call's own work, and records nothing of its own.
_DATA_METHODS = FIT_METHODS | PREDICTION_METHODS | {"score", "evaluate"}
# How far up the stack a call looks for an enclosing call on the same model: the wrappers and the
# base classes' methods between the two.
_MAX_NESTED_CALL_FRAMES = 8

# Decorators wrap estimator methods (`fit` behind a context wrapper); the user's statement is a few
# frames up, through frames that all work on the same model.
_MAX_WRAPPER_FRAMES = 4

StatementOf = Callable[[FrameType], Optional[nodes.NodeNG]]

# The hooks also fire inside library code (an estimator's own fit), where the scanned script
# never sees their errors coming: an input they cannot wrap as data makes them do nothing.


def _first_of_pair(features: Any, _labels: Any) -> Any:
    return features


def _second_of_pair(_features: Any, labels: Any) -> Any:
    return labels


def _is_data(value: Any) -> bool:
    return value is not None and isinstance(value, tuple(DataStateFactory.registered_types()))


def _split_pair_source(source: Any, require_pair_shape: bool) -> tuple[Any, Any] | None:
    """(features, labels) mapped out of a source of pairs, or None when it is no such source."""
    if source is None or _is_data(source) or not callable(getattr(source, "map", None)):
        return None
    if require_pair_shape:
        try:
            if len(source) != BINARY_PARAM_LENGTH:
                return None
            if not (isinstance(source[0], Iterable) and isinstance(source[1], Iterable)):
                return None
        except (TypeError, KeyError, IndexError):
            return None
    features, labels = source.map(_first_of_pair), source.map(_second_of_pair)
    if not (_is_data(features) and _is_data(labels)):
        return None
    return features, labels


def _model_state(frame: FrameType, scan_results) -> ModelState | None:
    state = scan_results.get_model_state_by_object_id(id(frame.f_locals.get("self")))
    return state if isinstance(state, ModelState) else None


def _x_then_upper(frame_locals: dict) -> Any:
    x_param = frame_locals.get("x")
    return frame_locals.get("X") if x_param is None else x_param


# What the methods of the models call the data they are given: scikit-learn's `X`, a booster's
# `data`, a statistical model's `exog`.
_DATA_PARAMETERS = ("X", "x", "data", "exog")


def _upper_then_x(frame_locals: dict) -> Any:
    return next((frame_locals[name] for name in _DATA_PARAMETERS if frame_locals.get(name) is not None), None)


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


def _method_call(statement: nodes.NodeNG, method: str, line: int) -> nodes.Call | None:
    """The innermost call of `.method(...)` in the statement that spans `line`."""
    calls = [call for call in statement.nodes_of_class(nodes.Call)
             if isinstance(call.func, nodes.Attribute) and call.func.attrname == method
             and (call.lineno or 0) <= line <= (call.end_lineno or call.lineno or 0)]
    if not calls:
        return None
    return min(calls, key=lambda call: (call.end_lineno or 0) - (call.lineno or 0))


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


def taken_model_state(statement: nodes.NodeNG | None, name: str, model: Any, line: int, func_stack: tuple[str, ...],
                      scan_results, read: Callable[[str], Any]) -> ModelState | None:
    """A state for a model that `statement` bound to `name` without a call returning it: an attribute
    of a model the script holds (`best = search.best_estimator_`, fitted by its owner on the owner's
    training data) or an item of a container (`cv["estimator"][0]`, trained on rows the script never
    names). None for any other binding, and for a model that has a state already (of another scope,
    made in its own `__init__`). `read` gives the value of a name where the statement ran."""
    source = statement.value if isinstance(statement, nodes.Assign) else None
    if not isinstance(source, (nodes.Attribute, nodes.Subscript)) or \
            scan_results.get_model_state_by_object_id(id(model)) is not None:
        return None
    owner = None
    if isinstance(source, nodes.Attribute) and isinstance(source.expr, nodes.Name):
        held = read(source.expr.name)
        owner = scan_results.get_model_state_by_object_id(id(held)) if held is not model else None
    if owner is not None:
        state = owned_model_state(owner, model, name, line, func_stack)
    else:
        state = ModelState(names={name}, state_name=name, line_no=line, value=model, func_stack=func_stack)
    state.node = statement
    return state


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
        self.call = _method_call(statement, frame.f_code.co_name, self.line)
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


def _outputs(labels: AbstractDataState | None) -> int:
    """How many outputs labels hold: one per column."""
    shape = None if labels is None else data_shape(labels)
    return 1 if shape is None else shape[1]


def _output_labels(labels: AbstractDataState, index: int, scan_results) -> AbstractDataState | None:
    """The labels of one output: a column of a frame, or of a two-dimensional array."""
    import numpy as np
    import pandas as pd

    value = labels.value
    if isinstance(value, pd.DataFrame) and list(value.columns).count(value.columns[index]) == 1:
        output = _column_state(labels, value.columns[index], scan_results, labels.line_no)
    elif isinstance(value, np.ndarray) and value.ndim == 2:
        output = _derived_state(labels, value[:, index], f"{_shown_name(labels)}[:, {index}]", scan_results,
                                labels.line_no)
    else:
        return None
    # Labels as the whole they were taken from: a column of classes is no table of rows.
    output.datastate_type = DataStateType.LABELS
    return output


def split_outputs(model: ModelState, scan_results) -> None:
    """A model that learnt several outputs at once is measured output by output, each by the
    estimator it fitted for that output (`router.estimators_[0]`) against that output's labels;
    the tests of one column of labels cannot measure the model as a whole. Without such
    estimators it gets no model test, and the log says why."""
    outputs = max(_outputs(labels) for labels in [model.training_labels, *model.validation_labels])
    if outputs < 2:
        return
    pairs = list(zip(model.validation_dataset, model.validation_labels))
    model.validation_dataset, model.validation_labels = [], []
    estimators = getattr(model.value, "estimators_", None)
    name = _shown_model_name(model)
    if not isinstance(estimators, list) or len(estimators) != outputs or model.training_labels is None:
        logger.info("The model %s of line %s predicts %d outputs at once and holds no estimator per output: it "
                    "gets no model test, as each of those measures one output.", name, model.line_no, outputs)
        return
    logger.info("The model %s of line %s predicts %d outputs at once: its model tests measure the estimator "
                "of each output, %s.estimators_[0] to %s.estimators_[%d].", name, model.line_no, outputs, name, name,
                outputs - 1)
    for index, estimator in enumerate(estimators):
        part = owned_model_state(model, estimator, f"{name}.estimators_[{index}]", model.line_no, model.func_stack)
        part.training_labels = _output_labels(model.training_labels, index, scan_results)
        for features, labels in pairs:
            output = _output_labels(labels, index, scan_results)
            if output is not None and part.training_labels is not None:
                part.validation_dataset.append(features)
                part.validation_labels.append(output)
        scan_results.add_result(part)


def _inside_own_call(frame: FrameType, methods: frozenset[str]) -> bool:
    """Whether the method running in `frame` was called by one of `methods` on the same model:
    the data the model was given is what the outermost call received."""
    model = frame.f_locals.get("self")
    caller = frame.f_back
    for _ in range(_MAX_NESTED_CALL_FRAMES):
        if caller is None:
            return False
        if caller.f_code.co_name in methods and caller.f_locals.get("self") is model:
            return True
        caller = caller.f_back
    return False


# Counts the fits of a scan (a scan runs in a process of its own): which fit came first.
_FITS = itertools.count(1)


def handle_model_fit(frame: FrameType, scan_results, statement_of: StatementOf | None = None) -> None:
    model_state = _model_state(frame, scan_results)
    frame_locals = frame.f_locals
    # Estimators of several outputs at once call their labels `Y`.
    labels_parameter = next((name for name in ("y", "Y") if name in frame_locals), None)
    if model_state is None or labels_parameter is None or _inside_own_call(frame, FIT_METHODS):
        return
    site = _CallSite(frame, statement_of)
    x_param = _x_then_upper(frame_locals)
    labels_value = frame_locals[labels_parameter]
    features_passed, labels_passed = ("X", "x"), (labels_parameter,)
    if labels_value is None:
        pair = _split_pair_source(x_param, require_pair_shape=True)
        if pair is not None:
            # A (features, labels) pair passed as one argument names neither part.
            features_passed = labels_passed = ()
            features, labels_value = pair
        elif _is_data(x_param):
            features = x_param
        else:
            return
    elif _is_data(x_param) and _is_data(labels_value):
        features = x_param
    else:
        return
    dataset_state = site.data_state(scan_results, features, "X", "x")
    labels_state = None
    if labels_value is not None:
        labels_state = site.data_state(scan_results, labels_value, labels_parameter)
    dataset_state.datastate_type = DataStateType.DATASET
    site.note(model_state, dataset_state, *features_passed)
    if labels_state:
        labels_state.datastate_type = DataStateType.LABELS
        site.note(model_state, labels_state, *labels_passed)
    _keep_the_fit_scored(model_state, frame.f_locals.get("self"), scan_results)
    model_state.training_dataset = dataset_state
    model_state.training_labels = labels_state
    model_state.fitted_at = next(_FITS)


def _keep_the_fit_scored(model_state: ModelState, model: Any, scan_results) -> None:
    """Before a model the script has scored is fitted again (the next fold, new settings), its
    scored fit goes on as a copy of the model as it is now, with that fit's data: each test then
    measures the fit it names. A model that cannot be copied keeps no test of its earlier fit."""
    if not model_state.validation_dataset:
        return
    import copy

    try:
        earlier = copy.deepcopy(model)
    except Exception:  # a model holding what cannot be copied (a lock, an open session)
        earlier = None
    if earlier is not None:
        scan_results.add_result(model_state.as_fitted_then(earlier))
    model_state.validation_dataset = []
    model_state.validation_labels = []


def handle_model_predict(frame: FrameType, scan_results, statement_of: StatementOf | None = None) -> None:
    x_param = _upper_then_x(frame.f_locals)
    if x_param is None or _inside_own_call(frame, _DATA_METHODS):
        return
    model_state = _model_state(frame, scan_results)
    site = _CallSite(frame, statement_of)
    if model_state is None:
        model_state = site.held_model(frame.f_locals.get("self"), scan_results)
    written_as: nodes.NodeNG | None = None
    built_labels: tuple[Any, nodes.NodeNG] | None = None
    if not _is_data(x_param):
        built = _matrix_source(site, x_param)
        if built is None:
            # Data of a library's own kind (xgboost's `DMatrix`) built where the scan cannot read it again.
            if model_state is not None and site.caller is not None:
                model_state.unread_inputs.add(type(x_param).__name__)
            return
        (x_param, written_as), built_labels = built
    if model_state is None:
        site = _CallSite(frame, None)
    dataset_state = site.data_state(scan_results, x_param, *_DATA_PARAMETERS, expression=written_as)
    dataset_state.datastate_type = DataStateType.DATASET
    if model_state is None:
        return
    site.note(model_state, dataset_state, "X", "x")
    if dataset_state in model_state.validation_dataset:
        return
    model_state.validation_dataset.append(dataset_state)
    if learnt_without_labels(model_state):
        return
    if built_labels is not None:
        labels_state = site.data_state(scan_results, built_labels[0], expression=built_labels[1])
        model_state.note_written(dataset_state, site.model_text, written_as.as_string())
        model_state.note_written(labels_state, None, built_labels[1].as_string())
    validation_labels = (built_labels is not None and labels_state) or (
                         _labels_beside_predictions(site, model_state, dataset_state, scan_results)
                         or _labels_at_positions(site, model_state, dataset_state, scan_results)
                         or _labels_of_new_data(model_state, dataset_state, scan_results, site.line)
                         or _labels_of_the_rows(site, model_state, dataset_state, scan_results))
    if validation_labels:
        validation_labels.datastate_type = DataStateType.LABELS
        site.note(model_state, validation_labels)
        # Pairs come first, data without labels after them: the two lists pair by position.
        model_state.validation_dataset.remove(dataset_state)
        model_state.validation_dataset.insert(len(model_state.validation_labels), dataset_state)
        model_state.validation_labels.append(validation_labels)


# What an expression written beside the predictions may do to be read again: take a name, one of
# these attributes of data, and rows or columns of data by names, constants and slices. Reading it
# again repeats nothing but indexing, which changes nothing.
_READABLE_ATTRIBUTES = frozenset({"iloc", "loc", "values"})
_UNREADABLE = object()


def _matrix_source(site: _CallSite, matrix: Any) -> tuple[tuple[Any, nodes.NodeNG], tuple[Any, nodes.NodeNG] | None
                                                    ] | None:
    """The data (and the labels) a library's own matrix was built of, with the expressions that
    passed them, where the script passed a variable that a statement before the call bound to the
    matrix's constructor given data it can read again (`dtest = xgb.DMatrix(X_test, label=y_test)`);
    None otherwise. The data is the one the matrix holds when it has as many rows."""
    passed = next((site.expressions[name] for name in _DATA_PARAMETERS if name in site.expressions), None)
    if not isinstance(passed, nodes.Name) or site.caller is None:
        return None
    made = [assignment for assignment in passed.root().nodes_of_class(nodes.Assign)
            if (assignment.lineno or 0) < site.line and isinstance(_assigned_value(assignment, passed.name), nodes.Call)
            and _assigned_value(assignment, passed.name).func.as_string().rsplit(".", 1)[-1] == type(matrix).__name__]
    if not made:
        return None
    constructor = _assigned_value(max(made, key=lambda assignment: assignment.lineno), passed.name)
    if not constructor.args:
        return None
    data = _read_plain(constructor.args[0], site)
    rows = getattr(matrix, "num_row", None)
    if not _is_data(data) or not callable(rows) or rows() != len(data):
        return None
    label = next((keyword.value for keyword in constructor.keywords or () if keyword.arg == "label"), None)
    labels = None if label is None else _read_plain(label, site)
    return (data, constructor.args[0]), ((labels, label) if _is_data(labels) else None)


def _read_plain(expression: nodes.NodeNG, site: _CallSite) -> Any:
    """The value of an expression that only names and indexes data (`y_dev.iloc[va]`,
    `test["label"]`), read again in the caller's frame; `_UNREADABLE` for any other expression."""
    if isinstance(expression, nodes.Name):
        frame = site.caller
        if expression.name in frame.f_locals or expression.name in frame.f_globals:
            return site._read(expression.name)
        return _UNREADABLE
    if isinstance(expression, nodes.Const):
        return expression.value
    if isinstance(expression, nodes.Attribute) and expression.attrname in _READABLE_ATTRIBUTES:
        owner = _read_plain(expression.expr, site)
        return getattr(owner, expression.attrname) if _is_data(owner) else _UNREADABLE
    if isinstance(expression, nodes.Subscript):
        owner = expression.value
        indexer = isinstance(owner, nodes.Attribute) and owner.attrname in ("iloc", "loc")
        container = _read_plain(owner, site)
        key = _read_plain(expression.slice, site)
        if container is _UNREADABLE or key is _UNREADABLE or not (indexer or _is_data(container)):
            return _UNREADABLE
        return container[key]
    if isinstance(expression, nodes.Slice):
        bounds = [None if bound is None else _read_plain(bound, site)
                  for bound in (expression.lower, expression.upper, expression.step)]
        return _UNREADABLE if _UNREADABLE in bounds else slice(*bounds)
    if isinstance(expression, nodes.Tuple):
        items = [_read_plain(item, site) for item in expression.elts]
        return _UNREADABLE if _UNREADABLE in items else tuple(items)
    return _UNREADABLE


def _labels_beside_predictions(site: _CallSite, model_state: ModelState, data: AbstractDataState,
                               scan_results) -> AbstractDataState | None:
    """The labels a call puts beside the model's predictions as they are made
    (`accuracy_score(y_dev.iloc[va], model.predict(X_dev.iloc[va]))`): the call says which labels go
    with them, even where no variable holds the labels, named after their expression."""
    if site.call is None or site.caller is None:
        return None
    # The predictions may be worked on before they are passed (`m.predict_proba(X)[:, 1]`, `p > 0.5`).
    passed = site.call
    while isinstance(passed.parent, (nodes.Subscript, nodes.Attribute, nodes.Compare, nodes.BinOp)):
        passed = passed.parent
    outer = passed.parent
    if isinstance(outer, nodes.Keyword):
        passed, outer = outer, outer.parent
    if not isinstance(outer, nodes.Call) or passed is outer.func:
        return None
    rows = _rows(data)
    for argument in [*(outer.args or ()), *(outer.keywords or ())]:
        if argument is passed:
            continue
        expression = argument.value if isinstance(argument, nodes.Keyword) else argument
        try:
            value = _read_plain(expression, site)
        except Exception:  # an index the data refuses: the script's own call would have said so
            continue
        if value is _UNREADABLE or not _is_data(value):
            continue
        state = site.data_state(scan_results, value, expression=expression)
        if rows is not None and data_shape(state) == (rows, 1) and \
                is_label_like(state, model_state.training_labels, beside_predictions=True):
            model_state.note_written(state, None, site.name_of(expression, nodes.NodeNG))
            return state
    return None


def _target_name(model_state: ModelState) -> Any:
    """The column the model learnt to predict, when its labels came with a column name."""
    labels = model_state.training_labels
    name = getattr(getattr(labels, "value", None), "name", None) if labels is not None else None
    return name if name is not None and list(labels.features) == [str(name)] else None


def _target_column_of_source(data: AbstractDataState, target: Any, scan_results, line: int, model: Any
                             ) -> AbstractDataState | None:
    """The target column of the frame the data was cut from, as a state of its own named after
    it: the labels of those rows, even where no variable holds them, when the model could have
    predicted them."""
    from ovix_vantrel.engine.utils.data_utils import rows_line_up

    for source in sorted(data.parent, key=lambda state: (state.line_no, str(state.state_id))):
        columns = getattr(source.value, "columns", None)
        if not source.names or columns is None or list(columns).count(target) != 1:
            continue
        if not rows_line_up(source, data) or not _may_be_labels_of(model, source.value[target]):
            continue
        return _column_state(source, target, scan_results, line)
    return None


def _column_state(source: AbstractDataState, column: Any, scan_results, line: int) -> AbstractDataState:
    """The state of one column of a named frame, named after the subscript that reads it: it derives
    from that frame alone, not from all that its statement read (the predictions beside it)."""
    return _derived_state(source, source.value[column], f"{_shown_name(source)}[{column!r}]", scan_results, line)


def _shown_name(state: AbstractDataState) -> str:
    return state.state_name or sorted(state.names)[0]


def _derived_state(source: AbstractDataState, value: Any, name: str, scan_results, line: int) -> AbstractDataState:
    """The state of data taken out of a named state (a column, some of its rows), named `name`: it
    derives from that state alone."""
    state = scan_results.get_or_add_state_from_dataframe(value, line)
    if not state.names:
        state.names.add(name)
        state.state_name = next(iter(state.names))
        state.line_no = line
        for parent in state.parent - {source}:
            parent.children.discard(state)
        state.parent = {source}
        state.parent_func_mapping = FunctionMapping(function_name="Assign", function_arguments={source.state_id})
        source.children.add(state)
    return state


def _row_labels(value: Any) -> Any:
    import pandas as pd

    index = getattr(value, "index", None)
    return index if isinstance(index, pd.Index) else None


def _labels_of_the_rows(site: _CallSite, model_state: ModelState, data: AbstractDataState, scan_results
                        ) -> AbstractDataState | None:
    """The labels of the rows the model predicts on, taken by their row labels out of the labels
    the model was trained from (`y` where it was fitted on `y.iloc[train_idx]`): each fold of a
    loop gets the labels of its own rows. None where no such labels hold every one of those rows."""
    rows = _row_labels(data.value)
    trained = model_state.training_labels
    if rows is None or trained is None or not rows.is_unique or model_state.training_dataset is None:
        return None
    shared = _ancestors(data) & ({model_state.training_dataset} | _ancestors(model_state.training_dataset))
    if not any(_rows_taken_from(data, source, rows) for source in shared):
        # Rows of other data (a new frame numbered from 0 as the first rows are) have no labels here.
        return None
    for source in [trained, *sorted(trained.parent, key=lambda state: (state.line_no, str(state.state_id)))]:
        index = _row_labels(source.value)
        if not source.names or index is None or len(source.features) != 1 or not index.is_unique \
                or not rows.isin(index).all() or not is_label_like(source, trained):
            continue
        return _derived_state(source, source.value.loc[rows], _rows_name(site, model_state, data, source),
                              scan_results, site.line)
    return None


def _indexed_base(expression: nodes.NodeNG | None) -> nodes.Name | None:
    """The variable whose rows an expression picks (`X` of `X[idx]`, `X.iloc[idx]`, `X.loc[idx]`)."""
    if not isinstance(expression, nodes.Subscript):
        return None
    base = expression.value
    if isinstance(base, nodes.Attribute) and base.attrname in ("iloc", "loc"):
        base = base.expr
    return base if isinstance(base, nodes.Name) else None


def _written_expression(text: str | None) -> nodes.NodeNG | None:
    from ovix_vantrel.engine.implementations.scanner.ast_parser import parse_syntax

    if text is None:
        return None
    try:
        statement = parse_syntax(text).body[0]
    except Exception:  # a text that is no expression
        return None
    return statement.value if isinstance(statement, nodes.Expr) else None


def _assigned_value(assignment: nodes.Assign, name: str) -> nodes.NodeNG | None:
    """The expression `assignment` binds `name` to, also as one part of a tuple assignment."""
    for target in assignment.targets:
        if isinstance(target, nodes.AssignName) and target.name == name:
            return assignment.value
        if isinstance(target, nodes.Tuple) and isinstance(assignment.value, nodes.Tuple) \
                and len(target.elts) == len(assignment.value.elts):
            for part, value in zip(target.elts, assignment.value.elts):
                if isinstance(part, nodes.AssignName) and part.name == name:
                    return value
    return None


def _rows_picked(expression: nodes.NodeNG | None, site: _CallSite) -> nodes.NodeNG | None:
    """The expression that picked the rows an expression of the call passes: the expression itself
    (`X[test_idx]`), or for a variable the one its last assignment above the call gave it
    (`X_va` of `X_tr, X_va = X[train_idx], X[test_idx]`)."""
    if _indexed_base(expression) is not None or not isinstance(expression, nodes.Name) or site.call is None:
        return expression
    scope, line = site.call.scope(), site.call.lineno or 0
    assignments = [assignment for assignment in scope.nodes_of_class(nodes.Assign)
                   if assignment.scope() is scope and (assignment.lineno or 0) < line
                   and _assigned_value(assignment, expression.name) is not None]
    if not assignments:
        return expression
    return _assigned_value(max(assignments, key=lambda assignment: assignment.lineno), expression.name)


def _labels_at_positions(site: _CallSite, model_state: ModelState, data: AbstractDataState, scan_results
                         ) -> AbstractDataState | None:
    """The labels of the rows a call picks out of the features the model was trained from, by the
    indexer that picked its training rows out of both (`X[train_idx]`, `y[train_idx]`): the same
    rows of those labels (`y[test_idx]` beside `X[test_idx]`). Arrays have no row labels; the
    positions an indexer takes are what pair their rows."""
    trained = model_state.training_labels
    if trained is None or site.caller is None:
        return None
    expression = _rows_picked(next((site.expressions[name] for name in ("X", "x") if name in site.expressions),
                                   None), site)
    base = _indexed_base(expression)
    features_written = _rows_picked(
        _written_expression(model_state.written_name_of(model_state.training_dataset)), site)
    labels_written = _rows_picked(_written_expression(model_state.written_name_of(trained)), site)
    features_base, labels_base = _indexed_base(features_written), _indexed_base(labels_written)
    if base is None or features_base is None or labels_base is None or features_base.name != base.name \
            or features_written.as_string()[len(base.name):] != labels_written.as_string()[len(labels_base.name):]:
        return None
    labels_expression = _written_expression(labels_base.name + expression.as_string()[len(base.name):])
    try:
        value = _read_plain(labels_expression, site) if labels_expression is not None else _UNREADABLE
    except Exception:  # rows the labels do not hold
        return None
    if value is _UNREADABLE or not _is_data(value):
        return None
    guess = _labels_of_new_data(model_state, data, scan_results, site.line)
    if guess is not None and _holds(guess, value):
        return guess  # the labels the store holds under the script's own name
    state = _held_alike(value, trained, scan_results) or site.data_state(scan_results, value,
                                                                          expression=labels_expression)
    if data_shape(state) != (_rows(data), 1) or not is_label_like(state, trained):
        return None
    model_state.note_written(state, None, labels_expression.as_string())
    return state


def _held_alike(value: Any, trained: AbstractDataState, scan_results) -> AbstractDataState | None:
    """The latest one-column state of a variable that holds the same values as `value` (the `y_va`
    the script assigned `y[test_idx]` to), so that the labels go by the script's own name."""
    for state in reversed(scan_results.get_dataframes()):
        if any(name.isidentifier() for name in state.names) and state is not trained and _holds(state, value):
            return state
    return None


def _holds(state: AbstractDataState, value: Any) -> bool:
    """Whether a one-column state holds the values of `value`, in the same order."""
    import numpy as np

    wanted = np.asarray(value)
    if data_shape(state) != (len(wanted), 1):
        return False
    try:
        return bool(np.array_equal(np.asarray(state.value).ravel(), wanted.ravel()))
    except Exception:  # values of no comparable kind
        return False


def _rows_taken_from(data: AbstractDataState, source: AbstractDataState, rows: Any) -> bool:
    """Whether `data` is rows of `source` as they stand there, under the same row labels."""
    import pandas as pd

    value, whole = data.value, source.value
    try:
        if isinstance(value, pd.DataFrame) and isinstance(whole, pd.DataFrame):
            return bool(whole.loc[rows, value.columns].equals(value))
        if isinstance(value, pd.Series) and isinstance(whole, pd.Series):
            return bool(whole.loc[rows].equals(value))
    except (KeyError, ValueError, TypeError):  # rows or columns the source does not hold
        return False
    return False


def _ancestors(state: AbstractDataState, depth: int = 8) -> set[AbstractDataState]:
    """The named states `state` was made from, up to `depth` steps back."""
    found: set[AbstractDataState] = set()
    level = {state}
    for _ in range(depth):
        level = {parent for current in level for parent in current.parent} - found
        if not level:
            break
        found |= level
    return {ancestor for ancestor in found if ancestor.names}


def _rows_name(site: _CallSite, model_state: ModelState, data: AbstractDataState, source: AbstractDataState) -> str:
    """The name of labels taken out of `source` for the rows of `data`: the expression that took
    `data` out of the features the model was trained from, written for `source` (`y.iloc[test_idx]`
    beside `X.iloc[test_idx]`), else a lookup of those rows."""
    label_name = _shown_name(source)
    expression = next((site.expressions[name] for name in ("X", "x") if name in site.expressions), None)
    base = expression
    while isinstance(base, (nodes.Subscript, nodes.Attribute)):
        base = base.value if isinstance(base, nodes.Subscript) else base.expr
    trained = model_state.training_dataset
    features_sources = {name for state in ({trained} | trained.parent if trained is not None else set())
                        for name in state.names}
    if isinstance(base, nodes.Name) and base is not expression and base.name in features_sources:
        return label_name + expression.as_string()[len(base.name):]
    data_name = site.written("X", "x") or data.state_name
    return f"{label_name}.loc[{data_name}.index]" if data_name else f"{label_name}.loc[...]"


def _labels_of_new_data(model_state: ModelState, data: AbstractDataState, scan_results,
                        line: int) -> AbstractDataState | None:
    """The labels of data a model predicts on: a stored column of the target's name on the same
    rows, else the target column of the frame the data was cut from, else the store's guess."""
    guess = scan_results.get_validation_dfstate(model_state)
    if guess is not None and not _may_be_labels_of(model_state.value, guess.value):
        _forget_guess(guess)  # what a vectoriser was given (`test['text']`) is no labels
        guess = None
    target = _target_name(model_state)
    if target is None or (guess is not None and list(guess.features) == [str(target)]):
        return guess
    found = _target_column_of_source(data, target, scan_results, line, model_state.value)
    if found is None:
        return guess
    if guess is not None and guess is not found:
        _forget_guess(guess)
    return found


def _forget_guess(guess: AbstractDataState) -> None:
    """Data named only for being guessed to be labels loses that name once the guess is set aside:
    it goes back to being the nameless data it was."""
    if guess.names == {VALIDATION_LABELS_NAME}:
        guess.names.clear()


def _may_be_labels_of(model: Any, labels: Any) -> bool:
    """Whether a guessed set of labels could be what a classifier predicts: it shares a value with
    the model's classes. A model trained on a comparison of a column (`train[col] == ">50K"`) shares
    none with that column's text, and measured against it would score 0. Labels that cannot be read
    as values, and models without classes (regressors), are not judged."""
    import numpy as np
    import pandas as pd

    try:
        classes = np.asarray(getattr(model, "classes_"))
        if classes.ndim != 1:
            return True
        known = set(classes.tolist())
        return any(value in known for value in pd.unique(np.asarray(labels).ravel()).tolist())
    except Exception:  # no classes_, or labels that are no plain values (a Spark frame): no verdict
        return True


def handle_model_evaluate(frame: FrameType, scan_results, statement_of: StatementOf | None = None) -> None:
    model_state = _model_state(frame, scan_results)
    frame_locals = frame.f_locals
    if "y" not in frame_locals or _inside_own_call(frame, _DATA_METHODS):
        return
    if model_state is None:
        model_state = _CallSite(frame, statement_of).held_model(frame_locals.get("self"), scan_results)
    if model_state is None or learnt_without_labels(model_state):
        return
    if frame_locals["y"] is None:
        pair = _split_pair_source(frame_locals.get("x"), require_pair_shape=False)
        if pair is None:
            return
        features, labels = pair
    else:
        features, labels = _upper_then_x(frame_locals), frame_locals.get("y")
        if not (_is_data(features) and _is_data(labels)):
            return
    site = _CallSite(frame, statement_of)
    dataset_state = site.data_state(scan_results, features, "X", "x")
    labels_state = site.data_state(scan_results, labels, "y")
    dataset_state.datastate_type = DataStateType.DATASET
    labels_state.datastate_type = DataStateType.LABELS
    paired = frame_locals["y"] is None
    site.note(model_state, dataset_state, *(() if paired else ("X", "x")))
    site.note(model_state, labels_state, *(() if paired else ("y",)))
    # The call pairs the data with its labels: a guess made for the same data earlier gives way.
    paired = len(model_state.validation_labels)
    scored_again = False
    for index, earlier in enumerate(model_state.validation_dataset[:paired]):
        if earlier is dataset_state:
            model_state.validation_labels[index] = labels_state
            scored_again = True
    if scored_again:
        return  # scored again on data it already has a test of (`predict_proba` and then `score`)
    if dataset_state in model_state.validation_dataset[paired:]:
        model_state.validation_dataset.remove(dataset_state)  # given earlier without labels
    # Pairs come first, data without labels after them: the two lists pair by position.
    model_state.validation_dataset.insert(paired, dataset_state)
    model_state.validation_labels.append(labels_state)


def _predicts_with(node: nodes.NodeNG | None, model_names: set[str]) -> bool:
    """Whether a statement asks one of the named models for its predictions."""
    if node is None:
        return False
    return any(isinstance(call.func, nodes.Attribute) and call.func.attrname in PREDICTION_METHODS
               and isinstance(call.func.expr, nodes.Name) and call.func.expr.name in model_names
               for call in statement_calls(node))


def _arguments(call: nodes.Call) -> list[nodes.NodeNG]:
    return [*(call.args or ()), *(keyword.value for keyword in call.keywords or ())]


def _names_read(argument: nodes.NodeNG) -> list[str]:
    return [node.name for node in argument.nodes_of_class(nodes.Name)]


def _validation_index(model: ModelState, predicted: AbstractDataState, labels: AbstractDataState) -> int | None:
    """The validation entry the predictions were made for: the one whose data they derive from,
    else the last one with as many rows as the labels."""
    rows = _rows(labels)
    fitting = [index for index, data in enumerate(model.validation_dataset) if _rows(data) == rows]
    derived = [index for index in fitting
               if model.validation_dataset[index] in predicted.parent
               or model.validation_dataset[index].parent & predicted.parent]
    chosen = (derived or fitting or [None])[-1]
    if chosen is None or chosen > len(model.validation_labels):
        return None
    return chosen


def _argument_states(argument: nodes.NodeNG, by_name: dict[str, list[AbstractDataState]],
                     scan_results) -> Iterable[AbstractDataState]:
    """The data states an argument passes: a named one, or a column of a named frame read by a
    subscript no variable holds (`accuracy_score(test["target"], pred)`). The state the name held
    at the call comes first: the call reads the data as a later edit left it (`test["y"] = ...`),
    not as it stood before."""
    if isinstance(argument, nodes.Name):
        return _as_held_at(by_name.get(argument.name, []), argument.lineno)
    if not isinstance(argument, nodes.Subscript) or not isinstance(argument.value, nodes.Name) \
            or not isinstance(argument.slice, nodes.Const) or not isinstance(argument.slice.value, str):
        return []
    column = argument.slice.value
    # Made one at a time, as the caller asks for them: a column state of an earlier state than the
    # one that fits would be labels the script no longer had, left in the lineage.
    return (_column_state(source, column, scan_results, argument.lineno or source.line_no)
            for source in _as_held_at(by_name.get(argument.value.name, []), argument.lineno)
            if list(getattr(source.value, "columns", ())).count(column) == 1)


def _as_held_at(states: list[AbstractDataState], line: int | None) -> list[AbstractDataState]:
    """The states of one name, latest first among those made up to `line`, then those made after it
    (a loop's body may run a later line before an earlier one)."""
    if line is None:
        return states
    made_before = sorted((state for state in states if state.line_no <= line), key=lambda state: -state.line_no)
    return made_before + [state for state in states if state.line_no > line]


def pair_labels_from_calls(models: list[ModelState], data_states: list[AbstractDataState],
                           calls: Iterable[nodes.Call], scan_results) -> None:
    """Bind the labels a call puts beside a model's predictions (`accuracy_score(y_test, pred)`)
    as the labels of the data the predictions were made for: the call says which labels go with
    them, where the guess by shape can only hope."""
    by_name: dict[str, list[AbstractDataState]] = {}
    for state in data_states:
        for name in state.names:
            by_name.setdefault(name, []).append(state)
    calls = list(calls)
    # A model made inside a function is held by other names outside it (`model, X_test, y_test =
    # build(seed)`), each in a state of its own: the predictions may be made under any of them.
    names_of: dict[int, set[str]] = {}
    for model in models:
        names_of.setdefault(model.object_id, set()).update(model.names)
    for model in models:
        if not model.validation_dataset or not names_of[model.object_id] or learnt_without_labels(model):
            continue
        outputs = {name: state for state in data_states if _predicts_with(state.node, names_of[model.object_id])
                   for name in state.names}
        for call in calls:
            arguments = _arguments(call)
            # The predictions may be passed as they are or worked on (`scores > 0.5`); the labels
            # are passed by their name.
            predicted = next((outputs[name] for argument in arguments for name in _names_read(argument)
                              if name in outputs), None)
            if predicted is None:
                continue
            rows = _rows(predicted)
            passed = [argument for argument in arguments
                      if not (isinstance(argument, nodes.Name) and argument.name in outputs)]
            labels, written = next(((state, argument.as_string()) for argument in passed
                                    for state in _argument_states(argument, by_name, scan_results)
                                    if rows is not None and data_shape(state) == (rows, 1)
                                    and is_label_like(state, model.training_labels)), (None, None))
            if labels is None:
                continue
            index = _validation_index(model, predicted, labels)
            if index is None:
                continue
            labels.datastate_type = DataStateType.LABELS
            model.note_written(labels, None, written)
            if index == len(model.validation_labels):
                model.validation_labels.append(labels)
                continue
            guessed = model.validation_labels[index]
            model.validation_labels[index] = labels
            if guessed is not labels:
                _forget_guess(guessed)  # dropped with the other nameless data
