"""Test recommenders: turn one scanned state into ready test configurations."""

from __future__ import annotations

import logging
from abc import ABC, abstractmethod
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from ovix_vantrel.engine.entities.scanner import State
    from ovix_vantrel.engine.entities.test_config.entity_test import EntityTest
    from ovix_vantrel.engine.test_pool.config_test_pool import ConfigTestPool


class BaseTestRecommender(ABC):
    # The kind of state this recommender serves; each recommender assigns its own.
    input_state_type: type

    def __init__(self, test_pool_config: ConfigTestPool, logger: logging.Logger | None = None) -> None:
        if logger:
            self.logger = logger
        else:
            self.logger = logging.getLogger(__name__)
            self.logger.setLevel(logging.INFO)
        self.test_pool_config = test_pool_config

    @abstractmethod
    def recommend(self, state: State, target_state: State | list[State] | None = None) -> list[EntityTest]:
        """Tests for ``state``, optionally comparing it with ``target_state``."""
