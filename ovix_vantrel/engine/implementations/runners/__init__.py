"""Test runners bound to one scan result."""

from ovix_vantrel.engine.implementations.runners.ovix_test_runner import OvixV1ContextAwareRunner

__all__ = ["OvixV1ContextAwareRunner"]
