"""Edits in place: a statement that changes recorded data where it lies becomes a step of the lineage.

It records, for one scan, which (object, statement, stack) an edit has made a step for, which objects
were edited and how many bytes the copies of data as it was before its edits take. It may not decide
what a line reads or what a value is, nor walk stacks; it asks the host tracer for those, and stores
its steps through the host's `_add_state`."""

from __future__ import annotations

import ast
import logging
from collections.abc import Hashable
from types import FrameType
from typing import Any

from ovix_vantrel.engine.entities.scanner import AbstractDataState, DataStateFactory, FunctionMapping
from ovix_vantrel.engine.implementations.scanner.frame_utils import FrameUtils
from ovix_vantrel.engine.implementations.scanner.in_place_edits import InPlaceEdit
from ovix_vantrel.engine.implementations.scanner.value_kinds import _ABSENT, _local_value

logger = logging.getLogger(__name__)


# The most bytes the copies of data kept as it was before its edits in place take in one scan.
EDIT_COPIES_BUDGET = 2**30


def _edited_value(frame_locals: Any, edited: str) -> tuple[str, Any]:
    """The name and value of the data an edit in place changes: for `frames['b']` the entry of the
    dict `frames` holds, else (`frame['a']`, a column of a frame) the variable itself."""
    holder, bracket, key_text = edited.partition("[")
    if not bracket:
        return edited, _local_value(frame_locals, edited)
    value = _local_value(frame_locals, holder)
    if isinstance(value, dict):
        try:
            key = ast.literal_eval(key_text[:-1])
        except (ValueError, SyntaxError):
            return edited, _ABSENT
        return edited, value.get(key, _ABSENT) if isinstance(key, Hashable) else _ABSENT
    return holder, value


class EditSteps:
    """The tracer's steps of edits in place, with the budget of their copies.

    The host tracer holds it and binds its handlers once."""

    def __init__(self, host: Any) -> None:
        self._host = host
        self._edit_steps: set[tuple[int, int, tuple[str, ...]]] = set()
        self._edited_objects: set[int] = set()
        self._copied_bytes = 0
        self._edit_budget_spent = False

    def clear(self) -> None:
        self._edit_steps = set()
        self._edited_objects = set()
        self._copied_bytes = 0
        self._edit_budget_spent = False

    def _edited_in_place(self, value: Any) -> bool:
        """Whether an edit in place of this scan changed `value`."""
        return id(value) in self._edited_objects

    def _edit_about_to_run(self, frame: FrameType) -> InPlaceEdit | None:
        """The edit in place the statement at the frame's line makes, at the line event that starts
        the statement; None elsewhere (a statement over several lines has an event per line)."""
        facts = self._host._line_facts(frame)
        if not facts or not self._host.record_edits_in_place:
            return None
        edit = facts[0].in_place_edits.get(frame.f_lineno)
        if edit is None:
            return None
        previous = self._host._changed_names.last_event_line((id(frame), self._host._frame_id_index.get(id(frame), 0)))
        if previous is not None and edit.first_line <= previous <= edit.last_line:
            return None
        return edit

    def _record_edit_in_place(self, frame: FrameType, edit: InPlaceEdit) -> None:
        """A new state of each recorded data the statement is about to edit, on the statement's line,
        with the data as it stood and the data the statement reads as parents. The states of the data
        so far keep a copy of it as it stands; the new state holds the data itself, which the
        statement changes next. A statement run again in a loop is one step."""
        frame_locals = FrameUtils.frame_locals(frame, copy=False)
        func_stack = self._host._create_func_stack(frame)
        for edited in edit.edited:
            name, value = _edited_value(frame_locals, edited)
            if value is _ABSENT or not isinstance(value, self._host.data_types_to_capture):
                continue
            before = self._host.scan_results.get_dataframe_by_id_and_func_stack(id(value), func_stack)
            step_key = (id(value), id(edit.statement), func_stack)
            if before is None or step_key in self._edit_steps or not self._may_copy(before, edit):
                continue
            self._edit_steps.add(step_key)
            self._edited_objects.add(id(value))
            self._host.scan_results.hand_over(id(value), before.copied_value())
            step = DataStateFactory.create_datastate(names=self._holders(frame, value) | {name}, state_name=name,
                                                     line_no=edit.first_line, value=value, func_stack=func_stack,
                                                     node=edit.statement)
            if step is None:
                continue
            step.datastate_type = before.datastate_type
            mapping = FunctionMapping(function_name=edit.label)
            parents = [before]
            for reader in edit.readers:
                read = frame_locals.get(reader, _ABSENT)
                if read is _ABSENT or not isinstance(read, self._host.data_types_to_capture):
                    continue
                found = self._host.scan_results.get_dataframe_by_id_and_func_stack(id(read), func_stack)
                if found is not None and found is not before and found not in parents:
                    parents.append(found)
            for parent in parents:
                step.parent.add(parent)
                parent.children.add(step)
                mapping.function_arguments.add(parent.state_id)
            self._host._names_in_scope.add((func_stack, name))
            self._host._add_state(step, frame, {"parent_func_mapping": mapping})

    @staticmethod
    def _holders(frame: FrameType, value: Any) -> set[str]:
        """The variables of the frame that hold `value`. A new state of data that was edited in place
        is named by all of them, as a look at each of them on the next line would name it: the lines
        after the edit need not name the data for its state to be the one they hold."""
        return {name for name, held in list(FrameUtils.frame_locals(frame, copy=False).items()) if held is value}

    def _may_copy(self, state: AbstractDataState, edit: InPlaceEdit) -> bool:
        """Whether the data of `state` is copied before an edit: data of a kind that keeps copies,
        while the copies of the scan stay within their budget. Past it the edit is no step of the
        lineage, which the log says once."""
        size = state.copy_size()
        if size is None:
            return False
        if self._copied_bytes + size > EDIT_COPIES_BUDGET:
            if not self._edit_budget_spent:
                self._edit_budget_spent = True
                logger.warning("The data edited in place on line %s and after is not kept as it was before each "
                               "edit: the copies would pass %d MiB. Those edits are no steps of the lineage.",
                               edit.first_line, EDIT_COPIES_BUDGET // 2**20)
            return False
        self._copied_bytes += size
        return True

