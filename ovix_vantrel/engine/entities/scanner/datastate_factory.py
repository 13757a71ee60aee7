"""The registry that picks the data-state class for a captured value's type."""

from __future__ import annotations

import logging
from typing import TYPE_CHECKING

from typing_extensions import Unpack

from ovix_vantrel.engine.entities.scanner._type_registry import StateParams, TypeRegistry

if TYPE_CHECKING:
    from ovix_vantrel.engine.entities.scanner.base_state_objects import AbstractDataState


class DataStateFactory(TypeRegistry):
    """Value type -> data-state class, tried by instance test in registration order."""

    registry: dict[type, type[AbstractDataState]] = {}
    logger = logging.getLogger(__name__)
    _declared: list = []
    _pending: list = []
    _ranks: dict = {}

    @classmethod
    def create_datastate(cls, **kwargs: Unpack[StateParams]) -> AbstractDataState | None:
        return cls._create("Datastate", kwargs)
