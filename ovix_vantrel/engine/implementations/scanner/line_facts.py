"""Line facts: what a traced line reads and writes, the loops around it and the agents' unstructured targets.

It records, per code object and line, the parser, statement and loop a line event works from, the names
each loop iterates over (noted for the clean-up of loop variables) and the unstructured targets a statement
that reads an agent registers. It may not make data or model states nor walk stacks itself; it asks the
host tracer for stacks and statement infos and reads the host's per-frame line records."""

from __future__ import annotations

import inspect
import logging
from types import CodeType, FrameType
from typing import Any

from astroid.nodes import NodeNG
from pydantic import BaseModel, ConfigDict

from ovix_vantrel.engine.entities.scanner import AbstractAgentState, FunctionMapping, UnstructuredState
from ovix_vantrel.engine.implementations.scanner.ast_parser import AstParser
from ovix_vantrel.engine.implementations.scanner.callbacks import is_comprehension
from ovix_vantrel.engine.implementations.scanner.frame_utils import FrameConstants, FrameUtils, call_label


logger = logging.getLogger(__name__)


def _iteration_names(node: NodeNG | None) -> set[str]:
    if node is None:
        return set()
    return {
        name
        for loop in AstParser.find_all_enclosing_loop_astroid(node)
        for name, _ in AstParser.get_loop_iterated_variables(loop)
    }


class UnstructuredTarget(BaseModel):
    model_config = ConfigDict(arbitrary_types_allowed=True)

    parent_name: str
    node: NodeNG
    parent_state: AbstractAgentState
    func_stack: tuple[str, ...]
    func_mapping: FunctionMapping


class LineFacts:
    """What the tracer knows of each line and loop, and the agents' pending targets.

    The host tracer holds it and binds its handlers once."""

    def __init__(self, host: Any) -> None:
        self._host = host
        self._line_facts_memo: dict[tuple[int, int], tuple[CodeType, Any]] = {}
        self._loop_iterations: dict[int, tuple[NodeNG, frozenset[str]]] = {}

    def clear(self) -> None:
        self._line_facts_memo = {}
        self._loop_iterations = {}

    def _look_at_line(self, frame: FrameType) -> tuple[int, dict[str, Any]] | None:
        """The line of the frame's last look and its captured locals that may have changed since,
        with the frame's line records moved on; None for a line whose locals are not looked at."""
        # Every line event counts, also those of lines that are not looked at: the names the line
        # before may have changed wait for the frame's next look.
        frame_key = (id(frame), self._host._frame_id_index.get(id(frame), 0))
        self._host._changed_names.note_line(frame_key, frame.f_code, frame.f_lineno)
        facts = self._line_facts(frame)
        if not facts or self._host._frame_below(frame) is None:
            return None  # nothing to look at, or no scope to record a state in (its stack would be empty)
        self._note_looked_at_line(frame, facts)
        # The statement that bound a value is the one that ran last in this frame; before the
        # first line of a call, that is the call itself, whose parameters are bound on its line.
        previous_line = self._host._last_lines.get(frame_key, frame.f_code.co_firstlineno)
        self._host._last_lines[frame_key] = frame.f_lineno
        module_level = not frame.f_code.co_flags & inspect.CO_OPTIMIZED
        changed = self._host._changed_names.take(frame_key, module_level=module_level)
        return previous_line, self._host._captured_locals(frame, changed)

    def _line_facts(self, frame: FrameType) -> Any:
        """What a line event of the frame works from that depends on its code and line alone: the
        file's parser, the line's statement and the loop around it. False for a line whose locals
        are never looked at (a lambda's, a comprehension's), None while the file has no parser (it
        may get one later in the scan). Kept per code object and line: every line of every call of
        a function asks again."""
        code = frame.f_code
        location = (id(code), frame.f_lineno)
        known = self._line_facts_memo.get(location)
        if known is not None and known[0] is code:
            return known[1]
        facts = self._work_out_line_facts(frame)
        # A "<string>" code object's file is named after the module of the frame that runs it.
        if facts is not None and code.co_filename != FrameConstants.STRING_MARKER:
            self._line_facts_memo[location] = (code, facts)
        return facts

    def _work_out_line_facts(self, frame: FrameType) -> Any:
        if frame.f_code.co_name == FrameConstants.LAMBDA_FUNC:
            return False
        frame_file = FrameUtils.get_filename_from_frame(frame)
        with self._host._parser_lock:
            parser = self._host.parser_dict.get(frame_file)
        if parser is None:
            return None
        if is_comprehension(frame.f_code):
            return False
        node = parser.line_mappings.get(frame.f_lineno)
        # A comprehension bound to a name makes a list, not data; one written into data (a column
        # rebuilt value by value) edits that data in place, and is a step of its lineage.
        if node is not None and AstParser.is_list_comprehension(node) and frame.f_lineno not in parser.in_place_edits:
            return False
        loop_node = AstParser.find_enclosing_loop_astroid(node) if node is not None else None
        return parser, node, loop_node

    def _line_records(self) -> tuple:
        """The scan's per-frame line records, for the compiled dispatcher, which keeps them itself
        on the lines it finds need no look: the frames' call counts, the line each frame's last
        look ran, then what `ChangedNames.shared_records` gives."""
        return (self._host._frame_id_index, self._host._last_lines, *self._host._changed_names.shared_records())

    def _line_is_looked_at(self, frame: FrameType) -> bool | None:
        """Whether the compiled dispatcher takes the look of a line event of the frame itself: False
        for a line whose locals are never looked at and for a line that edits data in place (this
        handler takes both, the edit before it runs), None while that is not known yet and for a
        "<string>" code object, whose file is named after the module of each frame that runs it.
        The loop around a looked-at line has its iteration variables noted here, for the clean-up
        of loop variables, whether or not the line finds a value to name."""
        facts = self._line_facts(frame)
        if not facts:
            return facts
        looked = self._note_looked_at_line(frame, facts)
        if looked and self._host.record_edits_in_place and frame.f_lineno in facts[0].in_place_edits:
            return False
        return looked

    def _note_looked_at_line(self, frame: FrameType, facts: Any) -> bool | None:
        """`_line_is_looked_at` for a line whose facts are known to be looked at."""
        loop_node = facts[2]
        if loop_node is not None:
            self._loop_iteration_names(loop_node)
        return None if frame.f_code.co_filename == FrameConstants.STRING_MARKER else True

    def _loop_iteration_names(self, loop_node: NodeNG) -> frozenset[str]:
        """The names the loop and the loops inside it iterate over, worked out once per loop node of
        the scan (every line of a loop's body asks) and noted for the clean-up of loop variables."""
        known = self._loop_iterations.get(id(loop_node))
        if known is None:
            variables = AstParser.get_loop_iterated_variables(loop_node)
            with self._host._loop_vars_lock:
                self._host._loop_vars |= variables
            known = (loop_node, frozenset(name for name, _ in variables))
            self._loop_iterations[id(loop_node)] = known
        return known[1]

    def _populate_unstructured_targets(self, frame: FrameType) -> None:
        if not self._host.agent_types_to_capture:
            return  # no agent state can exist before an agent library's types are taken
        parser = self._host._get_or_create_parser(FrameUtils.get_filename_from_frame(frame))
        mapped_node = parser.line_mappings.get(frame.f_lineno)
        if mapped_node is None:
            return
        agent_names = self._host.scan_results.list_agents()
        if not agent_names:
            return  # no statement can read an agent yet
        parents_dict, return_names = self._host._node_info(mapped_node)
        for parent_name in list(parents_dict):
            if parent_name not in self._host.scan_results.list_agents():
                continue
            parent_object_id = self._host.scan_results.get_agent_state(parent_name).object_id
            func_stack = self._host._create_func_stack(frame)
            parent_state = self._host.scan_results.get_agent_by_id_and_func_stack(parent_object_id, func_stack)
            if parent_state is None:
                continue
            for return_name in return_names:
                self._host.unstructured_targets[return_name] = UnstructuredTarget(
                    parent_name=parent_name,
                    node=mapped_node,
                    parent_state=parent_state,
                    func_stack=self._host._create_func_stack(frame),
                    func_mapping=FunctionMapping(
                        function_name=call_label(parents_dict[parent_name], mapped_node),
                        function_arguments={parent_state.state_id},
                    ),
                )

    def _capture_unstructured_states(self, frame: FrameType) -> None:
        if not self._host.unstructured_targets:
            return
        frame_locals = FrameUtils.frame_locals(frame, copy=False)
        made: list[tuple[str, UnstructuredTarget]] = []
        # Other traced threads register targets meanwhile: walk a snapshot.
        for name, target in list(self._host.unstructured_targets.items()):
            if name not in frame_locals:
                continue
            new_state = UnstructuredState(
                names={name},
                state_name=name,
                line_no=target.node.lineno,
                value=frame_locals[name],
                func_stack=target.func_stack,
                node=target.node,
                parent_func_mapping=target.func_mapping,
            )
            new_state.parent.add(target.parent_state)
            target.parent_state.children.add(new_state)
            self._host.scan_results.add_result(new_state)
            made.append((name, target))
        for name, target in made:
            # A newer target registered for the same name by another thread stays pending.
            if self._host.unstructured_targets.get(name) is target:
                self._host.unstructured_targets.pop(name, None)

