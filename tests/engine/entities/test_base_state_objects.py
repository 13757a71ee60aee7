from __future__ import annotations

import os
import pickle
import subprocess
import sys
import uuid
from typing import Annotated, Any

import astroid
import numpy as np
import pandas as pd
import pydantic
import pytest

from ovix_vantrel.engine.entities.scanner import (
    AbstractAgentState,
    AbstractDataState,
    DataframeState,
    DataStateType,
    FunctionMapping,
    ModelState,
    State,
    UnstructuredState,
)
from ovix_vantrel.engine.entities.scanner import base_state_objects
from ovix_vantrel.engine.entities.scanner.base_state_objects import FuncStack, random_uuid
from ovix_vantrel.engine.entities.scanner.datastate_objects import NumpyArrayState


class Estimator:
    def fit(self, x, y):
        return self

    def predict(self, x):
        return x


class OnlyFits:
    def fit(self, *args, **kwargs):
        return self


@pytest.mark.parametrize("other", [None, 3, "text", "WRAPPED"])
def test_a_state_never_equals_a_foreign_object(other):
    frame = pd.DataFrame({"a": [1]})
    state = DataframeState(line_no=1, value=frame)
    assert (state == (frame if other == "WRAPPED" else other)) is False


def test_states_of_one_object_in_one_scope_are_one_state_whatever_else_differs():
    frame = pd.DataFrame({"a": [1]})
    data = DataframeState(line_no=1, value=frame, names={"df"}, func_stack=("main",))
    plain = UnstructuredState(line_no=7, value=frame, names={"other"}, func_stack=("main",))
    assert data == plain and hash(data) == hash(plain)
    assert len({data, plain}) == 1 and next(iter({data, plain})) is data


@pytest.mark.parametrize(
    ("second_value", "second_stack"),
    [
        ("SAME", ("main", "helper")),  # same object, other scope
        ("EQUAL_COPY", ("main",)),  # equal values are still different objects
    ],
)
def test_different_identities_give_different_states(second_value, second_stack):
    frame = pd.DataFrame({"a": [1]})
    value = frame if second_value == "SAME" else frame.copy()
    first = DataframeState(line_no=1, value=frame, func_stack=("main",))
    second = DataframeState(line_no=1, value=value, func_stack=second_stack)
    assert first != second
    assert len({first, second}) == 2


@pytest.mark.parametrize("value", [pd.DataFrame({"a": [1]}), [1, 2], {"k": "v"}])
def test_states_of_unhashable_values_work_as_keys(value):
    state = UnstructuredState(line_no=1, value=value)
    assert {state: 1}[state] == 1


def test_reassigning_the_identity_fields_moves_the_hash():
    state = UnstructuredState(line_no=1, value=[1])
    holder = {state}
    state.func_stack = ("elsewhere",)
    assert state not in holder


def test_defaults_are_fresh_for_each_state():
    first = UnstructuredState(line_no=1, value=1)
    second = UnstructuredState(line_no=1, value=2)
    assert first.state_id != second.state_id and isinstance(first.state_id, uuid.UUID)
    assert (first.names, first.parent, first.children, first.func_stack) == (set(), set(), set(), ())
    assert (first.state_name, first.parent_func_mapping, first.node) == (None, None, None)
    first.names.add("x")
    first.parent.add(second)
    assert second.names == set() and second.parent == set()

    one = ModelState(line_no=1, value=Estimator())
    two = ModelState(line_no=1, value=Estimator())
    one.validation_dataset.append(DataframeState(line_no=1, value=pd.DataFrame()))
    assert two.validation_dataset == []


def test_construction_converts_containers_and_keeps_states_themselves():
    parent = UnstructuredState(line_no=1, value=0)
    mapping = FunctionMapping(function_name="merge")
    node = astroid.extract_node("x = 1")
    state = UnstructuredState(
        line_no="4", value=1, names=["a", "a"], func_stack=["main"], parent=[parent],
        parent_func_mapping=mapping, node=node, not_a_field=True,
    )
    assert state.line_no == 4 and state.names == {"a"} and state.func_stack == ("main",)
    assert next(iter(state.parent)) is parent and state.parent_func_mapping is mapping and state.node is node


@pytest.mark.parametrize(
    ("kwargs", "field"),
    [
        ({"value": 1}, "line_no"),
        ({"line_no": 1}, "value"),
        ({"line_no": "seven", "value": 1}, "line_no"),
        ({"line_no": 1, "value": 1, "names": [3]}, "names"),
        ({"line_no": 1, "value": 1, "node": "x = 1"}, "node"),
        ({"line_no": 1, "value": 1, "func_stack": "main"}, "func_stack"),
        ({"line_no": 1, "value": 1, "func_stack": ["main", 3]}, "func_stack"),
    ],
)
def test_invalid_fields_are_refused_by_name(kwargs, field):
    with pytest.raises(pydantic.ValidationError, match=field):
        UnstructuredState(**kwargs)


def _constructed(state: State) -> tuple:
    """What a state is made of, its fresh identifier and containers aside: every field in order, the
    fields given, the private and extra attributes."""
    fields = {name: value for name, value in state.__dict__.items() if name != "state_id"}
    return (type(state), list(fields.items()), state.__pydantic_fields_set__, state.__pydantic_private__,
            state.__pydantic_extra__)


_NODE = astroid.extract_node("frame = frame.assign(total=1)")
_STACK = FuncStack(("main", "walk,0123456789abcdef"))


@pytest.mark.parametrize("state_class", [DataframeState, NumpyArrayState, UnstructuredState, ModelState])
@pytest.mark.parametrize(
    "fields",
    [
        {"line_no": 3, "value": "VALUE", "func_stack": _STACK, "node": _NODE},  # what the scanner records
        {"line_no": 3, "value": "VALUE", "func_stack": _STACK, "node": None},
        {"line_no": 3, "value": "VALUE"},
        # Fields that validation converts or checks: built by the constructor itself.
        {"line_no": True, "value": "VALUE", "func_stack": ["main"]},
        {"line_no": 3, "value": "VALUE", "func_stack": ("main", "walk,0123456789abcdef")},
        {"line_no": 3, "value": "VALUE", "names": ["x", "x"], "state_name": "x"},
    ],
)
def test_a_state_built_from_the_scanners_fields_is_the_one_the_constructor_makes(state_class, fields):
    value = Estimator() if state_class is ModelState else np.arange(4) if state_class is NumpyArrayState \
        else pd.DataFrame({"a": [1]})
    fields = {**fields, "value": value}
    built, constructed = state_class.build(**fields), state_class(**fields)
    assert _constructed(built) == _constructed(constructed)
    assert built.state_id != constructed.state_id and built.state_id.version == 4
    assert type(built.func_stack) is FuncStack and built == constructed and hash(built) == hash(constructed)
    other = state_class.build(**fields)
    assert other.names is not built.names and other.parent is not built.parent


@pytest.mark.parametrize(
    ("state_class", "fields", "field"),
    [
        (ModelState, {"line_no": 1, "value": pd.DataFrame()}, "value"),  # a model's value is checked
        (DataframeState, {"line_no": "seven", "value": 1}, "line_no"),
        (DataframeState, {"line_no": 1, "value": 1, "node": "x = 1"}, "node"),
        (DataframeState, {"value": 1}, "line_no"),
    ],
)
def test_building_refuses_what_the_constructor_refuses(state_class, fields, field):
    with pytest.raises(pydantic.ValidationError, match=field):
        state_class.build(**fields)


class _CheckedValueState(DataframeState):
    value: Annotated[Any, pydantic.AfterValidator(lambda value: "checked")]


def test_a_class_that_checks_its_value_again_is_built_by_its_constructor():
    assert _CheckedValueState.build(line_no=1, value=pd.DataFrame(), func_stack=_STACK).value == "checked"


def test_an_anonymous_function_mapping_is_a_default_one():
    made, default = FunctionMapping.anonymous(), FunctionMapping()
    assert made.model_dump(exclude={"function_id"}) == default.model_dump(exclude={"function_id"})
    assert (made.__pydantic_fields_set__, made.__pydantic_private__) == (set(), None)
    assert made.function_id != FunctionMapping.anonymous().function_id and made.function_id.version == 4


def _laid_out(instance: Any) -> tuple:
    """An instance's fields in order, identifiers by kind alone, with the fields given, the private
    and extra attributes."""
    fields = [(name, value.version if isinstance(value, uuid.UUID) else value)
              for name, value in instance.__dict__.items()]
    return (type(instance), fields, instance.__pydantic_fields_set__, instance.__pydantic_private__,
            instance.__pydantic_extra__)


@pytest.mark.parametrize(
    ("model", "fields"),
    [
        (FunctionMapping, {}),
        (FunctionMapping, {"function_name": "df.head"}),
        (NumpyArrayState, {"line_no": 3, "value": np.arange(4), "func_stack": _STACK, "node": _NODE}),
        (DataframeState, {"line_no": 3, "value": pd.DataFrame({"a": [1]})}),
        (ModelState, {"line_no": 3, "value": Estimator(), "func_stack": _STACK, "node": None}),
    ],
)
def test_the_compiled_layout_of_an_unvalidated_instance_is_the_python_one(monkeypatch, model, fields):
    compiled = base_state_objects.construct_unvalidated(model, dict(fields))
    assert base_state_objects._native_construct is not None
    monkeypatch.setattr(base_state_objects, "_native_construct", None)
    plain = base_state_objects.construct_unvalidated(model, dict(fields))
    assert _laid_out(compiled) == _laid_out(plain)
    assert compiled == plain if isinstance(compiled, State) else compiled.function_id != plain.function_id


class _Validating(pydantic.BaseModel):
    model_config = pydantic.ConfigDict(validate_assignment=True)

    number: int = 0
    label: str = ""


class _Frozen(pydantic.BaseModel):
    model_config = pydantic.ConfigDict(frozen=True)

    number: int = 0


class _WithPrivate(pydantic.BaseModel):
    number: int = 0
    _secret: int | None = pydantic.PrivateAttr(default=None)


class _OwnAssignment(pydantic.BaseModel):
    number: int = 0
    label: str = ""

    def __setattr__(self, name: str, value: Any) -> None:
        super().__setattr__(name, f"set {value}" if name == "label" else value)


_ARRAY, _ESTIMATOR = np.arange(4), Estimator()


def _fresh(model: type) -> Any:
    if model is NumpyArrayState:
        return NumpyArrayState.build(line_no=3, value=_ARRAY, func_stack=_STACK, node=_NODE)
    if model is ModelState:
        return ModelState.build(line_no=3, value=_ESTIMATOR, func_stack=_STACK, node=None)
    return model()


_MAPPING = FunctionMapping(function_name="np.sort")


@pytest.mark.parametrize(
    ("model", "fields"),
    [
        # What the scanner assigns to a state it records.
        (NumpyArrayState, {"given_names": None, "state_name": "scaled", "parent_func_mapping": _MAPPING,
                           "source_file": "script.py"}),
        (NumpyArrayState, {"given_names": ["price", "units"], "parent_func_mapping": _MAPPING}),
        (ModelState, {"parent_func_mapping": _MAPPING, "source_file": "script.py"}),
        (FunctionMapping, {"function_name": "Assign"}),
        # Assignments that do more than store: each goes through the model.
        (_Validating, {"number": "7", "label": "seven"}),
        (_WithPrivate, {"number": 2, "_secret": 5}),
        (_OwnAssignment, {"number": 2, "label": "two"}),
    ],
)
def test_fields_assigned_without_the_models_assignment_leave_the_instance_it_leaves(model, fields):
    assigned, set_one_by_one = _fresh(model), _fresh(model)
    base_state_objects.assign_unvalidated(assigned, dict(fields))
    for name, value in fields.items():
        setattr(set_one_by_one, name, value)
    assert _laid_out(assigned) == _laid_out(set_one_by_one)
    assert list(assigned.__pydantic_fields_set__) == list(set_one_by_one.__pydantic_fields_set__)
    assert all(assigned.__dict__[name] is value for name, value in fields.items()
               if model in (NumpyArrayState, ModelState, FunctionMapping))


@pytest.mark.parametrize(
    ("model", "fields", "refusal"),
    [
        (_Validating, {"label": "x", "number": "seven"}, pydantic.ValidationError),
        (_Frozen, {"number": 1}, pydantic.ValidationError),
        (NumpyArrayState, {"state_name": "x", "no_such_field": 1}, ValueError),
    ],
)
def test_an_assignment_the_model_refuses_is_refused_alike(model, fields, refusal):
    instance = _fresh(model)
    with pytest.raises(refusal):
        base_state_objects.assign_unvalidated(instance, dict(fields))


def test_a_failing_default_factory_fails_both_layouts_alike(monkeypatch):
    def failing() -> None:
        raise RuntimeError("no identifier")

    class Numbered(pydantic.BaseModel):
        number: int = 0
        tag: uuid.UUID = pydantic.Field(default_factory=failing)

    for compiled in (base_state_objects._native_construct, None):
        monkeypatch.setattr(base_state_objects, "_native_construct", compiled)
        with pytest.raises(RuntimeError, match="no identifier"):
            base_state_objects.construct_unvalidated(Numbered, {"number": 1})


def test_random_identifiers_are_version_4_and_a_forked_process_makes_its_own():
    made = [random_uuid() for _ in range(2000)]
    assert len(set(made)) == len(made)
    assert all(uuid.UUID(str(identifier)) == identifier and identifier.version == 4
               and identifier.variant == uuid.RFC_4122 for identifier in made)
    assert pickle.loads(pickle.dumps(made[0])) == made[0]
    reader, writer = os.pipe()
    child = os.fork()
    if child == 0:  # the bytes read before the fork are the parent's: the child's first is new
        os.write(writer, random_uuid().bytes)
        os._exit(0)
    os.waitpid(child, 0)
    in_child = uuid.UUID(bytes=os.read(reader, 16))
    os.close(reader)
    os.close(writer)
    assert in_child != random_uuid()


def test_states_share_the_stack_they_are_given_and_find_each_other_by_a_plain_tuple():
    stack = FuncStack(("main", *(f"walk,{level:016x}" for level in range(2000))))
    first, second = UnstructuredState(line_no=1, value=1, func_stack=stack), UnstructuredState(
        line_no=2, value=2, func_stack=stack)
    assert first.func_stack is stack and second.func_stack is stack
    assert hash(stack) == hash(tuple(stack)) and {(1, tuple(stack)): "found"}[(1, stack)] == "found"
    assert first.model_dump()["func_stack"] == tuple(stack)


def test_a_stack_pickled_into_another_process_hashes_as_its_tuple_there():
    stack = FuncStack(("main", "walk,0123456789abcdef"))
    hash(stack)  # worked out here, with this process's hash seed
    check = ("import pickle, sys; stack = pickle.loads(sys.stdin.buffer.read()); "
             "sys.exit(0 if hash(stack) == hash(tuple(stack)) else 1)")
    for seed in ("1", "2"):
        done = subprocess.run([sys.executable, "-c", check], input=pickle.dumps(stack),
                              env={"PYTHONHASHSEED": seed}, timeout=120)
        assert done.returncode == 0


@pytest.mark.parametrize(("value", "accepted"), [(Estimator(), True), (OnlyFits(), False), (object(), False)])
def test_model_state_needs_fit_and_predict(value, accepted):
    if accepted:
        assert ModelState(line_no=1, value=value).value is value
    else:
        with pytest.raises(pydantic.ValidationError, match="value"):
            ModelState(line_no=1, value=value)


@pytest.mark.parametrize("abstract", [AbstractDataState, AbstractAgentState])
def test_abstract_states_cannot_be_built(abstract):
    with pytest.raises(TypeError):
        abstract(line_no=1, value=1)


def test_a_data_state_missing_an_operation_cannot_be_built():
    class NoLength(AbstractDataState):
        features = property(lambda self: [])
        dataframe = property(lambda self: pd.DataFrame())

    with pytest.raises(TypeError):
        NoLength(line_no=1, value=1)


def test_function_mapping_defaults_and_dump():
    first, second = FunctionMapping(), FunctionMapping()
    assert first.function_id != second.function_id
    dump = first.metadata_json()
    assert list(dump) == ["function_name", "function_id", "dataset_function_arguments"]
    assert dump["function_name"] == "Anonymous" and dump["dataset_function_arguments"] == []
    assert str(uuid.UUID(dump["function_id"])) == dump["function_id"] and len(dump["function_id"]) == 36

    argument = uuid.uuid4()
    assert FunctionMapping(function_arguments={argument}).metadata_json()["dataset_function_arguments"] == [
        str(argument)
    ]


def test_state_dump_leaves_out_links_and_node():
    parent = UnstructuredState(line_no=1, value=0)
    mapping = FunctionMapping(function_name="f")
    state = UnstructuredState(
        line_no=2, value=[1], parent={parent}, node=astroid.extract_node("y = 2"), parent_func_mapping=mapping
    )
    parent.children.add(state)
    dump = state.metadata_json()
    assert list(dump) == [
        "state_id", "names", "state_name", "line_no", "value", "parent_func_mapping", "func_stack", "library_used",
    ]
    assert dump["library_used"] is None and dump["value"] == [1]
    assert dump["parent_func_mapping"] == {
        "function_id": mapping.function_id, "function_arguments": set(), "function_name": "f",
    }
    assert not any(f" {field}=" in repr(state) for field in ("parent", "children", "node"))


def test_data_state_type_is_text():
    assert DataStateType.LABELS == "labels"
    assert DataStateType("dataset") is DataStateType.DATASET


def test_state_properties_and_methods_are_read_as_declared():
    array = np.zeros((3, 2))
    state = DataframeState(line_no=1, value=pd.DataFrame(array))
    assert state.object_id == id(state.value) and state.is_lazy is False
    assert state.number_of_features() == 2
    assert isinstance(State.object_id, property)
