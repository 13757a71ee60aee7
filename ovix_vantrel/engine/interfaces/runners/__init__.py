"""Where the engine meets its test runners."""

from ovix_vantrel.engine.interfaces.runners.abstract_runner import AbstractRunner, ContextAwareAbstractRunner

__all__ = ["AbstractRunner", "ContextAwareAbstractRunner"]
