"""A code tracer on the calling thread's profile hook.

It sees only the entries and exits of interpreted functions: values returned into the user's
code, the arguments of calls into it, and the data a model's `fit`, `predict` or `evaluate` is
given become states of a scan result. It hooks no other thread and holds no locks, so one
instance runs one scan at a time, and an error of the script propagates out of `scan`.
"""

from __future__ import annotations

import functools
import os
import sys
import threading
from collections import deque
from pathlib import Path
from types import FrameType
from typing import Any

import xxhash
from astroid.nodes import Assign, AssignName, NodeNG

from ovix_vantrel.engine.entities.scanner import (
    AbstractDataState,
    ClassifierProtocol,
    DataStateFactory,
    FunctionMapping,
    ModelState,
)
from ovix_vantrel.engine.implementations.scanner.ast_parser import AstParser, anonymous_return_names
from ovix_vantrel.engine.implementations.scanner.call_stacks import _MODULE_CODE_NAME
from ovix_vantrel.engine.implementations.scanner.frame_utils import (
    FrameConstants,
    FrameUtils,
    label_first_call,
    temp_project_folders,
)
from ovix_vantrel.engine.implementations.scanner.model_call_sites import _MAX_WRAPPER_FRAMES
from ovix_vantrel.engine.implementations.scanner.model_handlers import (
    handle_model_evaluate,
    handle_model_fit,
    handle_model_predict,
    taken_model_state,
)
from ovix_vantrel.engine.implementations.scanner.return_states import ReturnStates
from ovix_vantrel.engine.implementations.scanner.state_parents import StateParents
from ovix_vantrel.engine.implementations.scanner.tracer_scanner import TracerScannerImplementation, bind_part_handlers
from ovix_vantrel.engine.interfaces.scanner.code_scanner import AbstractCodeTracer

try:
    from ovix_vantrel._native import profile as _native_profile
except ImportError:  # a tree without the compiled core still scans, only slower
    _native_profile = None

_NO_SCAN_RESULTS = "Unable to find scan results."


def _assignment_above(parser: AstParser, statement: NodeNG, name: str) -> NodeNG | None:
    """The last assignment to `name` above `statement` in its scope; None when there is none."""
    scope = statement.scope()
    for line in range(statement.fromlineno - 1, scope.fromlineno - 1, -1):
        node = parser.line_mappings.get(line)
        if isinstance(node, Assign) and node.scope() is scope and node.fromlineno == line and \
                any(isinstance(target, AssignName) and target.name == name for target in node.targets):
            return node
    return None


# What this tracer takes of the trace-hook tracer's parts: the object a call returning None worked on,
# the capture of returned values, and the data states they make with the states they derive from.
_SHARED_HANDLERS = {
    "_returns": ("_returned_subject", "_capture_returned", "_make_df_state_from_return", "_new_state_from_return",
                 "_make_model_state_from_return"),
    "_parents": ("_same_object_one_scope_deeper", "_parameter_state", "_data_parents", "_part_states",
                 "_holds_data_parts"),
}


class ProfilerScannerImplementation(AbstractCodeTracer):
    # The C-level gate stops the events no handler has work for; `gate_profiler` is the reference.
    native_dispatch: bool = _native_profile is not None

    def __init__(self, skip_module_paths: set[str] | None = None, user_code_cache: dict[str, bool] | None = None):
        self._init_scanner(skip_module_paths, user_code_cache)
        # The user-code decision by the file name a code object carries, before it is resolved.
        self._decided_files: dict[str, bool] = {}
        # A scan takes its own; until then, the folder the scanner was made in.
        self.temp_project_folders: tuple[str, ...] = temp_project_folders(None, os.getcwd())
        self.return_tuple: deque | None = None
        self._user_functions_lock = threading.Lock()
        self.fncache: dict[str, str] = {}
        self._tracked_function_handlers = {
            "fit": self._handle_model_fit,
            "partial_fit": self._handle_model_fit,
            "predict": self._handle_model_predict,
            "predict_proba": self._handle_model_predict,
            "decision_function": self._handle_model_predict,
            "evaluate": self._handle_model_evaluate,
            "score": self._handle_model_evaluate,
        }
        self._parser_lock = threading.Lock()
        self.profiler_handlers = {"call": self.profile_call, "return": self.profile_return}
        # The states of returned values and their parents, made by the trace-hook tracer's own parts
        # (which ask this tracer for its stacks, statements and captures).
        bind_part_handlers(self, {"_returns": ReturnStates(self), "_parents": StateParents(self)}, _SHARED_HANDLERS)
        super().__init__()

    # Steps the two tracers share, taken from the trace-hook tracer: the per-type answers to the
    # instance tests (which look attributes up one by one, for every local of a frame on every
    # return into it), the start and the end of a scan (whose clean-up keeps models pointing at
    # stored data), and the script's code and namespaces.
    _init_scanner = TracerScannerImplementation._init_scanner
    _verdict_for = TracerScannerImplementation._verdict_for
    _types_registered_since = TracerScannerImplementation._types_registered_since
    _forget_type_verdicts = TracerScannerImplementation._forget_type_verdicts
    _is_captured_type = TracerScannerImplementation._is_captured_type
    _is_model = TracerScannerImplementation._is_model
    remove_nameless_states = TracerScannerImplementation.remove_nameless_states
    _user_calls = TracerScannerImplementation._user_calls
    _start_scan = TracerScannerImplementation._start_scan
    _finish_scan = TracerScannerImplementation._finish_scan
    _leave_out_unreadable_states = TracerScannerImplementation._leave_out_unreadable_states
    _script = staticmethod(TracerScannerImplementation._script)

    def _take_registered_types(self) -> None:
        # Agents are the trace-hook tracer's alone.
        self.data_types_to_capture = tuple(DataStateFactory.registered_types())
        self.types_to_capture = (*self.data_types_to_capture, ClassifierProtocol)
        self._forget_type_verdicts()

    # ------------------------------------------------------------------ lifecycle

    def scan(self, cmd: str, scan_globals: dict[str, Any] | None = None, scan_locals: dict[str, Any] | None = None):
        self.return_tuple = None
        self._start_scan(cmd, scan_globals)
        self.run(cmd=cmd, scan_globals=scan_globals, scan_locals=scan_locals)
        self._finish_scan()
        return self.scan_results

    def run(self, cmd, scan_globals: dict[str, Any] | None = None, scan_locals: dict[str, Any] | None = None) -> None:
        code, scan_globals, scan_locals = self._script(cmd, scan_globals, scan_locals)
        if self.native_dispatch and _native_profile is not None:
            _native_profile.install(_native_profile.ProfileGate(self))
        else:
            sys.setprofile(self.gate_profiler)
        try:
            exec(code, scan_globals, scan_locals)
        finally:
            sys.setprofile(None)

    # ------------------------------------------------------------------ event dispatch

    def gate_profiler(self, frame: FrameType, event: str, arg: Any):
        # The scanner's own frames and the host's stay outside; the first user frame opens the gate.
        if self.is_user_code(frame):
            sys.setprofile(self.profiler)
        return self.gate_profiler

    def profiler(self, frame: FrameType, event: str, arg: Any):
        handler = self.profiler_handlers.get(event)
        if handler is not None:
            return handler(frame, arg)
        return None

    def profile_call(self, frame: FrameType, argument_list: Any) -> None:
        handler = self._tracked_function_handlers.get(frame.f_code.co_name)
        if handler is not None:
            frame_locals = FrameUtils.frame_locals(frame, copy=False)
            if "self" in frame_locals and self._is_model(frame_locals["self"]):
                self._take_unreturned_model(frame)
                handler(frame)
                return
        if self.is_user_code(frame):
            self._capture_from_call(frame)

    def profile_return(self, frame: FrameType, return_value: Any) -> None:
        caller_frame = frame.f_back
        if caller_frame is not None:
            self._capture_local_variable_names(caller_frame)
        self._capture_local_variable_names(frame)
        if caller_frame is not None and self.is_user_code(caller_frame):
            self._capture_returned(frame, return_value)

    # ------------------------------------------------------------------ frames and files

    def is_user_code(self, frame: FrameType) -> bool:
        if self.skip_module_paths is None:
            return True
        filename = frame.f_code.co_filename
        known = self._decided_files.get(filename)
        if known is not None:
            return known
        path = self._get_filename_from_frame(frame)
        cached = self.user_code_cache.get(path)
        if cached is not None:
            return self._decided(filename, cached)
        decision = not (
            path == FrameConstants.STRING_MARKER
            or path.startswith(FrameConstants.FROZEN_PREFIX)
            or (path.startswith(FrameConstants.TMP_PREFIX) and not path.startswith(self.temp_project_folders))
            or any(path.startswith(prefix) for prefix in self.skip_module_paths)
        )
        self.user_code_cache[path] = decision
        return self._decided(filename, decision)

    def _take_project_folders(self, scan_globals: dict[str, Any] | None) -> None:
        """As the trace-hook tracer's: decisions on files of the temporary folder are taken again
        when the project's folders there change."""
        script_file = None if scan_globals is None else scan_globals.get("__file__")
        folders = temp_project_folders(script_file, os.getcwd())
        if folders == self.temp_project_folders:
            return
        self.temp_project_folders = folders
        self._decided_files.clear()
        for path in [path for path in self.user_code_cache if path.startswith(FrameConstants.TMP_PREFIX)]:
            del self.user_code_cache[path]

    def _decided(self, filename: str, decision: bool) -> bool:
        # Code compiled from text is named by its module's spec, which its frame's globals carry.
        if filename != FrameConstants.STRING_MARKER:
            self._decided_files[filename] = decision
        return decision

    def _get_filename_from_frame(self, frame: FrameType) -> str:
        filename = frame.f_code.co_filename
        if filename == FrameConstants.STRING_MARKER:
            spec = frame.f_globals.get("__spec__")
            if spec is not None:
                origin = getattr(spec, "origin", None)
                # A spec without an origin names no file the code could come from.
                return filename if origin is None else str(Path(origin).absolute())
        return self.canonic(filename)

    def canonic(self, filename: str) -> str:
        if filename.startswith("<") and filename.endswith(">"):
            return filename
        canonical = self.fncache.get(filename)
        if canonical is None:
            canonical = os.path.normcase(os.path.abspath(filename))
            self.fncache[filename] = canonical
        return canonical

    @staticmethod
    def _get_code_source(filepath: str) -> str:
        return FrameUtils.get_code_source(filepath)

    def _create_hash_from_frame(self, frame: FrameType) -> str:
        frame_data = (self._get_filename_from_frame(frame), frame.f_lineno, frame.f_code.co_name, frame.f_lasti)
        self.hasher = xxhash.xxh64(seed=0)
        self.hasher.update(str(frame_data).encode("utf-8"))
        return self.hasher.hexdigest()

    def _create_func_stack(self, caller_frame: FrameType) -> tuple[str, ...]:
        stack: list[str] = []
        current = caller_frame
        while current.f_back is not None:
            parser = self.parser_dict.get(self._get_filename_from_frame(current))
            function = None
            # The module frame is told by its code object, not by the name of its scope: a
            # function the user named "main" is a function like any other.
            if parser is not None and current.f_code.co_name != _MODULE_CODE_NAME:
                function = parser.function_at(current.f_lineno)
            name = FrameConstants.MAIN_FUNC if function is None else function.repr_name()
            self.user_functions.add(name)
            if function is None:
                if stack and stack[-1] == FrameConstants.MAIN_FUNC:
                    break
            else:
                name = f"{name},{self._create_hash_from_frame(current.f_back)}"
            stack.append(name)
            current = current.f_back
        return tuple(reversed(stack))

    def _parser_for(self, frame_file: str) -> AstParser:
        parser = self.parser_dict.get(frame_file)
        if parser is None:
            parser = AstParser()
            self.parser_dict[frame_file] = parser
            parser.parse_source(self._get_code_source(frame_file))
        return parser

    def _captured_locals(self, frame: FrameType) -> list[tuple[str, Any]]:
        return [
            (name, value)
            for name, value in FrameUtils.frame_locals(frame).items()
            if not isinstance(value, type) and self._is_captured_type(value)
        ]

    # ------------------------------------------------------------------ naming and capture

    def _capture_local_variable_names(self, frame: FrameType) -> None:
        if not self.is_user_code(frame):
            return
        if self.scan_results is None:
            raise ValueError(_NO_SCAN_RESULTS)
        parser = self.parser_dict.get(self._get_filename_from_frame(frame))
        if parser is not None:
            node = parser.line_mappings.get(frame.f_lineno)
            if (node is not None and AstParser.is_list_comprehension(node)) or (
                frame.f_code.co_name == FrameConstants.LAMBDA_FUNC
            ):
                return
        func_stack = self._create_func_stack(frame)
        if not func_stack:
            return
        for name, value in self._captured_locals(frame):
            state = self.scan_results.get_state_by_id_and_func_stack(id(value), func_stack)
            if state is not None:
                state.names.add(name)
                if state.state_name is None:
                    state.state_name = name

    def _receiving_statement(self, caller_frame: FrameType) -> NodeNG | None:
        """The statement on the receiving line, or for a tuple assignment the part this value belongs to."""
        parser = self._parser_for(self._get_filename_from_frame(caller_frame))
        statement = parser.line_mappings.get(caller_frame.f_lineno)
        if statement is None:
            return None
        if not AstParser.is_tuple_return(statement):
            self.return_tuple = None
            return statement
        if not self.return_tuple:
            self.return_tuple = AstParser.split_tuple_return(statement)
        return self.return_tuple.popleft()

    def _capture_from_return(self, frame: FrameType, return_value: Any, afunction_mapping: FunctionMapping) -> None:
        caller_frame = frame.f_back
        if caller_frame is None or self.scan_results is None:
            return
        func_stack = self._create_func_stack(caller_frame)
        if self.scan_results.get_state_by_id_and_func_stack(id(return_value), func_stack):
            return
        statement = self._receiving_statement(caller_frame)
        if statement is None:
            # Annotated and augmented assignments, headers of try blocks and unreadable files own
            # no statement here; failing would break a valid script, so the value is not recorded.
            return
        unfiltered_parents, target_names = AstParser().parse_node_info(statement)
        if not unfiltered_parents or not target_names:
            return
        label_first_call(afunction_mapping, unfiltered_parents, statement)
        if isinstance(return_value, self.data_types_to_capture):
            new_state = self._make_df_state_from_return(
                caller_frame, return_value, unfiltered_parents, afunction_mapping, statement
            )
        elif self._is_model(return_value):
            new_state = self._make_model_state_from_return(caller_frame, return_value, statement)
        else:
            return
        if new_state is None:
            return
        anonymous = anonymous_return_names(statement, target_names, caller_frame)
        new_state.names.update(anonymous)
        if new_state.state_name is None and anonymous:
            new_state.state_name = min(anonymous)
        new_state.parent_func_mapping = afunction_mapping
        self.scan_results.add_result(new_state)

    def _known_state_around(self, value: Any, func_stack: tuple[str, ...]) -> Any:
        """The value's state in this scope, else its data state in the nearest scope around it."""
        exact = self.scan_results.get_state_by_id_and_func_stack(id(value), func_stack)
        if exact is not None:
            return exact
        best = None
        for state in self.scan_results.get_states_by_object_id(id(value)):
            depth = len(state.func_stack)
            if not isinstance(state, AbstractDataState) or state.func_stack != func_stack[:depth]:
                continue
            if best is None or depth > len(best.func_stack):
                best = state
        return best

    def _capture_from_call(self, frame: FrameType) -> None:
        if self.scan_results is None:
            raise ValueError(_NO_SCAN_RESULTS)
        frame_file = self._get_filename_from_frame(frame)
        parser = self.parser_dict.get(frame_file)
        if parser is None:
            parser = self._parser_for(frame_file)
        else:
            node = parser.line_mappings.get(frame.f_lineno)
            if node is not None and AstParser.is_list_comprehension(node):
                return
        node = parser.line_mappings.get(frame.f_lineno)
        func_stack = self._create_func_stack(frame)
        for name, value in self._captured_locals(frame):
            if name == "self":
                continue
            known = self._known_state_around(value, func_stack)
            if known is None:
                continue
            new_state = self._parameter_state(known, name, value, frame.f_lineno, func_stack, node)
            if new_state is not None:
                known.children.add(new_state)
                self.scan_results.add_result(new_state)

    # ------------------------------------------------------------------ model hooks

    def _take_unreturned_model(self, frame: FrameType) -> None:
        """A model without a state whose method the user's code calls, bound by a statement that
        returned nothing into user code (`best = search.best_estimator_`). The profile hook sees no
        line: the statement is the last assignment to its name above the call, in the same scope."""
        model = FrameUtils.frame_locals(frame, copy=False).get("self")
        caller = frame.f_back
        for _ in range(_MAX_WRAPPER_FRAMES):
            if caller is None or self.is_user_code(caller):
                break
            caller = caller.f_back
        if caller is None or not self.is_user_code(caller) or \
                self.scan_results.get_model_state_by_object_id(id(model)) is not None:
            return
        parser = self._parser_for(self._get_filename_from_frame(caller))
        here = parser.line_mappings.get(caller.f_lineno)
        if here is None:
            return
        for name, value in self._captured_locals(caller):
            if value is not model:
                continue
            statement = _assignment_above(parser, here, name)
            if statement is None:
                continue
            state = taken_model_state(statement, name, model, statement.lineno, self._create_func_stack(caller),
                                      self.scan_results, functools.partial(FrameUtils.read_name, caller))
            if state is not None:
                self.scan_results.add_result(state)
                return

    def _handle_model_fit(self, frame: FrameType) -> None:
        handle_model_fit(frame=frame, scan_results=self.scan_results)

    def _handle_model_evaluate(self, frame: FrameType) -> None:
        handle_model_evaluate(frame=frame, scan_results=self.scan_results)

    def _handle_model_predict(self, frame: FrameType) -> None:
        model_state = self.scan_results.get_model_state_by_object_id(id(FrameUtils.frame_locals(frame).get("self")))
        known_features = None if model_state is None else list(model_state.validation_dataset)
        handle_model_predict(frame=frame, scan_results=self.scan_results)
        if model_state is not None and model_state.validation_dataset != known_features:
            return
        # A model without a state, or predicting on features it was validated on before: its
        # predict method in the user's code makes it a model of this scope.
        if not self.is_user_code(frame):
            return
        frame_locals = FrameUtils.frame_locals(frame)
        features = frame_locals.get("X", frame_locals.get("x"))
        if features is None or not isinstance(features, self.data_types_to_capture):
            return
        self.scan_results.add_result(
            ModelState(
                value=frame_locals["self"],
                line_no=frame.f_lineno,
                validation_dataset=[self.scan_results.get_or_add_state_from_dataframe(features, frame.f_lineno)],
                func_stack=self._create_func_stack(frame),
            )
        )
