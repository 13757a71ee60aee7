"""The execution tracer: runs a script under the trace hooks and turns what it produces into states.

The tracer records a scan's life (its results, parsers, user-code decisions, per-type verdicts) and the
per-frame records its parts share; it dispatches the events to its parts, each of one job and module:
`dispatch` (hooks and callbacks), `call_stacks`, `line_facts`, `edit_steps`, `return_states` and
`state_parents`, with `value_kinds` deciding what a value is. It may not work out a stack, a line or a
state's parents itself: those are its parts' own."""

from __future__ import annotations

import gc
import logging
import os
import sys
import threading
import traceback
from collections import defaultdict, deque
from contextvars import ContextVar
from types import FrameType
from typing import Any

import astroid
from astroid.nodes import NodeNG

from ovix_vantrel.engine.entities.scanner import (
    AbstractDataState,
    AgentStateFactory,
    ClassifierProtocol,
    DataStateFactory,
    FunctionMapping,
)
from ovix_vantrel.engine.implementations.scanner.ast_parser import AstParser
from ovix_vantrel.engine.implementations.scanner.call_stacks import CallStacks
from ovix_vantrel.engine.implementations.scanner.callbacks import COMPREHENSION_CODE_NAMES, is_comprehension
from ovix_vantrel.engine.implementations.scanner.dispatch import (
    CallbackWatch,
    _CodeSite,
    _native_trace,
    _settrace_all_threads,
    _successful_exit,
    hands_back_to_library,
)
from ovix_vantrel.engine.implementations.scanner.edit_steps import EditSteps
from ovix_vantrel.engine.implementations.scanner.frame_utils import (
    FrameConstants,
    FrameUtils,
    code_tree,
    temp_project_folders,
)
from ovix_vantrel.engine.implementations.scanner.label_pairs import pair_labels_from_calls, split_outputs
from ovix_vantrel.engine.implementations.scanner.line_facts import LineFacts, UnstructuredTarget
from ovix_vantrel.engine.implementations.scanner.line_names import ChangedNames
from ovix_vantrel.engine.implementations.scanner.model_handlers import FIT_METHODS, take_back_data_of_raising_call
from ovix_vantrel.engine.implementations.scanner.pandas_copies import ScanHeldCopies
from ovix_vantrel.engine.implementations.scanner.process_state import ScriptGuard
from ovix_vantrel.engine.implementations.scanner.return_states import ReturnStates
from ovix_vantrel.engine.implementations.scanner.scan_results import CodeScannerResult
from ovix_vantrel.engine.implementations.scanner.state_parents import StateParents, _repoint_model_data, model_hooks
from ovix_vantrel.engine.implementations.scanner.value_kinds import (
    _MODEL_KINDS,
    _SKIPPED_CONTAINERS,
    _UNDECIDED,
    _UNFOLDED_CONTAINERS,
    _instance_verdict,
    _registry_sizes,
    _type_verdict,
)
from ovix_vantrel.engine.interfaces.scanner.code_scanner import AbstractCodeTracer
from ovix_vantrel.engine.interfaces.scanner.scan_results import exception_to_json, trace_removed_report

logger = logging.getLogger(__name__)

_NOT_HELD = object()


# The handlers each part serves the tracer with, bound onto the tracer once: the compiled dispatcher,
# the other parts and the profile-hook tracer call them by these names, at one call per event as before.
_PART_HANDLERS = {
    "_callbacks": ("_note_call", "_called_back", "_repeats_call_site", "_callback_repeated", "_noting_trainers"),
    "_stacks": ("_frame_below", "_create_func_stack", "_walked_stack", "_call_site_hash", "_scope_at"),
    "_edits": ("_edit_about_to_run", "_record_edit_in_place", "_holders", "_edited_in_place"),
    "_lines": ("_look_at_line", "_line_facts", "_line_records", "_line_is_looked_at", "_loop_iteration_names",
               "_populate_unstructured_targets", "_capture_unstructured_states"),
    "_returns": ("_capture_returned", "_returned_subject", "_receiving_statement", "_capture_from_return",
                 "_capture_into_caller", "_add_state", "_node_info", "_make_df_state_from_return",
                 "_new_state_from_return", "_make_agent_state_from_return", "_make_model_state_from_return",
                 "_passes_through_file", "_file_returned", "_file_call_returned"),
    "_parents": ("_capture_local_variable_names", "_record_unreturned_value", "_captured_locals", "_data_parents",
                 "_holds_data_parts", "_part_states", "_same_object_one_scope_deeper",
                 "_link_same_object_one_scope_deeper", "_parameter_state", "_capture_from_call"),
}


def bind_part_handlers(host: Any, parts: dict[str, Any], handlers: dict[str, tuple[str, ...]] = _PART_HANDLERS) -> None:
    """Holds each part on `host` under its name and binds the part's `handlers` there, so that a call
    of one through the host costs one lookup and no bound method is made per event."""
    for part_name, part in parts.items():
        setattr(host, part_name, part)
        for handler in handlers[part_name]:
            setattr(host, handler, getattr(part, handler))


class UnabletoGetSourceError(Exception):
    pass


class TracerScannerImplementation(AbstractCodeTracer):
    # The C-level dispatcher does the per-event filtering; the Python `tracer` is the reference.
    native_dispatch: bool = _native_trace is not None
    # Whether statements that edit data in place are steps of the lineage: only line events see
    # them, so a scan that is to find what the profile hook finds leaves them out.
    record_edits_in_place: bool = True

    def __init__(self, skip_module_paths: set[str] | None = None, user_code_cache: dict[str, bool] | None = None):
        self._init_scanner(skip_module_paths, user_code_cache)
        self._frame_id_index: defaultdict[int, int] = defaultdict(int)
        self._seen_frames: set[FrameType] = set()
        self._held_before: dict[str, Any] = {}
        self._script_codes: dict[int, Any] = {}
        self._user_code_cache_lock = threading.RLock()
        # A scan takes its own; until then, the folder the scanner was made in.
        self.temp_project_folders: tuple[str, ...] = temp_project_folders(None, os.getcwd())
        self._parser_lock = threading.Lock()
        self._loop_vars_lock = threading.Lock()
        self._user_functions_lock = threading.Lock()
        self._frame_id_index_lock = threading.Lock()
        # Per scan (reset by `scan`): names already given in each scope and the last line each
        # traced frame ran.
        self._names_in_scope: set[tuple[tuple[str, ...], str]] = set()
        self._last_lines: dict[tuple[int, int], int] = {}
        self.return_tuple_var: ContextVar[deque | None] = ContextVar("return_tuple_var", default=None)
        bind_part_handlers(self, {"_callbacks": CallbackWatch(self), "_stacks": CallStacks(self),
                                  "_edits": EditSteps(self), "_lines": LineFacts(self),
                                  "_returns": ReturnStates(self), "_parents": StateParents(self)})
        self._tracked_function_handlers = model_hooks(self._user_statement)
        for method in FIT_METHODS:
            self._tracked_function_handlers[method] = self._noting_trainers(self._tracked_function_handlers[method])
        self._hook_failures: set[tuple] = set()
        self._changed_names = ChangedNames()
        self._active_dispatcher: Any = None
        self._dispatching_natively = False
        # Per scan: the repeated callback frame each thread is running untraced.
        self._skipped_frames = threading.local()
        # Model calls an exception is passing through (their frames' ids), until they return.
        self._raising_model_calls: set[int] = set()
        super().__init__()

    def _init_scanner(self, skip_module_paths: set[str] | None, user_code_cache: dict[str, bool] | None) -> None:
        """The state both tracers keep: parsers by file, the user-code decisions (shared with
        the caller's cache when given), the per-type verdicts and the scan's results."""
        self.parser_dict: dict[str, AstParser] = {}
        self.user_code_cache = {} if user_code_cache is None else user_code_cache
        self.skip_module_paths = skip_module_paths
        self._capture_verdicts: dict[type, Any] = {}
        self._model_verdicts: dict[type, Any] = {}
        self._take_registered_types()
        self.scan_results = CodeScannerResult()
        self.user_functions: set[str] = set()
        self._callback_states: list[Any] = []

    # The instance test against the model protocol looks attributes up one by one and costs tens
    # of microseconds; it runs for every local on every traced line. Most types decide it for all
    # their instances, so the answer is worked out once per type. Types whose instances can gain
    # the protocol's methods through attribute hooks keep the full instance test.

    def _is_captured_type(self, value: Any) -> bool:
        """isinstance(value, self.types_to_capture), answered from the value's type where it decides."""
        return self._verdict_for(value, self._capture_verdicts, self.types_to_capture)

    def _capture_verdicts_by_type(self) -> dict[type, Any] | None:
        """The per-type verdicts `_is_captured_type` answers from, for the compiled dispatcher to read
        the decided ones without a call per value; None where that test is not this class's own (a
        test replaced on the tracer is asked for every value)."""
        if (getattr(self._is_captured_type, "__func__", None) is not _OWN_CAPTURE_TESTS[0]
                or getattr(self._verdict_for, "__func__", None) is not _OWN_CAPTURE_TESTS[1]):
            return None
        return self._capture_verdicts

    def _is_model(self, value: Any) -> bool:
        """isinstance(value, ClassifierProtocol), answered from the value's type where it decides."""
        return self._verdict_for(value, self._model_verdicts, _MODEL_KINDS)

    def _take_registered_types(self) -> None:
        """The types to capture as the registries hold them now; what was decided by type before
        is decided again."""
        self.data_types_to_capture = tuple(DataStateFactory.registered_types())
        self.agent_types_to_capture = tuple(AgentStateFactory.registered_types())
        self.types_to_capture = (*self.data_types_to_capture, *self.agent_types_to_capture, ClassifierProtocol)
        self._forget_type_verdicts()

    def _forget_type_verdicts(self) -> None:
        self._capture_verdicts.clear()
        self._model_verdicts.clear()
        self._registry_sizes = _registry_sizes()

    def _types_registered_since(self) -> bool:
        """Takes the types of the libraries the script has imported since the types were last
        taken; True when there were any. A value of a library's type can only exist once the
        library is loaded, so asking whenever a type is seen for the first time is enough."""
        DataStateFactory.register_imported()
        AgentStateFactory.register_imported()
        if _registry_sizes() == self._registry_sizes:
            return False
        self._take_registered_types()
        return True

    def _verdict_for(self, value: Any, verdicts: dict, kinds: tuple) -> bool:
        value_type = type(value)
        verdict = verdicts.get(value_type, _UNDECIDED)
        if verdict is _UNDECIDED:
            if self._types_registered_since():
                kinds = self.types_to_capture if kinds is not _MODEL_KINDS else kinds
            verdict = _type_verdict(value_type, kinds)
            verdicts[value_type] = verdict
        # Asking the instance runs its own attribute hooks, which may fail in any way on an object
        # that is half built (a Java proxy whose `__getattr__` recurses until its fields are set):
        # an object that cannot answer is not one to capture.
        try:
            if value.__class__ is value_type and (verdict is True or verdict is False):
                return verdict
            return _instance_verdict(value, value_type, verdict, kinds)
        except Exception:
            return False

    # ------------------------------------------------------------------ lifecycle

    def scan(self, cmd: str, scan_globals: dict[str, Any] | None = None, scan_locals: dict[str, Any] | None = None):
        self.unstructured_targets: dict[str, UnstructuredTarget] = {}
        self._loop_vars: set[tuple[str, int]] = set()
        self._start_scan(cmd, scan_globals)
        self._clear_parts()
        self._frame_id_index.clear()
        self._seen_frames.clear()
        self._default_base_frame: FrameType | None = None
        self._names_in_scope = set()
        self._last_lines = {}
        self._hook_failures = set()
        self._changed_names = ChangedNames()
        self._skipped_frames = threading.local()
        self._raising_model_calls = set()
        try:
            self.run(cmd=cmd, scan_globals=scan_globals, scan_locals=scan_locals)
            self._finish_scan()
            self.clean_up_loop_vars()
        finally:
            self._forget_script_objects()
        return self.scan_results

    def _forget_script_objects(self) -> None:
        """Drops what the tracer learnt during the scan that holds the script's objects: verdicts
        keyed by the classes the script defined (whose methods hold its whole namespace) and the
        frames it ran. Kept, they would pile up one script namespace per scan in a daemon that scans
        the same file again and again; the verdicts of library types cost little to work out again."""
        self._forget_type_verdicts()
        self._seen_frames.clear()
        self._default_base_frame = None
        # What the tracing kept per frame, call and statement (the function stacks of every call of
        # a deep recursion among it) is of no use once the script has ended.
        self._clear_parts()
        for kept in (self._frame_id_index, self._last_lines):
            kept.clear()
        self._changed_names = ChangedNames()

    def _clear_parts(self) -> None:
        for part in (self._callbacks, self._stacks, self._edits, self._lines, self._returns):
            part.clear()

    def _start_scan(self, cmd: str, scan_globals: dict[str, Any] | None) -> None:
        """A fresh result, and the script's own parser in place of the last scan's parsers."""
        DataStateFactory.register_reimported()
        AgentStateFactory.register_reimported()
        self._take_project_folders(scan_globals)
        self.parser_dict.clear()
        script_parser = AstParser()
        self.parser_dict[FrameConstants.SCRIPT_MARKER] = script_parser
        script_parser.parse_source(cmd, (scan_globals or {}).get("__file__"))
        self.scan_results = CodeScannerResult()
        self.scan_results.imports = AstParser.get_imports(cmd)
        self.user_functions.clear()
        self._callback_states = []

    def _finish_scan(self) -> None:
        self.scan_results.remove_states(self._callback_states)
        self._leave_out_unreadable_states()
        self.remove_nameless_states()
        self.scan_results.remove_invalid_modelstates()
        self.scan_results.share_label_roles()
        self.scan_results.lead_with_callers_names()
        self.scan_results.distinguish_models_sharing_a_name()

    @staticmethod
    def _script(cmd: Any, scan_globals: dict[str, Any] | None,
                scan_locals: dict[str, Any] | None) -> tuple[Any, dict[str, Any], dict[str, Any]]:
        """The script's code and the namespaces it runs in: `__main__`'s unless given."""
        if scan_globals is None:
            import __main__

            scan_globals = __main__.__dict__
        if scan_locals is None:
            scan_locals = scan_globals
        # The script is compiled under a name of its own: "<string>" is what libraries give the
        # code they compile from text (dataclass and named-tuple methods), which is not the user's.
        code = compile(cmd, FrameConstants.SCRIPT_MARKER, "exec") if isinstance(cmd, str) else cmd
        return code, scan_globals, scan_locals

    def run(self, cmd, scan_globals: dict[str, Any] | None = None, scan_locals: dict[str, Any] | None = None) -> None:
        code, scan_globals, scan_locals = self._script(cmd, scan_globals, scan_locals)
        # A notebook cell runs among the values earlier cells made: its first line finds them bound,
        # and must not be taken for the statement that made them.
        self._script_code = code
        self._script_codes = code_tree(code)
        try:
            self._held_before = dict(scan_locals.items())
        except Exception:
            self._held_before = {}
        # What the process held before the script starts (the scanner, its parsers, the libraries
        # it loaded, an earlier scan's states) is long-lived: full collections during the script
        # would walk it again each time, a cost the script run on its own does not pay. It stays
        # out of the collector's sight until the script ends; what the script makes is collected
        # as usual. A host that froze objects itself keeps its own arrangement.
        freezing = gc.isenabled() and gc.get_freeze_count() == 0
        if freezing:
            gc.freeze()
        self._install_trace()
        guard = ScriptGuard(self.is_user_code, hook_comes_back=self._dispatching_natively)
        held_copies = ScanHeldCopies(self.scan_results.get_states_by_object_id)
        self.scan_results.on_new_state = held_copies.noticed
        try:
            try:
                with guard, held_copies:
                    exec(code, scan_globals, scan_locals)
            except SystemExit as error:
                # `sys.exit(main())` of a script that succeeded ends it normally, as it ends a process.
                if not _successful_exit(error):
                    self.scan_results.scan_errors = exception_to_json(error, self.is_user_code)
            except BaseException as error:
                # Whatever the script raises (an exit, an interrupt, an exception class of its own
                # deriving from BaseException) ends the script, not the process that scans it.
                self.scan_results.scan_errors = exception_to_json(error, self.is_user_code)
            if guard.trace_removed_at is not None and self.scan_results.scan_errors is None:
                self.scan_results.scan_errors = trace_removed_report(guard.trace_removed_at)
        finally:
            self.scan_results.on_new_state = None
            self._remove_trace()
            self._held_before = {}  # what the cell deletes is not kept alive by the scanner
            if freezing:
                gc.unfreeze()

    def _held_before_the_script(self, frame: FrameType, name: str, value: Any) -> bool:
        """Whether `name` of the script's own top-level frame still holds the value it held before
        the script started."""
        return frame.f_code is getattr(self, "_script_code", None) and \
            self._held_before.get(name, _NOT_HELD) is value

    def _install_trace(self) -> None:
        self._dispatching_natively = self.native_dispatch and _native_trace is not None
        if self._dispatching_natively:
            # One dispatcher serves every scan of this tracer, so what it learnt about library code
            # objects carries over; it stays referenced because threads may still be inside it when
            # the hooks go.
            if not isinstance(self._active_dispatcher, _native_trace.Dispatcher):
                self._active_dispatcher = _native_trace.Dispatcher(
                    self,
                    function_mapping_factory=FunctionMapping.anonymous,
                    get_back_frame=FrameUtils.get_back_frame,
                    async_flags=FrameConstants.ASYNC_FLAGS,
                    skipped_containers=_SKIPPED_CONTAINERS,
                    unfolded_containers=_UNFOLDED_CONTAINERS,
                    code_site=_CodeSite,
                    comprehension_names=COMPREHENSION_CODE_NAMES,
                    hands_back_to_library=hands_back_to_library,
                )
            dispatcher = self._active_dispatcher
            dispatcher.begin_scan()
            threading.setprofile(dispatcher)
            dispatcher.install_all_threads()
            return
        self._python_dispatcher = self.tracer
        _settrace_all_threads(self._python_dispatcher)

    def _remove_trace(self) -> None:
        sys.settrace(None)
        if self._dispatching_natively:
            threading.setprofile(None)
            _native_trace.clear_all_threads()
            self._active_dispatcher.end_scan()
        else:
            _settrace_all_threads(None)
        self._callbacks.clear()

    def clean_up_loop_vars(self) -> None:
        self.scan_results.clean_up_loop_vars(self._loop_vars)

    # ------------------------------------------------------------------ event dispatch

    def _hook_failed(self, error: BaseException) -> None:
        """A handler of the trace hooks failed: the script goes on, and what the handler would
        have recorded is missing. Each kind of failure is logged once per scan."""
        origin = traceback.extract_tb(error.__traceback__)[-1:] if error.__traceback__ is not None else []
        where = (origin[0].filename, origin[0].lineno) if origin else None
        key = (type(error).__name__, where)
        if key in self._hook_failures:
            return
        self._hook_failures.add(key)
        logger.warning("The scan could not record a step of the script (%s: %s); the script goes on without it.",
                       type(error).__name__, error, exc_info=error)

    def tracer(self, frame: FrameType, event: str, arg: Any):
        skipped = getattr(self._skipped_frames, "frame", None)
        if skipped is not None:
            # Inside a repeated callback: nothing is traced until it returns.
            if event == "return" and frame is skipped:
                self._skipped_frames.frame = None
            return None if event == "call" else self.tracer
        try:
            self._dispatch_event(frame, event, arg)
        except Exception as error:  # a handler's failure never reaches the user's code
            self._hook_failed(error)
        return self.tracer

    def _dispatch_event(self, frame: FrameType, event: str, arg: Any) -> None:
        if event == "call":
            hook = self._tracked_function_handlers.get(frame.f_code.co_name)
            if hook and self._is_model(frame.f_locals.get("self")):
                hook(frame=frame, scan_results=self.scan_results)
            if not self._is_traced_user_code(frame):
                frame.f_trace_lines = False
            elif self._repeats_call_site(frame):
                self._skipped_frames.frame = frame
                frame.f_trace_lines = False
            else:
                self.trace_call(frame, arg)
        elif event == "exception":
            if frame.f_code.co_name in self._tracked_function_handlers:
                self._raising_model_calls.add(id(frame))
        elif event == "return":
            if self._raising_model_calls and id(frame) in self._raising_model_calls:
                self._raising_model_calls.discard(id(frame))
                if arg is None:  # the exception leaves the frame: no value is returned
                    self._model_call_raised(frame)
            if hands_back_to_library(frame.f_code):
                return
            caller_frame = FrameUtils.get_back_frame(frame, self._default_base_frame)
            if caller_frame is not None and self._is_traced_user_code(caller_frame):
                self.trace_return(frame, arg)
        elif event == "line":
            if self._is_traced_user_code(frame):
                self.trace_line(frame)

    def _model_call_raised(self, frame: FrameType) -> None:
        """A call of a model method left by an exception (`model.predict(frame)` on columns the model
        was not fitted on): whether or not the script catches it, the data it was given is no data
        the model was tested on."""
        if self._is_model(frame.f_locals.get("self")):
            take_back_data_of_raising_call(frame, self.scan_results)

    def _is_traced_user_code(self, frame: FrameType) -> bool:
        """Whether the frame's events are traced: the user's code, but not a comprehension's own."""
        return not is_comprehension(frame.f_code) and self.is_user_code(frame)

    def trace_line(self, frame: FrameType, looked: tuple[int, dict[str, Any]] | None = None) -> None:
        # The compiled dispatcher hands a line that edits data in place to this handler whole
        # (`_line_is_looked_at`): the edit is known before it runs, while the data is as it was.
        edit = self._edit_about_to_run(frame) if looked is None else None
        self._capture_local_variable_names(frame, looked)
        if edit is not None:
            self._record_edit_in_place(frame, edit)
        self._capture_unstructured_states(frame)
        self._populate_unstructured_targets(frame)

    def trace_call(self, frame: FrameType, captured_parameters: dict[str, Any] | None = None,
                   may_be_called_back: bool | None = None) -> None:
        """A traced call starts. `captured_parameters`: the frame's locals of captured types other
        than `self`, where the compiled dispatcher has tested them already; `may_be_called_back`:
        False where the dispatcher has found that the call is no callback's (the code of the frame
        or of its caller tells), so that `_called_back` would find no caller."""
        with self._frame_id_index_lock:
            if frame not in self._seen_frames:
                self._seen_frames.add(frame)
                self._frame_id_index[id(frame)] += 1
        if may_be_called_back is not False:
            self._note_call(frame)
        self._capture_from_call(frame, captured_parameters)

    def trace_return(self, frame: FrameType, return_value: Any) -> None:
        if not frame.f_code.co_flags & FrameConstants.ASYNC_FLAGS:
            self._seen_frames.discard(frame)
        self._capture_returned(frame, return_value)

    def _user_calls(self) -> list[astroid.nodes.Call]:
        """Every call written in the user's files this scan read."""
        with self._parser_lock:
            parsers = list(self.parser_dict.values())
        statements = {id(node): node for parser in parsers for node in parser.line_mappings.values()
                      if node is not None}
        calls = {id(call): call for node in statements.values() for call in node.nodes_of_class(astroid.nodes.Call)}
        return list(calls.values())

    def _leave_out_unreadable_states(self) -> None:
        """Data the script made unreadable before it ended (the frames of a Spark session it
        stopped) can be neither tested nor explained: it is left out of the scan, with the reason,
        as data no variable holds is; the lineage around it is kept."""
        for state in self.scan_results.get_dataframes():
            if not state.names:  # dropped anyway, with the other nameless data
                continue
            try:
                reason = getattr(state, "unreadable_reason", None)
            except Exception as error:  # a frame that cannot even say whether it is readable
                reason = f"its state cannot be read ({type(error).__name__}: {error})"
            if not reason:
                continue
            logger.warning("%s of line %s is left out of the tests: %s.", ", ".join(sorted(state.names)),
                           state.line_no, reason)
            state.names.clear()

    def remove_nameless_states(self) -> None:
        models = self.scan_results.get_models()
        if any(model.validation_dataset for model in models):
            pair_labels_from_calls(models, self.scan_results.get_dataframes(), self._user_calls(),
                                   self.scan_results)
        for model in self.scan_results.get_models():
            split_outputs(model, self.scan_results)
        for state in self.scan_results.values:
            if isinstance(state, AbstractDataState):
                state.remove_nameless_parent_states()
        for model in self.scan_results.get_models():
            _repoint_model_data(model)
        self.scan_results.remove_nameless_states()

    # ------------------------------------------------------------------ user code and parsers

    def _take_project_folders(self, scan_globals: dict[str, Any] | None) -> None:
        """The folders of this scan's project inside the temporary folder; decisions cached for
        files of the temporary folder under other such folders are taken again."""
        script_file = None if scan_globals is None else scan_globals.get("__file__")
        folders = temp_project_folders(script_file, os.getcwd())
        if folders == self.temp_project_folders:
            return
        with self._user_code_cache_lock:
            self.temp_project_folders = folders
            for path in [path for path in self.user_code_cache if path.startswith(FrameConstants.TMP_PREFIX)]:
                del self.user_code_cache[path]

    def is_user_code(self, frame: FrameType) -> bool:
        if self.skip_module_paths is None:
            return True
        code = frame.f_code
        if code.co_filename == FrameConstants.SCRIPT_MARKER:
            # An earlier notebook cell was compiled under the same name: its functions' lines are
            # those of that cell, which this scan has no statements of, so they run as a library's.
            return self._script_codes.get(id(code)) is code
        path = FrameUtils.get_filename_from_frame(frame)
        with self._user_code_cache_lock:
            cached = self.user_code_cache.get(path)
            if cached is not None:
                return cached
            if path == FrameConstants.STRING_MARKER or path.startswith(FrameConstants.FROZEN_PREFIX) or (
                path.startswith(FrameConstants.TMP_PREFIX) and not path.startswith(self.temp_project_folders)
            ):
                self.user_code_cache[path] = False
                return False
            for prefix in list(self.skip_module_paths):
                if path.startswith(prefix):
                    self.user_code_cache[path] = False
                    return self.user_code_cache[path]
            self.user_code_cache[path] = True
            return True

    def _user_statement(self, frame: FrameType) -> NodeNG | None:
        """The statement a frame of the user's code is running; None for library code."""
        if not self.is_user_code(frame):
            return None
        try:
            parser = self._get_or_create_parser(FrameUtils.get_filename_from_frame(frame))
        except Exception as error:  # an unreadable source names nothing; the script goes on
            logger.debug("No statement for line %s: %s", frame.f_lineno, error)
            return None
        return parser.statement_at(frame)

    def _get_or_create_parser(self, frame_file: str) -> AstParser:
        parser = self.parser_dict.get(frame_file)
        if parser is not None:
            return parser
        with self._parser_lock:
            parser = self.parser_dict.get(frame_file)
            if parser is not None:
                return parser
            parser = AstParser()
            parser.parse_source(FrameUtils.get_code_source(frame_file))
            self.parser_dict[frame_file] = parser
            return parser


# The tracer's own instance test, as the class defines it: one replaced later is always asked.
_OWN_CAPTURE_TESTS = (TracerScannerImplementation._is_captured_type, TracerScannerImplementation._verdict_for)
