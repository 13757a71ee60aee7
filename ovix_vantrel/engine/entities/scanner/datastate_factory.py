"""The registry that picks the data-state class for a captured value's type."""

from __future__ import annotations

import logging
from typing import TYPE_CHECKING, Any, Callable, TypedDict
from uuid import UUID

from typing_extensions import NotRequired, Unpack

from ovix_vantrel.engine.entities.scanner._type_registry import first_registered_match, registering_decorator

if TYPE_CHECKING:
    from ovix_vantrel.engine.entities.scanner.base_state_objects import AbstractDataState, FunctionMapping


class _StateParams(TypedDict):
    state_id: NotRequired[UUID]
    names: NotRequired[set[str]]
    state_name: NotRequired[str]
    line_no: int
    value: Any
    parent: NotRequired[Any]
    parent_func_mapping: NotRequired[FunctionMapping]
    func_stack: NotRequired[tuple[str, ...]]
    node: NotRequired[Any]


class DataStateFactory:
    """Value type -> data-state class, tried by instance test in registration order."""

    registry: dict[type, type[AbstractDataState]] = {}
    logger = logging.getLogger(__name__)

    @classmethod
    def registered_types(cls) -> list[type]:
        return list(cls.registry)

    @classmethod
    def register(cls, atype: type) -> Callable[[type[AbstractDataState]], type[AbstractDataState]]:
        return registering_decorator(cls.registry, cls.logger, atype)

    @classmethod
    def in_registry(cls, value: Any) -> bool:
        return first_registered_match(cls.registry, value) is not None

    @classmethod
    def create_datastate(cls, **kwargs: Unpack[_StateParams]) -> AbstractDataState | None:
        value = kwargs["value"]
        if not cls.in_registry(value):
            cls.logger.warning("Datastate for " + str(type(value)) + " does not exist in the registry")
            return None
        state_class = first_registered_match(cls.registry, value)
        return state_class(**kwargs)  # type: ignore[misc]
