"""Labels paired and outputs split once the scan has ended: the validation labels a call passed beside the
data a model predicted, and one label state per output of a model that predicts several.

It records nothing of its own; it changes the models' validation data and adds the label states it makes
to the scan's results. It may not hook model calls (`model_handlers`) nor read frames."""

from __future__ import annotations

import logging
from collections.abc import Iterable

from astroid import nodes

from ovix_vantrel.engine.entities.scanner import AbstractDataState, DataStateType, ModelState
from ovix_vantrel.engine.implementations.scanner.model_call_sites import (
    data_shape,
    learnt_without_labels,
    owned_model_state,
    _rows,
    _shown_model_name,
)
from ovix_vantrel.engine.implementations.scanner.prediction_labels import (
    _column_state,
    _derived_state,
    _forget_guess,
    _shown_name,
)
from ovix_vantrel.engine.implementations.scanner.labels import PREDICTION_METHODS, is_label_like, statement_calls

logger = logging.getLogger(__name__)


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

