"""States: the records the code scanner keeps of each live object a script produces.

A state holds the object itself (never a copy) with the variable names, line, call
scope and producing call the scanner saw, and lineage links to the states it was
computed from. Two states are the same state exactly when they wrap the same object
under the same function stack.
"""

from __future__ import annotations

import math
import os
import warnings
from abc import ABCMeta, abstractmethod
from collections import defaultdict
from enum import Enum
from functools import cached_property
from typing import (TYPE_CHECKING, Annotated, Any, Callable, Generic, Hashable, Iterator, Protocol, Sequence,
                    TypeVar, runtime_checkable)
from uuid import UUID, SafeUUID

from astroid.nodes import NodeNG
from pydantic import (AfterValidator, BaseModel, ConfigDict, Field, PlainSerializer, PlainValidator, PrivateAttr,
                      TypeAdapter)
from pydantic_core import PydanticUndefined
from typing_extensions import Self

try:
    from ovix_vantrel._native.states import construct as _native_construct
except ImportError:  # a tree without the compiled core lays states out in Python
    _native_construct = None

try:  # pydantic's own start of a model's private attributes, which the fast construction stands in for
    from pydantic._internal._model_construction import init_private_attributes as _init_private_attributes
except ImportError:  # another layout of pydantic: every model is validated
    _init_private_attributes = None

try:  # pydantic's own assignment of a plain field, which the fast assignment stands in for
    from pydantic.main import _SIMPLE_SETATTR_HANDLERS
    _MODEL_FIELD_ASSIGNMENT = _SIMPLE_SETATTR_HANDLERS["model_field"]
except (ImportError, KeyError):  # another layout of pydantic: every field is assigned through the model
    _MODEL_FIELD_ASSIGNMENT = None

if TYPE_CHECKING:
    # The table libraries load when a state first summarises its data, not with the scanner:
    # a script that never imports them does not pay for them.
    import pandas as pd

T = TypeVar("T")
FeatureType = TypeVar("FeatureType", contravariant=True)
TargetType = TypeVar("TargetType", contravariant=True)
NNFeatureType = TypeVar("NNFeatureType")

ID_UNIQUE_CARDINALITY_THRESHOLD = 0.9
NUM_DATE_SAMPLES = 100

# Fixed inside the feature inference on purpose: tuning the constants above must not
# silently change which columns count as categorical or which rows are sampled.
_CATEGORICAL_UNIQUE_RATIO = 0.05
_PARSE_SUCCESS_RATIO = 0.9
_ID_SAMPLE_ROWS = 100
_ID_SAMPLE_SEED = 13


class _PlainKeptHashTuple(tuple):
    """A tuple that keeps its hash under "hash" in its instance dict, where the compiled core is missing."""

    __slots__ = ()

    def __hash__(self) -> int:
        cached = self.__dict__
        known = cached.get("hash")
        if known is None:
            known = cached["hash"] = tuple.__hash__(self)
        return known


try:  # the same hash as a slot of the type: a lookup by a stack runs no Python
    from ovix_vantrel._native.trace import KeptHashTuple as _KeptHashTuple
except ImportError:
    _KeptHashTuple = _PlainKeptHashTuple


class FuncStack(_KeptHashTuple):
    """A function stack that works out its hash once. A stack deep in a recursion has thousands of
    entries, and the scanner looks states up by it at every step of the frame that has it: hashing
    it anew each time made every step cost in proportion to the depth."""

    def __reduce__(self) -> tuple:
        return (FuncStack, (tuple(self),))


_PLAIN_STACK = TypeAdapter(tuple[str, ...])


def as_func_stack(value: Any) -> FuncStack:
    """The stack as a state keeps it: the scanner's own stack object as it is (states of one frame
    share it rather than each holding a copy), anything else validated as a tuple of texts."""
    if type(value) is FuncStack:
        return value
    return FuncStack(_PLAIN_STACK.validate_python(value))


# Written out as the tuple it is.
FuncStackField = Annotated[tuple[str, ...], PlainValidator(as_func_stack),
                           PlainSerializer(tuple, return_type=tuple[str, ...])]


# What the validating constructor of a model puts in the fields a caller leaves out, per model and
# set of given fields: every field in field order with the given ones' places held, the fields
# whose defaults are made anew for each instance, and the private attributes' defaults.
_Defaults = tuple[dict[str, Any], tuple[tuple[str, Callable[[], Any]], ...], tuple[tuple[str, Any], ...] | None]
_DEFAULTS: dict[tuple[type, tuple[str, ...]], _Defaults | None] = {}
_object_setattr = object.__setattr__


def _takes_anything(annotation: Any) -> bool:
    """Whether validation passes any value of a field so annotated through as it is."""
    if annotation is Any:
        return True
    return isinstance(annotation, TypeVar) and annotation.__bound__ is None and not annotation.__constraints__


def _has_validators(model: type[BaseModel]) -> bool:
    decorators = model.__pydantic_decorators__
    return bool(decorators.validators or decorators.field_validators or decorators.root_validators
                or decorators.model_validators)


def _only_starts_private_attributes(model: type[BaseModel]) -> bool:
    """Whether all the model's post-initialisation does is give the private attributes their
    defaults: pydantic's own, or its wrappers of it in subclasses, never a model's own code."""
    post_init = model.model_post_init
    while post_init is not _init_private_attributes:
        post_init = getattr(post_init, "__wrapped__", None)
        if post_init is None:
            return False
    return _init_private_attributes is not None


def _defaults_of(model: type[BaseModel], given: tuple[str, ...]) -> _Defaults | None:
    """How `model`'s validating constructor fills what `given` leaves out; None where it does more
    than take a default or call a factory of no arguments (a required field left out, a factory
    that reads other fields, a default it copies for each instance, a private attribute made so)."""
    fields = model.__pydantic_fields__
    config = model.model_config
    if (any(name not in fields for name in given) or model.__init__ is not BaseModel.__init__
            or _has_validators(model) or config.get("extra") == "allow" or config.get("validate_default")):
        return None
    template: dict[str, Any] = {}
    factories: list[tuple[str, Callable[[], Any]]] = []
    for name, field in fields.items():
        template[name] = None
        if name in given:
            continue
        if field.validate_default:
            return None
        if field.default_factory is not None:
            if field.default_factory_takes_validated_data:
                return None
            factories.append((name, field.default_factory))
        elif field.default is PydanticUndefined or getattr(type(field.default), "__hash__", None) is None:
            return None  # required, or a default that validation copies for each instance
        else:
            template[name] = field.default
    if model.__pydantic_post_init__ is None:
        return template, tuple(factories), None
    if not _only_starts_private_attributes(model):
        return None
    private: list[tuple[str, Any]] = []
    for name, attribute in model.__private_attributes__.items():
        if attribute.default_factory is not None:
            if attribute.default_factory_takes_validated_data:
                return None
            private.append((name, attribute.default_factory))
        elif attribute.default is None:
            private.append((name, None))
        else:
            return None
    return template, tuple(factories), tuple(private)


def construct_unvalidated(model: type[BaseModel], fields: dict[str, Any]) -> Any:
    """The instance `model(**fields)` makes, made without running validation, for fields that are
    already what validation would make of them (the caller's to know); None where the model's
    constructor does more than validate and take defaults (then it is to be called).

    The scanner makes a state at every value a traced call returns into the user's code, and
    validation, which checks and copies what the scanner made itself, cost several times the rest."""
    given = tuple(fields)
    key = (model, given)
    defaults = _DEFAULTS.get(key, _DEFAULTS)
    if defaults is _DEFAULTS:
        defaults = _DEFAULTS[key] = _defaults_of(model, given)
    if defaults is None:
        return None
    template, factories, private = defaults
    if _native_construct is not None:
        return _native_construct(model, template, fields, factories, private)
    values = dict(template)
    values.update(fields)
    for name, factory in factories:
        values[name] = factory()
    instance = model.__new__(model)
    _object_setattr(instance, "__dict__", values)
    _object_setattr(instance, "__pydantic_fields_set__", set(given))
    _object_setattr(instance, "__pydantic_extra__", None)
    _object_setattr(instance, "__pydantic_private__", None if private is None else
                    {name: None if factory is None else factory() for name, factory in private})
    return instance


# Per model class: the fields whose assignment through the model only stores the value and marks
# the field given, and those whose assignment does more, as far as asked.
_PLAIN_ASSIGNMENTS: dict[type, tuple[set[str], set[str]]] = {}


def _assigns_plainly(instance: BaseModel, name: str, value: Any) -> bool:
    """Whether `instance.<name> = value` stores the value and marks the field given, and nothing
    else: the model's own assignment is pydantic's, and pydantic takes the name for a field that
    it neither validates on assignment nor refuses (frozen) nor hands to a property. That follows
    from the class and the name alone."""
    model = type(instance)
    if _MODEL_FIELD_ASSIGNMENT is None or model.__setattr__ is not BaseModel.__setattr__ \
            or name not in model.__pydantic_fields__:
        return False
    try:
        return instance._setattr_handler(name, value) is _MODEL_FIELD_ASSIGNMENT
    except ValueError:  # a frozen model or field: the assignment itself says so
        return False


def _plain_assignments(instance: BaseModel, fields: dict[str, Any]) -> set[str]:
    """The fields of the instance's class known to be assigned plainly, with each of `fields` judged."""
    plain, other = _PLAIN_ASSIGNMENTS.setdefault(type(instance), (set(), set()))
    for name, value in fields.items():
        if name not in plain and name not in other:
            (plain if _assigns_plainly(instance, name, value) else other).add(name)
    return plain


def assign_unvalidated(instance: BaseModel, fields: dict[str, Any]) -> None:
    """`setattr(instance, name, value)` for each of `fields` in order, with the same instance after
    it (its fields, the fields given, its private and extra values), without a call of the model's
    assignment per field where each only stores its value. The scanner finishes every state it
    records with three or four assignments."""
    known = _PLAIN_ASSIGNMENTS.get(type(instance))
    if known is None or not known[0].issuperset(fields):
        if not _plain_assignments(instance, fields).issuperset(fields):
            for name, value in fields.items():
                setattr(instance, name, value)
            return
    instance.__dict__.update(fields)
    # Added one by one, as each assignment adds its name (the keys of a mapping, unlike the
    # mapping itself, are not counted first): the order of a set follows how it grew.
    instance.__pydantic_fields_set__.update(fields.keys())


_TRUSTED_STATE_FIELDS = frozenset({"line_no", "value", "func_stack", "node"})
# Per state class: whether validation takes the trusted fields, checked as `_trusted_state_fields` does, as they are.
_CLASS_TAKES_TRUSTED_FIELDS: dict[type, bool] = {}


def _trusted_state_fields(state_class: type[BaseModel], fields: dict[str, Any]) -> bool:
    """Whether validation would take each of `fields` as it is for a state of `state_class`."""
    if "line_no" not in fields or "value" not in fields or not _TRUSTED_STATE_FIELDS.issuperset(fields):
        return False
    if type(fields["line_no"]) is not int or ("func_stack" in fields and type(fields["func_stack"]) is not FuncStack):
        return False
    node = fields.get("node")
    if node is not None and not isinstance(node, NodeNG):
        return False
    trusted = _CLASS_TAKES_TRUSTED_FIELDS.get(state_class)
    if trusted is None:
        trusted = _CLASS_TAKES_TRUSTED_FIELDS[state_class] = _takes_trusted_fields(state_class)
    return trusted


def _takes_trusted_fields(state_class: type[BaseModel]) -> bool:
    """Whether the class declares the trusted fields as a state does (a subclass may declare one
    again, with a check of its own), and its value as any value, unchecked."""
    fields, own = state_class.__pydantic_fields__, State.__pydantic_fields__
    value = fields["value"]
    return _takes_anything(value.annotation) and not value.metadata and all(
        (fields[name].annotation, fields[name].metadata) == (own[name].annotation, own[name].metadata)
        for name in _TRUSTED_STATE_FIELDS - {"value"})


# The bits a version-4 identifier has cleared and set: its version and its variant.
_UUID4_CLEARED = ~((0xC000 << 48) | (0xF000 << 64))
_UUID4_SET = (0x8000 << 48) | (4 << 76)
# Read once: a member read through its enum class runs a descriptor of the enum machinery.
_UNKNOWN_SAFETY = SafeUUID.unknown
# The system's random bytes are read for this many identifiers at a time: each read is a system
# call that cost more than the rest of an identifier.
_RANDOM_BATCH = 256
_random_numbers: Iterator[int] = iter(())


def _read_random_numbers() -> None:
    global _random_numbers
    batch = os.urandom(16 * _RANDOM_BATCH)
    _random_numbers = iter([int.from_bytes(batch[start:start + 16], "big") for start in range(0, len(batch), 16)])


def _forget_random_numbers() -> None:
    # A forked process reads bytes of its own: the two would hand out the same identifiers.
    global _random_numbers
    _random_numbers = iter(())


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_random_numbers)


def random_uuid() -> UUID:
    """A new random identifier, as `uuid.uuid4()` makes it of the system's random bytes, without the
    general constructor's checks of every form it accepts: every state and every call mapping the
    scanner records gets one, and the constructor cost most of a state's making."""
    number = next(_random_numbers, None)
    while number is None:  # another thread may take what is read before this one gets any
        _read_random_numbers()
        number = next(_random_numbers, None)
    identifier = UUID.__new__(UUID)
    _object_setattr(identifier, "int", number & _UUID4_CLEARED | _UUID4_SET)
    _object_setattr(identifier, "is_safe", _UNKNOWN_SAFETY)
    return identifier


def get_redundant_ancestors(ancestors: set[AbstractDataState]) -> set[AbstractDataState]:
    """The members of ``ancestors`` from which another member descends.

    The descent may pass through states outside the set; a member on a cycle through
    itself counts as redundant too.
    """
    redundant: set[AbstractDataState] = set()
    for candidate in ancestors:
        visited: set[State] = set()
        stack: list[State] = [candidate]
        while stack:
            current = stack.pop()
            for parent in current.parent:
                if parent in ancestors:
                    redundant.add(parent)  # type: ignore[arg-type]
                if parent not in visited:
                    visited.add(parent)
                    stack.append(parent)
    return redundant


@runtime_checkable
class ClassifierProtocol(Protocol[FeatureType, TargetType]):
    """Anything with ``fit`` and ``predict``; only their presence is checked."""

    def fit(self, x: FeatureType, y: TargetType) -> ClassifierProtocol: ...

    def predict(self, x: FeatureType) -> Any: ...


@runtime_checkable
class PyTorchNNProtocol(Protocol[NNFeatureType]):
    """A neural-network module in the manner of PyTorch."""

    def forward(self, x: NNFeatureType) -> NNFeatureType: ...

    def parameters(self) -> Sequence[NNFeatureType]: ...

    def __call__(self, x: NNFeatureType) -> Any: ...


class DataStateType(str, Enum):
    """The role a data state plays for the models it was passed to."""

    GENERIC = "generic"
    DATASET = "dataset"
    LABELS = "labels"


class FunctionMapping(BaseModel):
    """The call that produced a state."""

    function_id: UUID = Field(default_factory=random_uuid)
    function_arguments: set[UUID] = Field(default_factory=set)
    function_name: str = "Anonymous"

    @classmethod
    def anonymous(cls) -> FunctionMapping:
        """`FunctionMapping()`: a new call of no known name and no arguments yet, made without
        validation (the scanner makes one at every traced return that records a value)."""
        return construct_unvalidated(cls, {}) or cls()

    def metadata_json(self) -> dict[str, Any]:
        return {
            "function_name": self.function_name,
            "function_id": str(self.function_id),
            "dataset_function_arguments": [str(argument) for argument in self.function_arguments],
        }


class StateParent:
    """The two lineage links; every state gets them as its first fields."""

    parent: set[State] = Field(default_factory=set, exclude=True, repr=False)
    children: set[State] = Field(default_factory=set, exclude=True, repr=False)


class State(BaseModel, StateParent, Generic[T]):
    """One live object seen by the code scanner."""

    model_config = ConfigDict(arbitrary_types_allowed=True)

    state_id: UUID = Field(default_factory=random_uuid)
    names: set[str] = Field(default_factory=set)
    state_name: str | None = None
    line_no: int
    value: T
    parent_func_mapping: FunctionMapping | None = None
    func_stack: FuncStackField = FuncStack()
    node: NodeNG | None = Field(default=None, exclude=True, repr=False)
    # The file of the code that made the state, where the scanner knows it: the scanned script's
    # own marker, or a module of the project the script imported.
    source_file: str | None = Field(default=None, exclude=True, repr=False)
    # The hash of (object, stack) with the stack and object it was made of: hashing a stack hashes all
    # its entries, and a state deep in a recursion is hashed at every lineage link it takes part in.
    _hashed: tuple[tuple[str, ...], int, int] | None = PrivateAttr(default=None)

    @staticmethod
    def accepts_value(value: Any) -> bool:
        """Whether a value of a type registered for this class holds what a state of it records;
        a class may refuse some (an array of plot axes holds no data)."""
        return True

    @classmethod
    def build(cls, **fields: Any) -> Self:
        """`cls(**fields)`, made without validation where the fields are those the scanner gives a
        state it records: a line number, a stack of its own, a statement node or none, and a value
        of any type for a class that takes any."""
        if _trusted_state_fields(cls, fields):
            built = construct_unvalidated(cls, fields)
            if built is not None:
                return built
        return cls(**fields)

    def metadata_json(self) -> dict[str, Any]:
        return self.model_dump()

    def __hash__(self) -> int:
        # Read from the private values themselves: the attribute goes through the model's (and a
        # data state's own) attribute fallbacks, which cost many times the hash, at every lookup
        # of a state in a set of parents or children.
        private = self.__pydantic_private__
        hashed = private.get("_hashed") if private is not None else None
        object_id = id(self.value)
        if hashed is None or hashed[0] is not self.func_stack or hashed[1] != object_id:
            hashed = (self.func_stack, object_id, hash((object_id, self.func_stack)))
            if private is not None:
                private["_hashed"] = hashed
        return hashed[2]

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, State):
            return False
        return (self.object_id, self.func_stack) == (other.object_id, other.func_stack)

    @property
    def object_id(self) -> int:
        return id(self.value)

    def _build_lineage_graph(self, nodes: set[Self], edges: set[tuple[Self, Self]]) -> None:
        """Add this state, its ancestors and every parent link among them to the two sets."""
        walked: set[State] = {self}
        stack: list[State] = [self]
        while stack:
            current = stack.pop()
            nodes.add(current)  # type: ignore[arg-type]
            for parent in current.parent:
                edges.add((current, parent))  # type: ignore[arg-type]
                if parent not in walked:
                    walked.add(parent)
                    stack.append(parent)

    @staticmethod
    def _remove_nameless_parent_states(state: State) -> set[State]:
        """Rewire ``state`` so that its direct parents are its closest named ancestors.

        Every nameless state passed on the way is rewired the same way first, so the
        walk works bottom-up from the highest nameless state. It is iterative so that
        long chains of unnamed intermediates cannot exhaust the interpreter's stack; a
        nameless state met again while it is still being rewired (a cycle) adds nothing.
        """
        finished: set[State] = set()
        in_progress: set[State] = set()
        adopted: dict[int, set[State]] = {}
        stack: list[tuple[State, bool]] = [(state, False)]
        while stack:
            current, parents_done = stack.pop()
            if parents_done:
                adopted[id(current)] = _splice_nameless_parents(current, finished)
                in_progress.discard(current)
                finished.add(current)
                continue
            if current in finished or current in in_progress:
                continue
            in_progress.add(current)
            stack.append((current, True))
            for parent in current.parent:
                if not parent.names and parent not in finished and parent not in in_progress:
                    stack.append((parent, False))
        return adopted[id(state)]

    def remove_nameless_parent_states(self) -> None:
        # A state whose parents all have names has nothing to rewire: most states of a long script.
        for parent in self.parent:
            if not parent.names:
                State._remove_nameless_parent_states(self)
                return


def _splice_nameless_parents(state: State, finished: set[State]) -> set[State]:
    """Replace each nameless parent of ``state`` by the parents it was already rewired to.

    A nameless parent not yet finished lies on a cycle back to ``state``: it is unlinked
    and adds nothing.
    """
    parents: set[State] = set()
    parents_to_remove: set[State] = set()
    for parent in state.parent:
        if parent.names:
            parents.add(parent)
            continue
        if parent in finished:
            parents.update(parent.parent)
        parents_to_remove.add(parent)
    for parent in parents_to_remove:
        state.parent.discard(parent)
        parent.children.discard(state)
    state.parent.update(parents)
    return parents


class AbstractDataState(State[T], metaclass=ABCMeta):
    """A state that wraps tabular or array data."""

    datastate_type: DataStateType = DataStateType.GENERIC
    # The column names the transformer that made the data gave its output (`get_feature_names_out`).
    given_names: list[str] | None = None

    # ----- features -------------------------------------------------------------

    @property
    def feature_mapping(self) -> dict[str, set[State]]:
        """Each own feature, and each feature of a direct data-state parent, to the parents carrying it."""
        mapping: dict[str, set[State]] = defaultdict(set)
        for feature in self.features:
            # An own feature is a key even when no parent carries it.
            mapping.setdefault(feature, set())  # type: ignore[call-overload]
        for parent in self.parent:
            if not isinstance(parent, AbstractDataState):
                continue
            for feature in parent.features:
                mapping[feature].add(parent)
        return mapping

    def feature_present(self, afeature: str) -> bool:
        return afeature in self.features

    @property
    def generated_features(self) -> bool:
        """Whether the column names were given to the data rather than carried by it: made up
        for an array (its "col1", "col2", ...) or given by the transformer that made it (a scaled
        "price"). A name shared with other data then says nothing about whether the two columns
        hold the same quantity."""
        return self.given_names is not None

    def _given_names_for(self, columns: int) -> list[str] | None:
        names = self.given_names
        if names is None or len(names) != columns or len(set(names)) != columns:
            return None
        return list(names)

    @property
    @abstractmethod
    def features(self) -> Sequence[Hashable]:
        """Names of the columns of the wrapped data."""

    @property
    def numerical_features(self) -> Sequence[Hashable]:
        return list(self.dataframe.select_dtypes(include="number").columns)

    @property
    def categorical_features(self) -> Sequence[Hashable]:
        """Low-cardinality columns, except those whose values read as dates and not as numbers."""
        frame = self.dataframe
        categorical: list[Hashable] = []
        for feature in self.features:
            column = frame[feature]
            non_null = column.count()
            try:
                if _looks_categorical(column, non_null):
                    categorical.append(feature)
            except TypeError:
                # Unhashable entries (lists, dicts) cannot be counted apart: not categorical.
                continue
        return categorical

    @property
    @abstractmethod
    def dataframe(self) -> pd.DataFrame:
        """The wrapped data as a pandas frame whose column labels are ``features``."""

    @property
    def is_lazy(self) -> bool:
        return False

    # ----- copies of the data as it stands -------------------------------------

    def copy_size(self) -> int | None:
        """The bytes a copy of the data as it stands takes; None for data that is not copied
        (a lazy query, a tensor), whose edits in place are then no steps of its lineage."""
        return None

    def copied_value(self) -> Any:
        """A copy of the data as it stands, which later edits of the data leave as it is."""
        raise NotImplementedError(f"{type(self).__name__} keeps no copy of its data")

    @cached_property
    def id_features(self) -> list[Hashable]:
        """Identifier columns, judged on a fixed sample of rows; computed once per state."""
        frame = self.dataframe
        sample = frame.sample(n=min(_ID_SAMPLE_ROWS, len(frame)), random_state=_ID_SAMPLE_SEED)
        if len(sample) == 0:
            return []
        identifiers: list[Hashable] = []
        candidates = sample.select_dtypes(exclude="float")
        for label in candidates.columns:
            column = candidates[label]
            non_null = column.count()
            unique_enough = non_null > 0 and _distinct_count(column) / non_null > ID_UNIQUE_CARDINALITY_THRESHOLD
            if unique_enough or "_id" in str(label).lower():
                identifiers.append(label)
        return identifiers

    @property
    def id_features_in_lineage(self) -> set[Hashable]:
        identifiers = set(self.id_features)
        for parent in self.parent:
            if isinstance(parent, AbstractDataState):
                identifiers |= parent.id_features_in_lineage
        return identifiers

    @abstractmethod
    def __len__(self) -> int:
        """Number of rows (or elements) of the wrapped data."""

    def number_of_features(self) -> int:
        return len(list(self.features))

    def feature_present_in_datastate(self, afeature: str) -> bool:
        return afeature in self.features

    # ----- ancestry -------------------------------------------------------------

    def _get_ancestors(self) -> dict[AbstractDataState, int]:
        """Every ancestor with the fewest parent links leading to it from this state."""
        depths: dict[State, int] = {self: 0}
        stack: list[tuple[State, int]] = [(self, 0)]
        while stack:
            current, depth = stack.pop()
            for parent in current.parent:
                known = depths.get(parent)
                if known is None or depth + 1 < known:
                    depths[parent] = depth + 1
                    stack.append((parent, depth + 1))
        del depths[self]
        return depths  # type: ignore[return-value]

    def get_lowest_common_ancestor_states(self, comparison_state: AbstractDataState) -> set[AbstractDataState]:
        """Common ancestors from which no other common ancestor descends."""
        if self == comparison_state:
            return {self}
        own = self._get_ancestors()
        other = comparison_state._get_ancestors()
        common = {state for state in own if state in other}
        return common - get_redundant_ancestors(ancestors=common)

    def is_descendent(self, candidate_state: AbstractDataState) -> bool:
        """Whether ``candidate_state`` is an ancestor of this state."""
        return _descends_from(self, candidate_state)

    def get_all_states_between(self, parent_state: AbstractDataState) -> set[AbstractDataState]:
        """States strictly between this state and its ancestor ``parent_state``."""
        collected: set[State] = set()
        if self == parent_state:
            return set()
        stack: list[State] = [self]
        while stack:
            current = stack.pop()
            if current == parent_state:
                continue
            for parent in current.parent:
                if parent not in collected:
                    collected.add(parent)
                    stack.append(parent)
        # States of any kind may lie in between (a model between two frames), so the
        # descent test is not left to a data-state method.
        return {state for state in collected if _descends_from(state, parent_state)}  # type: ignore[misc]

    # ----- summary --------------------------------------------------------------

    def metadata_json(self) -> dict[str, Any]:
        """A JSON-ready description of the table and each of its columns."""
        frame = self.dataframe
        # One decision per summary: the categorical test samples at random on every call.
        numerical = set(self.numerical_features)
        categorical = set(self.categorical_features)
        identifiers = set(self.id_features)
        columns: dict[str, dict[str, Any]] = {}
        summary: dict[str, Any] = {
            "id": str(self.state_id),
            "object_id": str(self.object_id),
            "variable_names": sorted(self.names),
            "table": {"number_of_rows": int(frame.shape[0]), "number_of_columns": int(frame.shape[1])},
            "columns": columns,
            "parent_function": (
                self.parent_func_mapping.metadata_json() if self.parent_func_mapping is not None else None
            ),
        }
        for position, label in enumerate(frame.columns):
            column = frame.iloc[:, position]
            is_id = label in identifiers
            entry: dict[str, Any] = {
                "dtype": str(column.dtype),
                "number_of_nulls": int(column.isna().sum()),
                "number_of_unique": _distinct_count(column),
                "is_id_feature": is_id,
            }
            if label in numerical and label not in categorical and not is_id:
                entry.update(_numeric_statistics(column))
            if label in categorical and not is_id:
                entry["category_counts"] = _category_counts(column)
            columns[str(label)] = entry
        return summary


def _distinct_count(column: pd.Series) -> int:
    """Distinct non-null values, also for columns of unhashable entries (lists, dicts)."""
    try:
        return int(column.nunique(dropna=True))
    except TypeError:
        # repr keeps the number 1 and the text "1" apart, as hashing would.
        return int(column.dropna().map(repr).nunique())


def _descends_from(state: State, candidate: State) -> bool:
    if candidate == state:
        return False
    visited: set[State] = set()
    stack: list[State] = [state]
    while stack:
        current = stack.pop()
        if current == candidate:
            return True
        for parent in current.parent:
            if parent not in visited:
                visited.add(parent)
                stack.append(parent)
    return False


def _looks_categorical(column: pd.Series, non_null: int) -> bool:
    import pandas as pd

    if non_null <= 0:
        return False
    if column.nunique() / non_null >= _CATEGORICAL_UNIQUE_RATIO:
        return False
    sample = column.sample(n=min(non_null, NUM_DATE_SAMPLES))
    numeric_rate = pd.to_numeric(sample, errors="coerce").notna().mean()
    with warnings.catch_warnings():
        # Free text makes pandas warn that it falls back to parsing element by element.
        warnings.simplefilter("ignore", UserWarning)
        date_rate = pd.to_datetime(sample, errors="coerce").notna().mean()
    looks_numeric = numeric_rate > _PARSE_SUCCESS_RATIO
    looks_like_dates = date_rate > _PARSE_SUCCESS_RATIO
    return looks_numeric or not looks_like_dates


def _finite_or_none(number: Any) -> float | None:
    # Strict JSON parsers (the IDE's among them) reject NaN and infinities.
    result = float(number)
    return result if math.isfinite(result) else None


def _numeric_statistics(column: pd.Series) -> dict[str, float | None]:
    import numpy as np
    import pandas as pd

    if column.count() == 0:
        return {"min": None, "max": None, "mean": None, "std": None}
    if pd.api.types.is_timedelta64_dtype(column.dtype):
        # Durations count as numbers but have no float form of their own: report seconds.
        column = column.dt.total_seconds()
    # Infinite data make numpy warn on the way to a non-finite result, which becomes null anyway.
    with np.errstate(invalid="ignore", over="ignore"):
        return {
            "min": _finite_or_none(column.min()),
            "max": _finite_or_none(column.max()),
            "mean": _finite_or_none(column.mean()),
            "std": _finite_or_none(column.std()),
        }


def _category_counts(column: pd.Series) -> dict[str, int]:
    # Distinct values may share a text (the number 1 and the text "1"): their counts add up.
    counts: dict[str, int] = {}
    for value, count in column.value_counts(dropna=True).items():
        key = str(value)
        counts[key] = counts.get(key, 0) + int(count)
    return counts


class ModelDataset(BaseModel):
    """The data a model was trained and validated on."""

    training_dataset: AbstractDataState | None = None
    training_labels: AbstractDataState | None = None
    validation_dataset: list[AbstractDataState] = Field(default_factory=list)
    validation_labels: list[AbstractDataState] = Field(default_factory=list)


def _state_id_or_none(state: AbstractDataState | None) -> str | None:
    # An empty data state counts as absent: its truth value is its length.
    return str(state.state_id) if state else None


def _model_value(value: Any) -> Any:
    from ovix_vantrel.engine.entities.scanner.predictors import is_predictor

    if isinstance(value, ClassifierProtocol) or is_predictor(value):
        return value
    raise ValueError(f"a model has `fit` and `predict`, or is a trained booster or fitted results; got "
                     f"{type(value).__name__}")


class ModelState(State[Any], ModelDataset):
    """The state of a model object, with the data states it was fitted and validated on: an estimator
    (`fit` and `predict`), or a model trained without a `fit` of its own that predicts (a booster that
    `lgb.train` hands back), which the scanner tells by its type."""

    value: Annotated[Any, AfterValidator(_model_value)]

    # One value may be held by several variables (`lin_c = model`, `labels = y_te`): what the script
    # wrote at the call that gave a data object to this model, keyed by the object (whichever
    # state of it the model keeps), as (the model's expression, the data's expression); either may
    # be unknown.
    _written: dict[int, tuple[str | None, str | None]] = PrivateAttr(default_factory=dict)
    # What tells the model from other models of the scan that go by the same name.
    distinguished_by: str | None = None
    # When the fit this state holds was made, counted over the scan's fits: the order in which the
    # script fitted the models that go by one name.
    fitted_at: int = 0
    # Whether the state holds a copy kept of an earlier fit of an estimator the script fitted again.
    earlier_fit: bool = False
    # The kinds of input the script asked the model's predictions for that the scan cannot read as
    # data (xgboost's `DMatrix`): predictions no test can measure.
    unread_inputs: set[str] = Field(default_factory=set)
    # The latest call that gave the model data it had not been given (the id of that call's frame,
    # the data): a call that an exception left gave the model nothing to be tested on.
    _data_call: tuple[int, AbstractDataState] | None = PrivateAttr(default=None)

    def note_data_call(self, frame_id: int, data: AbstractDataState | None) -> None:
        """Remember the call of frame `frame_id` as the latest that gave the model data, `data` when
        that data was new to it (None: the call added nothing that could be taken back)."""
        self._data_call = None if data is None else (frame_id, data)

    def take_back_data_of_call(self, frame_id: int) -> None:
        """The call of frame `frame_id` raised: the data it gave the model, if it was the latest call
        that gave any, is no data the model was tested on, nor are the labels paired with it."""
        if self._data_call is None or self._data_call[0] != frame_id:
            return
        data = self._data_call[1]
        self._data_call = None
        index = next((index for index, state in enumerate(self.validation_dataset) if state is data), None)
        if index is None:
            return
        del self.validation_dataset[index]
        if index < len(self.validation_labels):
            del self.validation_labels[index]

    def note_written(self, data: AbstractDataState, model_text: str | None, data_text: str | None) -> None:
        """Remember what the script wrote for this model and for `data` at the latest call that
        passed it; what that call left unsaid stays as an earlier call wrote it."""
        if model_text is None and data_text is None:
            return
        earlier_model, earlier_data = self._written.get(data.object_id, (None, None))
        self._written[data.object_id] = (model_text or earlier_model, data_text or earlier_data)

    def note_copy(self, object_id: int, copy_id: int) -> None:
        """The data object of `object_id` is now held by its states as the copy of `copy_id`: what
        the script wrote for it stands for the copy as well."""
        written = self._written.get(object_id)
        if written is not None:
            self._written[copy_id] = written

    def written_name_of(self, data: AbstractDataState | None) -> str | None:
        """The expression the script passed `data` to this model as, when a call of its own did."""
        return None if data is None else self._written.get(data.object_id, (None, None))[1]

    def written_name_with(self, data: AbstractDataState | None) -> str | None:
        """The expression the script called this model by when it passed it `data`, told apart from
        the other models the script called so (`model (DecisionTreeClassifier)`) where it did."""
        text = None if data is None else self._written.get(data.object_id, (None, None))[0]
        return self.told_apart(text)

    def told_apart(self, text: str | None) -> str | None:
        """`text`, a name of this model, with what tells it from other models of that name."""
        if text is None or self.distinguished_by is None:
            return text
        return f"{text} ({self.distinguished_by})"

    def distinguish(self, label: str) -> None:
        """Tell this model apart from others of its name (one loop variable held each in turn, one
        estimator fitted again); a model told apart already keeps what told it and adds `label`."""
        base = self.state_name
        if base is not None and self.distinguished_by is not None:
            base = base.removesuffix(f" ({self.distinguished_by})")
        self.distinguished_by = label if self.distinguished_by is None else f"{self.distinguished_by}, {label}"
        if base is not None:
            self.state_name = self.told_apart(base)
            self.names.add(self.state_name)

    def carry_written(self, former: AbstractDataState | None, stand_in: AbstractDataState | None) -> None:
        """A stand-in for data the model got (the named frame behind `X.values`) keeps the model's
        name at that call; the data's own expression named the data replaced, not the stand-in."""
        if former is None or stand_in is None or former is stand_in or stand_in.object_id in self._written:
            return
        model_text = self.written_name_with(former)
        if model_text is not None:
            self._written[stand_in.object_id] = (model_text, None)

    def as_fitted_then(self, model: Any) -> ModelState:
        """A state of `model`, a copy of this state's model taken before the script fits it again,
        with the data of the fit it holds and what the script wrote for them: the tests of that fit
        measure the model the script scored."""
        earlier = ModelState(names=set(self.names), state_name=self.state_name, line_no=self.line_no, value=model,
                             func_stack=self.func_stack, training_dataset=self.training_dataset,
                             training_labels=self.training_labels, validation_dataset=list(self.validation_dataset),
                             validation_labels=list(self.validation_labels))
        earlier.node = self.node
        earlier._written = dict(self._written)
        earlier.fitted_at = self.fitted_at
        earlier.earlier_fit = True
        return earlier

    def metadata_json(self) -> dict[str, Any]:
        return {
            "id": str(self.state_id),
            "object_id": str(self.object_id),
            "model": str(self.value),
            "variable_names": sorted(self.names),
            "training_dataset": {
                "features": _state_id_or_none(self.training_dataset),
                "labels": _state_id_or_none(self.training_labels),
            },
            "validation_datasets": [
                {"features": str(features.state_id), "labels": str(labels.state_id)}
                for features, labels in zip(self.validation_dataset, self.validation_labels)
            ],
        }


class AbstractAgentState(State[T], metaclass=ABCMeta):
    """The state of an LLM agent object."""

    @property
    @abstractmethod
    def system_prompt(self) -> Any:
        """The agent's system prompt, a text or a function that supplies it."""

    @property
    @abstractmethod
    def tools(self) -> Any:
        """The tools the agent can use."""

    @property
    @abstractmethod
    def model(self) -> Any:
        """The model the agent runs on."""


class UnstructuredState(State[T]):
    """A plain value captured around an agent call."""

    library_used: str | None = None
