"""Helper functions for handling model-related operations in the scanner engine."""

from __future__ import annotations

from collections.abc import Iterable
from types import FrameType
from typing import Any

from ovix_vantrel.engine.entities.scanner import DataStateFactory, DataStateType, ModelState

BINARY_PARAM_LENGTH = 2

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


def _upper_then_x(frame_locals: dict) -> Any:
    return frame_locals.get("X", frame_locals.get("x"))


def handle_model_fit(frame: FrameType, scan_results) -> None:
    model_state = _model_state(frame, scan_results)
    frame_locals = frame.f_locals
    if model_state is None or "y" not in frame_locals:
        return
    line = frame.f_lineno
    x_param = _x_then_upper(frame_locals)
    labels_value = frame_locals["y"]
    if labels_value is None:
        pair = _split_pair_source(x_param, require_pair_shape=True)
        if pair is not None:
            features, labels_value = pair
        elif _is_data(x_param):
            features = x_param
        else:
            return
    elif _is_data(x_param) and _is_data(labels_value):
        features = x_param
    else:
        return
    dataset_state = scan_results.get_or_add_state_from_dataframe(features, line)
    labels_state = None
    if labels_value is not None:
        labels_state = scan_results.get_or_add_state_from_dataframe(labels_value, line)
    dataset_state.datastate_type = DataStateType.DATASET
    if labels_state:
        labels_state.datastate_type = DataStateType.LABELS
    model_state.training_dataset = dataset_state
    model_state.training_labels = labels_state


def handle_model_predict(frame: FrameType, scan_results) -> None:
    x_param = _upper_then_x(frame.f_locals)
    if not _is_data(x_param):
        return
    dataset_state = scan_results.get_or_add_state_from_dataframe(x_param, frame.f_lineno)
    model_state = _model_state(frame, scan_results)
    dataset_state.datastate_type = DataStateType.DATASET
    if model_state is None or dataset_state in model_state.validation_dataset:
        return
    model_state.validation_dataset.append(dataset_state)
    validation_labels = scan_results.get_validation_dfstate(model_state)
    if validation_labels:
        validation_labels.datastate_type = DataStateType.LABELS
        model_state.validation_labels.append(validation_labels)


def handle_model_evaluate(frame: FrameType, scan_results) -> None:
    model_state = _model_state(frame, scan_results)
    frame_locals = frame.f_locals
    if model_state is None or "y" not in frame_locals:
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
    line = frame.f_lineno
    dataset_state = scan_results.get_or_add_state_from_dataframe(features, line)
    labels_state = scan_results.get_or_add_state_from_dataframe(labels, line)
    dataset_state.datastate_type = DataStateType.DATASET
    labels_state.datastate_type = DataStateType.LABELS
    model_state.validation_dataset.append(dataset_state)
    model_state.validation_labels.append(labels_state)
