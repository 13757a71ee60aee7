"""The common base of the older single-service agents."""

from __future__ import annotations


class BaseAgent:
    """Marks an agent object; each agent sets up its own fields and model runs."""
