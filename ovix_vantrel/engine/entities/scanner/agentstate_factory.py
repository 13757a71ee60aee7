"""The registry that picks the agent-state class for a captured agent's type."""

from __future__ import annotations

import logging
from typing import TYPE_CHECKING

from typing_extensions import Unpack

from ovix_vantrel.engine.entities.scanner._type_registry import StateParams, TypeRegistry

if TYPE_CHECKING:
    from ovix_vantrel.engine.entities.scanner.base_state_objects import AbstractAgentState


class AgentStateFactory(TypeRegistry):
    """Agent type -> agent-state class, tried by instance test in registration order."""

    registry: dict[type, type[AbstractAgentState]] = {}
    logger = logging.getLogger(__name__)
    _declared: list = []
    _pending: list = []
    _ranks: dict = {}

    @classmethod
    def create_agentstate(cls, **kwargs: Unpack[StateParams]) -> AbstractAgentState | None:
        return cls._create("Agent state", kwargs)
