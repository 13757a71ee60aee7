"""The store of every state one scan recorded, with its lookups and clean-up passes."""

from __future__ import annotations

import bisect
import heapq
import itertools
import math
import threading
import types
from collections.abc import Iterable
from dataclasses import dataclass
from typing import Any, Callable, Literal, Optional, TypeVar

from ovix_vantrel.engine.entities.scanner import (
    AbstractAgentState,
    AbstractDataState,
    DataStateFactory,
    ModelState,
    State,
    UnstructuredState,
)
from ovix_vantrel.engine.implementations.scanner.state_passes import (
    distinguish_models_sharing_a_name,
    forget_model_data,
    give_value,
    lead_with_callers_names,
    merge_iteration,
    repoint_parents,
    share_label_roles,
    stacked_iterations,
)
from ovix_vantrel.engine.implementations.scanner.labels import VALIDATION_LABELS_NAME, is_label_like
from ovix_vantrel.engine.interfaces.scanner import AbstractCodeScannerResult, ScanExceptionDict
from ovix_vantrel.engine.utils import create_lineage_graph_from_nodes, lineage_labels

StateKey = tuple[int, tuple[str, ...]]
KindT = TypeVar("KindT", bound=State)


@dataclass
class _NodeRecord:
    distance: float
    path: list[AbstractDataState]


class _ObjectStates:
    """The states of one object, in registration order and by the depth of their stacks.

    A value handed down a deep recursion has a state in every frame of it; the lookups of each
    call find the state of the scope around it among the depths nearest to the call's own,
    without comparing the stacks of every other frame."""

    __slots__ = ("by_key", "by_depth", "depths")

    def __init__(self) -> None:
        self.by_key: dict[StateKey, State] = {}
        self.by_depth: dict[int, list[State]] = {}
        self.depths: list[int] = []  # ascending

    def add(self, key: StateKey, state: State) -> None:
        self.by_key[key] = state
        depth = len(key[1])
        same_depth = self.by_depth.get(depth)
        if same_depth is None:
            same_depth = self.by_depth[depth] = []
            bisect.insort(self.depths, depth)
        same_depth.append(state)

    def remove(self, key: StateKey) -> None:
        state = self.by_key.pop(key)
        depth = len(key[1])
        same_depth = self.by_depth[depth]
        same_depth.remove(state)
        if not same_depth:
            del self.by_depth[depth]
            self.depths.remove(depth)

    def states(self) -> list[State]:
        return list(self.by_key.values())

    def deepest_enclosing(self, func_stack: tuple[str, ...]) -> Optional[State]:
        """The state whose stack is the longest leading part of `func_stack` (the first
        registered of equally long ones)."""
        position = bisect.bisect_right(self.depths, len(func_stack))
        while position:
            position -= 1
            depth = self.depths[position]
            leading = func_stack[:depth]
            for state in self.by_depth[depth]:
                if _stack(state.func_stack) == leading:
                    return state
        return None

    def one_scope_deeper(self, func_stack: tuple[str, ...]) -> Optional[State]:
        """The first registered state whose stack without its last entry is `func_stack`."""
        if not func_stack:  # an empty stack stays empty without its last entry
            return next((state for state in self.by_key.values() if _stack(state.func_stack)[:-1] == ()), None)
        for state in self.by_depth.get(len(func_stack) + 1, ()):
            if _stack(state.func_stack)[:-1] == func_stack:
                return state
        return None


def _stack(func_stack: Iterable[str]) -> tuple[str, ...]:
    """The stack as a tuple: the scanner's own stacks as they are, since a copy would work out
    the hash of every entry again."""
    return func_stack if isinstance(func_stack, tuple) else tuple(func_stack)


def _key(state: State) -> StateKey:
    return (state.object_id, _stack(state.func_stack))


def _joined(func_stack: Iterable[str]) -> str:
    return ",".join(str(entry) for entry in func_stack)


def _text_begins(func_stack: tuple[str, ...], text: str) -> bool:
    """Whether the stack joined with "," begins with `text`; only as many entries are joined as
    the text is long, so that a state of the module costs the same for a query from deep down."""
    parts: list[str] = []
    length = -1
    for entry in func_stack:
        if length >= len(text):
            break
        entry = str(entry)
        parts.append(entry)
        length += len(entry) + 1
    return ",".join(parts).startswith(text)


class CodeScannerResult(AbstractCodeScannerResult):
    """Every state of one scan under its key (object identity, function stack), in
    registration order, guarded by one re-entrant lock.

    Trace callbacks of several threads register states while others read, so every
    reader takes the lock too; lookups by identity go through an index of each
    object's keys instead of walking the whole store.
    """

    def __init__(self) -> None:
        self._all_objects: dict[StateKey, State] = {}
        self._by_object_id: dict[int, _ObjectStates] = {}
        self._scan_errors: Optional[ScanExceptionDict] = None
        self._results_lock = threading.RLock()
        # Told of each state recorded while a script runs.
        self.on_new_state: Optional[Callable[[State], None]] = None

    # ----------------------------------------------------------------- store
    @property
    def scan_errors(self) -> Optional[ScanExceptionDict]:
        return self._scan_errors

    @scan_errors.setter
    def scan_errors(self, value: Optional[ScanExceptionDict]) -> None:
        self._scan_errors = value

    @property
    def values(self) -> list[State]:
        with self._results_lock:
            return list(self._all_objects.values())

    def add_result(self, state: State) -> None:
        key = _key(state)
        with self._results_lock:
            # One lookup of the key (its stack's hash is a Python call) for the test and the entry.
            all_objects = self._all_objects
            held = len(all_objects)
            stored = all_objects.setdefault(key, state)
            if len(all_objects) == held:
                stored.names.update(state.names)
                return
            self._object_states(key[0]).add(key, state)
        if self.on_new_state is not None:
            self.on_new_state(state)

    def hand_over(self, object_id: int, replacement: Any) -> None:
        """Every state of the object so far holds `replacement` (a copy of the object as it stands)
        from now on, in its place of the store: the script is about to change the object in place,
        and what the states recorded is the data as it was until then. The models keep what the
        script wrote for the object at their calls so far for the copy too."""
        with self._results_lock:
            found = self._by_object_id.pop(object_id, None)
            if found is None:
                return
            moved = found.states()
            give_value(moved, replacement)
            moved_ids = {id(state) for state in moved}
            self._all_objects = {(_key(state) if id(state) in moved_ids else key): state
                                 for key, state in self._all_objects.items()}
            for state in moved:
                self._object_states(id(replacement)).add(_key(state), state)
            for model in self._states_of_kind(ModelState):
                model.note_copy(object_id, id(replacement))

    def clear(self) -> None:
        with self._results_lock:
            self._all_objects.clear()
            self._by_object_id.clear()

    def _object_states(self, object_id: int) -> _ObjectStates:
        found = self._by_object_id.get(object_id)
        if found is None:
            found = self._by_object_id[object_id] = _ObjectStates()
        return found

    def _replace_store(self, states: Iterable[State]) -> None:
        """Make ``states`` (in order) the whole store; the caller holds the lock."""
        self._all_objects = {_key(state): state for state in states}
        self._by_object_id = {}
        for key, state in self._all_objects.items():
            self._object_states(key[0]).add(key, state)

    def _states_of(self, object_id: int) -> list[State]:
        with self._results_lock:
            found = self._by_object_id.get(object_id)
            return found.states() if found is not None else []

    def _first_of_kind(self, kind: type[KindT], states: Iterable[State]) -> Optional[KindT]:
        return next((state for state in states if isinstance(state, kind)), None)

    # ---------------------------------------------------- lookups by identity
    def get_state_by_object_id(self, object_id: int) -> Optional[State]:
        states = self._states_of(object_id)
        return states[0] if states else None

    def get_state_by_id_and_func_stack(self, object_id: int, func_stack: tuple[str, ...]) -> Optional[State]:
        with self._results_lock:
            return self._all_objects.get((object_id, _stack(func_stack)))

    def get_states_by_object_id(self, object_id: int) -> list[State]:
        return self._states_of(object_id)

    def get_dataframe_state_by_object_id(self, object_id: int) -> Optional[AbstractDataState]:
        return self._first_of_kind(AbstractDataState, self._states_of(object_id))

    def get_model_state_by_object_id(self, object_id: int) -> Optional[ModelState]:
        return self._first_of_kind(ModelState, self._states_of(object_id))

    def get_last_state_from_func_name(self, func_name: str) -> Optional[State]:
        for state in reversed(self.values):
            if any(entry.startswith(func_name) for entry in state.func_stack):
                return state
        return None

    # --------------------------------------------------- scope-aware lookups
    def _best_state(
        self, object_id: int, func_stack: tuple[str, ...], kind: type[State] = State
    ) -> Optional[State]:
        """The state of the object in the nearest enclosing scope (by joined stack
        text), else its shallowest state anywhere; the first registered wins ties.
        """
        with self._results_lock:
            exact = self._all_objects.get((object_id, _stack(func_stack)))
            if exact is not None and isinstance(exact, kind):
                return exact
            found = self._by_object_id.get(object_id)
            if found is None:  # most values a statement reads (numbers, texts) have no state at all
                return None
            states = [state for state in found.states() if isinstance(state, kind)]
        enclosing = [state for state in states if _text_begins(func_stack, _joined(state.func_stack))]
        if enclosing:
            # max() keeps the first of equally deep states.
            return max(enclosing, key=lambda state: len(state.func_stack))
        if states:
            return min(states, key=lambda state: len(state.func_stack))
        return None

    def get_best_state_by_id_and_func_stack(self, object_id: int, func_stack: tuple[str, ...]) -> Optional[State]:
        with self._results_lock:
            return self._best_state(object_id, func_stack)

    def get_dataframe_by_id_and_func_stack(
        self, object_id: int, func_stack: tuple[str, ...]
    ) -> Optional[AbstractDataState]:
        return self._best_state(object_id, func_stack, AbstractDataState)  # type: ignore[return-value]

    def get_agent_by_id_and_func_stack(
        self, object_id: int, func_stack: tuple[str, ...]
    ) -> Optional[AbstractAgentState]:
        return self._best_state(object_id, func_stack, AbstractAgentState)  # type: ignore[return-value]

    def get_parent_or_existing_state(self, value: Any, func_stack: tuple[str, ...]) -> Optional[State]:
        """The object's state in this scope, else in the nearest enclosing scope
        (stacks compared entry by entry); none outside the enclosing scopes.
        """
        object_id = id(value)
        exact = self.get_state_by_id_and_func_stack(object_id, func_stack)
        if exact is not None:
            return exact
        with self._results_lock:
            found = self._by_object_id.get(object_id)
            return found.deepest_enclosing(_stack(func_stack)) if found is not None else None

    def get_state_one_scope_deeper(self, object_id: int, func_stack: tuple[str, ...]) -> Optional[State]:
        """The object's first registered state whose stack without its last entry is `func_stack`:
        what a function called from that scope made of it."""
        with self._results_lock:
            found = self._by_object_id.get(object_id)
            return found.one_scope_deeper(_stack(func_stack)) if found is not None else None

    # ------------------------------------------------ names and typed lists
    def _find_by_name(self, kind: type[KindT], name: str, line_number: Optional[int]) -> Optional[KindT]:
        for state in self.values:
            if not isinstance(state, kind) or name not in state.names:
                continue
            if line_number and state.line_no != line_number:
                continue
            return state
        return None

    def _names_of(self, kind: type[State]) -> list[str]:
        names: dict[str, None] = {}
        for state in self.values:
            if isinstance(state, kind):
                names.update(dict.fromkeys(sorted(state.names)))
        return list(names)

    def _states_of_kind(self, kind: type[KindT]) -> list[KindT]:
        return [state for state in self.values if isinstance(state, kind)]

    def get_model_state(self, name: str, line_number: Optional[int] = None) -> Optional[ModelState]:
        return self._find_by_name(ModelState, name, line_number)

    def get_dataframe_state(self, name: str, line_number: Optional[int] = None) -> Optional[AbstractDataState]:
        return self._find_by_name(AbstractDataState, name, line_number)

    def get_agent_state(self, name: str, line_number: Optional[int] = None) -> Optional[AbstractAgentState]:
        return self._find_by_name(AbstractAgentState, name, line_number)

    def list_dataframes(self) -> list[str]:
        return self._names_of(AbstractDataState)

    def dataframe_names(self) -> set[str]:
        """The names of every data state, unordered: for membership tests on the trace path."""
        names: set[str] = set()
        for state in self.values:
            if isinstance(state, AbstractDataState):
                names |= state.names
        return names

    def list_models(self) -> list[str]:
        return self._names_of(ModelState)

    def list_agents(self) -> list[str]:
        return self._names_of(AbstractAgentState)

    def get_models(self) -> list[ModelState]:
        return self._states_of_kind(ModelState)

    def get_dataframes(self) -> list[AbstractDataState]:
        return self._states_of_kind(AbstractDataState)

    def get_agent_states(self) -> list[AbstractAgentState]:
        return self._states_of_kind(AbstractAgentState)

    def get_unstructured_states(self) -> list[UnstructuredState]:
        return self._states_of_kind(UnstructuredState)

    # --------------------------------------------------------- clean-up passes
    def remove_invalid_modelstates(self) -> None:
        """Drop model states whose value has no bound ``predict`` (a captured model
        class, for one); data, agent and unstructured states stay.
        """
        with self._results_lock:
            self._replace_store(state for state in self._all_objects.values() if self._is_valid_state(state))

    @staticmethod
    def _is_valid_state(state: State) -> bool:
        if isinstance(state, ModelState):
            return type(getattr(state.value, "predict", None)) is types.MethodType
        return isinstance(state, (AbstractDataState, AbstractAgentState, UnstructuredState))

    def remove_nameless_states(self) -> None:
        """Drop data states that no variable holds, unlinking them from their parents."""
        with self._results_lock:
            for state in list(self._all_objects.values()):
                if not isinstance(state, AbstractDataState) or state.names:
                    continue
                for parent in state.parent:
                    parent.children.discard(state)
                key = _key(state)
                del self._all_objects[key]
                self._by_object_id[key[0]].remove(key)
                if not self._by_object_id[key[0]].by_key:
                    del self._by_object_id[key[0]]

    def _data_states(self) -> list[AbstractDataState]:
        with self._results_lock:
            return [state for state in self._all_objects.values() if isinstance(state, AbstractDataState)]

    def share_label_roles(self) -> None:
        """Give every state of an object that is some model's labels the labels' role."""
        share_label_roles(self._data_states())

    def distinguish_models_sharing_a_name(self) -> None:
        """Tell apart the models that go by one name, by their estimator's class or their fit's order."""
        distinguish_models_sharing_a_name(self.get_models())

    def lead_with_callers_names(self) -> None:
        """Show a value a function hands back by the name its nearest caller bound it to."""
        lead_with_callers_names(self._data_states())

    def registered_count(self) -> int:
        """How many states the store holds: a mark from which `registered_since` lists the later ones."""
        with self._results_lock:
            return len(self._all_objects)

    def registered_since(self, count: int) -> list[State]:
        """The states registered after the store held `count` (no clean-up pass runs in between)."""
        with self._results_lock:
            return list(itertools.islice(self._all_objects.values(), count, None))

    def remove_states(self, states: Iterable[State]) -> None:
        """Drop `states` (what the calls of a callback recorded), unlinking each from its parents
        and children and from the data of models."""
        gone = set(states)
        if not gone:
            return
        with self._results_lock:
            removed = {key for key, state in self._all_objects.items() if state in gone}
            for state in gone:
                for parent in state.parent:
                    parent.children.discard(state)
                for child in state.children:
                    child.parent.discard(state)
            for state in self._all_objects.values():
                if isinstance(state, ModelState) and state not in gone:
                    forget_model_data(state, gone)
            self._replace_store(state for key, state in self._all_objects.items() if key not in removed)

    _forget_model_data = staticmethod(forget_model_data)

    def clean_up_loop_vars(self, loop_vars: Iterable[tuple[str, int]]) -> None:
        """Merge the states of each loop variable's later iterations into its first.

        Only states bound to the loop variable's name at the loop's line are
        iterations; other states sharing the name or the line are unrelated and stay.
        A loop over models (`for clf in [LogisticRegression(), DecisionTreeClassifier()]`)
        fits and scores each one: every model stays with its own data.
        """
        with self._results_lock:
            removed: set[StateKey] = set()
            for name, line in loop_vars:
                iterations = [
                    state
                    for key, state in self._all_objects.items()
                    if key not in removed and state.state_name == name and state.line_no == line
                    and not isinstance(state, ModelState)
                ]
                if len(iterations) < 2:
                    continue
                kept, later = iterations[0], iterations[1:]
                whole = stacked_iterations(iterations)
                for state in later:
                    merge_iteration(kept, state)
                    removed.add(_key(state))
                repoint_parents(kept, set(later), self._all_objects.values())
                if whole is not None:
                    # The one state stands in for every iteration: it holds the rows of them all,
                    # so that the rows a later step took from any one piece are found in it.
                    give_value([kept], whole)
            if removed:
                self._replace_store(state for key, state in self._all_objects.items() if key not in removed)

    _merge_iteration = staticmethod(merge_iteration)

    # ------------------------------------------------------ lineage queries
    def get_shortest_path(
        self, parent_node: AbstractDataState, child_node: AbstractDataState
    ) -> list[AbstractDataState]:
        """The fewest-links chain of data states from ``child_node`` up to its
        ancestor ``parent_node``, child first; empty when there is none.
        """
        if parent_node == child_node:
            return [parent_node]
        node_map = {
            state: _NodeRecord(0 if state == child_node else math.inf, [state])
            for state in self.get_dataframes()
        }
        if child_node not in node_map or parent_node not in node_map:
            return []
        # States have no order of their own: the counter breaks distance ties.
        tie_breaker = itertools.count()
        heap: list[tuple[float, int, AbstractDataState]] = [(0, next(tie_breaker), child_node)]
        visited: set[AbstractDataState] = set()
        while heap:
            _, _, current = heapq.heappop(heap)
            if current == parent_node:
                break
            if current in visited:
                continue
            visited.add(current)
            record = node_map[current]
            for parent in list(current.parent):
                parent_record = node_map.get(parent)
                if parent_record is None or parent_record.distance <= record.distance + 1:
                    continue
                parent_record.distance = record.distance + 1
                parent_record.path = record.path + [parent]
                heapq.heappush(heap, (parent_record.distance, next(tie_breaker), parent))
        target = node_map[parent_node]
        return target.path if target.distance < math.inf else []

    def _lineage_states(self) -> list[State]:  # in registration order: the same drawing for the same scan
        return self.get_dataframes() + self.get_agent_states() + self.get_unstructured_states()

    def create_full_lineage_graph(self, graph_format: Literal["dot", "json"] = "dot") -> str:
        return create_lineage_graph_from_nodes(dict.fromkeys(self._lineage_states()), graph_format)

    def lineage_labels(self) -> dict[State, str]:  # as the full lineage draws them: `loans`, then ``loans` ``
        return lineage_labels(self._lineage_states())

    # ------------------------------------------ candidate states and model data
    def _candidates(self, include_sources: bool) -> list[State]:
        common_ancestors = self.training_validation_common_ancestors
        models = self.get_models()
        model_data: set[State] = set()
        for model in models:
            for data in (model.training_dataset, model.training_labels):
                if data is not None:
                    model_data.add(data)
            model_data.update(model.validation_dataset)
            model_data.update(model.validation_labels)
        model_set = set(models)
        return [
            state
            for state in self.values
            if state in model_set
            or (include_sources and not state.parent)
            or not state.children
            or state in model_data
            or state in common_ancestors
        ]

    @property
    def candidate_test_states(self) -> list[State]:
        return self._candidates(include_sources=True)

    @property
    def debug_candidate_test_states(self) -> list[State]:
        return self._candidates(include_sources=False)

    def get_or_add_state_from_dataframe(self, dataframe: Any, line_number: int) -> AbstractDataState:
        """The stored data state of ``dataframe``, or a new registered one."""
        if not isinstance(dataframe, tuple(DataStateFactory.registered_types())):
            raise ValueError(
                f"Dataset on line number: {line_number} is of unsupported data type: {type(dataframe)}"
            )
        found = self.get_dataframe_state_by_object_id(id(dataframe))
        if found is not None and len(found) != 0:
            return found
        state = DataStateFactory.create_datastate(line_no=line_number, value=dataframe)
        if state is None:
            raise TypeError(f"Unable to create DatasetState for type '{type(dataframe)}'")
        self.add_result(state)
        return state

    def get_validation_dfstate(self, state: ModelState) -> Optional[AbstractDataState]:
        """Guess the stored labels of a model's latest validation data: a one-feature data
        state with as many rows, named ones first.

        Of several such states, those whose rows are the validation data's own rows come
        first: a training target as long as the test rows is no label of the test rows.
        The guess is for the data the model has just been given, so a second predict on
        other data gets labels of its own rows rather than those of the first.
        """
        if not state.validation_dataset:
            return None
        from ovix_vantrel.engine.utils.data_utils import rows_line_up  # pandas, only once a model predicts

        reference = state.validation_dataset[-1]
        reference_length = len(reference)
        matches = [candidate for candidate in self.get_dataframes()
                   if len(candidate.features) == 1 and len(candidate) == reference_length
                   and is_label_like(candidate, state.training_labels)
                   # the labels of the training rows belong to other rows than those of new data
                   and (candidate is not state.training_labels or reference is state.training_dataset)
                   # and the data the model is given is no labels of its own, nor what it was made of
                   # (the text column a vectoriser turned into the model's input)
                   and candidate is not state.training_dataset and candidate not in state.validation_dataset
                   and not reference.is_descendent(candidate)]
        # Rows are paired by their row labels where both sides have them; length alone pairs two
        # folds of one size, or a split's labels with another split's rows.
        aligned = [candidate for candidate in matches
                   if candidate is not reference and rows_line_up(candidate, reference)]
        # The target column the model was trained on, taken again from other rows, is the best guess.
        target = list(state.training_labels.features) if state.training_labels is not None else None
        ordered = sorted(aligned, key=lambda candidate: list(candidate.features) != target)
        remembered: Optional[AbstractDataState] = None
        for candidate in ordered:
            if candidate.names:
                return candidate
            if remembered is None or len(remembered) == 0:
                remembered = candidate
        if remembered is not None:
            # Nameless data is dropped after the scan; the name keeps the labels.
            remembered.names.add(VALIDATION_LABELS_NAME)
        return remembered
