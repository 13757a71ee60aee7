"""States from returns: a value handed back into the user's code becomes a state of the statement receiving it.

It records, for one scan, what a return meets at each instruction of the user's code, the parts of tuple
assignments and what each statement reads and binds. It may not decide where a state's parents come from
(the host's `_data_parents`) nor walk stacks; it stores states only through the host's `_add_state`."""

from __future__ import annotations

import logging
from collections import deque
from types import FrameType
from typing import Any

import astroid
from astroid.nodes import NodeNG

from ovix_vantrel.engine.entities.scanner import (
    AbstractAgentState,
    AbstractDataState,
    AgentStateFactory,
    ClassifierProtocol,
    DataStateFactory,
    FunctionMapping,
    ModelState,
    UnstructuredState,
)
from ovix_vantrel.engine.entities.scanner.base_state_objects import assign_unvalidated
from ovix_vantrel.engine.implementations.scanner.ast_parser import (
    AstParser,
    anonymous_return_names,
    instruction_span,
    part_at,
)
from ovix_vantrel.engine.implementations.scanner.file_lineage import (
    call_locals,
    passes_through_file,
    read_file,
    written_file,
)
from ovix_vantrel.engine.implementations.scanner.frame_utils import FrameConstants, FrameUtils, call_label
from ovix_vantrel.engine.implementations.scanner.transformer_names import names_given_by_transformer
from ovix_vantrel.engine.implementations.scanner.value_kinds import _is_unfolded_container

logger = logging.getLogger(__name__)


class _PendingSplit(deque):
    """The parts of one execution of a tuple assignment that are still waiting for their values."""

    def __init__(self, parts, statement: NodeNG, frame: FrameType) -> None:
        super().__init__(parts)
        self.statement = statement
        self.frame_id = id(frame)
        self.last_lasti = -1

    def continues(self, statement: NodeNG, frame: FrameType) -> bool:
        # Calls of one execution of a statement run at increasing instruction offsets; a lower or
        # equal offset means the statement started again (a loop), so its leftover parts are stale.
        return (
            len(self) > 0
            and self.statement is statement
            and self.frame_id == id(frame)
            and frame.f_lasti > self.last_lasti
        )


class _ReturnSite:
    """What a value returned into the user's code meets at one instruction of its code: the
    statement that receives it (None where no statement owns the line), the names that statement
    reads (with the calls that read them) and binds, the label of its first call, and the names a
    nameless value gets there. All of it follows from the code object and the instruction alone,
    and each of several values a statement makes on the way (`frame["a"] * frame["b"] + 1`) met
    it again at every rebinding of a loop."""

    __slots__ = ("code", "node", "parents", "bound", "label", "tuple_return", "_anonymous")

    def __init__(self, code: Any, node: NodeNG | None, node_info: tuple[dict[str, set[str]], list[str]],
                 tuple_return: bool = False) -> None:
        self.code = code  # kept, so that its identity is not reused while the entry lives
        self.node = node
        self.parents, self.bound = node_info
        self.label = next((call_label(names, node) for names in self.parents.values() if names), None)
        self.tuple_return = tuple_return
        self._anonymous: frozenset[str] | None = None

    def anonymous(self, frame: FrameType) -> frozenset[str]:
        """`anonymous_return_names` of the statement for a value returned at the frame's instruction."""
        if self._anonymous is None:
            self._anonymous = frozenset(anonymous_return_names(self.node, self.bound, frame))
        return self._anonymous


_NO_STATEMENT_INFO: tuple[dict[str, set[str]], list[str]] = ({}, [])


def _method_subject(frame: FrameType) -> object:
    """The object whose method the frame runs: its `self`, or the first argument of a decorator's
    wrapper that stands for the method (scikit-learn's fit wrapper takes it as `estimator`)."""
    frame_locals = FrameUtils.frame_locals(frame, copy=False)
    subject = frame_locals.get("self")
    code = frame.f_code
    if subject is None and code.co_argcount and code.co_name == "wrapper":
        subject = frame_locals.get(code.co_varnames[0])
    return subject


class ReturnStates:
    """The tracer's states of returned values, with what each return site and statement gives.

    The host tracer holds it and binds its handlers once."""

    def __init__(self, host: Any) -> None:
        self._host = host
        # What a return into the user's code meets, by code object and instruction.
        self._return_sites: dict[tuple[int, int], _ReturnSite] = {}
        self._tuple_parts: dict[int, tuple[NodeNG, list[NodeNG]]] = {}
        self._node_infos: dict[int, tuple[NodeNG, tuple]] = {}
        # The state of the frame last written to each file, by the file's real path.
        self._written_files: dict[str, AbstractDataState] = {}

    def clear(self) -> None:
        self._return_sites = {}
        self._tuple_parts = {}
        self._node_infos = {}
        self._written_files = {}

    def _capture_returned(self, frame: FrameType, return_value: Any) -> None:
        """Capture the returned value (or, for None, what the call worked on) and the values of
        the sequences and sets it holds, however deep."""
        value = return_value
        if value is None:
            value = self._host._returned_subject(frame)
        # One mapping for all the values of one return, made when the first of them is captured.
        function_mapping: FunctionMapping | None = None
        stack = [value]
        # Held by identity and kept alive, so a container that holds itself is unfolded once.
        unfolded: dict[int, Any] = {}
        while stack:
            element = stack.pop()
            if self._host._is_captured_type(element):
                if function_mapping is None:
                    function_mapping = FunctionMapping.anonymous()
                self._host._capture_from_return(frame, element, function_mapping)
            elif not _is_unfolded_container(element):
                continue
            elif id(element) not in unfolded:
                unfolded[id(element)] = element
                try:
                    elements = list(element)
                except Exception:  # a sequence that cannot be iterated holds nothing to capture
                    continue
                stack.extend(elements)
        if passes_through_file(frame.f_code):
            self._file_returned(frame, return_value)

    @staticmethod
    def _passes_through_file(code: Any) -> bool:
        return passes_through_file(code)

    def _file_returned(self, frame: FrameType, return_value: Any) -> None:
        # The profile-hook scanner has no base frame: the caller is the frame below.
        base = getattr(self._host, "_default_base_frame", None)
        caller_frame = frame.f_back if base is None else FrameUtils.get_back_frame(frame, base)
        if caller_frame is not None:
            self._file_call_returned(caller_frame, frame.f_code.co_name, call_locals(frame), return_value)

    def _file_call_returned(self, caller_frame: FrameType, name: str, named: dict[str, Any],
                            return_value: Any) -> None:
        """A writer's or reader's call `name` (with locals `named`) returned into `caller_frame`, its value
        captured already: the frame written is noted under its file, and the frame read from a file
        written before derives from the frame written there."""
        func_stack = self._host._create_func_stack(caller_frame)
        written = written_file(name, named)
        if written is not None:
            state = self._host.scan_results.get_parent_or_existing_state(written[1], func_stack)
            if isinstance(state, AbstractDataState):
                self._written_files[written[0]] = state
            return
        source = self._written_files.get(read_file(name, named) or "")
        if source is None:
            return
        state = self._host.scan_results.get_state_by_id_and_func_stack(id(return_value), func_stack)
        if not isinstance(state, AbstractDataState) or state is source or source in state.parent:
            return
        state.parent.add(source)
        source.children.add(state)
        if state.parent_func_mapping is not None:
            state.parent_func_mapping.function_arguments.add(source.state_id)

    def _returned_subject(self, frame: FrameType) -> Any:
        """The object a call worked on when it returned None: a constructor's or an in-place method's."""
        frame_locals = FrameUtils.frame_locals(frame, copy=False)
        subject = frame_locals.get("self")
        if self._host._is_captured_type(subject):
            return subject
        kwargs = frame_locals.get("kwargs")
        if kwargs and isinstance(kwargs, dict):
            subject = kwargs.get("self")
            if self._host._is_captured_type(subject):
                return subject
        return None

    def _receiving_statement(self, caller_frame: FrameType) -> NodeNG | None:
        """The statement on the receiving line, or for a tuple assignment the part this value belongs to."""
        frame_ast_dict = self._host._get_or_create_parser(FrameUtils.get_filename_from_frame(caller_frame))
        mapped_node = frame_ast_dict.statement_at(caller_frame)
        if mapped_node is None:
            return None
        if not AstParser.is_tuple_return(mapped_node):
            return mapped_node
        # The part whose expression is running: each target has its own right-hand side, and the
        # values made inside one part (`train[cols]` in `scaler.transform(train[cols])`) are no
        # values of the next.
        part = self._tuple_part_at(mapped_node, caller_frame)
        if part is not None:
            return part
        return_tuple = self._host.return_tuple_var.get()
        pending_here = isinstance(return_tuple, _PendingSplit) and return_tuple.continues(mapped_node, caller_frame)
        if not pending_here and isinstance(mapped_node, astroid.nodes.Assign):
            return_tuple = _PendingSplit(AstParser.split_tuple_return(mapped_node), mapped_node, caller_frame)
            self._host.return_tuple_var.set(return_tuple)
        if return_tuple:
            return_tuple.last_lasti = caller_frame.f_lasti
            mapped_node = return_tuple.popleft()
        return mapped_node

    def _tuple_part_at(self, statement: NodeNG, caller_frame: FrameType) -> NodeNG | None:
        """The part of a tuple assignment whose right-hand side holds the frame's instruction; None
        where the interpreter keeps no positions. The parts are split once per statement node, so
        that each keeps one node (and one reading of its names) for the whole scan."""
        known = self._tuple_parts.get(id(statement))
        if known is None or known[0] is not statement:
            known = (statement, list(AstParser.split_tuple_return(statement)))
            self._tuple_parts[id(statement)] = known
        parts = known[1]
        value = part_at([part.value for part in parts], instruction_span(caller_frame))
        return next((part for part in parts if part.value is value), None) if value is not None else None

    def _return_site(self, caller_frame: FrameType) -> _ReturnSite:
        """What a value returned into `caller_frame` at its current instruction meets there. A tuple
        assignment hands out its parts one value after another, and the code of "<string>" is read
        in the file of the module that runs it: those are worked out for each value."""
        code = caller_frame.f_code
        key = (id(code), caller_frame.f_lasti)
        site = self._return_sites.get(key)
        if site is None or site.code is not code:
            parser = self._host._get_or_create_parser(FrameUtils.get_filename_from_frame(caller_frame))
            node = parser.statement_at(caller_frame)
            if node is not None and AstParser.is_tuple_return(node):
                site = _ReturnSite(code, node, _NO_STATEMENT_INFO, tuple_return=True)
            else:
                site = _ReturnSite(code, node, _NO_STATEMENT_INFO if node is None else self._host._node_info(node))
            if code.co_filename != FrameConstants.STRING_MARKER:
                self._return_sites[key] = site
        if not site.tuple_return:
            return site
        node = self._host._receiving_statement(caller_frame)
        return _ReturnSite(code, node, _NO_STATEMENT_INFO if node is None else self._host._node_info(node))

    def _capture_from_return(self, frame: FrameType, return_value: object, function_mapping: FunctionMapping) -> None:
        caller_frame = FrameUtils.get_back_frame(frame, self._host._default_base_frame)
        if caller_frame is not None:
            self._capture_into_caller(caller_frame, return_value, function_mapping, _method_subject(frame))

    def _capture_into_caller(self, caller_frame: FrameType, return_value: object, function_mapping: FunctionMapping,
                             returning_self: object = None) -> None:
        """Record a value a call returned into the user's frame `caller_frame`; `returning_self` is
        the object whose method returned it, if a method did."""
        func_stack = self._host._create_func_stack(caller_frame)
        known = self._host.scan_results.get_state_by_id_and_func_stack(id(return_value), func_stack)
        if known:
            if isinstance(known, ModelState) and not known.names:
                # A model its own fit recorded comes back nameless (`self.model = Ridge().fit(X, y)`):
                # the attribute it is bound to names it, as a variable would have.
                site = self._return_site(caller_frame)
                if site.node is not None:
                    known.names.update(site.anonymous(caller_frame))
                    if known.state_name is None and known.names:
                        assign_unvalidated(known, {"state_name": min(known.names)})
            return
        site = self._return_site(caller_frame)
        mapped_node = site.node
        if mapped_node is None:
            # Annotated and augmented assignments, loop and try headers and unreadable files own no
            # statement here; failing would break a valid script, so the value is left unrecorded.
            logger.debug("No statement owns line %s of %s", caller_frame.f_lineno, caller_frame.f_code.co_filename)
            return
        unfiltered_parents = site.parents
        if not unfiltered_parents or not site.bound:
            return
        if site.label is not None:
            function_mapping.function_name = site.label
        arg_states: list[UnstructuredState] = []
        # Assigned to the state together once it is made.
        fields: dict[str, Any] = {}
        if self._host._is_model(return_value):
            new_state = self._host._make_model_state_from_return(caller_frame, return_value, mapped_node, func_stack)
        elif isinstance(return_value, self._host.data_types_to_capture):
            state_class = DataStateFactory.state_class_for(return_value)
            new_state = self._host._make_df_state_from_return(
                caller_frame, return_value, unfiltered_parents, function_mapping, mapped_node, func_stack, state_class
            )
            if new_state is not None:
                fields["given_names"] = names_given_by_transformer(returning_self, return_value)
        elif isinstance(return_value, self._host.agent_types_to_capture):
            arg_states = self._capture_agent_inputs(caller_frame, mapped_node)
            new_state = self._make_agent_state_from_return(caller_frame, return_value, function_mapping, mapped_node,
                                                           func_stack)
        else:
            raise ValueError(f"Unable to capture type {type(return_value)}")
        if new_state is None:
            return
        for arg_state in arg_states:
            arg_state.children.add(new_state)
            function_mapping.function_arguments.add(arg_state.state_id)
            new_state.parent.add(arg_state)
            self._host.scan_results.add_result(arg_state)
        anonymous = site.anonymous(caller_frame)
        new_state.names.update(anonymous)
        if self._host._edited_in_place(return_value) and isinstance(new_state, AbstractDataState):
            # Data a called function edited in place, handed back: its callers' states hold it as it was.
            new_state.names.update(self._host._holders(caller_frame, return_value))
        if new_state.state_name is None and anonymous:
            fields["state_name"] = min(anonymous)
        fields["parent_func_mapping"] = function_mapping
        self._host._add_state(new_state, caller_frame, fields)

    def _add_state(self, new_state: Any, frame: FrameType, fields: dict[str, Any] | None = None) -> None:
        """Store a new state made in `frame`, with `fields` assigned to it first. Every traced call
        carries a call-site hash of its own, whether or not an earlier call's frame still lives, so
        the states of a user function that library code calls again and again from one place stay
        one per traced call; the repeats a library makes run untraced (`_repeats_call_site`) and
        make none."""
        if new_state.source_file is None:
            fields = {} if fields is None else fields
            fields["source_file"] = FrameUtils.get_filename_from_frame(frame)
        if fields:
            assign_unvalidated(new_state, fields)
        self._host.scan_results.add_result(new_state)

    def _node_info(self, node: NodeNG) -> tuple[dict[str, set[str]], list[str]]:
        """The names a statement reads (with the calls that read them) and the names it binds,
        worked out once per node object of the scan; callers only read them."""
        known = self._node_infos.get(id(node))
        if known is None:
            known = (node, AstParser().parse_node_info(node))
            self._node_infos[id(node)] = known
        return known[1]

    def _capture_agent_inputs(self, caller_frame: FrameType, mapped_node: NodeNG) -> list[UnstructuredState]:
        argument_states: list[UnstructuredState] = []
        frame_locals = FrameUtils.frame_locals(caller_frame)
        for arg_name in AstParser().get_function_inputs(mapped_node):
            if arg_name in frame_locals:
                argument_states.append(
                    UnstructuredState(
                        names={arg_name},
                        state_name=arg_name,
                        line_no=caller_frame.f_lineno,
                        value=frame_locals[arg_name],
                        func_stack=self._host._create_func_stack(caller_frame),
                    )
                )
        return argument_states

    def _make_df_state_from_return(
        self,
        caller_frame: FrameType,
        value: object,
        unfiltered_parents: dict[str, set[str]],
        function_mapping: FunctionMapping,
        node: NodeNG | None = None,
        func_stack: tuple[str, ...] | None = None,
        state_class: type | None = None,
    ) -> AbstractDataState | None:
        # The class the registry picks for the value, where the caller has asked it already.
        make_state = DataStateFactory.create_datastate if state_class is None else state_class.build
        new_state = self._new_state_from_return(make_state, caller_frame, value, node, func_stack)
        if new_state is not None:
            for parent in self._host._data_parents(caller_frame, value, new_state.func_stack, unfiltered_parents,
                                             function_mapping):
                new_state.parent.add(parent)
                parent.children.add(new_state)
        return new_state

    def _new_state_from_return(self, make_state: Any, caller_frame: FrameType, value: object,
                               node: NodeNG | None, func_stack: tuple[str, ...] | None = None) -> Any:
        """The state `make_state` makes of a value returned into `caller_frame`, at its line and
        scope (`func_stack`, where the caller has worked it out already); None when it makes none."""
        if func_stack is None:
            func_stack = self._host._create_func_stack(caller_frame)
        return make_state(line_no=caller_frame.f_lineno, value=value, func_stack=func_stack, node=node)

    def _make_agent_state_from_return(
        self,
        caller_frame: FrameType,
        value: object,
        function_mapping: FunctionMapping,
        node: NodeNG | None = None,
        func_stack: tuple[str, ...] | None = None,
    ) -> AbstractAgentState | None:
        new_state = self._new_state_from_return(AgentStateFactory.create_agentstate, caller_frame, value, node,
                                                func_stack)
        if new_state is not None:
            self._host._link_same_object_one_scope_deeper(new_state, value, function_mapping)
        return new_state

    def _make_model_state_from_return(self, caller_frame: FrameType, value: ClassifierProtocol,
                                      node: NodeNG | None = None, func_stack: tuple[str, ...] | None = None
                                      ) -> ModelState:
        # Neither names nor training data yet: the statement names it, a fit links its data.
        return self._new_state_from_return(ModelState, caller_frame, value, node, func_stack)

