"""States and their parents: the states a value derives from, the states of a call's parameters and of
values that reach a name without a traced return.

It records nothing of its own: what it finds it adds to the scan's results, on the host tracer's stacks.
It may not decide what a line reads (the host's line facts) nor what a value is (the host's verdicts)."""

from __future__ import annotations

import ast
import functools
import logging
from collections.abc import Hashable, ValuesView
from types import FrameType
from typing import Any

import astroid
from astroid.nodes import NodeNG

from ovix_vantrel.engine.entities.scanner import (
    AbstractAgentState,
    AbstractDataState,
    AgentStateFactory,
    DataStateFactory,
    FunctionMapping,
    ModelState,
)
from ovix_vantrel.engine.entities.scanner.base_state_objects import assign_unvalidated
from ovix_vantrel.engine.implementations.scanner.ast_parser import AstParser, binds
from ovix_vantrel.engine.implementations.scanner.call_stacks import _stack_at_line
from ovix_vantrel.engine.implementations.scanner.frame_utils import FrameUtils, label_first_call
from ovix_vantrel.engine.implementations.scanner.line_facts import _iteration_names
from ovix_vantrel.engine.implementations.scanner.line_names import ANY_NAME
from ovix_vantrel.engine.implementations.scanner.model_call_sites import data_shape
from ovix_vantrel.engine.implementations.scanner.model_handlers import (
    handle_model_evaluate,
    handle_model_fit,
    handle_model_predict,
    taken_model_state,
)
from ovix_vantrel.engine.implementations.scanner.value_kinds import _ABSENT, _is_class, _local_value

logger = logging.getLogger(__name__)


# A list of more parts than this is data of its own rather than parts put together by hand.
_MAX_PARTS = 1000


# Exact types whose values a receiving statement reads far more often than data, and that are no data.
_PLAIN_VALUE_TYPES = frozenset({int, float, bool, complex, str, bytes, type(None)})


def _named_stand_in(state: Any, excluded: Any = None) -> Any:
    """The state itself when a variable holds it; for a nameless data state, which the clean-up
    removes, the named state its lineage was spliced onto that holds the same data reshaped, or
    None when there is no such state.

    A statement such as `model.fit(scaler.fit_transform(X), y)` splices the nameless features onto
    both names it reads; the one of the same shape is the data that flowed into them (the latest,
    when several are). A selection of columns (`df[["a", "b"]]`) is data of its own: it takes the
    place of neither the frame it was cut from nor `excluded` (the labels passed beside it)."""
    if state is None or state.names or not isinstance(state, AbstractDataState):
        return state
    shape = data_shape(state)
    same_shape = [parent for parent in state.parent
                  if isinstance(parent, AbstractDataState) and parent.names and parent is not excluded
                  and shape is not None and data_shape(parent) == shape]
    if not same_shape:
        return None
    return max(same_shape, key=lambda parent: (parent.line_no, str(parent.state_id)))


def _repoint_model_data(model: ModelState) -> None:
    """Models keep pointing at data the store still holds once nameless states are removed; data
    passed to the model without a state of its own leaves the model without it, and says so."""

    def stand_in(state: Any, excluded: Any = None) -> Any:
        replacement = _named_stand_in(state, excluded)
        model.carry_written(state, replacement)
        return replacement

    training_dataset = model.training_dataset
    model.training_labels = stand_in(model.training_labels)
    model.training_dataset = stand_in(training_dataset, excluded=model.training_labels)
    if training_dataset is not None and model.training_dataset is None:
        logger.info("The training data of the model of line %s is held by no variable: the model keeps no "
                    "training dataset.", model.line_no)
    pairs = []
    for features, labels in zip(model.validation_dataset, model.validation_labels):
        labels = stand_in(labels)
        pairs.append((stand_in(features, excluded=labels), labels))
    kept = [(features, labels) for features, labels in pairs if features is not None and labels is not None]
    unpaired = [stand_in(features) for features in model.validation_dataset[len(pairs):]]
    model.validation_dataset = [features for features, _ in kept] + [f for f in unpaired if f is not None]
    model.validation_labels = [labels for _, labels in kept]


def model_hooks(statement_of: Any) -> dict[str, Any]:
    """The model methods whose calls attach data to the model, each with its hook; `statement_of`
    gives a user frame's statement, from which the data passed as expressions is named."""
    fit = functools.partial(handle_model_fit, statement_of=statement_of)
    predict = functools.partial(handle_model_predict, statement_of=statement_of)
    evaluate = functools.partial(handle_model_evaluate, statement_of=statement_of)
    # `score(X, y)` pairs the data with its labels as `evaluate` does; the scores a model gives
    # are its predictions as much as its classes are.
    return {"fit": fit, "partial_fit": fit, "predict": predict, "predict_proba": predict, "decision_function": predict,
            "evaluate": evaluate, "score": evaluate}


def handed_expression(statement: NodeNG, function_name: str) -> str | None:
    """The text of what `statement` hands to the function `function_name` where that is an
    expression, not a name: the chain before `.pipe(function_name)`, or an argument of a call of it."""
    for call in statement.nodes_of_class(astroid.nodes.Call):
        function = call.func
        if isinstance(function, astroid.nodes.Attribute) and function.attrname == "pipe" and call.args \
                and call.args[0].as_string().rsplit(".", 1)[-1] == function_name:
            return function.expr.as_string()
        called = function.attrname if isinstance(function, astroid.nodes.Attribute) else getattr(function, "name", None)
        if called == function_name:
            return next((argument.as_string() for argument in call.args
                         if not isinstance(argument, (astroid.nodes.Name, astroid.nodes.Const))), None)
    return None


def _looked_up(value: Any, name: str, reads: set[str]) -> Any:
    """The entries of a dict a statement reads by their literal keys alone
    (`pd.concat([frames["a"], frames["b"]])` joins two of the frames, not all); the whole dict
    where it reads it otherwise (`frames.values()`, `frames[key]` in a comprehension)."""
    if not isinstance(value, dict) or not reads:
        return value
    picked = {}
    for read in reads:
        if not (read.startswith(f"{name}[") and read.endswith("]")):
            return value
        try:
            key = ast.literal_eval(read[len(name) + 1:-1])
        except (ValueError, SyntaxError):  # a key the statement works out
            return value
        if not isinstance(key, Hashable) or key not in value:
            return value
        picked[key] = value[key]
    return picked


# How many of a scope's newest data states are looked at for the data a part was cut from.
_MAX_SOURCES_LOOKED_AT = 64
# The share of a part's cells its source must hold as they are: a helper may have written the others.
_SOURCE_AGREEMENT = 0.5


def _holds_rows_of(frame: Any, part: Any) -> bool:
    """Whether `frame` holds the rows of `part`: its columns, a row for each of the part's labels
    (repeated labels are copies of one row), and most of the part's values in those rows."""
    import pandas as pd

    if not isinstance(frame, pd.DataFrame) or frame is part or not frame.columns.equals(part.columns) \
            or not frame.index.is_unique or len(frame) < part.index.nunique():
        return False
    try:
        if not bool(part.index.isin(frame.index).all()):
            return False
        rows = frame.loc[part.index]
        same = (rows.to_numpy() == part.to_numpy()) | (pd.isna(rows).to_numpy() & pd.isna(part).to_numpy())
    except (TypeError, ValueError):  # labels or cells that cannot be compared: not told by them
        return False
    return float(same.mean()) >= _SOURCE_AGREEMENT


def _parts_of(value: Any) -> Any:
    """The parts a container holds: the values of a dict (frames kept by name), else its items."""
    return value.values() if isinstance(value, dict) else value


class StateParents:
    """The tracer's states of locals and parameters and the parents of every new state.

    The host tracer holds it and binds its handlers once."""

    def __init__(self, host: Any) -> None:
        self._host = host

    def _capture_local_variable_names(self, frame: FrameType, looked: tuple[int, dict[str, Any]] | None = None) -> None:
        """Names the values of captured types the line before bound or read. `looked`: the look the
        compiled dispatcher took at the line, keeping the frame's line records itself: the line of
        the frame's last look and the captured locals that may have changed since."""
        if looked is None:
            looked = self._host._look_at_line(frame)
            if looked is None:
                return
        previous_line, captured = looked
        if not captured:
            return  # most lines: the stack, its walk and its memo are not needed
        frame_ast_dict, node, loop_node = self._host._line_facts(frame)
        loop_names = set(self._host._loop_iteration_names(loop_node)) if loop_node is not None else set()
        binding_stack = None
        func_stack = self._host._create_func_stack(frame)
        for name, value in captured.items():
            state = self._host.scan_results.get_best_state_by_id_and_func_stack(id(value), func_stack)
            if state is None:
                if binding_stack is None:
                    binding_node = frame_ast_dict.line_mappings.get(previous_line)
                    binding_stack = _stack_at_line(func_stack, node, binding_node)
                    loop_names |= _iteration_names(binding_node)
                # An iteration variable would get one state per iteration.
                if name in loop_names:
                    continue
                if (binding_stack, name) not in self._host._names_in_scope:
                    self._host._record_unreturned_value(frame, name, value, previous_line, binding_stack,
                                                        frame_ast_dict,
                                                        self._host._held_before_the_script(frame, name, value))
                continue
            self._host._names_in_scope.add((func_stack, name))
            state.names.add(name)
            if state.state_name is None:
                state.state_name = name

    def _record_unreturned_value(self, frame: FrameType, name: str, value: Any, line: int,
                                 func_stack: tuple[str, ...], parser: AstParser,
                                 held_before: bool = False) -> None:
        """A data value that reached a new name without passing through a traced return: an
        attribute (`dataset.data`), a C function (`np.zeros`), a subscript. It is recorded at
        the line that ran last in the frame, without parents. `held_before`: the name held it before
        the script started (a notebook cell's namespace, made by earlier cells), so that no statement
        of the script made it."""
        self._host._names_in_scope.add((func_stack, name))
        statement = None if held_before else parser.statement_binding(line, name)
        if self._host._is_model(value):
            state = taken_model_state(statement, name, value, line, func_stack,
                                      self._host.scan_results, functools.partial(FrameUtils.read_name, frame))
            if state is not None:
                self._host._add_state(state, frame)
            return
        if not isinstance(value, self._host.data_types_to_capture):
            return
        node = statement
        new_state = DataStateFactory.create_datastate(
            names={name}, state_name=name, line_no=line, value=value, func_stack=func_stack, node=node,
        )
        if new_state is None:
            return
        if node is not None:
            # What the binding statement read is where the value came from (`scores =
            # model.predict_proba(X)[:, 1]` reads X): the lineage goes on through the subscript.
            unfiltered_parents, _ = self._host._node_info(node)
            function_mapping = FunctionMapping()
            label_first_call(function_mapping, unfiltered_parents, node)
            for parent in self._host._data_parents(frame, value, func_stack, unfiltered_parents, function_mapping):
                if parent is not new_state:
                    new_state.parent.add(parent)
                    parent.children.add(new_state)
            if new_state.parent:
                new_state.parent_func_mapping = function_mapping
        self._host._add_state(new_state, frame)

    def _captured_locals(self, frame: FrameType, names: Any = ANY_NAME) -> dict[str, Any]:
        """The frame's locals of captured types, in the frame's own order; with `names`, only those."""
        if names is ANY_NAME:
            return {
                name: value
                for name, value in FrameUtils.frame_locals(frame).items()
                if not _is_class(value) and self._host._is_captured_type(value)
            }
        frame_locals = FrameUtils.frame_locals(frame, copy=False)
        captured = {
            name: frame_locals[name]
            for name in names
            if name in frame_locals and not _is_class(frame_locals[name])
            and self._host._is_captured_type(frame_locals[name])
        }
        if len(captured) < 2:
            return captured
        return {name: captured[name] for name in list(frame_locals) if name in captured}

    def _data_parents(self, caller_frame: FrameType, value: object, func_stack: tuple[str, ...],
                      unfiltered_parents: dict[str, set[str]], function_mapping: FunctionMapping) -> list[Any]:
        """The states a returned data value derives from: the same object one scope deeper, or
        the data the receiving statement reads (through the user function it calls, if any)."""
        # What the first call of a helper called per group or item recorded is dropped when the scan
        # ends: the value comes from what the statement reads, as the helper's other calls' values do.
        dropped = {id(state) for state in getattr(self._host, "_callback_states", ())}
        deeper = self._host.scan_results.get_state_one_scope_deeper(id(value), func_stack)
        if deeper is not None and id(deeper) not in dropped:
            return [self._host._same_object_one_scope_deeper(value, func_stack, function_mapping)]
        # Read, never kept: the frame's own mapping, each name's value taken once.
        frame_locals = FrameUtils.frame_locals(caller_frame, copy=False)
        candidates = {name: (names, value) for name, names in unfiltered_parents.items()
                      if (value := _local_value(frame_locals, name)) is not _ABSENT}
        if not candidates:
            return []
        # Whether a name read is a data name is a question about every state; it is asked only
        # where the state of the name's value does not answer it, so that a script rebinding one
        # frame many times pays the same for each rebinding.
        dataframe_names: set[str] | None = None
        parent_state_mapping: dict[AbstractDataState, set[str]] = {}
        for name, (function_names, value) in candidates.items():
            if value is _ABSENT:  # another thread deleted it meanwhile
                continue
            if type(value) in _PLAIN_VALUE_TYPES and not isinstance(value, self._host.data_types_to_capture):
                continue  # a number or a text: no data state holds it and it holds no parts
            found = self._host.scan_results.get_dataframe_by_id_and_func_stack(id(value), func_stack)
            if found is None and not self._host._holds_data_parts(value):
                continue  # as a data name it has no state here; as another it holds no parts
            # An attribute holding data (`self.frame.copy()`) is that data, whatever its own names.
            # A value an earlier statement of the same line bound (`first = a.head(2); second =
            # first.tail(1)`) is named only at the line's end: the statement that made it says whose it is.
            if (found is None or name not in found.names) and not (found is not None and "." in name) \
                    and not (found is not None and not found.names and binds(found.node, name)):
                if dataframe_names is None:
                    dataframe_names = self._host.scan_results.dataframe_names()
                if name not in dataframe_names:
                    if all(call.startswith(f"{name}.") for call in function_names):
                        continue  # a list's own method (`parts.append(...)`) makes nothing of its parts
                    looked_up = _looked_up(value, name, function_names)
                    for part_state in self._host._part_states(caller_frame, name, looked_up, func_stack):
                        parent_state_mapping[part_state] = function_names
                    continue
            if found is not None:
                parent_state_mapping[found] = function_names
        parents: list[Any] = []
        for state in list(parent_state_mapping):
            if function_mapping is None or state is None:
                continue
            with self._host._user_functions_lock:
                if function_mapping.function_name in self._host.user_functions:
                    parent_state = self._host.scan_results.get_last_state_from_func_name(function_mapping.function_name)
                    if parent_state is not None and id(parent_state) in dropped:
                        parents.append(state)
                        function_mapping.function_arguments.add(state.state_id)
                    elif parent_state is not None:
                        parents.append(parent_state)
                        function_mapping.function_name = "Assign"
                        function_mapping.function_arguments.add(parent_state.state_id)
                else:
                    parents.append(state)
                    function_mapping.function_arguments.add(state.state_id)
        return parents

    def _holds_data_parts(self, value: Any) -> bool:
        """Whether a value is a list, tuple or dict (or a dict's values) of data values put together by hand."""
        if not isinstance(value, (list, tuple, dict, ValuesView)) or not value or len(value) > _MAX_PARTS:
            return False
        return all(isinstance(part, self._host.data_types_to_capture) for part in _parts_of(value))

    def _part_states(self, caller_frame: FrameType, name: str, value: Any,
                     func_stack: tuple[str, ...]) -> list[AbstractDataState]:
        """The data states of the parts a list or tuple variable holds (`pd.concat(parts)`): a part
        that no variable holds (appended straight from a reader) is named after its place."""
        if not self._host._holds_data_parts(value):
            return []
        states = []
        places = value.keys() if isinstance(value, dict) else range(len(value))
        # What the first call of a per-group helper recorded is dropped when the scan ends: a part it
        # made is a part no state holds.
        dropped = {id(state) for state in getattr(self._host, "_callback_states", ())}
        for index, part in zip(places, _parts_of(value)):
            place = f"{name}[{index!r}]"
            found = self._host.scan_results.get_dataframe_by_id_and_func_stack(id(part), func_stack)
            if found is not None and id(found) in dropped:
                found = None
            if found is not None and not found.names:
                found.names.add(place)
                found.state_name = found.state_name or place
            elif found is None:
                found = DataStateFactory.create_datastate(
                    names={place}, state_name=place, line_no=caller_frame.f_lineno,
                    value=part, func_stack=func_stack)
                if found is None:
                    continue
                source = self._source_of_part(part, func_stack, dropped)
                if source is not None:
                    found.parent.add(source)
                    source.children.add(found)
                    found.parent_func_mapping = FunctionMapping(function_arguments={source.state_id},
                                                                function_name="Assign")
                self._host.scan_results.add_result(found)
            states.append(found)
        return states

    def _source_of_part(self, part: Any, func_stack: tuple[str, ...], dropped: set[int]) -> AbstractDataState | None:
        """The data a part no state holds was cut from (a piece a helper made of each group of a frame,
        gathered in a dict or list by a comprehension the scan does not trace call by call): the newest
        frame of the scope with the part's columns whose rows hold the part's labels and most of its values."""
        import pandas as pd

        if not isinstance(part, pd.DataFrame) or part.empty:
            return None
        looked_at = 0
        for state in reversed(self._host.scan_results.values):
            if not isinstance(state, AbstractDataState) or id(state) in dropped or tuple(state.func_stack) != func_stack:
                continue
            looked_at += 1
            if looked_at > _MAX_SOURCES_LOOKED_AT:
                return None
            if _holds_rows_of(state.value, part):
                return state
        return None

    def _same_object_one_scope_deeper(self, value: object, func_stack: tuple[str, ...],
                                      function_mapping: FunctionMapping) -> Any:
        """The state of the same object that a function called from this scope made, if any;
        the call is then an assignment of it."""
        candidate_state = self._host.scan_results.get_state_one_scope_deeper(id(value), func_stack)
        if candidate_state is not None:
            function_mapping.function_name = "Assign"
            function_mapping.function_arguments.add(candidate_state.state_id)
        return candidate_state

    def _link_same_object_one_scope_deeper(self, new_state, value: object, function_mapping: FunctionMapping) -> bool:
        candidate_state = self._host._same_object_one_scope_deeper(value, new_state.func_stack, function_mapping)
        if candidate_state is None:
            return False
        new_state.parent.add(candidate_state)
        candidate_state.children.add(new_state)
        return True

    @staticmethod
    def _parameter_state(found: Any, name: str, value: Any, line_no: int, func_stack: tuple[str, ...],
                         node: NodeNG | None) -> Any:
        """A state for the parameter `name` of a call, bound to a value the caller's state `found`
        holds, of that state's kind; None when the value makes no state of it."""
        state_kwargs = dict(
            names={name},
            state_name=name,
            line_no=line_no,
            value=value,
            parent={found},
            parent_func_mapping=FunctionMapping(function_arguments={found.state_id}, function_name="Assign"),
            func_stack=func_stack,
            node=node,
        )
        if isinstance(found, AbstractDataState):
            return DataStateFactory.create_datastate(**state_kwargs)
        if isinstance(found, ModelState):
            return ModelState(**state_kwargs)
        if isinstance(found, AbstractAgentState):
            return AgentStateFactory.create_agentstate(**state_kwargs)
        # The value was first seen as a plain input (an agent's argument); it has no kind that a
        # parameter state could take, and failing here would break the script.
        logger.debug("Skipping parameter %s: its state is of kind %s", name, type(found).__name__)
        return None

    def _capture_from_call(self, frame: FrameType, captured_parameters: dict[str, Any] | None = None) -> None:
        facts = self._host._line_facts(frame)
        if facts:
            # The line's parser and statement, which is no list comprehension, as the line events know them.
            node = facts[1]
        else:
            file = FrameUtils.get_filename_from_frame(frame)
            with self._host._parser_lock:
                parser = self._host.parser_dict.get(file)
                if parser is not None:
                    node = parser.line_mappings.get(frame.f_lineno)
                    if node is not None and AstParser.is_list_comprehension(node):
                        return
                else:
                    parser = AstParser()
                    self._host.parser_dict[file] = parser
                    parser.parse_source(FrameUtils.get_code_source(file))
            node = parser.line_mappings.get(frame.f_lineno)
        # A call starts a stack of its own: none is kept for it yet.
        func_stack = self._host._walked_stack(frame)
        if captured_parameters is None:
            captured_parameters = {
                name: value
                for name, value in FrameUtils.frame_locals(frame).items()
                if name != "self" and not _is_class(value) and self._host._is_captured_type(value)
            }
        for name, value in captured_parameters.items():
            found = self._host.scan_results.get_parent_or_existing_state(value=value, func_stack=func_stack)
            if found is None:
                continue
            if isinstance(found, AbstractDataState) and not found.names and found.node is not None:
                # Data a caller's statement worked out on the way (the chain `x.query(...).assign(...)`
                # piped into a helper) is a step of its own, at the caller's line: named by its text,
                # it stays in the lineage, and a value the chain wrote is found there.
                text = handed_expression(found.node, frame.f_code.co_name)
                if text is not None:
                    found.names.add(text)
                    if found.state_name is None:
                        assign_unvalidated(found, {"state_name": text})
            new_state = self._host._parameter_state(found, name, value, frame.f_lineno, func_stack, node)
            if new_state is not None:
                found.children.add(new_state)
                self._host._add_state(new_state, frame)

