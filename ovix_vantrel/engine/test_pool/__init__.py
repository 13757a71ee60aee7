"""The catalogue of test templates the engine recommends and runs."""

from ovix_vantrel.engine.test_pool.config_test_pool import ConfigTestPool

__all__ = ["ConfigTestPool"]
