"""Packaged RCA configurations."""

from ovix_vantrel.engine.rca.rca_config_pool import RCAConfigTestPool

__all__ = ["RCAConfigTestPool"]
