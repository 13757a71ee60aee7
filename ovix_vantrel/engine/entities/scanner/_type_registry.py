"""The mechanism both state registries share: an ordered table from a type to a state class."""

from __future__ import annotations

import logging
from typing import TYPE_CHECKING, Any, Callable, TypedDict, TypeVar
from uuid import UUID

from typing_extensions import NotRequired

if TYPE_CHECKING:
    from ovix_vantrel.engine.entities.scanner.base_state_objects import FunctionMapping

C = TypeVar("C", bound=type)


def registering_decorator(registry: dict[type, Any], logger: logging.Logger, atype: type) -> Callable[[C], C]:
    """A class decorator that maps ``atype`` to the decorated class, which it returns unchanged."""

    def inner_wrapper(wrapped_class: C) -> C:
        if atype in registry:
            logger.warning(
                "Registered class for " + str(atype) + " already exists. Replacing it with " + str(wrapped_class)
            )
        # An existing key keeps its position: earlier keys still win for shared base types.
        registry[atype] = wrapped_class
        return wrapped_class

    return inner_wrapper


def first_registered_match(registry: dict[type, Any], value: Any) -> Any | None:
    """The class of the earliest registered type of which ``value`` is an instance."""
    for registered, wrapped_class in registry.items():
        if isinstance(value, registered):
            return wrapped_class
    return None


def _accepts(state_class: Any, value: Any) -> bool:
    """Whether the class takes the value: a class may refuse values of its type that hold no data."""
    accepts = getattr(state_class, "accepts_value", None)
    return accepts is None or accepts(value)


class StateParams(TypedDict):
    """What a state class is constructed from."""

    state_id: NotRequired[UUID]
    names: NotRequired[set[str]]
    state_name: NotRequired[str]
    line_no: int
    value: Any
    parent: NotRequired[Any]
    parent_func_mapping: NotRequired[FunctionMapping]
    func_stack: NotRequired[tuple[str, ...]]
    node: NotRequired[Any]


class TypeRegistry:
    """Type -> state class, tried by instance test in registration order.

    Each subclass keeps its own ``registry`` table and ``logger``.
    """

    registry: dict[type, Any]
    logger: logging.Logger

    @classmethod
    def registered_types(cls) -> list[type]:
        return list(cls.registry)

    @classmethod
    def register(cls, atype: type) -> Callable[[C], C]:
        return registering_decorator(cls.registry, cls.logger, atype)

    @classmethod
    def in_registry(cls, value: Any) -> bool:
        return first_registered_match(cls.registry, value) is not None

    @classmethod
    def state_class_for(cls, value: Any) -> Any | None:
        """The class a state of ``value`` would be made of; None when no state would be made."""
        state_class = first_registered_match(cls.registry, value)
        return state_class if state_class is not None and _accepts(state_class, value) else None

    @classmethod
    def _create(cls, what: str, kwargs: StateParams) -> Any | None:
        """An instance of the class registered for ``kwargs["value"]``; None, with a warning, if there is none."""
        value = kwargs["value"]
        state_class = first_registered_match(cls.registry, value)
        if state_class is None:
            cls.logger.warning(what + " for " + str(type(value)) + " does not exist in the registry")
            return None
        if not _accepts(state_class, value):
            cls.logger.debug(what + " not made: the " + str(type(value)) + " holds no data values")
            return None
        return state_class(**kwargs)
