"""Helper functions for handling model-related operations in the scanner engine."""

from __future__ import annotations

import itertools
import logging
from collections.abc import Callable, Iterable
from types import FrameType
from typing import Any

from astroid import nodes

from ovix_vantrel.engine.entities.scanner import DataStateType, ModelState
from ovix_vantrel.engine.implementations.scanner.model_call_sites import (
    _CallSite,
    _DATA_PARAMETERS,
    _is_data,
    learnt_without_labels,
    owned_model_state,
    StatementOf,
)
from ovix_vantrel.engine.implementations.scanner.prediction_labels import (
    _labels_at_positions,
    _labels_beside_predictions,
    _labels_of_new_data,
    _labels_of_the_rows,
    _matrix_source,
)
from ovix_vantrel.engine.implementations.scanner.labels import PREDICTION_METHODS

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


# The hooks also fire inside library code (an estimator's own fit), where the scanned script
# never sees their errors coming: an input they cannot wrap as data makes them do nothing.


def _first_of_pair(features: Any, _labels: Any) -> Any:
    return features


def _second_of_pair(_features: Any, labels: Any) -> Any:
    return labels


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


def _upper_then_x(frame_locals: dict) -> Any:
    return next((frame_locals[name] for name in _DATA_PARAMETERS if frame_locals.get(name) is not None), None)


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
        model_state.note_data_call(id(frame), None)
        return
    model_state.validation_dataset.append(dataset_state)
    model_state.note_data_call(id(frame), dataset_state)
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
        model_state.note_data_call(id(frame), None)
        return  # scored again on data it already has a test of (`predict_proba` and then `score`)
    given_earlier = dataset_state in model_state.validation_dataset[paired:]
    # Data given earlier without labels stays the model's even if this call raises.
    model_state.note_data_call(id(frame), None if given_earlier else dataset_state)
    if given_earlier:
        model_state.validation_dataset.remove(dataset_state)  # given earlier without labels
    # Pairs come first, data without labels after them: the two lists pair by position.
    model_state.validation_dataset.insert(paired, dataset_state)
    model_state.validation_labels.append(labels_state)


# The model methods that give a model data to be tested on (those that train it aside).
_SCORING_METHODS = _DATA_METHODS - FIT_METHODS


def take_back_data_of_raising_call(frame: FrameType, scan_results) -> None:
    """The model call of `frame` was left by an exception: the data it gave the model, if it gave any,
    is no data the model was tested on, nor are the labels paired with it."""
    if frame.f_code.co_name not in _SCORING_METHODS:
        return
    model_state = _model_state(frame, scan_results)
    if model_state is not None:
        model_state.take_back_data_of_call(id(frame))
