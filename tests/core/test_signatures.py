"""A parameter group spread into a function's list: what callers see and what the body receives."""

import dataclasses
import inspect

import pytest

from ovix_vantrel.core._signatures import spread


@dataclasses.dataclass(frozen=True)
class Cut:
    splits: tuple = (0.6, 0.2, 0.2)
    seed: int = 2
    name: str = ""


def _received(**spread_arguments):
    @spread(Cut, into="cut", **spread_arguments)
    def build(frame, *, cut: Cut, tail: bool = False):
        return frame, cut, tail

    return build


@pytest.mark.parametrize(
    "spread_arguments, listed, args, kwargs, cut",
    [
        ({}, ["frame", "splits", "seed", "name", "tail"], ("f", (1, 0, 0)), {}, Cut(splits=(1, 0, 0))),
        # Another order binds positional calls in that order.
        (
            {"order": ("seed", "splits", "name")},
            ["frame", "seed", "splits", "name", "tail"],
            ("f", 7, (1, 0, 0)),
            {},
            Cut((1, 0, 0), 7),
        ),
        # A field left out is not the callers' to pass; the body still gets its default.
        ({"order": ("seed",)}, ["frame", "seed", "tail"], ("f", 7), {"tail": True}, Cut(seed=7)),
        # A renamed field is passed under the new name and received under its own.
        (
            {"order": ("splits", "seed"), "rename": {"splits": "fractions"}},
            ["frame", "fractions", "seed", "tail"],
            ("f",),
            {"fractions": (0, 1, 0)},
            Cut(splits=(0, 1, 0)),
        ),
    ],
    ids=["field order", "own order", "fields left out", "renamed"],
)
def test_callers_pass_the_fields_one_by_one_and_the_body_gets_the_group(spread_arguments, listed, args, kwargs, cut):
    build = _received(**spread_arguments)
    signature = inspect.signature(build)
    assert list(signature.parameters) == listed
    defaults = {field.name: field.default for field in dataclasses.fields(Cut)}
    renamed = {public: field for field, public in spread_arguments.get("rename", {}).items()}
    for name in listed[1:-1]:
        assert signature.parameters[name].default == defaults[renamed.get(name, name)]
    assert build(*args, **kwargs) == ("f", cut, kwargs.get("tail", False))



def test_keyword_only_fields_are_passed_by_name_only():
    build = _received(keyword_only=True)
    parameters = inspect.signature(build).parameters
    assert {parameters[name].kind for name in ("splits", "seed", "name")} == {inspect.Parameter.KEYWORD_ONLY}
    assert build("f", seed=7, tail=True) == ("f", Cut(seed=7), True)
    with pytest.raises(TypeError):
        build("f", (1, 0, 0))


@pytest.mark.parametrize(
    "spread_arguments, call_kwargs",
    [
        ({"order": ("seed",)}, {"name": "left out"}),
        ({"rename": {"splits": "fractions"}}, {"splits": (1, 0, 0)}),
    ],
    ids=["field left out", "field under its own name"],
)
def test_a_name_the_signature_does_not_list_is_refused(spread_arguments, call_kwargs):
    with pytest.raises(TypeError):
        _received(**spread_arguments)("f", **call_kwargs)


@pytest.mark.parametrize(
    "spread_arguments",
    [
        {"order": ("seed", "seed")},
        {"order": ("seed", "size")},
        {"order": ("seed",), "rename": {"splits": "fractions"}},
    ],
    ids=["field twice", "not a field", "renamed field left out"],
)
def test_a_declaration_that_does_not_match_the_group_is_refused(spread_arguments):
    with pytest.raises(TypeError):
        spread(Cut, into="cut", **spread_arguments)


@dataclasses.dataclass(frozen=True)
class Rows:
    values: list
    names: tuple = ()


def test_a_field_without_default_is_a_parameter_callers_must_pass():
    @spread(Rows, into="rows")
    def build(rows: Rows, *, limit: int = 0):
        return rows, limit

    assert inspect.signature(build).parameters["values"].default is inspect.Parameter.empty
    assert build([1, 2], limit=5) == (Rows([1, 2]), 5)
    with pytest.raises(TypeError):
        build(names=("a",))


@dataclasses.dataclass(frozen=True)
class Made:
    seed: int = 2
    names: list = dataclasses.field(default_factory=list)


def test_a_field_with_a_default_factory_is_refused_rather_than_made_required():
    with pytest.raises(TypeError, match="names"):
        spread(Made, into="made")
    # Left out of the signature, the object gets the factory's value.
    @spread(Made, into="made", order=("seed",))
    def build(made: Made):
        return made

    assert build(3) == Made(seed=3, names=[])
