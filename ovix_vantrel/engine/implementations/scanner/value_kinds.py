"""What a value is: the instance tests of the values the tracer meets, answered from their types where a type decides.

It records the members of each runtime protocol it has listed. It may not make states, read frames or
touch the scan's results; the per-type verdicts themselves live on the tracer that asks."""

from __future__ import annotations

import logging
import typing
from collections.abc import Generator, Sequence
from typing import Any

from ovix_vantrel.engine.entities.scanner import AgentStateFactory, ClassifierProtocol, DataStateFactory
from ovix_vantrel.engine.implementations.scanner.pandas_objects import pandas_object_lacks
from ovix_vantrel.engine.entities.scanner.predictors import predictor_types


logger = logging.getLogger(__name__)


_SKIPPED_CONTAINERS = (map, str, Generator)


_UNFOLDED_CONTAINERS = (Sequence, set)


_PROTOCOL_METHODS = ("fit", "predict")


_UNDECIDED = object()


_ABSENT = object()


_BY_INSTANCE_DICT = object()


_SLOT_WRAPPER = type(object.__getattribute__)


_MODEL_KINDS = (ClassifierProtocol,)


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

