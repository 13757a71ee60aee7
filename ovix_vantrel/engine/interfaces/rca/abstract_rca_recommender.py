"""RCA recommenders: pick the root-cause analysis to run for a finished test."""

from __future__ import annotations

from abc import ABC, abstractmethod
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from ovix_vantrel.engine.entities.rca_config import RCAConfig
    from ovix_vantrel.engine.entities.results import EntityTestResult


class AbstractRCARecommender(ABC):
    @abstractmethod
    def recommend(self, test_config: EntityTestResult) -> RCAConfig | None:
        """The RCA configuration for this finished test result, or None when no RCA applies."""
