"""What the scanner, the test runner and the daemon's handlers hold to report usage."""

from __future__ import annotations

from abc import ABC, abstractmethod


class BaseTelemetry(ABC):
    @abstractmethod
    def event(self, event_type: str, label: str) -> None:
        """Report one usage event; never raises for a dashboard that is away."""
