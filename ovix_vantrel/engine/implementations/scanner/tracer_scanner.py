"""The execution tracer: runs a script under the trace hooks and turns what it produces into states."""

from __future__ import annotations

import ast
import functools
import gc
import inspect
import logging
import os
import sys
import threading
import traceback
import typing
from collections import defaultdict, deque
from collections.abc import Callable, Generator, Hashable, Sequence, ValuesView
from contextvars import ContextVar
from types import CodeType, FrameType
from typing import Any

import astroid
from astroid.nodes import NodeNG
from pydantic import BaseModel, ConfigDict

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
from ovix_vantrel.engine.entities.scanner.base_state_objects import FuncStack, assign_unvalidated
from ovix_vantrel.engine.implementations.scanner.ast_parser import (
    AstParser,
    anonymous_return_names,
    instruction_span,
    part_at,
)
from ovix_vantrel.engine.implementations.scanner.callbacks import (
    COMPREHENSION_CODE_NAMES,
    CallSites,
    is_callback_candidate,
    is_comprehension,
)
from ovix_vantrel.engine.implementations.scanner.frame_utils import (
    FrameConstants,
    FrameUtils,
    call_label,
    label_first_call,
    temp_project_folders,
)
from ovix_vantrel.engine.implementations.scanner.in_place_edits import InPlaceEdit
from ovix_vantrel.engine.implementations.scanner.line_names import ANY_NAME, ChangedNames
from ovix_vantrel.engine.implementations.scanner.model_handlers import (
    FIT_METHODS,
    data_shape,
    handle_model_evaluate,
    handle_model_fit,
    handle_model_predict,
    pair_labels_from_calls,
    split_outputs,
    taken_model_state,
)
from ovix_vantrel.engine.implementations.scanner.pandas_objects import pandas_object_lacks
from ovix_vantrel.engine.entities.scanner.predictors import predictor_types
from ovix_vantrel.engine.implementations.scanner.process_state import ScriptGuard
from ovix_vantrel.engine.implementations.scanner.scan_results import CodeScannerResult
from ovix_vantrel.engine.implementations.scanner.transformer_names import names_given_by_transformer
from ovix_vantrel.engine.interfaces.scanner.code_scanner import AbstractCodeTracer
from ovix_vantrel.engine.interfaces.scanner.scan_results import exception_to_json, trace_removed_report

try:
    from ovix_vantrel._native import trace as _native_trace
except ImportError:  # a tree without the compiled core still scans, only slower
    _native_trace = None

logger = logging.getLogger(__name__)

_SKIPPED_CONTAINERS = (map, str, Generator)
_UNFOLDED_CONTAINERS = (Sequence, set)
_PROTOCOL_METHODS = ("fit", "predict")
_UNDECIDED = object()
_ABSENT = object()
_MODULE_CODE_NAME = "<module>"
_BY_INSTANCE_DICT = object()
_SLOT_WRAPPER = type(object.__getattribute__)
_RESUMABLE_FLAGS = inspect.CO_GENERATOR | FrameConstants.ASYNC_FLAGS
_MODEL_KINDS = (ClassifierProtocol,)
# A list of more parts than this is data of its own rather than parts put together by hand.
_MAX_PARTS = 1000
# A call-site hash's seed is an unsigned word.
_SEED_MASK = (1 << 64) - 1
# Exact types whose values a receiving statement reads far more often than data, and that are no data.
_PLAIN_VALUE_TYPES = frozenset({int, float, bool, complex, str, bytes, type(None)})
_hash_of_place = FrameUtils.hash_of_place
# The most bytes the copies of data kept as it was before its edits in place take in one scan.
EDIT_COPIES_BUDGET = 2**30


def hands_back_to_library(code: CodeType) -> bool:
    """Whether what a library function returns goes back to the library that called it, never to
    the user's code, although the user's frame is the one below it: NumPy runs the dispatcher of a
    public function (`np.sort` calls `_sort_dispatcher`) from C, in the user's call, to find the
    arguments that decide the implementation, and drops its tuple of those arguments."""
    if not code.co_name.endswith("_dispatcher"):
        return False
    numpy_file = getattr(sys.modules.get("numpy"), "__file__", None)
    return numpy_file is not None and code.co_filename.startswith(os.path.dirname(numpy_file) + os.sep)


def _is_class(value: Any) -> bool:
    # By the value's real type: an object's `__class__` is its own code, which may raise.
    return issubclass(type(value), type)


def _is_unfolded_container(value: Any) -> bool:
    """Whether a returned value is a container whose elements are looked at; an object that cannot
    say what it is (a mock still being built, a proxy whose `__class__` raises) is none."""
    try:
        return not isinstance(value, _SKIPPED_CONTAINERS) and isinstance(value, _UNFOLDED_CONTAINERS)
    except Exception:
        return False


def _successful_exit(error: SystemExit) -> bool:
    """Whether the exit status the interpreter would give is 0: no code, or a code equal to 0."""
    code = error.code
    return code is None or (isinstance(code, int) and code == 0)


def _registry_sizes() -> tuple[int, int]:
    return len(DataStateFactory.registry), len(AgentStateFactory.registry)


def _type_verdict(value_type: type, kinds: tuple) -> Any:
    """True or False when the type decides the instance test for all its instances;
    _BY_INSTANCE_DICT when only an instance's own dict can add the model methods; None otherwise."""
    concrete = tuple(kind for kind in kinds if kind is not ClassifierProtocol)
    if ClassifierProtocol in kinds:
        concrete += predictor_types()  # models that predict without a `fit` of their own
    try:
        if issubclass(value_type, concrete) or issubclass(value_type, ClassifierProtocol):
            return True
    except TypeError:
        return None
    # A type whose attribute lookup is its C slot (numbers, text, numpy scalars) finds attributes
    # only where the lookup of the class finds them; a Python-level `__getattr__` or
    # `__getattribute__` may make up any name.
    hooks = getattr(value_type, "__getattr__", None) is not None or (
        value_type.__getattribute__ is not object.__getattribute__
        and not isinstance(value_type.__getattribute__, _SLOT_WRAPPER)
    )
    in_class = any(name in vars(klass) for klass in value_type.__mro__ for name in _PROTOCOL_METHODS)
    if hooks or in_class:
        return None
    return _BY_INSTANCE_DICT if value_type.__dictoffset__ else False


_PROTOCOL_MEMBERS: dict[type, tuple[tuple[str, bool], ...] | None] = {}


def _protocol_members(kind: type) -> tuple[tuple[str, bool], ...] | None:
    """A runtime protocol's members, each with whether the protocol makes it a method; None for
    a kind that is no protocol or whose members cannot be listed."""
    if kind not in _PROTOCOL_MEMBERS:
        members = None
        if getattr(kind, "_is_protocol", False) and getattr(kind, "_is_runtime_protocol", False):
            names = getattr(kind, "__protocol_attrs__", None)
            if names is None:
                lister = getattr(typing, "_get_protocol_attrs", None)
                names = lister(kind) if lister is not None else None
            if names is not None:
                members = tuple((name, callable(getattr(kind, name, None))) for name in sorted(names))
        _PROTOCOL_MEMBERS[kind] = members
    return _PROTOCOL_MEMBERS[kind]


def _has_protocol_members(value: Any, kinds: tuple) -> bool:
    """isinstance(value, kinds) for a value of a type that subclasses none of them but may gain a
    protocol's members through attribute hooks: the protocols' own member test, with the members
    listed once instead of on every call (the test runs for every local on every traced line)."""
    for kind in kinds:
        if not getattr(kind, "_is_protocol", False):
            continue
        members = _protocol_members(kind)
        if members is None:
            if isinstance(value, kind):
                return True
            continue
        if all(
            hasattr(value, name) and (not is_method or getattr(value, name) is not None)
            for name, is_method in members
        ):
            return True
    return False


def _lacks_model_methods(value: Any, value_type: type) -> bool:
    """True for a plain pandas frame or series that cannot have a model's `fit`."""
    return pandas_object_lacks(value, value_type, _PROTOCOL_METHODS[0])


def _instance_verdict(value: Any, value_type: type, verdict: Any, kinds: tuple) -> bool:
    """isinstance(value, kinds), from the verdict of the value's type where the value is what its
    type says, else from the instance."""
    if value.__class__ is not value_type:  # a proxy may claim another class
        return isinstance(value, kinds)
    if verdict is None:
        if kinds is _MODEL_KINDS and _lacks_model_methods(value, value_type):
            return False
        return _has_protocol_members(value, kinds)
    if verdict is not _BY_INSTANCE_DICT:
        return verdict
    attributes = getattr(value, "__dict__", None)
    if type(attributes) is not dict:
        return isinstance(value, kinds)
    return attributes.get("fit") is not None and attributes.get("predict") is not None


def _joined_stack(head: tuple[str, ...], tail: tuple[str, ...]) -> FuncStack:
    """FuncStack(head + tail), with one copy of entries where the compiled core is there."""
    if _native_trace is None:
        return FuncStack(head + tail)
    return _native_trace.joined_stack(FuncStack, head, tail)


def _loop_entry(loop: NodeNG) -> str:
    return f"{loop.as_string().splitlines()[0]},#{loop.lineno}"


def _stack_at_line(func_stack: tuple[str, ...], current: NodeNG | None, binding: NodeNG | None) -> tuple[str, ...]:
    """The function stack of a frame with its innermost loop entries taken from the statement
    `binding` instead of `current`: a value bound in a loop's last line is seen at the next
    header, and one bound before a loop at the loop's first line."""
    current_loops = AstParser.find_all_enclosing_loop_astroid(current) if current is not None else []
    binding_loops = AstParser.find_all_enclosing_loop_astroid(binding) if binding is not None else []
    if not current_loops and not binding_loops:
        return func_stack
    outer = func_stack[: len(func_stack) - len(current_loops)]
    return FuncStack(outer + tuple(_loop_entry(loop) for loop in reversed(binding_loops)))


def _iteration_names(node: NodeNG | None) -> set[str]:
    if node is None:
        return set()
    return {
        name
        for loop in AstParser.find_all_enclosing_loop_astroid(node)
        for name, _ in AstParser.get_loop_iterated_variables(loop)
    }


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


class UnabletoGetSourceError(Exception):
    pass


class UnstructuredTarget(BaseModel):
    model_config = ConfigDict(arbitrary_types_allowed=True)

    parent_name: str
    node: NodeNG
    parent_state: AbstractAgentState
    func_stack: tuple[str, ...]
    func_mapping: FunctionMapping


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
        self.label = next((call_label(names) for names in self.parents.values() if names), None)
        self.tuple_return = tuple_return
        self._anonymous: frozenset[str] | None = None

    def anonymous(self, frame: FrameType) -> frozenset[str]:
        """`anonymous_return_names` of the statement for a value returned at the frame's instruction."""
        if self._anonymous is None:
            self._anonymous = frozenset(anonymous_return_names(self.node, self.bound, frame))
        return self._anonymous


_NO_STATEMENT_INFO: tuple[dict[str, set[str]], list[str]] = ({}, [])


def _settrace_all_threads(trace_function: Any) -> None:
    """Installs (or with None removes) a Python trace function on every thread, running or future.

    With the compiled core the function is called through its trampoline rather than through
    `sys.settrace`, whose write-back of `f_locals` turns a module-level comprehension's loop
    variable into None on interpreters that inline comprehensions (see the trampoline).
    """
    if _native_trace is None:
        if hasattr(threading, "settrace_all_threads"):
            threading.settrace_all_threads(trace_function)
        else:
            threading.settrace(trace_function)
            sys.settrace(trace_function)
        return
    threading.settrace(None if trace_function is None else _NewThreadTrace(trace_function))
    _native_trace.set_python_trace_all_threads(trace_function)


class _CodeSite:
    """What the user-code filter reads of a frame, for a frame the dispatcher has yet to run."""

    __slots__ = ("f_code", "f_globals")

    def __init__(self, code: Any, frame_globals: dict[str, Any] | None) -> None:
        self.f_code = code
        self.f_globals = {} if frame_globals is None else frame_globals


class _NewThreadTrace:
    """The hook a new thread installs itself: its first event moves the thread onto the trampoline."""

    def __init__(self, trace_function: Any) -> None:
        self.trace_function = trace_function

    def __call__(self, frame: FrameType, event: str, arg: Any) -> Any:
        _native_trace.set_python_trace(self.trace_function)
        return self.trace_function(frame, event, arg)


class TracerScannerImplementation(AbstractCodeTracer):
    # The C-level dispatcher does the per-event filtering; the Python `tracer` is the reference.
    native_dispatch: bool = _native_trace is not None
    # Whether statements that edit data in place are steps of the lineage: only line events see
    # them, so a scan that is to find what the profile hook finds leaves them out.
    record_edits_in_place: bool = True

    def __init__(self, skip_module_paths: set[str] | None = None, user_code_cache: dict[str, bool] | None = None):
        self._init_scanner(skip_module_paths, user_code_cache)
        self._frame_id_index: defaultdict[int, int] = defaultdict(int)
        self._frame_stack_cache: dict[tuple, tuple[str, ...]] = {}
        self._call_stacks: dict[tuple[int, int, int], tuple[str, ...]] = {}
        self._call_bases: dict[tuple[int, int], tuple[tuple[str, ...], str]] = {}
        self._call_site_places: dict[tuple[int, int, int], tuple[CodeType, bytes]] = {}
        self._scopes: dict[tuple[int, int], tuple[CodeType, AstParser, tuple[str, bool, tuple[str, ...]]]] = {}
        self._code_files: dict[Any, str] = {}
        self._seen_frames: set[FrameType] = set()
        self._user_code_cache_lock = threading.RLock()
        # A scan takes its own; until then, the folder the scanner was made in.
        self.temp_project_folders: tuple[str, ...] = temp_project_folders(None, os.getcwd())
        self._parser_lock = threading.Lock()
        self._loop_vars_lock = threading.Lock()
        self._user_functions_lock = threading.Lock()
        self._frame_id_index_lock = threading.Lock()
        self._frame_stack_cache_lock = threading.Lock()
        # Per scan (reset by `scan`): names already given in each scope and the last line each
        # traced frame ran.
        self._names_in_scope: set[tuple[tuple[str, ...], str]] = set()
        self._last_lines: dict[tuple[int, int], int] = {}
        self._node_infos: dict[int, tuple[NodeNG, tuple]] = {}
        # Per scan: each (object, statement, stack) an edit in place made a step for, and the bytes
        # the copies of the data as it was before its edits take.
        self._edit_steps: set[tuple[int, int, tuple[str, ...]]] = set()
        self._edited_objects: set[int] = set()
        self._copied_bytes = 0
        self._edit_budget_spent = False
        self.return_tuple_var: ContextVar[deque | None] = ContextVar("return_tuple_var", default=None)
        self._tuple_parts: dict[int, tuple[NodeNG, list[NodeNG]]] = {}
        self._tracked_function_handlers = model_hooks(self._user_statement)
        for method in FIT_METHODS:
            self._tracked_function_handlers[method] = self._noting_trainers(self._tracked_function_handlers[method])
        self._hook_failures: set[tuple] = set()
        self._changed_names = ChangedNames()
        self._line_facts_memo: dict[tuple[int, int], tuple[CodeType, Any]] = {}
        self._active_dispatcher: Any = None
        self._dispatching_natively = False
        # Per scan: for each function that library code or a comprehension called, how many states
        # the store held when its last traced call started; the places the reference tracer saw
        # call them; and the repeated callback frame each thread is running untraced. A function
        # that a model's fit ran inside is no per-row callback: every call is traced.
        self._callback_candidates: dict[CodeType, int] = {}
        self._training_functions: set[CodeType] = set()
        self._call_sites = CallSites()
        self._skipped_frames = threading.local()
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
        # Per scan (the parsers are): what a return into the user's code meets, by code object and instruction.
        self._return_sites: dict[tuple[int, int], _ReturnSite] = {}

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
        self._loop_iterations: dict[int, tuple[NodeNG, frozenset[str]]] = {}
        self._start_scan(cmd, scan_globals)
        self._frame_id_index.clear()
        self._frame_stack_cache.clear()
        self._call_site_places.clear()
        self._call_stacks.clear()
        self._call_bases.clear()
        self._scopes.clear()
        self._code_files.clear()
        self._seen_frames.clear()
        self._default_base_frame: FrameType | None = None
        self._names_in_scope = set()
        self._last_lines = {}
        self._node_infos = {}
        self._tuple_parts = {}
        self._edit_steps = set()
        self._edited_objects = set()
        self._copied_bytes = 0
        self._edit_budget_spent = False
        self._hook_failures = set()
        self._changed_names = ChangedNames()
        self._line_facts_memo = {}
        self._callback_candidates = {}
        self._training_functions = set()
        self._call_sites.clear()
        self._skipped_frames = threading.local()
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
        for kept in (self._frame_id_index, self._frame_stack_cache, self._call_stacks, self._call_bases,
                     self._scopes, self._code_files, self._last_lines, self._node_infos, self._tuple_parts,
                     self._callback_candidates,
                     self._call_site_places):
            kept.clear()
        self._changed_names = ChangedNames()
        self._line_facts_memo = {}
        self._edit_steps = set()
        self._edited_objects = set()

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
        self._return_sites = {}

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
        try:
            try:
                with guard:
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
            self._remove_trace()
            if freezing:
                gc.unfreeze()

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
        # The callers held for the call sites hold the script's objects.
        self._call_sites.clear()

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
        elif event == "return":
            if hands_back_to_library(frame.f_code):
                return
            caller_frame = FrameUtils.get_back_frame(frame, self._default_base_frame)
            if caller_frame is not None and self._is_traced_user_code(caller_frame):
                self.trace_return(frame, arg)
        elif event == "line":
            if self._is_traced_user_code(frame):
                self.trace_line(frame)

    def _is_traced_user_code(self, frame: FrameType) -> bool:
        """Whether the frame's events are traced: the user's code, but not a comprehension's own."""
        return not is_comprehension(frame.f_code) and self.is_user_code(frame)

    def _called_back(self, frame: FrameType) -> FrameType | None:
        """The caller of a frame that may be a callback: library code or a comprehension calling a
        plain user function; None for any other call."""
        if (not is_callback_candidate(frame.f_code, self._tracked_function_handlers)
                or frame.f_code in self._training_functions):
            return None
        caller = frame.f_back
        if caller is None or self._is_traced_user_code(caller):
            return None
        return caller

    def _repeats_call_site(self, frame: FrameType) -> bool:
        """Whether a user frame called by library code or a comprehension repeats its function's
        last call from the same place (the reference of the compiled dispatcher's test)."""
        caller = self._called_back(frame)
        if caller is None:
            return False
        # The library call is its outermost frame: the one the user's traced frame below it runs.
        entry = caller
        while entry.f_back is not None and not self._is_traced_user_code(entry.f_back):
            entry = entry.f_back
        repeated, first_repeat = self._call_sites.repeats(frame.f_code, entry, caller)
        if first_repeat and not self._callback_repeated(frame.f_code):
            return False
        return repeated

    def _callback_repeated(self, code: CodeType) -> bool:
        """A place called the function of `code` again: what its first, traced call recorded (every
        state registered since that call started: nothing but the library runs between the two
        calls) is dropped when the scan ends, and its later calls from there run untraced (True).
        A function whose traced call trained a model (a fit run by `joblib.Parallel` or a pool's
        `map`) is no per-row callback: it keeps what it recorded and every call is traced (False).
        Its own thread's first call has returned by the time it repeats, so the fit has been heard."""
        start = self._callback_candidates.pop(code, None)
        if code in self._training_functions:
            return False
        if start is not None:
            self._callback_states.extend(self.scan_results.registered_since(start))
        return True

    def _noting_trainers(self, hook: Callable[..., None]) -> Callable[..., None]:
        """The fit hook, noting first the functions the fit runs inside: what tells a training
        function from a per-row callback, whatever the other threads do meanwhile."""
        def noted(frame: FrameType, scan_results: Any) -> None:
            caller = frame.f_back
            while caller is not None:
                self._training_functions.add(caller.f_code)
                caller = caller.f_back
            hook(frame=frame, scan_results=scan_results)

        return noted

    def trace_line(self, frame: FrameType, looked: tuple[int, dict[str, Any]] | None = None) -> None:
        # The compiled dispatcher hands a line that edits data in place to this handler whole
        # (`_line_is_looked_at`): the edit is known before it runs, while the data is as it was.
        edit = self._edit_about_to_run(frame) if looked is None else None
        self._capture_local_variable_names(frame, looked)
        if edit is not None:
            self._record_edit_in_place(frame, edit)
        self._capture_unstructured_states(frame)
        self._populate_unstructured_targets(frame)

    def _edit_about_to_run(self, frame: FrameType) -> InPlaceEdit | None:
        """The edit in place the statement at the frame's line makes, at the line event that starts
        the statement; None elsewhere (a statement over several lines has an event per line)."""
        facts = self._line_facts(frame)
        if not facts or not self.record_edits_in_place:
            return None
        edit = facts[0].in_place_edits.get(frame.f_lineno)
        if edit is None:
            return None
        previous = self._changed_names.last_event_line((id(frame), self._frame_id_index.get(id(frame), 0)))
        if previous is not None and edit.first_line <= previous <= edit.last_line:
            return None
        return edit

    def _record_edit_in_place(self, frame: FrameType, edit: InPlaceEdit) -> None:
        """A new state of each recorded data the statement is about to edit, on the statement's line,
        with the data as it stood and the data the statement reads as parents. The states of the data
        so far keep a copy of it as it stands; the new state holds the data itself, which the
        statement changes next. A statement run again in a loop is one step."""
        frame_locals = FrameUtils.frame_locals(frame, copy=False)
        func_stack = self._create_func_stack(frame)
        for edited in edit.edited:
            name, value = _edited_value(frame_locals, edited)
            if value is _ABSENT or not isinstance(value, self.data_types_to_capture):
                continue
            before = self.scan_results.get_dataframe_by_id_and_func_stack(id(value), func_stack)
            step_key = (id(value), id(edit.statement), func_stack)
            if before is None or step_key in self._edit_steps or not self._may_copy(before, edit):
                continue
            self._edit_steps.add(step_key)
            self._edited_objects.add(id(value))
            self.scan_results.hand_over(id(value), before.copied_value())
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
                if read is _ABSENT or not isinstance(read, self.data_types_to_capture):
                    continue
                found = self.scan_results.get_dataframe_by_id_and_func_stack(id(read), func_stack)
                if found is not None and found is not before and found not in parents:
                    parents.append(found)
            for parent in parents:
                step.parent.add(parent)
                parent.children.add(step)
                mapping.function_arguments.add(parent.state_id)
            self._names_in_scope.add((func_stack, name))
            self._add_state(step, frame, {"parent_func_mapping": mapping})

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

    def _populate_unstructured_targets(self, frame: FrameType) -> None:
        if not self.agent_types_to_capture:
            return  # no agent state can exist before an agent library's types are taken
        parser = self._get_or_create_parser(FrameUtils.get_filename_from_frame(frame))
        mapped_node = parser.line_mappings.get(frame.f_lineno)
        if mapped_node is None:
            return
        agent_names = self.scan_results.list_agents()
        if not agent_names:
            return  # no statement can read an agent yet
        parents_dict, return_names = self._node_info(mapped_node)
        for parent_name in list(parents_dict):
            if parent_name not in self.scan_results.list_agents():
                continue
            parent_object_id = self.scan_results.get_agent_state(parent_name).object_id
            func_stack = self._create_func_stack(frame)
            parent_state = self.scan_results.get_agent_by_id_and_func_stack(parent_object_id, func_stack)
            if parent_state is None:
                continue
            for return_name in return_names:
                self.unstructured_targets[return_name] = UnstructuredTarget(
                    parent_name=parent_name,
                    node=mapped_node,
                    parent_state=parent_state,
                    func_stack=self._create_func_stack(frame),
                    func_mapping=FunctionMapping(
                        function_name=call_label(parents_dict[parent_name]),
                        function_arguments={parent_state.state_id},
                    ),
                )

    def _capture_unstructured_states(self, frame: FrameType) -> None:
        if not self.unstructured_targets:
            return
        frame_locals = FrameUtils.frame_locals(frame, copy=False)
        made: list[tuple[str, UnstructuredTarget]] = []
        # Other traced threads register targets meanwhile: walk a snapshot.
        for name, target in list(self.unstructured_targets.items()):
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
            self.scan_results.add_result(new_state)
            made.append((name, target))
        for name, target in made:
            # A newer target registered for the same name by another thread stays pending.
            if self.unstructured_targets.get(name) is target:
                self.unstructured_targets.pop(name, None)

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
        if may_be_called_back is not False and self._called_back(frame) is not None:
            self._callback_candidates[frame.f_code] = self.scan_results.registered_count()
        self._capture_from_call(frame, captured_parameters)

    def trace_return(self, frame: FrameType, return_value: Any) -> None:
        if not frame.f_code.co_flags & FrameConstants.ASYNC_FLAGS:
            self._seen_frames.discard(frame)
        self._capture_returned(frame, return_value)

    def _capture_returned(self, frame: FrameType, return_value: Any) -> None:
        """Capture the returned value (or, for None, what the call worked on) and the values of
        the sequences and sets it holds, however deep."""
        value = return_value
        if value is None:
            value = self._returned_subject(frame)
        # One mapping for all the values of one return, made when the first of them is captured.
        function_mapping: FunctionMapping | None = None
        stack = [value]
        # Held by identity and kept alive, so a container that holds itself is unfolded once.
        unfolded: dict[int, Any] = {}
        while stack:
            element = stack.pop()
            if self._is_captured_type(element):
                if function_mapping is None:
                    function_mapping = FunctionMapping.anonymous()
                self._capture_from_return(frame, element, function_mapping)
            elif not _is_unfolded_container(element):
                continue
            elif id(element) not in unfolded:
                unfolded[id(element)] = element
                try:
                    elements = list(element)
                except Exception:  # a sequence that cannot be iterated holds nothing to capture
                    continue
                stack.extend(elements)

    def _returned_subject(self, frame: FrameType) -> Any:
        """The object a call worked on when it returned None: a constructor's or an in-place method's."""
        frame_locals = FrameUtils.frame_locals(frame, copy=False)
        subject = frame_locals.get("self")
        if self._is_captured_type(subject):
            return subject
        kwargs = frame_locals.get("kwargs")
        if kwargs and isinstance(kwargs, dict):
            subject = kwargs.get("self")
            if self._is_captured_type(subject):
                return subject
        return None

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
        return parser.line_mappings.get(frame.f_lineno)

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

    # ------------------------------------------------------------------ local names

    def _capture_local_variable_names(self, frame: FrameType, looked: tuple[int, dict[str, Any]] | None = None) -> None:
        """Names the values of captured types the line before bound or read. `looked`: the look the
        compiled dispatcher took at the line, keeping the frame's line records itself: the line of
        the frame's last look and the captured locals that may have changed since."""
        if looked is None:
            looked = self._look_at_line(frame)
            if looked is None:
                return
        previous_line, captured = looked
        if not captured:
            return  # most lines: the stack, its walk and its memo are not needed
        frame_ast_dict, node, loop_node = self._line_facts(frame)
        loop_names = set(self._loop_iteration_names(loop_node)) if loop_node is not None else set()
        binding_stack = None
        func_stack = self._create_func_stack(frame)
        for name, value in captured.items():
            state = self.scan_results.get_best_state_by_id_and_func_stack(id(value), func_stack)
            if state is None:
                if binding_stack is None:
                    binding_node = frame_ast_dict.line_mappings.get(previous_line)
                    binding_stack = _stack_at_line(func_stack, node, binding_node)
                    loop_names |= _iteration_names(binding_node)
                # An iteration variable would get one state per iteration.
                if name in loop_names:
                    continue
                if (binding_stack, name) not in self._names_in_scope:
                    self._record_unreturned_value(frame, name, value, previous_line, binding_stack, frame_ast_dict)
                continue
            self._names_in_scope.add((func_stack, name))
            state.names.add(name)
            if state.state_name is None:
                state.state_name = name

    def _look_at_line(self, frame: FrameType) -> tuple[int, dict[str, Any]] | None:
        """The line of the frame's last look and its captured locals that may have changed since,
        with the frame's line records moved on; None for a line whose locals are not looked at."""
        # Every line event counts, also those of lines that are not looked at: the names the line
        # before may have changed wait for the frame's next look.
        frame_key = (id(frame), self._frame_id_index.get(id(frame), 0))
        self._changed_names.note_line(frame_key, frame.f_code, frame.f_lineno)
        facts = self._line_facts(frame)
        if not facts or self._frame_below(frame) is None:
            return None  # nothing to look at, or no scope to record a state in (its stack would be empty)
        self._note_looked_at_line(frame, facts)
        # The statement that bound a value is the one that ran last in this frame; before the
        # first line of a call, that is the call itself, whose parameters are bound on its line.
        previous_line = self._last_lines.get(frame_key, frame.f_code.co_firstlineno)
        self._last_lines[frame_key] = frame.f_lineno
        changed = self._changed_names.take(frame_key, module_level=not frame.f_code.co_flags & inspect.CO_OPTIMIZED)
        return previous_line, self._captured_locals(frame, changed)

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
        with self._parser_lock:
            parser = self.parser_dict.get(frame_file)
        if parser is None:
            return None
        node = parser.line_mappings.get(frame.f_lineno)
        if node is not None and AstParser.is_list_comprehension(node):
            return False
        loop_node = AstParser.find_enclosing_loop_astroid(node) if node is not None else None
        return parser, node, loop_node

    def _line_records(self) -> tuple:
        """The scan's per-frame line records, for the compiled dispatcher, which keeps them itself
        on the lines it finds need no look: the frames' call counts, the line each frame's last
        look ran, then what `ChangedNames.shared_records` gives."""
        return (self._frame_id_index, self._last_lines, *self._changed_names.shared_records())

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
        if looked and self.record_edits_in_place and frame.f_lineno in facts[0].in_place_edits:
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
            with self._loop_vars_lock:
                self._loop_vars |= variables
            known = (loop_node, frozenset(name for name, _ in variables))
            self._loop_iterations[id(loop_node)] = known
        return known[1]

    def _record_unreturned_value(self, frame: FrameType, name: str, value: Any, line: int,
                                 func_stack: tuple[str, ...], parser: AstParser) -> None:
        """A data value that reached a new name without passing through a traced return: an
        attribute (`dataset.data`), a C function (`np.zeros`), a subscript. It is recorded at
        the line that ran last in the frame, without parents."""
        self._names_in_scope.add((func_stack, name))
        if self._is_model(value):
            state = taken_model_state(parser.line_mappings.get(line), name, value, line, func_stack,
                                      self.scan_results, functools.partial(FrameUtils.read_name, frame))
            if state is not None:
                self._add_state(state, frame)
            return
        if not isinstance(value, self.data_types_to_capture):
            return
        node = parser.line_mappings.get(line)
        new_state = DataStateFactory.create_datastate(
            names={name}, state_name=name, line_no=line, value=value, func_stack=func_stack, node=node,
        )
        if new_state is None:
            return
        if node is not None:
            # What the binding statement read is where the value came from (`scores =
            # model.predict_proba(X)[:, 1]` reads X): the lineage goes on through the subscript.
            unfiltered_parents, _ = self._node_info(node)
            function_mapping = FunctionMapping()
            label_first_call(function_mapping, unfiltered_parents)
            for parent in self._data_parents(frame, value, func_stack, unfiltered_parents, function_mapping):
                if parent is not new_state:
                    new_state.parent.add(parent)
                    parent.children.add(new_state)
            if new_state.parent:
                new_state.parent_func_mapping = function_mapping
        self._add_state(new_state, frame)

    def _captured_locals(self, frame: FrameType, names: Any = ANY_NAME) -> dict[str, Any]:
        """The frame's locals of captured types, in the frame's own order; with `names`, only those."""
        if names is ANY_NAME:
            return {
                name: value
                for name, value in FrameUtils.frame_locals(frame).items()
                if not _is_class(value) and self._is_captured_type(value)
            }
        frame_locals = FrameUtils.frame_locals(frame, copy=False)
        captured = {
            name: frame_locals[name]
            for name in names
            if name in frame_locals and not _is_class(frame_locals[name])
            and self._is_captured_type(frame_locals[name])
        }
        if len(captured) < 2:
            return captured
        return {name: captured[name] for name in list(frame_locals) if name in captured}

    # ------------------------------------------------------------------ function stacks

    def _frame_below(self, frame: FrameType) -> FrameType | None:
        """The frame the stack walk goes on to from `frame`; None where the stack of `frame` is empty."""
        if frame.f_code.co_flags & FrameConstants.ASYNC_FLAGS:
            return FrameUtils.get_back_frame(frame, self._default_base_frame)
        return frame.f_back

    def _create_func_stack(self, caller_frame: FrameType) -> tuple[str, ...]:
        # Within one call of a plain function the frames below it stay as they are, so the stack
        # is known from the call and its current instruction alone; a generator's frame is resumed
        # from anywhere and walks every time.
        known = self._known_stack(caller_frame)
        if known is not None:
            return known
        return self._walked_stack(caller_frame)

    def _walked_stack(self, caller_frame: FrameType) -> tuple[str, ...]:
        """The frame's stack from a walk down the frames below it, kept for its call.

        The walk stops where it leaves the user's code, so it is short. What each frame adds
        depends on its code location, worked out once, and on its call site, whose hash is
        made once per state of the frames walked (the cache key).
        Only the loops around the frame's own current line change within the call: the rest
        (every frame below, and the frame's scope) is kept per call."""
        walked = []
        top_is_module = False  # whether the entry the stack starts with is a bare module scope
        # The stack of a traced caller below a function frame is the start of this one: the walk
        # stops there, so that a call at the bottom of a deep recursion costs what a shallow one does.
        below: tuple[str, ...] | None = None
        current = caller_frame
        use_counts = self._frame_id_index
        while True:
            back = self._frame_below(current)
            if back is None:
                break
            name, module_scope, loop_entries = self._scope_at(current)
            if module_scope and top_is_module and not loop_entries:
                break
            # Read without the lock: the reading of one entry is atomic, a missing one reads 0.
            use_count = use_counts.get(id(current), 0)
            walked.append((current, back, use_count, name, module_scope, loop_entries))
            top_is_module = module_scope
            if not module_scope:
                below = self._known_stack(back)
                if below is not None:
                    break
            current = back
        if below is not None:
            result = _joined_stack(below, self._stack_entries(walked))
        else:
            # The frames walked are all suspended or paused at this event: their instructions are
            # those they had during the walk.
            key = tuple((id(current), use_count, current.f_lasti, id(current.f_code), id(back), back.f_lasti,
                         id(back.f_code)) for current, back, use_count, *_ in walked)
            result = self._frame_stack_cache.get(key)
            if result is None:
                result = self._stack_entries(walked)
                with self._frame_stack_cache_lock:
                    self._frame_stack_cache[key] = result
        self._remember_stack(caller_frame, result, walked)
        return result

    def _stack_entries(self, walked: list) -> tuple[str, ...]:
        """The stack entries of the walked frames, outermost first."""
        stack: deque[str] = deque()
        for current, back, use_count, name, module_scope, loop_entries in walked:
            stack.extendleft(loop_entries)
            if not module_scope:
                name = f"{name},{self._call_site_hash(back, id(current), use_count)}"
            stack.appendleft(name)
        return FuncStack(stack)

    def _traced_call_key(self, frame: FrameType) -> tuple[int, int] | None:
        """The frame's identity and call count where its stack is kept per call: a traced call
        of a plain function; None otherwise."""
        if frame.f_code.co_flags & _RESUMABLE_FLAGS:
            return None
        call_count = self._frame_id_index.get(id(frame), 0)
        return (id(frame), call_count) if call_count else None

    def _known_stack(self, frame: FrameType) -> tuple[str, ...] | None:
        """The frame's stack as kept for its call, without a walk; None when it is not kept."""
        call_key = self._traced_call_key(frame)
        if call_key is None:
            return None
        memo_key = (*call_key, frame.f_lasti)
        known = self._call_stacks.get(memo_key)
        if known is not None:
            return known
        base = self._call_bases.get(call_key)
        if base is None:
            return None
        name, _, loop_entries = self._scope_at(frame)
        if name != base[1]:
            return None
        result = _joined_stack(base[0], tuple(reversed(loop_entries))) if loop_entries else base[0]
        self._call_stacks[memo_key] = result
        return result

    def _remember_stack(self, frame: FrameType, result: tuple[str, ...], walked: list) -> None:
        call_key = self._traced_call_key(frame)
        if call_key is None:
            return
        self._call_stacks[(*call_key, frame.f_lasti)] = result
        if walked:
            name, loop_entries = walked[0][3], walked[0][5]
            base = FuncStack(result[:len(result) - len(loop_entries)]) if loop_entries else result
            self._call_bases[call_key] = (base, name)

    def _call_site_hash(self, back: FrameType, frame_id: int, use_count: int) -> str:
        """The call-site hash of the frame `back` at its current instruction, for the traced call
        at address `frame_id` that address's `use_count`-th: one call's own, so that calls from
        one place (a loop's iterations) stay apart even while an earlier call's frame lives on.
        What the hash is made of is the same for every frame of one code at one instruction
        (every level of a recursion calls from the same place): it is put together once for them
        all, with the code object kept, so that its identity is not reused while the entry lives.
        The hash itself is made anew at each call: a memo of it, keyed by the call, cost more
        to look up and fill than the hash, and nearly every call missed it."""
        code = back.f_code
        place_key = (id(code), back.f_lasti, back.f_lineno)
        place = self._call_site_places.get(place_key)
        if place is None or place[0] is not code:
            place = self._call_site_places[place_key] = (code, FrameUtils.place_of_frame(back))
        # The three numbers mixed, not summed: a sum is the same for a call whose frame lives
        # at a fresh address (count 1 again) as for the call before it.
        return _hash_of_place(place[1], hash((id(back), frame_id, use_count)) & _SEED_MASK)

    def _scope_at(self, frame: FrameType) -> tuple[str, bool, tuple[str, ...]]:
        """The scope name of the frame's function, whether that is the module, and the entries of
        the loops around its current line, innermost first."""
        code = frame.f_code
        location = (id(code), frame.f_lineno)
        known = self._scopes.get(location)
        if known is not None and known[0] is not code:
            known = None  # another code object at the address of one that is gone
        # A file keeps its parser for the whole scan, so a scope worked out once stands; a
        # "<string>" code object's file is named after the module of the frame that runs it.
        from_string = code.co_filename == FrameConstants.STRING_MARKER
        if known is not None and not from_string:
            return known[2]
        file = self._code_files.get(code)
        if file is None:
            file = FrameUtils.get_filename_from_frame(frame)
            if not from_string:  # named after the frame's module
                self._code_files[code] = file
        with self._parser_lock:
            parser = self.parser_dict.get(file)
        if parser is None:
            # No entry: the file may get its parser later in the scan.
            return FrameConstants.MAIN_FUNC, True, ()
        if known is not None and known[1] is parser:
            return known[2]
        # The module frame is told by its code object, not by the name of its scope: a
        # function the user named "main" is a function like any other.
        function = None if code.co_name == _MODULE_CODE_NAME else parser.function_at(frame.f_lineno)
        name = FrameConstants.MAIN_FUNC if function is None else function.repr_name()
        loops = AstParser.find_all_enclosing_loop_astroid(parser.line_mappings[frame.f_lineno])
        scope = (name, function is None, tuple(_loop_entry(loop) for loop in loops))
        with self._user_functions_lock:
            self.user_functions.add(name)
        self._scopes[location] = (code, parser, scope)
        return scope

    # ------------------------------------------------------------------ capture of returned values

    def _receiving_statement(self, caller_frame: FrameType) -> NodeNG | None:
        """The statement on the receiving line, or for a tuple assignment the part this value belongs to."""
        frame_ast_dict = self._get_or_create_parser(FrameUtils.get_filename_from_frame(caller_frame))
        mapped_node = frame_ast_dict.line_mappings.get(caller_frame.f_lineno)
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
        return_tuple = self.return_tuple_var.get()
        pending_here = isinstance(return_tuple, _PendingSplit) and return_tuple.continues(mapped_node, caller_frame)
        if not pending_here and isinstance(mapped_node, astroid.nodes.Assign):
            return_tuple = _PendingSplit(AstParser.split_tuple_return(mapped_node), mapped_node, caller_frame)
            self.return_tuple_var.set(return_tuple)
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
            parser = self._get_or_create_parser(FrameUtils.get_filename_from_frame(caller_frame))
            node = parser.line_mappings.get(caller_frame.f_lineno)
            if node is not None and AstParser.is_tuple_return(node):
                site = _ReturnSite(code, node, _NO_STATEMENT_INFO, tuple_return=True)
            else:
                site = _ReturnSite(code, node, _NO_STATEMENT_INFO if node is None else self._node_info(node))
            if code.co_filename != FrameConstants.STRING_MARKER:
                self._return_sites[key] = site
        if not site.tuple_return:
            return site
        node = self._receiving_statement(caller_frame)
        return _ReturnSite(code, node, _NO_STATEMENT_INFO if node is None else self._node_info(node))

    def _capture_from_return(self, frame: FrameType, return_value: object, function_mapping: FunctionMapping) -> None:
        caller_frame = FrameUtils.get_back_frame(frame, self._default_base_frame)
        if caller_frame is not None:
            self._capture_into_caller(caller_frame, return_value, function_mapping, _method_subject(frame))

    def _capture_into_caller(self, caller_frame: FrameType, return_value: object, function_mapping: FunctionMapping,
                             returning_self: object = None) -> None:
        """Record a value a call returned into the user's frame `caller_frame`; `returning_self` is
        the object whose method returned it, if a method did."""
        func_stack = self._create_func_stack(caller_frame)
        if self.scan_results.get_state_by_id_and_func_stack(id(return_value), func_stack):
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
        if self._is_model(return_value):
            new_state = self._make_model_state_from_return(caller_frame, return_value, mapped_node, func_stack)
        elif isinstance(return_value, self.data_types_to_capture):
            state_class = DataStateFactory.state_class_for(return_value)
            new_state = self._make_df_state_from_return(
                caller_frame, return_value, unfiltered_parents, function_mapping, mapped_node, func_stack, state_class
            )
            if new_state is not None:
                fields["given_names"] = names_given_by_transformer(returning_self, return_value)
        elif isinstance(return_value, self.agent_types_to_capture):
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
            self.scan_results.add_result(arg_state)
        anonymous = site.anonymous(caller_frame)
        new_state.names.update(anonymous)
        if id(return_value) in self._edited_objects and isinstance(new_state, AbstractDataState):
            # Data a called function edited in place, handed back: its callers' states hold it as it was.
            new_state.names.update(self._holders(caller_frame, return_value))
        if new_state.state_name is None and anonymous:
            fields["state_name"] = min(anonymous)
        fields["parent_func_mapping"] = function_mapping
        self._add_state(new_state, caller_frame, fields)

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
        self.scan_results.add_result(new_state)

    def _node_info(self, node: NodeNG) -> tuple[dict[str, set[str]], list[str]]:
        """The names a statement reads (with the calls that read them) and the names it binds,
        worked out once per node object of the scan; callers only read them."""
        known = self._node_infos.get(id(node))
        if known is None:
            known = (node, AstParser().parse_node_info(node))
            self._node_infos[id(node)] = known
        return known[1]

    def _same_object_one_scope_deeper(self, value: object, func_stack: tuple[str, ...],
                                      function_mapping: FunctionMapping) -> Any:
        """The state of the same object that a function called from this scope made, if any;
        the call is then an assignment of it."""
        candidate_state = self.scan_results.get_state_one_scope_deeper(id(value), func_stack)
        if candidate_state is not None:
            function_mapping.function_name = "Assign"
            function_mapping.function_arguments.add(candidate_state.state_id)
        return candidate_state

    def _link_same_object_one_scope_deeper(self, new_state, value: object, function_mapping: FunctionMapping) -> bool:
        candidate_state = self._same_object_one_scope_deeper(value, new_state.func_stack, function_mapping)
        if candidate_state is None:
            return False
        new_state.parent.add(candidate_state)
        candidate_state.children.add(new_state)
        return True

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
                        func_stack=self._create_func_stack(caller_frame),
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
            for parent in self._data_parents(caller_frame, value, new_state.func_stack, unfiltered_parents,
                                             function_mapping):
                new_state.parent.add(parent)
                parent.children.add(new_state)
        return new_state

    def _new_state_from_return(self, make_state: Any, caller_frame: FrameType, value: object,
                               node: NodeNG | None, func_stack: tuple[str, ...] | None = None) -> Any:
        """The state `make_state` makes of a value returned into `caller_frame`, at its line and
        scope (`func_stack`, where the caller has worked it out already); None when it makes none."""
        if func_stack is None:
            func_stack = self._create_func_stack(caller_frame)
        return make_state(line_no=caller_frame.f_lineno, value=value, func_stack=func_stack, node=node)

    def _data_parents(self, caller_frame: FrameType, value: object, func_stack: tuple[str, ...],
                      unfiltered_parents: dict[str, set[str]], function_mapping: FunctionMapping) -> list[Any]:
        """The states a returned data value derives from: the same object one scope deeper, or
        the data the receiving statement reads (through the user function it calls, if any)."""
        deeper = self._same_object_one_scope_deeper(value, func_stack, function_mapping)
        if deeper is not None:
            return [deeper]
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
            if type(value) in _PLAIN_VALUE_TYPES and not isinstance(value, self.data_types_to_capture):
                continue  # a number or a text: no data state holds it and it holds no parts
            found = self.scan_results.get_dataframe_by_id_and_func_stack(id(value), func_stack)
            if found is None and not self._holds_data_parts(value):
                continue  # as a data name it has no state here; as another it holds no parts
            # An attribute holding data (`self.frame.copy()`) is that data, whatever its own names.
            if (found is None or name not in found.names) and not (found is not None and "." in name):
                if dataframe_names is None:
                    dataframe_names = self.scan_results.dataframe_names()
                if name not in dataframe_names:
                    if all(call.startswith(f"{name}.") for call in function_names):
                        continue  # a list's own method (`parts.append(...)`) makes nothing of its parts
                    for part_state in self._part_states(caller_frame, name, _looked_up(value, name, function_names),
                                                        func_stack):
                        parent_state_mapping[part_state] = function_names
                    continue
            if found is not None:
                parent_state_mapping[found] = function_names
        parents: list[Any] = []
        for state in list(parent_state_mapping):
            if function_mapping is None or state is None:
                continue
            with self._user_functions_lock:
                if function_mapping.function_name in self.user_functions:
                    parent_state = self.scan_results.get_last_state_from_func_name(function_mapping.function_name)
                    if parent_state is not None:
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
        return all(isinstance(part, self.data_types_to_capture) for part in _parts_of(value))

    def _part_states(self, caller_frame: FrameType, name: str, value: Any,
                     func_stack: tuple[str, ...]) -> list[AbstractDataState]:
        """The data states of the parts a list or tuple variable holds (`pd.concat(parts)`): a part
        that no variable holds (appended straight from a reader) is named after its place."""
        if not self._holds_data_parts(value):
            return []
        states = []
        places = value.keys() if isinstance(value, dict) else range(len(value))
        for index, part in zip(places, _parts_of(value)):
            place = f"{name}[{index!r}]"
            found = self.scan_results.get_dataframe_by_id_and_func_stack(id(part), func_stack)
            if found is not None and not found.names:
                found.names.add(place)
                found.state_name = found.state_name or place
            elif found is None:
                found = DataStateFactory.create_datastate(
                    names={place}, state_name=place, line_no=caller_frame.f_lineno,
                    value=part, func_stack=func_stack)
                if found is None:
                    continue
                self.scan_results.add_result(found)
            states.append(found)
        return states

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
            self._link_same_object_one_scope_deeper(new_state, value, function_mapping)
        return new_state

    def _make_model_state_from_return(self, caller_frame: FrameType, value: ClassifierProtocol,
                                      node: NodeNG | None = None, func_stack: tuple[str, ...] | None = None
                                      ) -> ModelState:
        # Neither names nor training data yet: the statement names it, a fit links its data.
        return self._new_state_from_return(ModelState, caller_frame, value, node, func_stack)

    # ------------------------------------------------------------------ capture on call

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
        facts = self._line_facts(frame)
        if facts:
            # The line's parser and statement, which is no list comprehension, as the line events know them.
            node = facts[1]
        else:
            file = FrameUtils.get_filename_from_frame(frame)
            with self._parser_lock:
                parser = self.parser_dict.get(file)
                if parser is not None:
                    node = parser.line_mappings.get(frame.f_lineno)
                    if node is not None and AstParser.is_list_comprehension(node):
                        return
                else:
                    parser = AstParser()
                    self.parser_dict[file] = parser
                    parser.parse_source(FrameUtils.get_code_source(file))
            node = parser.line_mappings.get(frame.f_lineno)
        # A call starts a stack of its own: none is kept for it yet.
        func_stack = self._walked_stack(frame)
        if captured_parameters is None:
            captured_parameters = {
                name: value
                for name, value in FrameUtils.frame_locals(frame).items()
                if name != "self" and not _is_class(value) and self._is_captured_type(value)
            }
        for name, value in captured_parameters.items():
            found = self.scan_results.get_parent_or_existing_state(value=value, func_stack=func_stack)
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
            new_state = self._parameter_state(found, name, value, frame.f_lineno, func_stack, node)
            if new_state is not None:
                found.children.add(new_state)
                self._add_state(new_state, frame)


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


# The tracer's own instance test, as the class defines it: one replaced later is always asked.
_OWN_CAPTURE_TESTS = (TracerScannerImplementation._is_captured_type, TracerScannerImplementation._verdict_for)


def _local_value(frame_locals: Any, name: str) -> Any:
    """The value a frame's variable holds, or for `self.frame` the attribute the object keeps in its
    own namespace (read from it directly: a property would run the script's code); `_ABSENT` when
    there is none."""
    owner, dot, attribute = name.partition(".")
    value = frame_locals.get(owner, _ABSENT)
    if not dot or value is _ABSENT:
        return value
    try:
        namespace = object.__getattribute__(value, "__dict__")
    except AttributeError:  # an object of slots only
        return _ABSENT
    return namespace.get(attribute, _ABSENT) if isinstance(namespace, dict) else _ABSENT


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


def _parts_of(value: Any) -> Any:
    """The parts a container holds: the values of a dict (frames kept by name), else its items."""
    return value.values() if isinstance(value, dict) else value


def _method_subject(frame: FrameType) -> object:
    """The object whose method the frame runs: its `self`, or the first argument of a decorator's
    wrapper that stands for the method (scikit-learn's fit wrapper takes it as `estimator`)."""
    frame_locals = FrameUtils.frame_locals(frame, copy=False)
    subject = frame_locals.get("self")
    code = frame.f_code
    if subject is None and code.co_argcount and code.co_name == "wrapper":
        subject = frame_locals.get(code.co_varnames[0])
    return subject
