"""The interface of interpreters, as callers that only need ``interpret`` see it."""

from __future__ import annotations

from abc import ABC, abstractmethod
from typing import Any, Dict


class BaseInterpreter(ABC):
    """Abstract base class for all interpreters.

    All derived interpreter classes must implement the `interpret` method.
    """

    @abstractmethod
    def interpret(self, results: Dict[str, Any], **kwargs: Any) -> Any:
        """Turns a test's findings into interpretations."""
