"""The mechanism both state registries share: an ordered table from a type to a state class."""

from __future__ import annotations

import logging
from typing import Any, Callable, TypeVar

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
